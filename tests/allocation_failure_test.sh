#!/usr/bin/env bash
# Running out of memory at every allocation of small runs: each run either does what a run with
# all the memory does, byte for byte, or says "error: out of memory" and exits 1 with nothing on
# standard output, whether or not memory comes back after the failed call.
# Usage: allocation_failure_test.sh PATH_TO_mmdb_writer PATH_TO_allocation_fault_shim.so
set -uo pipefail
program=$1
shim=$2
source "$(dirname "$0")/shell_checks.sh"

# One fixed clock for every run, so that successful runs write equal files.
export ALLOCATION_FAULT_TIME=1700000000
out_of_memory="error: out of memory"

# run_with_fault K MODE INPUT: one run, results in $work/stdout, $work/stderr and $status.
run_with_fault() {
  ALLOCATION_FAULT_AT=$1 ALLOCATION_FAULT_MODE=$2 LD_PRELOAD=$shim \
    "$program" <"$3" >"$work/stdout" 2>"$work/stderr"
  status=$?
}

# Inputs that take the reader, the conversion, merging, the encoders and the error paths through
# their growing and decoding steps, and the message a run with all the memory ends with ("" for
# success).
while IFS='|' read -r name input want_error; do
  printf '%b' "$input" >"$work/input.json"

  # The run without faults: its output is what every successful faulty run must write.
  ALLOCATION_FAULT_COUNT=$work/count LD_PRELOAD=$shim \
    "$program" <"$work/input.json" >"$work/expected" 2>"$work/expected_stderr"
  expected_status=$?
  calls=$(cat "$work/count")
  if [ -z "$want_error" ]; then
    [ "$expected_status" -eq 0 ] && [ ! -s "$work/expected_stderr" ] ||
      fail "$name: the run without faults failed: $(cat "$work/expected_stderr")"
  else
    [ "$expected_status" -eq 1 ] && [ "$(cat "$work/expected_stderr")" == "$want_error" ] ||
      fail "$name: the run without faults ended '$(cat "$work/expected_stderr")', want '$want_error'"
  fi

  out_of_memory_runs=0
  for mode in once from; do
    for ((k = 1; k <= calls + 1; k++)); do
      run_with_fault "$k" "$mode" "$work/input.json"
      what="$name: $mode allocation $k of $calls"
      got_stderr=$(cat "$work/stderr")
      if [ "$got_stderr" == "$out_of_memory" ]; then
        [ "$status" -eq 1 ] || fail "$what: out of memory with exit status $status"
        [ ! -s "$work/stdout" ] || fail "$what: out of memory with output"
        out_of_memory_runs=$((out_of_memory_runs + 1))
        continue
      fi
      # Memory that never comes back after call K cannot let a run finish, unless the program
      # had made all its calls by then.
      [ "$mode" == from ] && [ "$k" -le "$calls" ] && fail "$what: not out of memory: '$got_stderr'"
      [ "$status" -eq "$expected_status" ] || fail "$what: exit status $status, stderr '$got_stderr'"
      [ "$got_stderr" == "$(cat "$work/expected_stderr")" ] || fail "$what: stderr '$got_stderr'"
      cmp -s "$work/stdout" "$work/expected" || fail "$what: output differs from the run without faults"
    done
  done
  # A shim that failed nothing would pass all of the above.
  [ "$out_of_memory_runs" -gt "$calls" ] ||
    fail "$name: only $out_of_memory_runs of $((2 * calls + 2)) runs ran out of memory"
done <<'CASES'
example|{"10.0.0.0/8":{"owner":"Example Corp","tags":["private","corporate"]},"10.1.0.0/16":{"site":{"city":"Berlin","names":{"en":"Germany","de":"Deutschland"}},"location":{"latitude":52.52,"longitude":13.405,"radius":50}},"10.1.2.0/24":{"owner":"Lab","lab":true,"none":null},"2001:db8::/32":{"asn":4200000000,"big":18446744073709551615,"offset":-32400,"tags":["documentation"]}}|
decoding and repeats|{"\\u0031\\u0030.0.0.0/8":{"k\\u00e9y":"v\\u00e4lue \\ud83d\\ude00 \\"q\\"","bad":"\xff\xfe","n":[1,2.5,-3,70000,1e300]},"10.0.0.0/8":{"k\\u00e9y":"again","deep":[[[[{"a":[{"b":{}}]}]]]]},"192.0.2.0/24":{"x":"y"},"2001:db8::1.2.3.4/126":{"x":"y"},"192.0.2.128/25":{"x":"z","w":[true,false]}}|
invalid record|{"10.0.0.0/8":{"a":1},"10.1.0.0/16":{"geo":{"codes":[1,-3000000000]}}}|error: invalid record for "10.1.0.0/16": geo: codes: integer "-3000000000" is below the supported signed 32-bit range
invalid JSON|{"10.0.0.0/8":{"a":[1,2,}}|error: invalid JSON: invalid character '}' looking for beginning of value
CASES

# A tree of many nodes fills the output buffer several times over. Whatever allocation of the
# last ones fails (the data section, the metadata, the write), standard output stays empty: all
# that allocates is done before the first byte goes out.
/usr/bin/python3 -c '
import sys
sys.stdout.write("{" + ",".join("\"10.%d.%d.0/24\":{\"n\":%d,\"s\":\"v%d\"}" % (i >> 8, i & 255, i, i % 7)
                                for i in range(0, 3000, 3)) + "}")' >"$work/many_nodes.json"
ALLOCATION_FAULT_COUNT=$work/count LD_PRELOAD=$shim \
  "$program" <"$work/many_nodes.json" >"$work/expected" 2>"$work/expected_stderr" ||
  fail "many nodes: the run without faults failed: $(cat "$work/expected_stderr")"
calls=$(cat "$work/count")
(($(stat -c %s "$work/expected") > 4 * 4096)) || fail "many nodes: the file fits the output buffer"
for mode in once from; do
  for ((k = calls > 60 ? calls - 60 : 1; k <= calls; k++)); do
    run_with_fault "$k" "$mode" "$work/many_nodes.json"
    if [ "$(cat "$work/stderr")" == "$out_of_memory" ]; then
      [ ! -s "$work/stdout" ] ||
        fail "many nodes: $mode allocation $k of $calls: out of memory after $(stat -c %s "$work/stdout") bytes of output"
    else
      cmp -s "$work/stdout" "$work/expected" ||
        fail "many nodes: $mode allocation $k of $calls: output differs: $(cat "$work/stderr")"
    fi
  done
done

finish allocation-failure
