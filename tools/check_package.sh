#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, checks the installed program and man page, removes it.
# Needs root; exits with 77 (skipped) without it or when the package's files are already on the machine.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
package=mmdb-writer

fail() {
  echo "check_package: $*" >&2
  exit 1
}
skip() {
  echo "check_package: skipped: $*" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null || skip "dpkg is not available"
for tool in dpkg-shlibdeps:dpkg-dev file:file mmdblookup:mmdb-bin man:man-db; do
  command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is missing: install the Debian package ${tool#*:}"
done
# Leave the machine as found: never replace or remove a copy that was there before.
status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
case "$status" in
  "" | not-installed) ;;
  *) skip "$package is already on the machine ($status)" ;;
esac
for path in /usr/bin/mmdb_writer /usr/include/mmdb /usr/lib/libmmdb.a /usr/lib/cmake/mmdb_writer; do
  [ ! -e "$path" ] || skip "$path already exists"
done

work="$(mktemp -d)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg -r "$package" >/dev/null || echo "check_package: could not remove $package" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "failed: $*"
  }
}

echo "== building the package"
quietly cmake -S "$repo" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DMMDB_WRITER_TESTS=OFF
quietly cmake --build "$work/build"
quietly cpack -G DEB --config "$work/build/CPackConfig.cmake" -B "$work/package"
deb="$(find "$work/package" -maxdepth 1 -name "${package}_*.deb")"
[ -n "$deb" ] || fail "cpack made no .deb"

echo "== checking $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "wrong package name"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends does not name libc6"
contents="$(dpkg-deb -c "$deb")"
for file in ./usr/bin/mmdb_writer ./usr/share/man/man1/mmdb_writer.1 ./usr/include/mmdb/network_tree.h \
  ./usr/lib/libmmdb.a ./usr/lib/pkgconfig/mmdb_writer.pc ./usr/lib/cmake/mmdb_writer/mmdb_writerConfig.cmake; do
  grep -q " $file\$" <<<"$contents" || fail "$file is not in the package"
done

echo "== installing it"
installed=1
quietly dpkg -i "$deb"

echo "== the installed program"
/usr/bin/mmdb_writer <"$repo/examples/networks.json" >"$work/networks.mmdb"
found="$(mmdblookup --file "$work/networks.mmdb" --ip 10.1.2.3 network_owner | sed -e 's/^ *//' -e '/^$/d')"
[ "$found" = '"Example Corp Lab" <utf8_string>' ] || fail "10.1.2.3 network_owner: $found"
found="$(mmdblookup --file "$work/networks.mmdb" --ip 2001:db8:1234::1 site city | sed -e 's/^ *//' -e '/^$/d')"
[ "$found" = '"Tokyo" <utf8_string>' ] || fail "2001:db8:1234::1 site city: $found"

echo "== the installed man page"
page=/usr/share/man/man1/mmdb_writer.1
if [ ! -f "$page" ]; then
  # dpkg may be told to leave out manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d).
  grep -rqs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/ || fail "$page was not installed"
  echo "check_package: dpkg excludes manual pages here; checking the page from the package instead" >&2
  dpkg-deb -x "$deb" "$work/unpacked"
  page="$work/unpacked/usr/share/man/man1/mmdb_writer.1"
fi
warnings="$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
man -E UTF-8 -l "$page" 2>/dev/null | grep -q 'mmdb_writer.*turn a JSON description of IP networks' ||
  fail "the man page does not render its NAME line"

echo "== removing it"
quietly dpkg -r "$package"
installed=0
[ ! -e /usr/bin/mmdb_writer ] || fail "/usr/bin/mmdb_writer is left after dpkg -r"

echo "check_package: all checks passed"
