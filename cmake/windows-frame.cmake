# How vrk-tebu-frame.dll is built; included by frame/CMakeLists.txt on
# Windows targets (the mingw-w64 cross build), which calls the two functions
# below: vrk_tebu_windows_xxhash() in place of the lookup of libxxhash, and
# vrk_tebu_windows_frame_dll() for the shared library.
#
# The frame library is C++ with worker threads (std::thread), so it needs a
# C++ runtime with threads: Debian's mingw-w64 has them in the posix thread
# model (x86_64-w64-mingw32-g++-posix, over winpthreads), the compiler
# cmake/mingw-w64-x86_64.cmake names. That runtime is built for msvcrt.dll,
# so the frame DLL runs on msvcrt.dll, not on the UCRT as vrk-tebu.dll does:
#  - libstdc++, libgcc and winpthread are linked in (-static), so the DLL
#    needs only KERNEL32.dll and msvcrt.dll, no DLL of the cross toolchain;
#  - it carries its own copy of the codec, the codec's own objects: through
#    vrk-tebu.dll a failed vrk_decompress would leave E2BIG or EINVAL in the
#    UCRT's errno, which code on msvcrt.dll does not see, and the frame
#    library reports that errno. The copy's export directives (.drectve)
#    are taken out, so the frame DLL exports the vrkf_ functions alone and
#    vrk-tebu.dll keeps its own two, untouched;
#  - XXH3 is compiled in from Debian's xxhash.h (libxxhash-dev, a header
#    of the build machine that is also the whole library when
#    XXH_INLINE_ALL is defined): Debian builds no libxxhash for mingw-w64.
# Its callers may use any C runtime: the interface passes only buffers,
# integers and structures of its own, and memory the DLL allocates it also
# frees (or the caller's allocator does both).

# The target vrk-tebu-xxhash, as on Linux, but header-only.
function(vrk_tebu_windows_xxhash)
  find_file(VRK_TEBU_XXHASH_HEADER xxhash.h PATHS /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VRK_TEBU_XXHASH_HEADER)
    message(FATAL_ERROR "vrk-tebu-frame.dll compiles XXH3 in from xxhash.h (Debian: libxxhash-dev)")
  endif()
  # A directory of its own, so that no other header of /usr/include is seen
  # by the cross compiler.
  set(dir "${PROJECT_BINARY_DIR}/xxhash-inline")
  configure_file("${VRK_TEBU_XXHASH_HEADER}" "${dir}/xxhash.h" COPYONLY)
  add_library(vrk-tebu-xxhash INTERFACE)
  target_include_directories(vrk-tebu-xxhash INTERFACE "$<BUILD_INTERFACE:${dir}>")
  target_compile_definitions(vrk-tebu-xxhash INTERFACE XXH_INLINE_ALL)
endfunction()

# The frame DLL: target is the shared frame library, made of the frame
# objects; it must not link vrk-tebu.
function(vrk_tebu_windows_frame_dll target)
  # The codec's objects joined into one, its export directives removed.
  set(codec "${CMAKE_CURRENT_BINARY_DIR}/vrk-tebu-frame-codec.obj")
  add_custom_command(OUTPUT "${codec}"
    COMMAND "${CMAKE_LINKER}" -r -o "${codec}" $<TARGET_OBJECTS:vrk-tebu-codec>
    COMMAND "${CMAKE_OBJCOPY}" --remove-section=.drectve "${codec}"
    DEPENDS vrk-tebu-codec $<TARGET_OBJECTS:vrk-tebu-codec>
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Joining the codec's objects for vrk-tebu-frame.dll, without their exports")
  set_source_files_properties("${codec}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE "${codec}")
  # vrk-tebu-frame.dll beside vrk-tebu.dll; libvrk-tebu-frame.dll.a for
  # MinGW, and for MSVC vrk-tebu-frame.lib, made by dlltool from the export
  # table the link writes out (the vrkf_ functions that VRKF_API marks).
  set(def "${PROJECT_BINARY_DIR}/vrk-tebu-frame.def")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  target_link_options(${target} PRIVATE
    -static -Wl,--no-undefined -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
    "-Wl,--output-def,${def}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${VRK_TEBU_DLLTOOL}" -m i386:x86-64 -D vrk-tebu-frame.dll -d "${def}" -l vrk-tebu-frame.lib
    BYPRODUCTS "${PROJECT_BINARY_DIR}/vrk-tebu-frame.lib"
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    COMMENT "Writing the MSVC import library vrk-tebu-frame.lib"
    VERBATIM)
endfunction()
