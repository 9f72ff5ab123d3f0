# Checks of the examples, the manual pages, the quick start, the installed package and the Debian packages, for CTest.
# Included from tests/CMakeLists.txt. The examples and manual pages are labelled "integration", the
# quick start, install and package checks "packaging".

add_test(NAME examples
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_examples.sh $<TARGET_FILE:mmdb_writer>)
set_tests_properties(examples PROPERTIES TIMEOUT 60 LABELS integration)

# Each manual page renders without a warning from man or groff. The pages, the install rules and
# the packages come with MMDB_WRITER_INSTALL.
find_program(MMDB_WRITER_MAN man)
if(MMDB_WRITER_MAN AND MMDB_WRITER_INSTALL)
  foreach(program IN LISTS MMDB_WRITER_PROGRAMS)
    add_test(NAME man_page_${program} COMMAND bash -c
      "warnings=$(\"$0\" --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null) && [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
      ${MMDB_WRITER_MAN} ${PROJECT_BINARY_DIR}/${program}.1)
    set_tests_properties(man_page_${program} PROPERTIES TIMEOUT 60 LABELS integration)
  endforeach()
endif()

# The install and package checks install and package this build (the packages are made of the
# ordinary build, so the sanitizer build leaves them out), building only the programs that use it.
if(MMDB_WRITER_INSTALL AND NOT MMDB_WRITER_SANITIZE)
  add_test(NAME install_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_install.sh ${PROJECT_BINARY_DIR})
  # Skipped (77) without dpkg-deb. It unpacks the packages into a temporary directory and leaves
  # the system alone.
  add_test(NAME debian_package
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_package.sh ${PROJECT_BINARY_DIR})
  # The README's first command in a fresh copy, with make, the build tools and mmdblookup off the
  # PATH; skipped (77) outside a git checkout. It builds the program alone, as the quick start does.
  add_test(NAME quick_start COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_quick_start.sh)
  set_tests_properties(install_consumer debian_package quick_start PROPERTIES
    TIMEOUT 900
    LABELS packaging
    SKIP_RETURN_CODE 77
    ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
  # Both install this build, which writes the pkg-config file for the prefix into the build
  # directory first: one at a time.
  set_tests_properties(install_consumer debian_package PROPERTIES RESOURCE_LOCK install_from_build)
endif()
