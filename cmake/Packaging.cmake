# SPDX-License-Identifier: GPL-2.0-or-later
# Install rules for the two programs, their manual pages and vardo-cli's bash
# completion, and the Debian package built from them with CPack (cpack -G
# DEB, or the `package` target).
#
# `cmake --install` uses CMAKE_INSTALL_PREFIX (/usr/local unless set); the
# package is laid out under /usr, as Debian policy wants for packaged files.
# Everything the package holds belongs to the install component `vardo`, and
# CPack installs that component alone, so install() rules that other parts of
# the tree (or third-party subprojects) may add never leak into the package.

include(GNUInstallDirs)

get_filename_component(VARDO_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VARDO_PKG_DIR "${CMAKE_BINARY_DIR}/packaging")
set(VARDO_MAINTAINER "vardo developers <vardo@example.org>")
set(VARDO_MAN_PAGES vardo-cli.8 vardo-curses.8)
# Date of the release the package version names, for the Debian changelog
# (RFC 5322 form, as dpkg-parsechangelog wants it).
set(VARDO_RELEASE_DATE "Wed, 23 Dec 2026 00:00:00 +0000")

find_program(VARDO_GZIP gzip REQUIRED)

# --- programs -------------------------------------------------------------

foreach(program vardo-cli vardo-curses)
  if(TARGET ${program})
    install(TARGETS ${program}
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT vardo)
  else()
    message(WARNING "Packaging: target ${program} does not exist; it is left out of the install and the package")
  endif()
endforeach()

# --- manual pages -----------------------------------------------------------

# Debian wants manual pages compressed with gzip -9 and without the name and
# time stamp in the gzip header (-n), so that rebuilds give identical files.
set(man_gz_files "")
foreach(page IN LISTS VARDO_MAN_PAGES)
  set(src "${VARDO_SOURCE_ROOT}/man/${page}")
  set(gz "${VARDO_PKG_DIR}/man/${page}.gz")
  add_custom_command(
    OUTPUT "${gz}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VARDO_PKG_DIR}/man"
    COMMAND sh -c "'${VARDO_GZIP}' -9n -c \"\$1\" > \"\$2\"" gzip-man "${src}" "${gz}"
    DEPENDS "${src}"
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND man_gz_files "${gz}")
endforeach()
add_custom_target(vardo-man-pages ALL DEPENDS ${man_gz_files})
install(FILES ${man_gz_files}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT vardo)

# --- bash completion ------------------------------------------------------------

# Where bash-completion looks for a command's completion when it is first
# needed (its pkg-config completionsdir under /usr).
install(FILES "${VARDO_SOURCE_ROOT}/contrib/bash-completion/vardo-cli"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT vardo)

# --- systemd units ------------------------------------------------------------

# The patrol's service and monthly timer, installed where systemd looks for
# a package's units; nothing enables them (the package has no maintainer
# scripts): the administrator names the disks and enables the timer.
install(FILES "${VARDO_SOURCE_ROOT}/contrib/systemd/vardo-patrol.service"
              "${VARDO_SOURCE_ROOT}/contrib/systemd/vardo-patrol.timer"
        DESTINATION lib/systemd/system
        COMPONENT vardo)

# --- Debian documentation: copyright and changelog ----------------------------

# Debian's machine-readable copyright format; the licence text itself is
# the system's copy in /usr/share/common-licenses, as Debian policy wants.
file(WRITE "${VARDO_PKG_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vardo
Upstream-Contact: ${VARDO_MAINTAINER}

Files: *
Copyright: 2026 vardo developers
License: GPL-2+

License: GPL-2+
 This program is free software; you can redistribute it and/or modify
 it under the terms of the GNU General Public License as published by
 the Free Software Foundation; either version 2 of the License, or
 (at your option) any later version.
 .
 This program is distributed in the hope that it will be useful,
 but WITHOUT ANY WARRANTY; without even the implied warranty of
 MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
 GNU General Public License for more details.
 .
 You should have received a copy of the GNU General Public License
 along with this program; if not, see <https://www.gnu.org/licenses/>.
 .
 On Debian systems, the full text of the GNU General Public License
 version 2 can be found in the file `/usr/share/common-licenses/GPL-2'.
")

file(WRITE "${VARDO_PKG_DIR}/changelog"
"vardo (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: vardo-cli and vardo-curses, with read and
    zero-fill surface tests, SMART attributes through smartctl, and
    manual pages.

 -- ${VARDO_MAINTAINER}  ${VARDO_RELEASE_DATE}
")

# The version carries no Debian revision, so Debian tools treat the package
# as native: its changelog is installed as changelog.gz.
set(changelog_gz "${VARDO_PKG_DIR}/changelog.gz")
add_custom_command(
  OUTPUT "${changelog_gz}"
  COMMAND sh -c "'${VARDO_GZIP}' -9n -c \"\$1\" > \"\$2\"" gzip-changelog
          "${VARDO_PKG_DIR}/changelog" "${changelog_gz}"
  DEPENDS "${VARDO_PKG_DIR}/changelog"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(vardo-changelog ALL DEPENDS "${changelog_gz}")
install(FILES "${VARDO_PKG_DIR}/copyright" "${changelog_gz}"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vardo
        COMPONENT vardo)

# --- Debian package -----------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vardo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vardo developers")
set(CPACK_PACKAGE_CONTACT "${VARDO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "disk drive diagnostic: surface tests and SMART report")
set(CPACK_PACKAGE_DESCRIPTION
"vardo lists the machine's whole disks, shows a disk's SMART attributes
through smartctl, and runs two surface tests over a whole disk: a read
test, and a destructive test that overwrites the disk with zeros. A test
walks the disk in 64 KiB blocks with direct I/O, times every block,
records the error of every failing block and goes on past it, and can be
interrupted at any moment with Ctrl+C.

The package holds two programs: vardo-curses, a full-screen program that
draws a live map of the disk with one glyph per block chosen by the
block's access time, and vardo-cli, a line-oriented program that prints
one line per block.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vardo;vardo;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARDO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS smartmontools)

include(CPack)

# --- package test ---------------------------------------------------------------

if(BUILD_TESTING)
  add_test(NAME man_pages_test
           COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/man_pages_test.sh"
                   "${VARDO_SOURCE_ROOT}/man")
  set_tests_properties(man_pages_test PROPERTIES LABELS package)

  if(TARGET vardo-cli)
    add_test(NAME systemd_units_test
             COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/systemd_units_test.sh"
                     "${VARDO_SOURCE_ROOT}" "$<TARGET_FILE:vardo-cli>")
    set_tests_properties(systemd_units_test PROPERTIES LABELS package SKIP_RETURN_CODE 77)
  endif()

  add_test(NAME spdx_test
           COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/spdx_test.sh" "${VARDO_SOURCE_ROOT}")
  set_tests_properties(spdx_test PROPERTIES LABELS package)

  add_test(NAME doc_links_test
           COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/doc_links_test.sh" "${VARDO_SOURCE_ROOT}")
  set_tests_properties(doc_links_test PROPERTIES LABELS package)

  add_test(NAME format_check_test
           COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/format_check_test.sh" "${VARDO_SOURCE_ROOT}")
  set_tests_properties(format_check_test PROPERTIES LABELS package)

  # Installs and removes the package on this machine (as root only): it must
  # not run beside another dpkg operation, nor beside other tests. A tree
  # built with sanitizers makes binaries that are not the ones shipped, so
  # it has no package test.
  if(NOT VARDO_SANITIZE)
    add_test(NAME package_test
             COMMAND bash "${VARDO_SOURCE_ROOT}/tests/package/package_test.sh"
                     "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}" "${VARDO_SOURCE_ROOT}/man")
    set_tests_properties(package_test PROPERTIES
                         LABELS package
                         RUN_SERIAL TRUE
                         SKIP_RETURN_CODE 77
                         TIMEOUT 600)
  endif()
endif()
