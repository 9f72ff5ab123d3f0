#!/usr/bin/env bash
# Makes the Debian packages of a finished build, checks their fields and contents, unpacks them into a temporary root and uses them from there.
# Nothing is installed into the system. Exits with 77 (skipped) when dpkg-deb is not available.
# Usage: tools/check_package.sh BUILD_DIR   (a configured and built tree of this repository)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree of this repository)" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
read -r -a programs <"$build/programs.txt"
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

echo "== making the packages of $build"
quietly cpack --config "$build/CPackConfig.cmake" -B "$work/package"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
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
  [[ "$(field "$deb" Maintainer)" != *example.* ]] || fail "$name: a placeholder maintainer"
  [[ "$(field "$deb" Homepage)" == https://* ]] || fail "$name: no Homepage field"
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

# Each package: the changelog, in Debian's form and compressed as Debian wants, naming this version.
for deb in "$program_deb" "$dev_deb"; do
  package="$(field "$deb" Package)"
  changelog="./usr/share/doc/$package/changelog.gz"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O "$changelog" >"$work/changelog.gz" 2>/dev/null ||
    fail "$package: no $changelog"
  [[ "$(file -b "$work/changelog.gz")" == "gzip compressed data, max compression, from Unix"* ]] ||
    fail "$package: the changelog is not compressed as gzip -9n makes it"
  first="$(gzip -dc "$work/changelog.gz")"
  first="${first%%$'\n'*}"
  [ "$first" = "$program_package ($version) unstable; urgency=medium" ] ||
    fail "$package: the changelog begins with '$first'"
done
[ "$(field "$program_deb" Multi-Arch)" = foreign ] || fail "$program_package: Multi-Arch is not foreign"
[ "$(field "$dev_deb" Multi-Arch)" = same ] || fail "$dev_package: Multi-Arch is not same"

# mmdb-writer: the programs, their gzipped manual pages, the documents and lintian's overrides.
[ "$(field "$program_deb" Package)" = "$program_package" ] || fail "wrong package name"
[ "$(field "$program_deb" Section)" = utils ] || fail "$program_package: section $(field "$program_deb" Section)"
depends="$(field "$program_deb" Depends)"
for library in libc6 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "$program_package: Depends does not name $library: $depends"
done
grep -q mmdb-bin <<<"$(field "$program_deb" Suggests)" || fail "$program_package: does not suggest mmdb-bin"
expected_files="$(
  for program in "${programs[@]}"; do
    echo "./usr/bin/$program"
    echo "./usr/share/man/man1/$program.1.gz"
  done
  echo "./usr/share/doc/$program_package/changelog.gz"
  echo "./usr/share/doc/$program_package/copyright"
  echo "./usr/share/lintian/overrides/$program_package"
)"
[ "$(files "$program_deb")" = "$(sort <<<"$expected_files")" ] ||
  fail "$program_package holds: $(files "$program_deb" | tr '\n' ' ')"
for program in "${programs[@]}"; do
  grep -q "^-rwxr-xr-x root/root .* \./usr/bin/$program\$" <<<"$(dpkg-deb -c "$program_deb")" ||
    fail "$program_package: $program is not an executable owned by root"
done

# libmmdb-writer-dev: headers, the static library and the package files in the multiarch directory.
[ "$(field "$dev_deb" Package)" = "$dev_package" ] || fail "wrong package name"
[ "$(field "$dev_deb" Section)" = libdevel ] || fail "$dev_package: section $(field "$dev_deb" Section)"
files "$dev_deb" >"$work/files"
headers="$(grep '^\./usr/include/' "$work/files" | tr '\n' ' ')"
expected_headers="./usr/include/mmdb/database_value.h ./usr/include/mmdb/database_writer.h ./usr/include/mmdb/network_tree.h ./usr/include/mmdb/output_stream.h ./usr/include/mmdb/status.h ./usr/include/mmdb/writer_settings.h "
[ "$headers" = "$expected_headers" ] || fail "$dev_package: headers $headers"
for file in "./$libdir/libmmdb_writer.a" "./$libdir/pkgconfig/mmdb_writer.pc" \
  "./$libdir/cmake/mmdb_writer/mmdb_writerConfig.cmake" \
  "./$libdir/cmake/mmdb_writer/mmdb_writerConfigVersion.cmake" \
  "./usr/share/doc/$dev_package/copyright" "./usr/share/doc/$dev_package/library.md" \
  "./usr/share/doc/$dev_package/examples/library_example.cpp"; do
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

echo "== the manual pages"
for program in "${programs[@]}"; do
  page="$root/usr/share/man/man1/$program.1.gz"
  # Debian policy: gzip -9, without the original name or time stamp.
  description="$(file -b "$page")"
  [[ "$description" == "gzip compressed data, max compression, from Unix"* ]] ||
    fail "the man page of $program is not compressed as gzip -9n makes it: $description"
  [[ "$description" != *was* && "$description" != *"last modified"* ]] ||
    fail "the compressed man page of $program keeps a name or time stamp: $description"
  warnings="$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "the man page of $program renders with warnings: $warnings"
  man -E UTF-8 -l "$page" 2>/dev/null >"$work/page"
  grep -qE "^ +$program +- " "$work/page" || fail "the man page of $program does not render its NAME line"
  tail -1 "$work/page" | grep -q " $version " || fail "the man page of $program does not show version $version"
done
man -E UTF-8 -l "$root/usr/share/man/man1/mmdb_writer.1.gz" 2>/dev/null >"$work/page"
grep -q 'mmdb_writer.*turn a JSON description of IP networks' "$work/page" ||
  fail "the man page of mmdb_writer does not render its NAME line"

echo "== hardening: position-independent, full RELRO, bind now, stack protector, fortified calls"
fortified=0
for program in "${programs[@]}"; do
  binary="$root/usr/bin/$program"
  readelf -d "$binary" >"$work/dynamic"
  grep -q 'FLAGS_1.*PIE' "$work/dynamic" || fail "$program is not a position-independent executable"
  grep -q 'BIND_NOW' "$work/dynamic" || fail "$program is not linked with -z now"
  readelf -l "$binary" >"$work/segments"
  grep -q 'GNU_RELRO' "$work/segments" || fail "$program is not linked with -z relro"
  readelf --dyn-syms -W "$binary" >"$work/symbols"
  grep -q ' __stack_chk_fail' "$work/symbols" || fail "$program is built without the stack protector"
  grep -qE ' __[a-z]+_chk(@| |$)' "$work/symbols" && fortified=1
done
[ "$fortified" -eq 1 ] || fail "no program calls a fortified libc function: built without _FORTIFY_SOURCE"

echo "== lintian"
if command -v lintian >/dev/null; then
  # Errors and warnings fail the check. Without an address the maintainer cannot meet lintian's
  # address checks; that is the one thing let pass.
  suppressed=()
  [[ "$(field "$program_deb" Maintainer)" == *"<"*@*">" ]] ||
    suppressed=(--suppress-tags "malformed-contact,bogus-mail-host-in-debian-changelog")
  # lintian leaves files of its caches in TMPDIR: it gets one that goes with the rest.
  mkdir "$work/lintian-tmp"
  TMPDIR="$work/lintian-tmp" lintian --fail-on error,warning "${suppressed[@]}" "$program_deb" "$dev_deb" \
    >"$work/lintian" 2>&1 || {
    cat "$work/lintian" >&2
    fail "lintian reports the packages"
  }
else
  echo "lintian is not installed: skipped (apt-get install lintian)"
fi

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
