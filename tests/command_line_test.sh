#!/usr/bin/env bash
# Command-line behaviour: exit status, standard error and standard output in success and failure.
# Usage: command_line_test.sh PATH_TO_mmdb_writer SOURCE_DIR
set -uo pipefail
program=$1
source_dir=$2
source "$(dirname "$0")/shell_checks.sh"

# Failures before the write step: one line on standard error, nothing on standard output.
while IFS='|' read -r name input want_stderr; do
  printf '%b' "$input" | "$program" >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "$name" 1 "$want_stderr"
  [ ! -s "$work/stdout" ] || fail "$name: standard output is not empty"
  [ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "$name: standard error is not one line"
done <<'CASES'
empty input||error: invalid JSON: EOF
blank input| \n\t\r |error: invalid JSON: EOF
lone brace|{|error: invalid JSON: unexpected EOF
top-level array|[]|error: invalid JSON: cannot store JSON array as the expected object of records
byte order mark|\xef\xbb\xbf{}|error: invalid JSON: invalid character 'ï' looking for beginning of value
bad key|{"abc":{}}|error: invalid IP/CIDR "abc": not a valid IP address or CIDR
key with a quote and a tab|{"a\\"\\tb":{}}|error: invalid IP/CIDR "a\"\tb": not a valid IP address or CIDR
bad number|{"1.2.3.4":{"geo":{"codes":[1,-3000000000]}}}|error: invalid record for "1.2.3.4": geo: codes: integer "-3000000000" is below the supported signed 32-bit range
record not a map|{"1.2.3.4":"x"}|error: inserting "1.2.3.4": cannot merge a UTF-8 string into the existing value: the top-level merge works only when both values are maps
null record|{"1.2.3.4":null}|error: inserting "1.2.3.4": cannot merge no value into the existing value: the top-level merge works only when both values are maps
CASES

# Success: the database on standard output, nothing on standard error.
"$program" <"$source_dir/examples/networks.json" >"$work/example.mmdb" 2>"$work/stderr"
status=$?
check "example" 0 ""
lookup=$(mmdblookup --file "$work/example.mmdb" --ip 10.1.2.3 network_owner 2>&1)
[[ "$lookup" == *'"Example Corp Lab" <utf8_string>'* ]] || fail "mmdblookup on the example: $lookup"

# A lone --help or --version prints to standard output and exits 0 without reading the input.
version=$(sed -n 's/^project(mmdb_writer VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
"$program" --version </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
check "--version" 0 ""
[ "$(cat "$work/stdout")" == "mmdb_writer $version" ] || fail "--version: '$(cat "$work/stdout")'"
"$program" --help </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?
check "--help" 0 ""
head -1 "$work/stdout" | grep -q '^Usage: mmdb_writer' || fail "--help: no usage line"
grep -q 'Reads JSON on standard input' "$work/stdout" ||
  fail "--help does not say that it reads JSON on standard input"
for option in --help --version; do
  "$program" "$option" >/dev/full 2>"$work/stderr"
  status=$?
  check "$option to a full device" 1 "error: write /dev/stdout: no space left on device"
done

# In a pipeline every other command line converts as without arguments: they are ignored.
for arguments in "-h" "--help x" "--version --help" "--HELP" "-" "input.json" "--help=all"; do
  # shellcheck disable=SC2086  # the arguments are words
  printf '{}' | "$program" $arguments >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "arguments '$arguments'" 0 ""
  [ "$(stat -c %s "$work/stdout")" -eq 225 ] || fail "arguments '$arguments': no empty database"
done

# At a terminal, arguments are taken for an input file name: the program says how to call it on
# standard error and exits with 2 without waiting for input; a lone option works as anywhere.
# python3 gives the program a terminal as standard input (and kills it if it waits).
at_terminal() {
  /usr/bin/python3 - "$@" <<'PY'
import os, pty, subprocess, sys
controller, terminal = pty.openpty()
try:
    done = subprocess.run(sys.argv[1:], stdin=terminal, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=10)
except subprocess.TimeoutExpired:
    sys.stderr.write("waited for input at the terminal\n")
    sys.exit(124)
sys.stdout.buffer.write(done.stdout)
sys.stderr.buffer.write(done.stderr)
sys.exit(done.returncode)
PY
}
if /usr/bin/python3 -c 'import os; os.close(os.openpty()[0])' 2>/dev/null; then
  for arguments in "input.json" "-" "--help x" "-h"; do
    # shellcheck disable=SC2086  # the arguments are words
    at_terminal "$program" $arguments >"$work/stdout" 2>"$work/stderr"
    status=$?
    check "arguments '$arguments' at a terminal" 2 "error: the JSON is read from standard input, not from arguments
Usage: mmdb_writer < input.json > database.mmdb
Run 'mmdb_writer --help' for more."
    [ ! -s "$work/stdout" ] || fail "arguments '$arguments' at a terminal: standard output is not empty"
  done
  at_terminal "$program" --version >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "--version at a terminal" 0 ""
  [ "$(cat "$work/stdout")" == "mmdb_writer $version" ] || fail "--version at a terminal: '$(cat "$work/stdout")'"
else
  echo "skipped the checks at a terminal: no pseudo-terminal can be opened here"
fi

# Anything after the first value is ignored.
printf '{}{"x": garbage' | "$program" >"$work/stdout" 2>"$work/stderr"
status=$?
check "trailing data" 0 ""
[ "$(stat -c %s "$work/stdout")" -eq 225 ] || fail "trailing data: empty database is not 225 bytes"

# The program finishes once the object is complete, even while the input stays open.
mkfifo "$work/fifo"
{ printf '{}'; exec sleep 60; } >"$work/fifo" &
writer=$!
timeout 10 "$program" <"$work/fifo" >"$work/stdout" 2>"$work/stderr"
status=$?
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
check "input kept open" 0 ""

# Standard input that cannot be read.
"$program" <"$source_dir" >"$work/stdout" 2>"$work/stderr"
status=$?
check "directory as input" 1 "error: invalid JSON: read /dev/stdin: is a directory"

# Output failures: a closed standard output and a full device.
printf '{}' | "$program" 2>"$work/stderr" >&-
status=$?
check "closed output" 1 "error: writing MMDB: flushing buffer to writer: write /dev/stdout: bad file descriptor"
printf '{}' | "$program" 2>"$work/stderr" >/dev/full
status=$?
check "full device" 1 "error: writing MMDB: flushing buffer to writer: write /dev/stdout: no space left on device"

# Memory that cannot be had ends the run with a message, not a crash. (AddressSanitizer reserves
# more address space than any such limit allows, so a sanitizer build cannot take part.)
# (Not `ldd | grep -q`: grep leaving early can end ldd by SIGPIPE, which pipefail takes for "no".)
if [[ "$(ldd "$program")" != *libasan* ]]; then
  python3 -c '
import sys
sys.stdout.write("{" + ",".join("\"10.%d.%d.0/24\":{\"n\":\"%d\"}" % (i // 256 % 256, i % 256, i) for i in range(400000)) + "}")
' >"$work/memory.json"
  (ulimit -v 25000; exec "$program") <"$work/memory.json" >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "out of memory" 1 "error: out of memory"
fi

# A syntax error at the very end of a large input: nothing is written.
python3 -c '
import sys
sys.stdout.write("{" + ",".join("\"2001:db8:%x::%x\":{\"n\":%d}" % (i, i, i) for i in range(20000)) + ",}")
' >"$work/late_error.json"
"$program" <"$work/late_error.json" >"$work/stdout" 2>"$work/stderr"
status=$?
check "late syntax error" 1 "error: invalid JSON: invalid character '}' looking for beginning of object key string"
[ ! -s "$work/stdout" ] || fail "late syntax error: standard output is not empty"

# A reader that goes away early ends the program by SIGPIPE, silently. The output is far larger than
# a pipe's buffer, so the program is still writing when the reader leaves.
sed 's/,}$/}/' "$work/late_error.json" >"$work/many.json"
"$program" <"$work/many.json" 2>"$work/stderr" | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
check "reader gone" 141 ""

# Past the file size limit a write fails with EFBIG and is reported as any other write failure,
# where the death by SIGXFSZ would say nothing. What fitted under the limit is written.
while IFS='|' read -r name input blocks want_stderr; do
  (ulimit -f "$blocks"; exec "$program") <"$input" >"$work/limited" 2>"$work/stderr"
  status=$?
  check "file size limit, $name" 1 "$want_stderr"
  size=$(stat -c %s "$work/limited")
  [ "$size" -eq $((blocks * 1024)) ] || fail "file size limit, $name: $size bytes written"
done <<CASES
final flush|$source_dir/examples/networks.json|1|error: writing MMDB: flushing buffer to writer: write /dev/stdout: file too large
search tree|$work/many.json|8|error: writing MMDB: writing node: write /dev/stdout: file too large
CASES

# Python's reader opens the example too.
# Debian's python3-maxminddb belongs to the system interpreter, whatever python3 is first on PATH.
if /usr/bin/python3 -c 'import maxminddb' 2>/dev/null; then
  python_lookup=$(/usr/bin/python3 -c '
import sys, maxminddb
with maxminddb.open_database(sys.argv[1]) as db:
    print(db.get("2001:db8:1234::1")["site"]["country"]["names"]["ja"])
' "$work/example.mmdb" 2>&1)
  [ "$python_lookup" == "日本" ] || fail "python maxminddb: $python_lookup"
else
  fail "python3-maxminddb is not installed"
fi

finish command-line
