# The static library, libvrk-tebu.a, from the same objects as the shared
# library; included by the top-level CMakeLists.txt.
#
# Hidden visibility keeps the codec's internals out of the shared library's
# symbol table, but not out of a static link: there vrk::encoder::compress
# would still be a global name that a program's own symbol of that name
# clashes with. On ELF targets the objects are therefore joined into one
# relocatable object (`ld -r`) in which every hidden symbol is then made
# local (`objcopy --localize-hidden`): a program that links the archive sees
# exactly vrk_compress and vrk_decompress. Calls between the objects were
# resolved by the join, so nothing inside is lost. Other targets get the
# objects as they are.
#
# The archive needs the C library alone (memcpy, memset, errno), so a static
# link of a program adds nothing: vrk-tebu.pc has no Libs.private.
set(vrk_tebu_static_objects $<TARGET_OBJECTS:vrk-tebu-codec>)
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_LINKER AND CMAKE_OBJCOPY)
  set(vrk_tebu_joined "${CMAKE_CURRENT_BINARY_DIR}/vrk-tebu-static.o")
  add_custom_command(OUTPUT "${vrk_tebu_joined}"
    COMMAND "${CMAKE_LINKER}" -r -o "${vrk_tebu_joined}" ${vrk_tebu_static_objects}
    COMMAND "${CMAKE_OBJCOPY}" --localize-hidden "${vrk_tebu_joined}"
    DEPENDS vrk-tebu-codec ${vrk_tebu_static_objects}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Joining the codec's objects for libvrk-tebu.a, internals made local")
  set(vrk_tebu_static_objects "${vrk_tebu_joined}")
endif()
add_library(vrk-tebu-static STATIC ${vrk_tebu_static_objects})
target_include_directories(vrk-tebu-static PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(vrk-tebu-static PROPERTIES
  OUTPUT_NAME vrk-tebu
  EXPORT_NAME vrk-tebu-static
  LINKER_LANGUAGE C)
