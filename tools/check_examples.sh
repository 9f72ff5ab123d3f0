#!/usr/bin/env bash
# Converts examples/networks.json and compares mmdblookup's output for each address in examples/expected.
# Usage: tools/check_examples.sh PROGRAM [--update]; with --update the expected files are rewritten.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || {
  echo "usage: $0 PROGRAM [--update]" >&2
  exit 2
}
program="$1"
update="${2:-}"
expected_dir="$repo/examples/expected"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$program" <"$repo/examples/networks.json" >"$work/networks.mmdb"

failed=0
checked=0
for expected in "$expected_dir"/*.txt; do
  address="$(basename "$expected" .txt)"
  # An address without data makes mmdblookup exit non-zero with its message on standard error; that
  # message is part of the expected output.
  mmdblookup --file "$work/networks.mmdb" --ip "$address" >"$work/found" 2>&1 || true
  if [ "$update" = "--update" ]; then
    cp "$work/found" "$expected"
  elif ! diff -u "$expected" "$work/found" >"$work/diff"; then
    echo "check_examples: $address differs from examples/expected/$address.txt:" >&2
    cat "$work/diff" >&2
    failed=1
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || {
  echo "check_examples: no expected outputs in examples/expected" >&2
  exit 1
}
[ "$failed" -eq 0 ] || exit 1
echo "check_examples: $checked addresses match"
