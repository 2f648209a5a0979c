# Run by CPack after it has written the Debian packages
# (CPACK_POST_BUILD_SCRIPTS); does nothing for other generators. It gives
# every package what Debian's own tools (debhelper) would have and CPack
# 3.25 does not:
#  - /usr/share/doc/<package>/copyright (the licence), changelog.Debian.gz
#    and the upstream changelog.gz, both compressed with gzip -9n; the
#    install's share/doc/vrk-tebu/LICENSE is dropped (and its folder, when
#    nothing else is in it). A -dbgsym package gets the link
#    usr/share/doc/<package>-dbgsym -> <package>, as debhelper makes it;
#  - static archives stripped of debugging data (strip --strip-debug
#    --enable-deterministic-archives, as dh_strip does), and the .comment
#    section (compiler versions) taken out of archives, shared objects and
#    programs;
#  - a `triggers` file activating ldconfig in place of CPack's postinst and
#    postrm that run it, as Debian policy (8.1.1) asks;
#  - the Multi-Arch field for the packages listed in
#    CPACK_VRK_TEBU_MULTI_ARCH ("package=value;..."; a -dbgsym package takes
#    its parent's);
#  - md5sums and Installed-Size recomputed for the contents as they end up
#    (CPack 3.25 writes absolute paths into a -dbgsym package's md5sums).
# Each package is unpacked with dpkg-deb -R and rebuilt in place.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(vrk_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "debian-fixup: '${command}' failed: ${err}")
  endif()
endfunction()

# gzip -9n: no name or time stamp in the header, so the bytes depend on
# the contents alone.
function(vrk_gzip from to)
  vrk_run(sh -c "gzip -9nc < \"$0\" > \"$1\"" "${from}" "${to}")
endfunction()

# SOURCE_DATE_EPOCH, when set, is the time stamp.
string(TIMESTAMP vrk_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/debian-fixup/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  vrk_run(dpkg-deb -R "${deb}" "${tree}")
  file(STRINGS "${tree}/DEBIAN/control" package_line REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package "${package_line}")
  file(STRINGS "${tree}/DEBIAN/control" version_line REGEX "^Version: ")
  string(REGEX REPLACE "^Version: " "" version "${version_line}")

  # Documents.
  set(doc "${tree}/usr/share/doc")
  file(REMOVE "${doc}/${CPACK_PACKAGE_NAME}/LICENSE")
  file(GLOB left "${doc}/${CPACK_PACKAGE_NAME}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${doc}/${CPACK_PACKAGE_NAME}")
  endif()
  if(package MATCHES "^(.+)-dbgsym$")
    set(parent "${CMAKE_MATCH_1}")
    file(MAKE_DIRECTORY "${doc}")
    file(CREATE_LINK "${parent}" "${doc}/${package}" SYMBOLIC)
  else()
    set(parent "${package}")
    file(MAKE_DIRECTORY "${doc}/${package}")
    file(COPY_FILE "${CPACK_RESOURCE_FILE_LICENSE}" "${doc}/${package}/copyright")
    # 0644 whatever the mode of the source tree's file (a checkout made
    # under umask 002 has 0664).
    file(CHMOD "${doc}/${package}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(WRITE "${tree}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Built with CPack from the ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} source tree;
    the changes of the release are in changelog.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${vrk_date}
")
    vrk_gzip("${tree}/changelog.Debian" "${doc}/${package}/changelog.Debian.gz")
    file(REMOVE "${tree}/changelog.Debian")
    vrk_gzip("${CPACK_VRK_TEBU_UPSTREAM_CHANGELOG}" "${doc}/${package}/changelog.gz")
  endif()
  # Remove the doc directory again when nothing is left in it.
  file(GLOB left "${doc}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${doc}")
    file(GLOB left "${tree}/usr/share/*")
    if(NOT left)
      file(REMOVE_RECURSE "${tree}/usr/share")
    endif()
  endif()

  # Static archives; and the compiler's version notes in shared objects,
  # which CPack's stripping keeps.
  file(GLOB_RECURSE archives "${tree}/usr/*.a")
  foreach(archive IN LISTS archives)
    vrk_run("${CPACK_VRK_TEBU_STRIP}" --strip-debug --remove-section=.comment
            --enable-deterministic-archives "${archive}")
  endforeach()
  file(GLOB_RECURSE shared_objects "${tree}/usr/*.so.*")
  file(GLOB programs "${tree}/usr/bin/*")
  foreach(object IN LISTS shared_objects programs)
    if(NOT IS_SYMLINK "${object}")
      vrk_run("${CPACK_VRK_TEBU_STRIP}" --remove-section=.comment "${object}")
    endif()
  endforeach()

  # ldconfig by trigger.
  foreach(script IN ITEMS postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(STRINGS "${path}" lines)
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \".*\" \\]; then|[ \t]+ldconfig|fi|)$")
      if(lines)
        message(FATAL_ERROR "debian-fixup: ${package}'s ${script} does more than call ldconfig: ${lines}")
      endif()
      file(REMOVE "${path}")
      file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    endif()
  endforeach()

  # Control fields.
  set(multi_arch "")
  foreach(entry IN LISTS CPACK_VRK_TEBU_MULTI_ARCH)
    if(entry MATCHES "^${parent}=(.+)$")
      set(multi_arch "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(STRINGS "${tree}/DEBIAN/control" control)
  list(FILTER control EXCLUDE REGEX "^(Installed-Size: |Multi-Arch: |$)")
  # Sizes as dpkg-gencontrol counts them: KiB per file rounded up, one per
  # directory or link.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  set(kib 0)
  set(md5sums "")
  foreach(entry IN LISTS entries)
    file(RELATIVE_PATH relative "${tree}" "${entry}")
    if(relative MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${entry}" OR IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
      file(MD5 "${entry}" sum)
      string(APPEND md5sums "${sum}  ${relative}\n")
    endif()
  endforeach()
  list(APPEND control "Installed-Size: ${kib}")
  if(multi_arch)
    list(APPEND control "Multi-Arch: ${multi_arch}")
  endif()
  list(JOIN control "\n" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\n")
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  vrk_run(dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}")
  file(REMOVE_RECURSE "${tree}")
endforeach()
