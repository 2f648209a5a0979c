# Installation, the CMake package, the pkg-config file and the Debian
# packages of the shared library.
#
# Two install components split the tree the way Debian splits a library:
# `runtime` holds what a program needs at run time (the versioned library,
# its SONAME link and the licence), `dev` what a build needs (the header,
# the unversioned link, the CMake package and vrk-tebu.pc). An unsplit
# `cmake --install` installs both.
#
# The CMake package finds its prefix from its own location, so the tree it
# belongs to may be moved. vrk-tebu.pc must name absolute directories; it is
# generated at install time, so `cmake --install --prefix DIR` gives a file
# that points into DIR rather than at the configured prefix.
include(CMakePackageConfigHelpers)

set(vrk_tebu_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/vrk-tebu")

# The same name works for a consumer that adds this tree with
# add_subdirectory or FetchContent.
add_library(vrk-tebu::vrk-tebu ALIAS vrk-tebu)

install(TARGETS vrk-tebu EXPORT vrk-tebu-targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/vrk-tebu.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)

install(EXPORT vrk-tebu-targets
  NAMESPACE vrk-tebu::
  FILE vrk-tebu-targets.cmake
  DESTINATION "${vrk_tebu_cmake_dir}" COMPONENT dev)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/vrk-tebu-config.cmake.in"
  "${PROJECT_BINARY_DIR}/vrk-tebu-config.cmake"
  INSTALL_DESTINATION "${vrk_tebu_cmake_dir}")
# 1.x serves any request for 1.y with y <= x; the check of the pointer size
# keeps a 32-bit consumer from picking up a 64-bit library.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/vrk-tebu-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/vrk-tebu-config.cmake"
  "${PROJECT_BINARY_DIR}/vrk-tebu-config-version.cmake"
  DESTINATION "${vrk_tebu_cmake_dir}" COMPONENT dev)

# vrk-tebu.pc names absolute directories, so it is written when the prefix
# is known: at install time, not at configure time.
install(CODE "
  set(VRK_TEBU_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VRK_TEBU_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VRK_TEBU_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VRK_TEBU_PC_VERSION \"${PROJECT_VERSION}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${VRK_TEBU_PC_\${dir}}\")
      set(VRK_TEBU_PC_\${dir} \"\\\${prefix}/\${VRK_TEBU_PC_\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vrk-tebu.pc.in\"
    \"${PROJECT_BINARY_DIR}/pkgconfig/vrk-tebu.pc\" @ONLY)
" COMPONENT dev)
install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/vrk-tebu.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

# Debian packages, built with `cpack -G DEB` in a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (GNUInstallDirs then picks the multiarch
# library directory). libvrk-tebu<SONAME major> carries the runtime part,
# libvrk-tebu-dev the development part and depends on the exact runtime
# version. The libc dependency comes from dpkg-shlibdeps, so it is the one
# the built library really has.
set(VRK_TEBU_PACKAGE_CONTACT "vrk-tebu maintainers <maintainers@vrk-tebu.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
set(vrk_tebu_runtime_package "libvrk-tebu${PROJECT_VERSION_MAJOR}")

set(CPACK_PACKAGE_NAME "vrk-tebu")
set(CPACK_PACKAGE_VENDOR "vrk-tebu")
set(CPACK_PACKAGE_CONTACT "${VRK_TEBU_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL runtime dev tool)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Programs built against 1.0 run on any later 1.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(vrk_tebu_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(vrk_tebu_synopsis "fast LZ77-style block codec with an 8 KiB window")
set(vrk_tebu_about
"vrk-tebu compresses blocks of bytes in memory into a compact stream of
literal runs and back-references and restores them again. It favours speed
over ratio: one pass, one hash table, no allocation and no state kept
between calls. The decoder is safe on hostile input.
.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${vrk_tebu_runtime_package}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"${vrk_tebu_synopsis} - shared library
${vrk_tebu_about}
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libvrk-tebu-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${vrk_tebu_runtime_package} (= ${vrk_tebu_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"${vrk_tebu_synopsis} - development files
${vrk_tebu_about}
This package contains the header, the CMake package
(find_package(vrk-tebu)) and the pkg-config file.")

# vrk-tebu carries the command-line tool and its manual page, as Debian
# splits lz4 from liblz4-1. It runs on the exact library it was built with.
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "vrk-tebu")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${vrk_tebu_runtime_package} (= ${vrk_tebu_deb_version})")
# dpkg-shlibdeps finds the library the tool links in the build tree; the
# dependency on its package is the one above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"${vrk_tebu_synopsis} - command-line tool
${vrk_tebu_about}
This package contains vrk-tebu and unvrk-tebu, which compress and
decompress files and pipes in the .vrk frame format (blocks on every
core, checksums, safe temporary outputs), in the manner of gzip, lz4
and zstd, and work with tar -I.")

include(CPack)
