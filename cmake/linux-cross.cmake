# Shared part of the cross toolchain files for Linux targets (the files named
# after a target's triple, e.g. cmake/s390x-linux-gnu.cmake): Debian's
# g++-<triple> compilers, the target's root at /usr/<triple>, and qemu-user
# as the emulator, so that CTest and gtest_discover_tests run the target's
# programs unchanged. Each including file sets VRK_TEBU_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and VRK_TEBU_QEMU first (or sets its own emulator
# and VRK_TEBU_CROSS_RUNS afterwards, and VRK_TEBU_STATIC_TESTS where the
# test programs must be linked statically).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VRK_TEBU_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VRK_TEBU_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VRK_TEBU_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at the target's .pc files alone (the benchmark's peers),
# under its root and in its Debian multiarch folder (i686 is i386 there):
# the build machine's would hand the linker libraries of another CPU.
string(REGEX REPLACE "^i686-" "i386-" vrk_tebu_multiarch ${VRK_TEBU_CROSS_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/${VRK_TEBU_CROSS_TRIPLE}/lib/pkgconfig:/usr/lib/${vrk_tebu_multiarch}/pkgconfig:/usr/share/pkgconfig")

# -L makes qemu load the target's dynamic loader and libraries from its root.
# VRK_TEBU_CROSS_RUNS says how the target's programs run; configuring prints
# it, and tests/run.sh puts it on the target's line.
if(VRK_TEBU_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRK_TEBU_QEMU};-L;/usr/${VRK_TEBU_CROSS_TRIPLE})
  set(VRK_TEBU_CROSS_RUNS "qemu-user (${VRK_TEBU_QEMU})")
endif()
