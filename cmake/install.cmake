# Installation, the CMake package, the pkg-config files and the Debian
# packages of the codec library and of the frame library.
#
# Install components split the tree the way Debian splits a library:
# `runtime` holds what a program needs at run time (the versioned library,
# its SONAME link and the licence), `dev` what a build needs (the header,
# the unversioned link, the CMake package and vrk-tebu.pc); `frame-runtime`
# and `frame-dev` do the same for the frame library (libvrk-tebu-frame.so.1;
# vrk-tebu-frame.h, libvrk-tebu-frame.a, its export files in the same CMake
# package, vrk-tebu-frame.pc), and `tool` holds the command-line tool. An
# unsplit `cmake --install` installs them all.
#
# The CMake package finds its prefix from its own location, so the tree it
# belongs to may be moved. vrk-tebu.pc must name absolute directories; it is
# generated at install time, so `cmake --install --prefix DIR` gives a file
# that points into DIR rather than at the configured prefix.
include(CMakePackageConfigHelpers)

set(vrk_tebu_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/vrk-tebu")

# Each kind of library has its own export file, so that a package holding
# both can be split or installed in part; vrk-tebu-config.cmake includes the
# ones present and picks vrk-tebu::vrk-tebu among them.
set(vrk_tebu_kinds "")
if(VRK_TEBU_BUILD_SHARED)
  list(APPEND vrk_tebu_kinds shared)
  install(TARGETS vrk-tebu EXPORT vrk-tebu-shared-targets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(VRK_TEBU_BUILD_STATIC)
  list(APPEND vrk_tebu_kinds static)
  install(TARGETS vrk-tebu-static EXPORT vrk-tebu-static-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32 AND VRK_TEBU_BUILD_SHARED)
  install(FILES "${PROJECT_BINARY_DIR}/vrk-tebu.lib"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/include/vrk-tebu.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)

foreach(kind IN LISTS vrk_tebu_kinds)
  install(EXPORT vrk-tebu-${kind}-targets
    NAMESPACE vrk-tebu::
    FILE vrk-tebu-${kind}-targets.cmake
    DESTINATION "${vrk_tebu_cmake_dir}" COMPONENT dev)
endforeach()

# The frame library (frame/CMakeLists.txt), when this build makes it:
# vrk-tebu-frame (shared, libvrk-tebu-frame.so.1 or vrk-tebu-frame.dll) and
# vrk-tebu-frame-static (libvrk-tebu-frame.a). Its export files join the
# vrk-tebu package as the component `frame` (vrk-tebu::frame-shared,
# vrk-tebu::frame-static, and vrk-tebu::frame chosen as vrk-tebu::vrk-tebu
# is); they refer to the codec's targets of the same kind.
set(vrk_tebu_frame_kinds "")
if(TARGET vrk-tebu-frame)
  get_target_property(vrk_tebu_frame_type vrk-tebu-frame TYPE)
  if(vrk_tebu_frame_type STREQUAL "SHARED_LIBRARY")
    list(APPEND vrk_tebu_frame_kinds shared)
    install(TARGETS vrk-tebu-frame EXPORT vrk-tebu-frame-shared-targets
      RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT frame-runtime
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT frame-runtime NAMELINK_COMPONENT frame-dev
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT frame-dev
      INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
endif()
if(TARGET vrk-tebu-frame-static)
  list(APPEND vrk_tebu_frame_kinds static)
  install(TARGETS vrk-tebu-frame-static EXPORT vrk-tebu-frame-static-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT frame-dev
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(vrk_tebu_frame_kinds)
  install(FILES "${PROJECT_SOURCE_DIR}/include/vrk-tebu-frame.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT frame-dev)
  if(WIN32 AND "shared" IN_LIST vrk_tebu_frame_kinds)
    install(FILES "${PROJECT_BINARY_DIR}/vrk-tebu-frame.lib"
      DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT frame-dev)
  endif()
  foreach(kind IN LISTS vrk_tebu_frame_kinds)
    install(EXPORT vrk-tebu-frame-${kind}-targets
      NAMESPACE vrk-tebu::
      FILE vrk-tebu-frame-${kind}-targets.cmake
      DESTINATION "${vrk_tebu_cmake_dir}" COMPONENT frame-dev)
  endforeach()
endif()
# The MSVC import library that cmake/windows.cmake makes beside the MinGW one.
set(VRK_TEBU_MSVC_IMPLIB "${CMAKE_INSTALL_LIBDIR}/vrk-tebu.lib")
set(VRK_TEBU_FRAME_MSVC_IMPLIB "${CMAKE_INSTALL_LIBDIR}/vrk-tebu-frame.lib")
# The imported target through which frame/CMakeLists.txt links libxxhash;
# the frame library's static export names it, so the package defines it.
set(VRK_TEBU_XXHASH_TARGET vrk-tebu-xxhash)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/vrk-tebu-config.cmake.in"
  "${PROJECT_BINARY_DIR}/vrk-tebu-config.cmake"
  INSTALL_DESTINATION "${vrk_tebu_cmake_dir}"
  PATH_VARS VRK_TEBU_MSVC_IMPLIB VRK_TEBU_FRAME_MSVC_IMPLIB)
# 1.x serves any request for 1.y with y <= x; the check of the pointer size
# keeps a 32-bit consumer from picking up a 64-bit library.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/vrk-tebu-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/vrk-tebu-config.cmake"
  "${PROJECT_BINARY_DIR}/vrk-tebu-config-version.cmake"
  DESTINATION "${vrk_tebu_cmake_dir}" COMPONENT dev)

# The .pc files name absolute directories, so they are written when the
# prefix is known: at install time, not at configure time.
# vrk-tebu-frame.pc: a shared link needs -lvrk-tebu-frame alone (the
# library records its own dependencies); a static one (--static) needs the
# codec, libxxhash (Requires.private), the C++ runtime and threads
# (Libs.private), since a C program's link adds none of them by itself.
# The Windows DLL carries its own copy of the codec and of XXH3 and is the
# only kind built there, so its vrk-tebu-frame.pc has neither line.
set(vrk_tebu_pc_files vrk-tebu)
set(vrk_tebu_pc_component_vrk-tebu dev)
if(vrk_tebu_frame_kinds)
  list(APPEND vrk_tebu_pc_files vrk-tebu-frame)
  set(vrk_tebu_pc_component_vrk-tebu-frame frame-dev)
endif()
set(vrk_tebu_pc_requires_private "")
set(vrk_tebu_pc_libs_private "")
if(NOT WIN32)
  set(vrk_tebu_pc_requires_private "Requires.private: vrk-tebu >= ${PROJECT_VERSION}, libxxhash")
  set(vrk_tebu_pc_libs_private "Libs.private: -lstdc++ -lm -pthread")
endif()
foreach(pc IN LISTS vrk_tebu_pc_files)
  install(CODE "
    set(VRK_TEBU_PC_REQUIRES_PRIVATE \"${vrk_tebu_pc_requires_private}\")
    set(VRK_TEBU_PC_LIBS_PRIVATE \"${vrk_tebu_pc_libs_private}\")
    set(VRK_TEBU_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VRK_TEBU_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(VRK_TEBU_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(VRK_TEBU_PC_VERSION \"${PROJECT_VERSION}\")
    foreach(dir LIBDIR INCLUDEDIR)
      if(NOT IS_ABSOLUTE \"\${VRK_TEBU_PC_\${dir}}\")
        set(VRK_TEBU_PC_\${dir} \"\\\${prefix}/\${VRK_TEBU_PC_\${dir}}\")
      endif()
    endforeach()
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)
  " COMPONENT ${vrk_tebu_pc_component_${pc}})
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT ${vrk_tebu_pc_component_${pc}})
endforeach()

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
if(vrk_tebu_frame_kinds)
  list(APPEND CPACK_COMPONENTS_ALL frame-runtime frame-dev)
endif()

# The Windows SDK: in the mingw-w64 build, `cpack -G ZIP` writes
# vrk-tebu-<version>-win64.zip, one tree with every component (the archive
# generators do not split by component unless asked).
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The library is stripped and its debugging data goes into
# libvrk-tebu1-dbgsym (a .ddeb); configure with -g for it to hold more than
# the symbol table. cmake/debian-fixup.cmake then gives each package
# Debian's layout (see there).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian-fixup.cmake")
set(CPACK_VRK_TEBU_STRIP "${CMAKE_STRIP}")
set(CPACK_VRK_TEBU_UPSTREAM_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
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

# Both library packages can be installed for several architectures at once:
# what they share in /usr/share and /usr/include is the same on every one.
set(vrk_tebu_frame_runtime_package "libvrk-tebu-frame${PROJECT_VERSION_MAJOR}")
set(CPACK_VRK_TEBU_MULTI_ARCH "${vrk_tebu_runtime_package}=same" "libvrk-tebu-dev=same" "vrk-tebu=foreign"
  "${vrk_tebu_frame_runtime_package}=same" "libvrk-tebu-frame-dev=same")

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
This package contains the header, the static library, the CMake package
(find_package(vrk-tebu)) and the pkg-config file.")

# vrk-tebu carries the command-line tool and its manual page, as Debian
# splits lz4 from liblz4-1. It runs on the exact frame library it was built
# with (which brings the codec's).
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "vrk-tebu")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libvrk-tebu-frame${PROJECT_VERSION_MAJOR} (= ${vrk_tebu_deb_version})")
# dpkg-shlibdeps finds the libraries the tool and the frame library link in
# the build tree; the dependencies on their packages are the ones given here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/frame")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"${vrk_tebu_synopsis} - command-line tool
${vrk_tebu_about}
This package contains vrk-tebu and unvrk-tebu, which compress and
decompress files and pipes in the .vrk frame format (blocks on every
core, checksums, safe temporary outputs), in the manner of gzip, lz4
and zstd, and work with tar -I.")

# The frame library, split the same way: libvrk-tebu-frame1 (the shared
# library; dpkg-shlibdeps adds libc6, libstdc++6, libgcc-s1 and libxxhash0,
# and the codec's package is named here, since the codec library it binds
# to is this build's own) and libvrk-tebu-frame-dev (header, static
# library, export files, vrk-tebu-frame.pc). The -dev package depends on
# libvrk-tebu-dev, whose vrk-tebu-config.cmake loads the frame's export
# files and whose vrk-tebu.pc and libvrk-tebu.a a static link takes, and on
# libxxhash-dev for the same reason.
set(vrk_tebu_frame_about
"The frame library reads and writes the .vrk files of the vrk-tebu tool:
blocks of the codec with sizes, optional XXH3 checksums of each block and
of the content, and an end mark, behind a push-driven C interface (any
amount of input, any output buffer) with errors that name the frame, the
block and the byte offset.
.")
set(CPACK_DEBIAN_FRAME-RUNTIME_PACKAGE_NAME "${vrk_tebu_frame_runtime_package}")
set(CPACK_DEBIAN_FRAME-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FRAME-RUNTIME_PACKAGE_DEPENDS "${vrk_tebu_runtime_package} (>= ${vrk_tebu_deb_version})")
set(vrk_tebu_frame_synopsis "vrk-tebu .vrk frame format library")
set(CPACK_DEBIAN_FRAME-RUNTIME_DESCRIPTION
"${vrk_tebu_frame_synopsis} - shared library
${vrk_tebu_about}
${vrk_tebu_frame_about}
This package contains the shared frame library.")

set(CPACK_DEBIAN_FRAME-DEV_PACKAGE_NAME "libvrk-tebu-frame-dev")
set(CPACK_DEBIAN_FRAME-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FRAME-DEV_PACKAGE_DEPENDS
  "${vrk_tebu_frame_runtime_package} (= ${vrk_tebu_deb_version}), libvrk-tebu-dev (= ${vrk_tebu_deb_version}), libxxhash-dev")
set(CPACK_DEBIAN_FRAME-DEV_DESCRIPTION
"${vrk_tebu_frame_synopsis} - development files
${vrk_tebu_about}
${vrk_tebu_frame_about}
This package contains the header vrk-tebu-frame.h, the static library,
the CMake targets (find_package(vrk-tebu COMPONENTS frame)) and the
pkg-config file vrk-tebu-frame.pc.")

if(vrk_tebu_top_level)
  include(CPack)
endif()
