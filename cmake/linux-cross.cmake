# Shared part of the cross toolchain files for Linux targets (the files named
# after a target's triple, e.g. cmake/s390x-linux-gnu.cmake): Debian's
# g++-<triple> compilers, the target's root at /usr/<triple>, and qemu-user
# as the emulator, so that CTest and gtest_discover_tests run the target's
# programs unchanged. Each including file sets VRK_TEBU_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and VRK_TEBU_QEMU first (or sets its own emulator
# afterwards).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VRK_TEBU_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VRK_TEBU_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VRK_TEBU_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu load the target's dynamic loader and libraries from its root.
if(VRK_TEBU_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRK_TEBU_QEMU};-L;/usr/${VRK_TEBU_CROSS_TRIPLE})
endif()
