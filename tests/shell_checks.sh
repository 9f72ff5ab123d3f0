# Shared by the shell tests: a scratch directory, failure counting and the final verdict.
# Source it, then call `fail MESSAGE` for each failed check and `finish WHAT` at the end.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 checks failed" >&2
    exit 1
  fi
  echo "all $1 checks passed"
}
