# Checks a built library's surface.
#  - Shared library (LIBRARY=libvrk-tebu.so.1...): its dynamic symbol table
#    defines exactly vrk_compress and vrk_decompress, libc.so.6 is its only
#    dependency, and it has a versioned SONAME.
#  - Static archive (LIBRARY=libvrk-tebu.a): the only global or weak symbols
#    its objects define are the same two, since any other would take part in
#    the static link of every program that uses it; and nothing it leaves
#    undefined belongs to the C++ runtime or the unwinder.
# NM and READELF name the target's tools (default: the build machine's).
if(NOT LIBRARY)
  message(FATAL_ERROR "pass -DLIBRARY=<path> [-DNM=<nm>] [-DREADELF=<readelf>]")
endif()
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()
if(LIBRARY MATCHES "\\.a$")
  set(kind static)
  set(nm_flags -g)
else()
  set(kind shared)
  set(nm_flags -D)
endif()

# nm's lines: "ADDRESS TYPE NAME", or "TYPE NAME" for undefined symbols;
# an archive adds "member.o:" headers and blank lines.
function(symbols out)
  execute_process(COMMAND ${NM} ${nm_flags} ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # The version node the linker script introduces is an absolute symbol.
    if(line MATCHES "^ *([0-9a-fA-F]+ +)?([A-Za-z]) +(.+)$" AND NOT CMAKE_MATCH_2 STREQUAL "A")
      list(APPEND names "${CMAKE_MATCH_3}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(names --defined-only)
if(NOT names STREQUAL "vrk_compress;vrk_decompress")
  message(FATAL_ERROR "${kind} library defines the global symbols [${names}], expected [vrk_compress;vrk_decompress]")
endif()

if(kind STREQUAL "static")
  symbols(undefined --undefined-only)
  foreach(name IN LISTS undefined)
    if(name MATCHES "^(_Z|__cxa_|__gxx_|_Unwind_)")
      message(FATAL_ERROR "libvrk-tebu.a needs ${name} from the C++ runtime; undefined: [${undefined}]")
    endif()
  endforeach()
  message(STATUS "archive defines: ${names}; leaves undefined: ${undefined}")
  return()
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
if(NOT needed STREQUAL "Shared library: [libc.so.6]")
  message(FATAL_ERROR "NEEDED entries are [${needed}], expected only libc.so.6")
endif()
if(NOT dynamic MATCHES "Library soname: \\[libvrk-tebu\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "no versioned SONAME in ${LIBRARY}")
endif()
message(STATUS "exports: ${names}; needs: ${needed}")
