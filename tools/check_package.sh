#!/usr/bin/env bash
# Builds the Debian packages, checks their fields and contents, unpacks them into a temporary root and uses them from there.
# Nothing is installed into the system. Exits with 77 (skipped) when dpkg-deb is not available.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
program_package=mmdb-writer
dev_package=libmmdb-writer-dev

fail() {
  echo "check_package: $*" >&2
  exit 1
}
skip() {
  echo "check_package: skipped: $*" >&2
  exit 77
}

command -v dpkg-deb >/dev/null || skip "dpkg-deb is not available"
for tool in dpkg-shlibdeps:dpkg-dev dpkg-architecture:dpkg-dev file:file mmdblookup:mmdb-bin man:man-db \
  pkg-config:pkg-config; do
  command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is missing: install the Debian package ${tool#*:}"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
libdir="usr/lib/$multiarch"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "failed: $*"
  }
}

# shellcheck source=tools/lookup_check.sh
source "$repo/tools/lookup_check.sh"

echo "== building the packages"
quietly cmake -S "$repo" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DMMDB_WRITER_TESTS=OFF
quietly cmake --build "$work/build"
quietly cpack --config "$work/build/CPackConfig.cmake" -B "$work/package"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in the build"
architecture="$(dpkg --print-architecture)"
program_deb="$work/package/${program_package}_${version}_${architecture}.deb"
dev_deb="$work/package/${dev_package}_${version}_${architecture}.deb"
debs="$(cd "$work/package" && find . -maxdepth 1 -name '*.deb' | sort | tr '\n' ' ')"
[ "$debs" = "./${dev_package}_${version}_${architecture}.deb ./${program_package}_${version}_${architecture}.deb " ] ||
  fail "cpack made: $debs"

# field DEB NAME: one control field of a package.
field() {
  dpkg-deb -f "$1" "$2"
}
# files DEB: the package's regular files and links, one path a line, sorted.
files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
}

for deb in "$program_deb" "$dev_deb"; do
  name="$(basename "$deb")"
  echo "== checking $name"
  dpkg-deb -I "$deb" >"$work/info" || fail "$name: dpkg-deb -I fails"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$architecture" ] || fail "$name: wrong architecture"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$name: no maintainer"
  # A synopsis line and an extended description of its own.
  [ "$(field "$deb" Description | wc -l)" -ge 3 ] || fail "$name: no extended description"
  synopsis="$(field "$deb" Description)"
  synopsis="${synopsis%%$'\n'*}"  # the first line; `| head -1` could end the field's writer by SIGPIPE
  [ "$(field "$deb" Description | sed -n '2s/^ //p')" != "$synopsis" ] ||
    fail "$name: the extended description repeats the synopsis"
  grep -qxF " Description: $synopsis" "$work/info" ||
    fail "$name: dpkg-deb -I does not show the description"
  files "$deb" >"$work/files"
  # Nothing outside /usr, and no file in the library directory Debian does not use for it.
  if grep -v '^\./usr/' "$work/files" || grep '^\./usr/lib/[^/]*$' "$work/files"; then
    fail "$name: files outside /usr or directly in /usr/lib"
  fi
done

# mmdb-writer: the programs, their gzipped manual pages and the copyright file, nothing else.
[ "$(field "$program_deb" Package)" = "$program_package" ] || fail "wrong package name"
[ "$(field "$program_deb" Section)" = utils ] || fail "$program_package: section $(field "$program_deb" Section)"
depends="$(field "$program_deb" Depends)"
for library in libc6 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "$program_package: Depends does not name $library: $depends"
done
grep -q mmdb-bin <<<"$(field "$program_deb" Suggests)" || fail "$program_package: does not suggest mmdb-bin"
expected_files="./usr/bin/mmdb_dump
./usr/bin/mmdb_writer
./usr/share/doc/$program_package/copyright
./usr/share/man/man1/mmdb_dump.1.gz
./usr/share/man/man1/mmdb_writer.1.gz"
[ "$(files "$program_deb")" = "$expected_files" ] ||
  fail "$program_package holds: $(files "$program_deb" | tr '\n' ' ')"
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/mmdb_writer$' <<<"$(dpkg-deb -c "$program_deb")" ||
  fail "$program_package: the program is not an executable owned by root"

# libmmdb-writer-dev: headers, the static library and the package files in the multiarch directory.
[ "$(field "$dev_deb" Package)" = "$dev_package" ] || fail "wrong package name"
[ "$(field "$dev_deb" Section)" = libdevel ] || fail "$dev_package: section $(field "$dev_deb" Section)"
files "$dev_deb" >"$work/files"
headers="$(grep '^\./usr/include/' "$work/files" | tr '\n' ' ')"
expected_headers="./usr/include/mmdb/common/status.h ./usr/include/mmdb/database_value.h ./usr/include/mmdb/database_writer.h ./usr/include/mmdb/network_tree.h ./usr/include/mmdb/status.h ./usr/include/mmdb/writer_settings.h "
[ "$headers" = "$expected_headers" ] || fail "$dev_package: headers $headers"
for file in "./$libdir/libmmdb.a" "./$libdir/pkgconfig/mmdb_writer.pc" \
  "./$libdir/cmake/mmdb_writer/mmdb_writerConfig.cmake" \
  "./$libdir/cmake/mmdb_writer/mmdb_writerConfigVersion.cmake" \
  "./usr/share/doc/$dev_package/copyright"; do
  grep -qxF "$file" "$work/files" || fail "$dev_package: $file is missing"
done
if grep -v -e '^\./usr/include/mmdb/' -e "^\./$libdir/" -e "^\./usr/share/doc/$dev_package/" \
  "$work/files"; then
  fail "$dev_package: files that do not belong to it"
fi

echo "== unpacking both into a temporary root"
dpkg-deb -x "$program_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"

echo "== the licence"
for package in "$program_package" "$dev_package"; do
  copyright="$root/usr/share/doc/$package/copyright"
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$package: copyright is not in the machine-readable format"
  grep -q '^License: Apache-2.0$' "$copyright" || fail "$package: copyright names no Apache-2.0 licence"
  grep -q '/usr/share/common-licenses/Apache-2.0' "$copyright" ||
    fail "$package: copyright does not point to the licence text"
done

echo "== the program"
[ "$("$root/usr/bin/mmdb_writer" --version)" = "mmdb_writer $version" ] || fail "--version is not $version"
"$root/usr/bin/mmdb_writer" <"$repo/examples/networks.json" >"$work/networks.mmdb"
expect "$work/networks.mmdb" 10.1.2.3 '"Example Corp Lab" <utf8_string>' network_owner
expect "$work/networks.mmdb" 2001:db8:1234::1 '"Tokyo" <utf8_string>' site city

echo "== the manual page"
page="$root/usr/share/man/man1/mmdb_writer.1.gz"
# Debian policy: gzip -9, without the original name or time stamp.
description="$(file -b "$page")"
[[ "$description" == "gzip compressed data, max compression, from Unix"* ]] ||
  fail "the man page is not compressed as gzip -9n makes it: $description"
[[ "$description" != *was* && "$description" != *"last modified"* ]] ||
  fail "the compressed man page keeps a name or time stamp: $description"
warnings="$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
man -E UTF-8 -l "$page" 2>/dev/null >"$work/page"
grep -q 'mmdb_writer.*turn a JSON description of IP networks' "$work/page" ||
  fail "the man page does not render its NAME line"
tail -1 "$work/page" | grep -q "mmdb_writer $version" || fail "the man page does not show version $version"

echo "== the pkg-config file"
pc="$root/$libdir/pkgconfig/mmdb_writer.pc"
# shellcheck disable=SC2016  # the pkg-config variables are meant literally
for line in 'prefix=/usr' 'includedir=${prefix}/include' "libdir=\${prefix}/lib/$multiarch"; do
  grep -qxF "$line" "$pc" || fail "mmdb_writer.pc lacks the line $line"
done
flags="$(PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
  pkg-config --cflags --libs mmdb_writer)"
[[ " $flags " == *" -std=c++20 "* ]] || fail "pkg-config --cflags gives no -std=c++20: $flags"
# Without a standard flag of its own: the compiler's default (C++17) cannot compile the headers.
# shellcheck disable=SC2086  # the flags are words
quietly "${CXX:-c++}" -Wall -Wextra -Wpedantic -Werror "$repo/tests/install/main.cpp" $flags \
  -o "$work/consumer_pkg_config"
"$work/consumer_pkg_config" "$work/consumer_pkg_config.mmdb"
expect "$work/consumer_pkg_config.mmdb" 192.0.2.1 '32 <uint16>' size

echo "== the CMake package"
quietly cmake -S "$repo/tests/install" -B "$work/consumer" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr"
quietly cmake --build "$work/consumer"
"$work/consumer/consumer" "$work/consumer.mmdb"
expect "$work/consumer.mmdb" 192.0.2.1 '32 <uint16>' size
grep -q "$root/$libdir/cmake/mmdb_writer" "$work/consumer/CMakeCache.txt" ||
  fail "the consumer did not find the package in $root/$libdir/cmake/mmdb_writer"

echo "check_package: all checks passed"
