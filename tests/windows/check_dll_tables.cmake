# Checks the export and import tables of vrk-tebu.dll as objdump -p prints
# them: it exports exactly vrk_compress and vrk_decompress, and it imports
# only from KERNEL32.dll and the Universal C Runtime, and only the functions
# the codec and its entry call. A default mingw-w64 link would show up here
# as msvcrt.dll, libgcc_s_seh-1.dll, libstdc++-6.dll or libwinpthread-1.dll.
cmake_minimum_required(VERSION 3.20)
if(NOT OBJDUMP OR NOT LIBRARY)
  message(FATAL_ERROR "pass -DOBJDUMP=<objdump> -DLIBRARY=<dll>")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*\n" lines "${dump}")

# Exports: the entries of the name pointer table, "[   0] vrk_compress".
# Imports: each "DLL Name: X" followed by its members, "6090  300  Name".
set(section "")
set(exports "")
set(dlls "")
set(imports "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section export_names)
  elseif(line MATCHES "^DLL Name: (.+)$")
    set(section import_members)
    set(dll "${CMAKE_MATCH_1}")
    list(APPEND dlls "${dll}")
  elseif(line STREQUAL "")
    if(section STREQUAL "export_names")
      set(section "")
    endif()
  elseif(section STREQUAL "export_names" AND line MATCHES "^\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "import_members" AND line MATCHES "^[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_@$?]*)$")
    list(APPEND imports "${dll}:${CMAKE_MATCH_1}")
  elseif(line MATCHES "^The Function Table|^There is an export table|^Export Flags")
    set(section "")
  endif()
endforeach()
list(REMOVE_DUPLICATES dlls)
list(REMOVE_DUPLICATES exports)
list(REMOVE_DUPLICATES imports)
list(SORT exports)
list(SORT imports)

if(NOT exports STREQUAL "vrk_compress;vrk_decompress")
  message(FATAL_ERROR "exports are [${exports}], expected [vrk_compress;vrk_decompress]")
endif()

foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" name)
  if(NOT name MATCHES "^(kernel32\\.dll|ucrtbase\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll)$")
    message(FATAL_ERROR "imports from ${dll}; only KERNEL32.dll and the UCRT are allowed")
  endif()
endforeach()
# The runtime's errno is the decoder's error channel: it must come from
# the UCRT.
if(NOT imports MATCHES "(ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll:_errno(;|$)")
  message(FATAL_ERROR "_errno is not imported from the UCRT; imports are [${imports}]")
endif()
foreach(import IN LISTS imports)
  string(REGEX REPLACE "^[^:]*:" "" function "${import}")
  if(NOT function MATCHES "^(_errno|memcpy|memset|DisableThreadLibraryCalls)$")
    message(FATAL_ERROR "unexpected import ${import}; the library calls only "
                        "_errno, memcpy, memset and DisableThreadLibraryCalls")
  endif()
endforeach()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
