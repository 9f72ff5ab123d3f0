#!/usr/bin/env bash
# mmdb_dump's command line: arguments, standard input in its forms, exit status and messages, and
# the round trip of the databases that mmdb_writer's command-line test writes.
# Usage: mmdb_dump_command_line_test.sh PATH_TO_mmdb_dump PATH_TO_mmdb_writer SOURCE_DIR
set -uo pipefail
dump=$1
writer=$2
source_dir=$3
source "$(dirname "$0")/shell_checks.sh"

"$writer" <"$source_dir/examples/networks.json" >"$work/example.mmdb" || fail "writing the example"
: >"$work/empty"
printf '{"1.2.3.0/24": {"a": "b"}}' >"$work/json"

# Failures: exit status 2 for the arguments, 1 for the input; one line, nothing on standard output.
while IFS='|' read -r name arguments want_status want_stderr; do
  # shellcheck disable=SC2086  # the arguments are words
  (cd "$work" && exec "$dump" $arguments) <"$work/example.mmdb" >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "$name" "$want_status" "$want_stderr"
  [ ! -s "$work/stdout" ] || fail "$name: standard output is not empty"
done <<'CASES'
unknown option|--bogus|2|error: unknown option --bogus (see mmdb_dump --help)
unknown short option|-x example.mmdb|2|error: unknown option -x (see mmdb_dump --help)
two files|example.mmdb example.mmdb|2|error: more than one input file given (see mmdb_dump --help)
help among others|--help example.mmdb|2|error: unknown option --help (see mmdb_dump --help)
missing file|missing.mmdb|1|error: open missing.mmdb: no such file or directory
directory|.|1|error: read .: is a directory
empty file|empty|1|error: empty: no metadata start marker in the last 128 KiB: not an MMDB file
JSON file|json|1|error: json: no metadata start marker in the last 128 KiB: not an MMDB file
metadata of an empty file|--metadata empty|1|error: empty: no metadata start marker in the last 128 KiB: not an MMDB file
CASES

"$dump" <"$source_dir" >"$work/stdout" 2>"$work/stderr"
status=$?
check "directory as standard input" 1 "error: read /dev/stdin: is a directory"

# The same text from a named file, "-", a redirected file and a pipe; "--" ends the options.
"$dump" "$work/example.mmdb" >"$work/named" 2>"$work/stderr"
status=$?
check "named file" 0 ""
grep -q '^"2001:db8::/36":{"autonomous_system_number":4200000000,' "$work/named" ||
  fail "named file: no line for 2001:db8::/36"
for form in "-" "" "-- $work/example.mmdb"; do
  # shellcheck disable=SC2086  # the arguments are words
  "$dump" $form <"$work/example.mmdb" >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "input '$form'" 0 ""
  cmp -s "$work/named" "$work/stdout" || fail "input '$form': another text than from the named file"
done
cat "$work/example.mmdb" | "$dump" >"$work/stdout" 2>"$work/stderr"
status=$?
check "pipe" 0 ""
cmp -s "$work/named" "$work/stdout" || fail "pipe: another text than from the named file"

# --metadata, from a file and from standard input.
"$dump" --metadata "$work/example.mmdb" >"$work/stdout" 2>"$work/stderr"
status=$?
check "--metadata" 0 ""
grep -q '"database_type":"IP Classification",.*"node_count":188,"record_size":28}$' "$work/stdout" ||
  fail "--metadata: '$(cat "$work/stdout")'"
cat "$work/example.mmdb" | "$dump" --metadata - >"$work/stdin_metadata" 2>"$work/stderr"
status=$?
check "--metadata from a pipe" 0 ""
cmp -s "$work/stdout" "$work/stdin_metadata" || fail "--metadata from a pipe differs"

# A lone --help or --version prints to standard output and exits 0 without reading the input.
version=$(sed -n 's/^project(mmdb_writer VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
"$dump" --version </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
check "--version" 0 ""
[ "$(cat "$work/stdout")" == "mmdb_dump $version" ] || fail "--version: '$(cat "$work/stdout")'"
"$dump" --help </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
check "--help" 0 ""
head -1 "$work/stdout" | grep -q '^Usage: mmdb_dump' || fail "--help: no usage line"

# Output failures.
"$dump" "$work/example.mmdb" >/dev/full 2>"$work/stderr"
status=$?
check "full device" 1 "error: write /dev/stdout: no space left on device"
"$dump" "$work/example.mmdb" 2>"$work/stderr" >&-
status=$?
check "closed output" 1 "error: write /dev/stdout: bad file descriptor"

# A reader that goes away early ends the program by SIGPIPE, silently.
python3 -c '
import sys
sys.stdout.write("{" + ",".join("\"2001:db8:%x::%x\":{\"n\":%d}" % (i, i, i) for i in range(20000)) + "}")
' >"$work/many.json"
"$writer" <"$work/many.json" >"$work/many.mmdb" || fail "writing many networks"
"$dump" "$work/many.mmdb" 2>"$work/stderr" | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
check "reader gone" 141 ""

# The databases that mmdb_writer's command-line test writes come back from their dumps.
printf '{}' >"$work/empty_object.json"
printf '{}{"x": garbage' >"$work/trailing.json"
/usr/bin/python3 "$(dirname "$0")/round_trip_test.py" "$writer" "$dump" \
  "$source_dir/examples/networks.json" "$work/empty_object.json" "$work/trailing.json" \
  "$work/many.json" >"$work/stdout" 2>"$work/stderr" || fail "round trip: $(cat "$work/stderr")"

finish mmdb_dump-command-line
