# Cross-compiles for Windows x86-64 with Debian's mingw-w64 toolchain
# (package g++-mingw-w64-x86-64):
#
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
#
# Only the compilers and the target's root are named here; how the DLL is
# linked (UCRT, own entry point, exports) is in cmake/windows.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VRK_TEBU_MINGW_TRIPLE x86_64-w64-mingw32)
# The POSIX thread model: GoogleTest needs std::mutex, which the win32 model
# of GCC 12 lacks. The DLL links no C++ or thread runtime either way.
set(CMAKE_C_COMPILER ${VRK_TEBU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VRK_TEBU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VRK_TEBU_MINGW_TRIPLE}-windres)

# Libraries and headers come from the target's root only; programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VRK_TEBU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
