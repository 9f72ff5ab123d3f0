# Shared by the shell tests: a scratch directory, failure counting, the check of a run's exit
# status and standard error, and the final verdict. Source it, then call `fail MESSAGE` for each
# failed check (or `check`, below) and `finish WHAT` at the end.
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

# check NAME EXPECTED_STATUS EXPECTED_STDERR: compares the last run's exit status ($status) and
# standard error ($work/stderr).
check() {
  local name=$1 want_status=$2 want_stderr=$3
  [ "$status" -eq "$want_status" ] || fail "$name: exit status $status, want $want_status"
  local got_stderr
  got_stderr=$(cat "$work/stderr")
  [ "$got_stderr" == "$want_stderr" ] || fail "$name: stderr '$got_stderr', want '$want_stderr'"
}
