# Installation and Debian packaging: the programs with their man pages, and the mmdb library as a CMake and pkg-config package.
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

# The public headers use C++20 (std::span, defaulted comparisons), so users compile with it too.
target_compile_features(mmdb PUBLIC cxx_std_20)
# Inside the build the target is mmdb::mmdb; installed, it is mmdb_writer::mmdb.
set_target_properties(mmdb PROPERTIES EXPORT_NAME mmdb)

set(MMDB_WRITER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mmdb_writer)
# The public headers are those under include/mmdb/, and only those; of common/ they need
# status.h, installed beside them as mmdb/common/status.h (mmdb/status.h includes it relative to
# itself) rather than as a top-level common/ that another package could claim.
set(MMDB_WRITER_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/include/mmdb/status.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/database_value.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/writer_settings.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/network_tree.h
  ${PROJECT_SOURCE_DIR}/include/mmdb/database_writer.h
)
# Install components, one Debian package each.
set(MMDB_WRITER_PROGRAM_PACKAGE mmdb-writer)
set(MMDB_WRITER_DEV_PACKAGE libmmdb-writer-dev)

# The manual page carries the version and its date, and is installed gzipped, as Debian wants.
configure_file(${PROJECT_SOURCE_DIR}/docs/mmdb_writer.1.in ${PROJECT_BINARY_DIR}/mmdb_writer.1 @ONLY)
find_program(MMDB_WRITER_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/mmdb_writer.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/mmdb_writer.1 ${PROJECT_BINARY_DIR}/man/mmdb_writer.1
  COMMAND ${MMDB_WRITER_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/mmdb_writer.1
  DEPENDS ${PROJECT_BINARY_DIR}/mmdb_writer.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(mmdb_writer_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/mmdb_writer.1.gz)
# mmdb_dump, which writes a database back as JSON, ships beside it with a page of its own.
configure_file(${PROJECT_SOURCE_DIR}/docs/mmdb_dump.1.in ${PROJECT_BINARY_DIR}/mmdb_dump.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/mmdb_dump.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/mmdb_dump.1 ${PROJECT_BINARY_DIR}/man/mmdb_dump.1
  COMMAND ${MMDB_WRITER_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/mmdb_dump.1
  DEPENDS ${PROJECT_BINARY_DIR}/mmdb_dump.1
  COMMENT "Compressing the manual page of mmdb_dump"
  VERBATIM)
add_custom_target(mmdb_dump_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/mmdb_dump.1.gz)

install(TARGETS mmdb_writer mmdb_dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/man/mmdb_writer.1.gz ${PROJECT_BINARY_DIR}/man/mmdb_dump.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

install(TARGETS mmdb EXPORT mmdb_writer_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
)
set(MMDB_WRITER_PUBLIC_COMMON_HEADERS ${PROJECT_SOURCE_DIR}/common/status.h)
install(FILES ${MMDB_WRITER_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mmdb COMPONENT dev)
install(FILES ${MMDB_WRITER_PUBLIC_COMMON_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mmdb/common
  COMPONENT dev)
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

# The licence: LICENSE for an ordinary install, and for each Debian package its copyright file
# (which Debian wants instead of a second copy of the text).
string(SUBSTRING "${MMDB_WRITER_DATE}" 0 4 MMDB_WRITER_YEAR)
set(CPACK_PACKAGE_CONTACT "mmdb_writer developers <mmdb-writer@example.org>")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mmdb_writer
  COMPONENT license)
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
foreach(_mmdb_writer_component program dev)
  string(TOUPPER ${_mmdb_writer_component} _mmdb_writer_upper)
  # Only in the packages: an ordinary install has LICENSE.
  install(FILES ${PROJECT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MMDB_WRITER_${_mmdb_writer_upper}_PACKAGE}
    COMPONENT ${_mmdb_writer_component}
    EXCLUDE_FROM_ALL)
endforeach()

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
  "headers, a CMake package (mmdb_writer::mmdb) and a pkg-config file.")

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
