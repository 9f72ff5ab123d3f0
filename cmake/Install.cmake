# Installation and Debian packaging: the program, its man page, and the mmdb library as a CMake and pkg-config package.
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
set(MMDB_WRITER_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/mmdb/status.h
  ${PROJECT_SOURCE_DIR}/mmdb/database_value.h
  ${PROJECT_SOURCE_DIR}/mmdb/network_tree.h
  ${PROJECT_SOURCE_DIR}/mmdb/section_encoder.h
  ${PROJECT_SOURCE_DIR}/mmdb/database_writer.h
)

install(TARGETS mmdb_writer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/mmdb_writer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS mmdb EXPORT mmdb_writer_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
install(FILES ${MMDB_WRITER_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mmdb)
install(EXPORT mmdb_writer_targets
  NAMESPACE mmdb_writer::
  FILE mmdb_writerTargets.cmake
  DESTINATION ${MMDB_WRITER_CMAKE_DIR}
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
)

# The pkg-config file finds the prefix from its own place, so it stays right under any install prefix.
file(RELATIVE_PATH MMDB_WRITER_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" MMDB_WRITER_PC_TO_PREFIX "${MMDB_WRITER_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/mmdb_writer.pc.in ${PROJECT_BINARY_DIR}/mmdb_writer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mmdb_writer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian package: cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME mmdb-writer)
set(CPACK_PACKAGE_VENDOR "mmdb_writer developers")
set(CPACK_PACKAGE_CONTACT "mmdb_writer developers <mmdb-writer@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a JSON description of IP networks into a MaxMind DB file")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "mmdb_writer reads one JSON object whose member names are IPv4 or IPv6\n"
  "networks and whose values are their records, merges overlapping networks\n"
  "member by member, and writes a MaxMind DB (MMDB) file to standard output.\n"
  "The package also holds the mmdb writer library: a static library with\n"
  "C++20 headers, a CMake package (mmdb_writer::mmdb) and a pkg-config file.")
set(CPACK_DEBIAN_PACKAGE_NAME mmdb-writer)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS mmdb-bin)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
