# Read by cpack for each generator: a Debian package is made only with the tool that finds its dependencies.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(MMDB_WRITER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT MMDB_WRITER_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian package dpkg-dev): without it the "
                        "mmdb-writer package would not name the libraries it depends on")
  endif()
endif()
