# Checks of the examples, the quick start, the installed package and the Debian packages, for CTest.
# Included from tests/CMakeLists.txt. The quick start, install and package checks configure and build
# the project again in temporary directories (the last two with the compiler of this build) and are
# labelled "packaging".

add_test(NAME examples
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_examples.sh $<TARGET_FILE:mmdb_writer>)
set_tests_properties(examples PROPERTIES TIMEOUT 60)

# The manual page renders without a warning from man or groff.
find_program(MMDB_WRITER_MAN man)
if(MMDB_WRITER_MAN)
  add_test(NAME man_page COMMAND bash -c
    "warnings=$(\"$0\" --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null) && [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
    ${MMDB_WRITER_MAN} ${PROJECT_BINARY_DIR}/mmdb_writer.1)
  set_tests_properties(man_page PROPERTIES TIMEOUT 60)
  add_test(NAME man_page_mmdb_dump COMMAND bash -c
    "warnings=$(\"$0\" --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null) && [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
    ${MMDB_WRITER_MAN} ${PROJECT_BINARY_DIR}/mmdb_dump.1)
  set_tests_properties(man_page_mmdb_dump PROPERTIES TIMEOUT 60)
endif()

# A sanitized build would only repeat them with an ordinary nested build, so it leaves them out.
if(NOT MMDB_WRITER_SANITIZE)
  add_test(NAME install_consumer COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_install.sh)
  # Skipped (77) without dpkg-deb. It unpacks the packages into a temporary directory and leaves
  # the system alone.
  add_test(NAME debian_package COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_package.sh)
  # The README's first command in a fresh copy, with make, the build tools and mmdblookup off the
  # PATH; skipped (77) outside a git checkout.
  add_test(NAME quick_start COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_quick_start.sh)
  set_tests_properties(quick_start PROPERTIES
    TIMEOUT 900
    LABELS packaging
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK nested_project_build)
  set_tests_properties(install_consumer debian_package PROPERTIES
    TIMEOUT 900
    LABELS packaging
    ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}"
    # Each builds the whole project on every core; one at a time is enough.
    RESOURCE_LOCK nested_project_build)
  set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77)
endif()
