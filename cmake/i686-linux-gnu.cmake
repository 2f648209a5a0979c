# Cross-compiles for 32-bit x86 with Debian's g++-i686-linux-gnu:
#
#   cmake -S . -B build/cross/i686-linux-gnu --toolchain cmake/i686-linux-gnu.cmake
#
# How the target's programs run depends on the kernel, so configuring asks
# it: the target's own dynamic loader is started once (`ld-linux.so.2
# --version`, a 32-bit program).
#
# - native: the kernel runs 32-bit x86 programs (IA-32 emulation). The tests
#   run on this CPU through the target's loader and libraries.
# - qemu: it does not (the loader fails with "Exec format error"). The test
#   programs are then linked statically and run under qemu-i386 (package
#   qemu-user): a dynamically linked program hangs there, since Debian 12's
#   qemu 7.2 spins in glibc's pthread_create on the first thread a program
#   starts, while a static one runs. Only the test programs are static (see
#   tests/CMakeLists.txt); the libraries stay as they ship, and their tests
#   read their files on the build machine.
#
# VRK_TEBU_I686_RUN (cache variable, or the environment variable of that
# name on the first configure) chooses outright: `auto` (the default),
# `native` or `qemu`. `qemu` takes the emulated path on any machine, to test
# it where the kernel would run the programs itself.
set(VRK_TEBU_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

if(NOT DEFINED VRK_TEBU_I686_RUN)
  if(DEFINED ENV{VRK_TEBU_I686_RUN})
    set(VRK_TEBU_I686_RUN "$ENV{VRK_TEBU_I686_RUN}")
  else()
    set(VRK_TEBU_I686_RUN auto)
  endif()
endif()
set(VRK_TEBU_I686_RUN "${VRK_TEBU_I686_RUN}" CACHE STRING
    "How the i686 test programs run: auto, native (this kernel) or qemu (static, under qemu-i386)")
set_property(CACHE VRK_TEBU_I686_RUN PROPERTY STRINGS auto native qemu)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VRK_TEBU_I686_RUN)
if(NOT VRK_TEBU_I686_RUN MATCHES "^(auto|native|qemu)$")
  message(FATAL_ERROR "VRK_TEBU_I686_RUN is '${VRK_TEBU_I686_RUN}': auto, native or qemu")
endif()

set(vrk_tebu_i686_loader /usr/${VRK_TEBU_CROSS_TRIPLE}/lib/ld-linux.so.2)
set(vrk_tebu_i686_native OFF)
if(VRK_TEBU_I686_RUN STREQUAL "native")
  set(vrk_tebu_i686_native ON)
elseif(VRK_TEBU_I686_RUN STREQUAL "auto")
  # On a kernel without IA-32 emulation execvp hands the loader to /bin/sh,
  # which fails on it as a script: only the loader's own banner counts.
  execute_process(COMMAND ${vrk_tebu_i686_loader} --version
    RESULT_VARIABLE vrk_tebu_probe_status OUTPUT_VARIABLE vrk_tebu_probe_out ERROR_QUIET TIMEOUT 20)
  if(vrk_tebu_probe_status EQUAL 0 AND vrk_tebu_probe_out MATCHES "^ld\\.so ")
    set(vrk_tebu_i686_native ON)
  endif()
endif()

if(vrk_tebu_i686_native)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${vrk_tebu_i686_loader};--library-path;/usr/${VRK_TEBU_CROSS_TRIPLE}/lib)
  set(VRK_TEBU_CROSS_RUNS "native (the kernel runs 32-bit x86 programs)")
  set(VRK_TEBU_STATIC_TESTS OFF)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386;-L;/usr/${VRK_TEBU_CROSS_TRIPLE})
  if(VRK_TEBU_I686_RUN STREQUAL "qemu")
    set(VRK_TEBU_CROSS_RUNS "qemu-i386, tests linked statically (asked for by VRK_TEBU_I686_RUN)")
  else()
    set(VRK_TEBU_CROSS_RUNS "qemu-i386, tests linked statically (this kernel does not run 32-bit x86 programs)")
  endif()
  set(VRK_TEBU_STATIC_TESTS ON)
endif()
