# Installation and Debian packaging: the programs with their man pages, and the library as the CMake and pkg-config package mmdb_writer.
# Debian keeps libraries in the multiarch directory (lib/x86_64-linux-gnu). GNUInstallDirs chooses it
# only for the prefix /usr, but a package is made from a build configured for any prefix.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library is self-contained: users link it alone, without the JSON reader or the program's code.
get_target_property(_mmdb_writer_mmdb_links mmdb LINK_LIBRARIES)
get_target_property(_mmdb_writer_mmdb_interface mmdb INTERFACE_LINK_LIBRARIES)
foreach(_mmdb_writer_link IN LISTS _mmdb_writer_mmdb_links _mmdb_writer_mmdb_interface)
  if(_mmdb_writer_link MATCHES "json")
    message(FATAL_ERROR "the mmdb library must not depend on the JSON reader (links ${_mmdb_writer_link})")
  endif()
endforeach()

set(MMDB_WRITER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mmdb_writer)
# The public headers are those under include/mmdb/, and only those.
set(MMDB_WRITER_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/include/mmdb/status.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/database_value.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/writer_settings.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/network_tree.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/output_stream.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/database_writer.h
)
# The library has one name, mmdb_writer: the CMake package and its target mmdb_writer::mmdb (the
# same in this build), the pkg-config module, the archive libmmdb_writer.a and, as Debian spells
# package names, libmmdb-writer-dev. Install components, one Debian package each.
set(MMDB_WRITER_PROGRAM_PACKAGE mmdb-writer)
set(MMDB_WRITER_DEV_PACKAGE libmmdb-writer-dev)

# The programs (MMDB_WRITER_PROGRAMS, set in the top-level CMakeLists.txt), each with its manual
# page docs/<program>.1.in. The install and package checks read the list from the build.
list(JOIN MMDB_WRITER_PROGRAMS " " _mmdb_writer_program_words)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/programs.txt CONTENT "${_mmdb_writer_program_words}\n")

# Each manual page carries the version and its date, and is installed gzipped, as Debian wants.
find_program(MMDB_WRITER_GZIP gzip REQUIRED)
foreach(_mmdb_writer_program IN LISTS MMDB_WRITER_PROGRAMS)
  set(_mmdb_writer_page ${_mmdb_writer_program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${_mmdb_writer_page}.in ${PROJECT_BINARY_DIR}/${_mmdb_writer_page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${_mmdb_writer_page}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/${_mmdb_writer_page} ${PROJECT_BINARY_DIR}/man/${_mmdb_writer_page}
    COMMAND ${MMDB_WRITER_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${_mmdb_writer_page}
    DEPENDS ${PROJECT_BINARY_DIR}/${_mmdb_writer_page}
    COMMENT "Compressing the manual page ${_mmdb_writer_page}"
    VERBATIM)
  add_custom_target(${_mmdb_writer_program}_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/${_mmdb_writer_page}.gz)

  install(TARGETS ${_mmdb_writer_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${PROJECT_BINARY_DIR}/man/${_mmdb_writer_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT program)
endforeach()

install(TARGETS mmdb EXPORT mmdb_writer_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
)
install(FILES ${MMDB_WRITER_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mmdb COMPONENT dev)
install(EXPORT mmdb_writer_targets
  NAMESPACE mmdb_writer::
  FILE mmdb_writerTargets.cmake
  DESTINATION ${MMDB_WRITER_CMAKE_DIR}
  COMPONENT dev
)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mmdb_writerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mmdb_writerConfig.cmake
  INSTALL_DESTINATION ${MMDB_WRITER_CMAKE_DIR}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mmdb_writerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/mmdb_writerConfig.cmake
  ${PROJECT_BINARY_DIR}/mmdb_writerConfigVersion.cmake
  DESTINATION ${MMDB_WRITER_CMAKE_DIR}
  COMPONENT dev
)

# The pkg-config file names the prefix it is installed under, which is known only when installing
# (cpack installs under /usr, `cmake --install --prefix` wherever it is told): the template keeps
# @CMAKE_INSTALL_PREFIX@ for the install step to fill in.
set(MMDB_WRITER_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/mmdb_writer.pc.in ${PROJECT_BINARY_DIR}/mmdb_writer.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/mmdb_writer.pc.in\" \"${PROJECT_BINARY_DIR}/mmdb_writer.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/mmdb_writer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The documents: an ordinary install puts LICENSE, CHANGELOG.md and the library's guide with its
# example under share/doc/mmdb_writer/. Each Debian package has its own directory instead, with a
# copyright file (which Debian wants instead of a second copy of the licence) and the changelog in
# Debian's form, made from CHANGELOG.md; the -dev package adds the guide and the example.
string(SUBSTRING "${MMDB_WRITER_DATE}" 0 4 MMDB_WRITER_YEAR)
set(CPACK_PACKAGE_CONTACT "${MMDB_WRITER_MAINTAINER}")
set(MMDB_WRITER_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mmdb_writer)
set(MMDB_WRITER_LIBRARY_DOCS ${PROJECT_SOURCE_DIR}/docs/library.md)
set(MMDB_WRITER_LIBRARY_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/library_example.cpp)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${MMDB_WRITER_LIBRARY_DOCS}
  DESTINATION ${MMDB_WRITER_DOC_DIR} COMPONENT doc)
install(FILES ${MMDB_WRITER_LIBRARY_EXAMPLES} DESTINATION ${MMDB_WRITER_DOC_DIR}/examples COMPONENT doc)

include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)
mmdb_writer_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/debian/changelog
  ${MMDB_WRITER_PROGRAM_PACKAGE} "${MMDB_WRITER_MAINTAINER}" ${PROJECT_VERSION})
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${MMDB_WRITER_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(mmdb_writer_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mmdb_writer
Upstream-Contact: @CPACK_PACKAGE_CONTACT@

Files: *
Copyright: @MMDB_WRITER_YEAR@ mmdb_writer developers
License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
     http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in "/usr/share/common-licenses/Apache-2.0".
]])
# Only in the packages (EXCLUDE_FROM_ALL): an ordinary install has the files above.
foreach(_mmdb_writer_component program dev)
  string(TOUPPER ${_mmdb_writer_component} _mmdb_writer_upper)
  set(_mmdb_writer_package_doc_dir
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MMDB_WRITER_${_mmdb_writer_upper}_PACKAGE})
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${_mmdb_writer_package_doc_dir}
    COMPONENT ${_mmdb_writer_component}
    EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mmdb-writer.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${MMDB_WRITER_PROGRAM_PACKAGE}
  COMPONENT program EXCLUDE_FROM_ALL)
install(FILES ${MMDB_WRITER_LIBRARY_DOCS}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MMDB_WRITER_DEV_PACKAGE} COMPONENT dev EXCLUDE_FROM_ALL)
install(FILES ${MMDB_WRITER_LIBRARY_EXAMPLES}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MMDB_WRITER_DEV_PACKAGE}/examples COMPONENT dev
  EXCLUDE_FROM_ALL)

# Debian packages: `cpack` in the build directory makes one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mmdb-writer)
set(CPACK_PACKAGE_VENDOR "mmdb_writer developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each description's first line is the package's synopsis (no CPACK_PACKAGE_DESCRIPTION_SUMMARY, which
# CPack would put in front of both).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${MMDB_WRITER_PROGRAM_PACKAGE})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS mmdb-bin)
string(CONCAT CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "convert a JSON description of IP networks into a MaxMind DB file\n"
  "mmdb_writer reads one JSON object whose member names are IPv4 or IPv6\n"
  "networks and whose values are their records, merges overlapping networks\n"
  "member by member, and writes a MaxMind DB (MMDB) file to standard output.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MMDB_WRITER_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "MaxMind DB (MMDB) writer library for C++20\n"
  "The mmdb writer library builds the search tree of IP networks, merging the\n"
  "values of overlapping networks, encodes the data section and writes complete\n"
  "MaxMind DB (MMDB) files. This package holds the static library, its C++20\n"
  "headers, the CMake package mmdb_writer (target mmdb_writer::mmdb) and the\n"
  "pkg-config module mmdb_writer.")

# Multi-Arch: a program serves a system of any architecture (foreign); the -dev packages of several
# architectures install side by side (same), since what is not under the multiarch directory
# (headers, documents) is the same for every architecture. Added after CPack has made the packages.
set(CPACK_MMDB_WRITER_MULTIARCH ${MMDB_WRITER_PROGRAM_PACKAGE}:foreign ${MMDB_WRITER_DEV_PACKAGE}:same)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackMultiArch.cmake)

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
