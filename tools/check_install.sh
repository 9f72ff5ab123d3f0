#!/usr/bin/env bash
# Installs a finished build into a temporary prefix and builds programs against it with CMake and pkg-config;
# builds the library as a subdirectory of another project.
# Usage: tools/check_install.sh BUILD_DIR   (a configured and built tree of this repository)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree of this repository)" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

fail() {
  echo "check_install: $*" >&2
  exit 1
}

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "failed: $*"
  }
}

# shellcheck source=tools/lookup_check.sh
source "$repo/tools/lookup_check.sh"

echo "== installing $build into a temporary prefix"
quietly cmake --install "$build" --prefix "$prefix"

echo "== checking the installed files"
library="$(find "$prefix" -name libmmdb_writer.a)"
[ -n "$library" ] || fail "libmmdb_writer.a is not installed"
libdir="$(dirname "$library")"
case "${libdir#"$prefix"/}" in lib | lib64 | lib/*) ;; *) fail "library installed in $libdir" ;; esac
read -r -a programs <"$build/programs.txt"
[ ${#programs[@]} -gt 0 ] || fail "no programs listed in $build/programs.txt"
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "the man page of $program is not installed"
done
for file in share/doc/mmdb_writer/LICENSE share/doc/mmdb_writer/CHANGELOG.md \
  share/doc/mmdb_writer/library.md share/doc/mmdb_writer/examples/library_example.cpp \
  "${libdir#"$prefix"/}/cmake/mmdb_writer/mmdb_writerConfig.cmake" \
  "${libdir#"$prefix"/}/cmake/mmdb_writer/mmdb_writerConfigVersion.cmake" \
  "${libdir#"$prefix"/}/pkgconfig/mmdb_writer.pc"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
headers="$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')"
expected_headers="./mmdb/database_value.h ./mmdb/database_writer.h ./mmdb/network_tree.h ./mmdb/output_stream.h ./mmdb/status.h ./mmdb/writer_settings.h "
[ "$headers" = "$expected_headers" ] || fail "installed headers: $headers"
# The public headers include each other and the standard library, nothing else.
if grep -h '^#include "' "$prefix"/include/mmdb/*.h | grep -v '"mmdb/'; then
  fail "a public header includes a header that is not installed"
fi
# The library needs nothing of the JSON reader or of the program.
if nm -C --undefined-only "$library" | grep -E 'json::|mmdb_writer::'; then
  fail "libmmdb_writer.a refers to symbols outside the library"
fi
[ "$(find "$prefix" -name 'lib*.a' -o -name 'lib*.so*')" = "$library" ] ||
  fail "a library other than libmmdb_writer.a is installed"

echo "== the installed program"
"$prefix/bin/mmdb_writer" <"$repo/examples/networks.json" >"$work/networks.mmdb"
expect "$work/networks.mmdb" 10.1.2.3 '"Example Corp Lab" <utf8_string>' network_owner

echo "== a CMake project using find_package(mmdb_writer) and mmdb_writer::mmdb"
quietly cmake -S "$repo/tests/install" -B "$work/consumer" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXTRA_PROGRAM="$repo/examples/library_example.cpp"
quietly cmake --build "$work/consumer"
"$work/consumer/consumer" "$work/consumer.mmdb"
expect "$work/consumer.mmdb" 192.0.2.1 '32 <uint16>' size
expect "$work/consumer.mmdb" 192.0.2.1 '"documentation" <utf8_string>' name
expect "$work/consumer.mmdb" 192.0.2.200 '24 <uint16>' size
expect "$work/consumer.mmdb" ::192.0.2.7 '24 <uint16>' size
"$work/consumer/status_consumer" || fail "status_consumer failed"

echo "== examples/library_example.cpp against the installed package"
"$work/consumer/extra_program" "$work/example.mmdb"
expect "$work/example.mmdb" 10.1.2.3 '"Lab" <utf8_string>' network_owner
expect "$work/example.mmdb" 10.1.2.3 '3 <uint16>' floor
expect "$work/example.mmdb" 10.1.2.3 '"corporate" <utf8_string>' tags 1
expect "$work/example.mmdb" 10.200.0.1 '"Example Corp" <utf8_string>' network_owner
expect "$work/example.mmdb" 2001:db8::1 '-32400 <int32>' offset
expect "$work/example.mmdb" 2001:db8:ffff::1 '4200000000 <uint32>' autonomous_system_number
grep -q 'Type: *Example Networks' <<<"$(mmdblookup --file "$work/example.mmdb" --ip 10.1.2.3 --verbose)" ||
  fail "library example: database type missing from the metadata"
if mmdblookup --file "$work/example.mmdb" --ip 11.0.0.1 >/dev/null 2>&1; then
  fail "library example: 11.0.0.1 should have no data"
fi

cmp -s "$repo/LICENSE" "$prefix/share/doc/mmdb_writer/LICENSE" || fail "the installed LICENSE differs"
# The Debian packages' copyright files, changelogs and lintian overrides are theirs alone.
[ -z "$(find "$prefix" -name copyright -o -name changelog.gz -o -path '*lintian*')" ] ||
  fail "a file of the Debian packages is installed"

echo "== a CMake project that adds the repository with add_subdirectory"
quietly cmake -S "$repo/tests/subproject" -B "$work/subproject" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DMMDB_WRITER_SOURCE_DIR="$repo"
quietly cmake --build "$work/subproject" --target consumer
"$work/subproject/consumer" "$work/subproject.mmdb"
expect "$work/subproject.mmdb" 192.0.2.1 '32 <uint16>' size
# The library's targets show their users include/ alone: the rest of the project stays out of reach.
read -r -a hidden_headers <"$work/subproject/hidden_headers.txt"
[ ${#hidden_headers[@]} -gt 0 ] || fail "the subproject lists no hidden headers"
for header in "${hidden_headers[@]}"; do
  target="includes_${header//[\/.]/_}"
  if cmake --build "$work/subproject" --target "$target" >"$work/log" 2>&1; then
    fail "a user of mmdb_writer::mmdb in the same build can include $header"
  fi
  # As g++ and clang say it.
  grep -qF -e "$header: No such file or directory" -e "'$header' file not found" "$work/log" || {
    cat "$work/log" >&2
    fail "$target failed for another reason than $header being out of reach"
  }
done
# Installing is the including project's business: mmdb_writer adds nothing to it by default.
quietly cmake --install "$work/subproject" --prefix "$work/subproject-prefix"
[ -z "$(find "$work/subproject-prefix" -type f 2>/dev/null)" ] ||
  fail "the subproject installs files of mmdb_writer: $(find "$work/subproject-prefix" -type f)"

echo "== the consumer built with pkg-config flags"
# Plain paths under the prefix it was installed to, and the language standard the headers need.
includedir="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=includedir mmdb_writer)"
[ "$includedir" = "$prefix/include" ] || fail "pkg-config includedir is $includedir"
pc_libdir="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=libdir mmdb_writer)"
[ "$pc_libdir" = "$libdir" ] || fail "pkg-config libdir is $pc_libdir"
flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs mmdb_writer)"
[ "${flags% }" = "-std=c++20 -I$prefix/include -L$libdir -lmmdb_writer" ] || fail "pkg-config flags: $flags"
# Without a standard flag of its own: the compilers' default standards cannot compile the headers.
# shellcheck disable=SC2086  # the flags are words
quietly "${CXX:-c++}" -Wall -Wextra -Wpedantic -Werror "$repo/tests/install/main.cpp" $flags \
  -o "$work/consumer_pkg_config"
"$work/consumer_pkg_config" "$work/consumer_pkg_config.mmdb"
expect "$work/consumer_pkg_config.mmdb" 192.0.2.1 '32 <uint16>' size
expect "$work/consumer_pkg_config.mmdb" 192.0.2.9 '24 <uint16>' size

echo "check_install: all checks passed"
