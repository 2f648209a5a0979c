# How vrk-tebu.dll is linked; included by the top-level CMakeLists.txt on
# Windows targets (the mingw-w64 cross build, cmake/mingw-w64-x86_64.cmake).
#
# The DLL runs on the Universal C Runtime, the runtime of MSVC-built
# programs, so the errno that a failed vrk_decompress sets is the caller's
# own. mingw-w64 links the legacy msvcrt.dll by default, so the DLL is linked
# with no default libraries and no runtime start-up at all, against exactly:
#   ucrtbase  errno (_errno), memcpy, memset
#   kernel32  DisableThreadLibraryCalls, from the entry in win32/dll_entry.c
#   gcc       the static stack probe (___chkstk_ms) for the encoder's 32 KiB
#             frame; it calls nothing
# The export table is cmake/vrk-tebu.def. The import library for MinGW,
# libvrk-tebu.dll.a, is written by the link; the one for MSVC, vrk-tebu.lib,
# is made from the .def file with dlltool (binutils-mingw-w64-x86-64, or
# llvm-dlltool), as `lib /def:` would make it.

# The x64 ABI asks for unwind data (.pdata/.xdata) for every function that
# moves the stack pointer or calls out, as the encoder does: without it the
# system unwinder misreads the 32 KiB frame, and a fault inside a call (a
# caller's bad pointer) cannot reach the caller's exception handler, nor can
# a debugger walk the stack. The data is read by the system, not by a
# runtime library.
target_compile_options(vrk-tebu-codec PRIVATE -fasynchronous-unwind-tables)

# Linking as C++ under -nostdlib adds no language runtime: neither
# libstdc++ nor the C start-up libraries CMake would add for mixed C and C++
# objects. The drivers add the Win32 import libraries they need to programs
# on their own, so CMake's long default list is dropped too.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# How a DLL of the codec is linked: vrk-tebu.dll, and the test-only DLLs
# that run one variant each (tests/windows).
function(vrk_tebu_windows_dll target)
  target_sources(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/win32/dll_entry.c
    ${PROJECT_SOURCE_DIR}/cmake/vrk-tebu.def)
  set_target_properties(${target} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--entry=vrk_dll_entry -Wl,--no-undefined
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  target_link_libraries(${target} PRIVATE ucrtbase kernel32 gcc)
endfunction()
vrk_tebu_windows_dll(vrk-tebu)

# Programs (tests, examples) carry libstdc++, libgcc and winpthread inside,
# so that they run beside vrk-tebu.dll with no DLL of the cross toolchain.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

# Programs and the DLL in one directory, where LoadLibrary finds the DLL
# by name.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set_target_properties(vrk-tebu PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

if(CMAKE_DLLTOOL)
  set(VRK_TEBU_DLLTOOL "${CMAKE_DLLTOOL}" CACHE FILEPATH "dlltool for the MSVC import library")
else()
  find_program(VRK_TEBU_DLLTOOL NAMES x86_64-w64-mingw32-dlltool llvm-dlltool llvm-dlltool-14 REQUIRED)
endif()
set(vrk_tebu_msvc_implib "${PROJECT_BINARY_DIR}/vrk-tebu.lib")
# dlltool names the archive's members after the output path, so it writes
# to a bare file name: no build directory ends up in the shipped file.
add_custom_command(TARGET vrk-tebu POST_BUILD
  COMMAND "${VRK_TEBU_DLLTOOL}" -m i386:x86-64 -D vrk-tebu.dll
          -d "${PROJECT_SOURCE_DIR}/cmake/vrk-tebu.def" -l vrk-tebu.lib
  BYPRODUCTS "${vrk_tebu_msvc_implib}"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
  COMMENT "Writing the MSVC import library vrk-tebu.lib"
  VERBATIM)
