#!/usr/bin/env bash
# Checks the C++ files against the repository's .clang-format and the product sources against its .clang-tidy; any finding fails.
# Usage: tools/check_style.sh [BUILD_DIR]   (a configured tree with compile_commands.json; default build/release)
#   JOBS=N runs N clang-tidy processes at once (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${JOBS:-2}

fail() {
  echo "check_style: $*" >&2
  exit 1
}
for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || fail "$tool is missing: tools/install-deps.sh format"
done
[ -f "$build/compile_commands.json" ] || fail "no $build/compile_commands.json: configure $build first"

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# The product: the libraries and programs that are built and installed, not the tests, the
# benchmarks or the fuzz targets. Their headers are checked through them (.clang-tidy's filter).
echo "== clang-tidy on the product sources ($jobs at a time)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
git ls-files -z 'json/*.cpp' 'mmdb/*.cpp' 'mmdb_writer/*.cpp' 'mmdb_dump/*.cpp' 'common/*.cpp' |
  xargs -0 -n 1 -P "$jobs" clang-tidy --quiet --warnings-as-errors='*' -p "$build" >"$log" 2>&1 || {
  # Without the counts of the warnings it suppressed in headers outside the filter.
  grep -v ' warnings generated\.$' "$log" >&2
  fail "clang-tidy reports the product sources (above)"
}
echo "check_style: clean"
