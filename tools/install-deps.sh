#!/usr/bin/env bash
# Installs, when missing, the Debian packages that one or more purposes need: test (the default), ci, fuzz, bench, format, generate.
# Usage: tools/install-deps.sh [PURPOSE...]
#   test      build the release configuration and run its tests (what tools/test.sh installs)
#   fuzz      the fuzz preset: clang and its libFuzzer runtime
#   ci        what .ci/run needs: test, fuzz, format (its style checks) and lint (the sanitize
#             preset builds with g++, whose sanitizer runtimes come with it)
#   bench     bench/run_benchmarks.sh and the bench preset: Google Benchmark, simdjson, GNU time
#   format    clang-format and clang-tidy for changing the code
#   generate  tools/generate_printable_ranges.py: the Unicode character database
#   lint      lintian, which the package check runs when it is there
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/apt_install.sh
source tools/apt_install.sh

declare -A needs=(
  [test]="cmake ninja-build g++ libgtest-dev libmaxminddb-dev mmdb-bin python3-maxminddb pkg-config
          man-db dpkg-dev file git"
  [fuzz]="clang libclang-rt-14-dev"
  [ci]="@test @fuzz @format @lint"
  [bench]="cmake ninja-build g++ libbenchmark-dev libsimdjson-dev time"
  [format]="clang-format clang-tidy"
  [generate]="python3 unicode-data"
  [lint]="lintian"
)

# Packages of the purposes, expanding @PURPOSE.
packages=()
add_purpose() {
  [ -n "${needs[$1]+set}" ] || {
    echo "install-deps: unknown purpose '$1' (one of: ${!needs[*]})" >&2
    exit 2
  }
  local item
  for item in ${needs[$1]}; do
    if [[ "$item" == @* ]]; then add_purpose "${item#@}"; else packages+=("$item"); fi
  done
}
[ $# -gt 0 ] || set -- test
for purpose in "$@"; do add_purpose "$purpose"; done

missing=()
for package in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $package "* ]] && continue
  [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || apt_install install-deps "${missing[@]}"
