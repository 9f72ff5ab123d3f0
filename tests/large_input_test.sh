#!/usr/bin/env bash
# Inputs near the format's limits: a data section past 28-bit records and a string at the size bound;
# an input far larger than the memory the run may use.
# Usage: large_input_test.sh PATH_TO_mmdb_writer
set -uo pipefail
program=$1
source "$(dirname "$0")/shell_checks.sh"

# Seventeen networks whose values each hold a distinct string of the largest encodable size: the
# seventeenth value starts beyond 2^28 in the data section, so the node that refers to it fails the
# capacity check. Standard output then holds exactly the whole nodes written before it.
python3 - "$work/capacity.json" <<'PY'
import sys
size = 16843036
with open(sys.argv[1], "w") as out:
    out.write("{")
    for i in range(17):
        out.write('%s"%d.0.0.0/8":{"s":"%s%s"}' % ("," if i else "", i + 1, chr(ord("a") + i), "x" * (size - 1)))
    out.write("}")
PY
"$program" <"$work/capacity.json" >"$work/stdout" 2>"$work/stderr"
status=$?
[ "$status" -eq 1 ] || fail "capacity: exit status $status, want 1"
message=$(cat "$work/stderr")
pattern='^error: writing MMDB: exceeded record capacity by attempting to write \(([0-9]+), ([0-9]+)\) to node with 28 bit record size'
if [[ "$message" =~ $pattern ]]; then
  left=${BASH_REMATCH[1]}
  right=${BASH_REMATCH[2]}
  ((left >= 268435456 || right >= 268435456)) || fail "capacity: no record value reaches 2^28: $message"
else
  fail "capacity: unexpected message: $message"
fi
written=$(stat -c %s "$work/stdout")
((written > 0 && written % 7 == 0)) || fail "capacity: $written bytes on standard output, want whole nodes"
# The nodes written are the first nodes of the same tree: the same input with one-byte strings gives
# the same shape, so its node and empty records must match, and its value records face value records.
python3 - "$work/small.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write("{" + ",".join('"%d.0.0.0/8":{"s":"%s"}' % (i + 1, chr(ord("a") + i)) for i in range(17)) + "}")
PY
"$program" <"$work/small.json" >"$work/small.mmdb" || fail "capacity: the small tree fails"
/usr/bin/python3 - "$work/stdout" "$work/small.mmdb" <<'PY' || fail "capacity: written nodes differ from the tree's first nodes"
import sys, maxminddb
written = open(sys.argv[1], "rb").read()
small = open(sys.argv[2], "rb").read()
node_count = maxminddb.open_database(sys.argv[2]).metadata().node_count
def records(node):
    return ((node[3] >> 4) << 24 | int.from_bytes(node[0:3], "big"),
            (node[3] & 15) << 24 | int.from_bytes(node[4:7], "big"))
assert len(written) < node_count * 7
for at in range(0, len(written), 7):
    for got, want in zip(records(written[at:at + 7]), records(small[at:at + 7])):
        assert got == want if want <= node_count else got > node_count, (at // 7, got, want)
PY
# The input text is not kept: about 290 MB of members arrive through a pipe while the address space
# is limited to 150 MB, enough for the entries and the tree but not for the text. (Under
# AddressSanitizer the shadow memory alone exceeds any such limit, so the check needs a plain build.)
if ! grep -qa __asan_init "$program"; then
  /usr/bin/python3 - 1500000 <<'PY' 2>/dev/null | (ulimit -v 150000; "$program" >"$work/piped.mmdb" 2>"$work/stderr")
import sys
out = sys.stdout.buffer
names = ["Aland", "Borovia", "Cendra", "Dastovia", "Elbonia", "Freedonia", "Genovia", "Hyrkania"]
count = int(sys.argv[1])
out.write(b"{")
block = []
for i in range(count):
    n = names[i % len(names)]
    block.append('%s"%d.%d.%d.0/24":{"country":{"iso_code":"%s","names":{"en":"%s","de":"%s"}},'
                 '"note":"%s"}' % ("" if i == 0 else ",\n", 1 + (i >> 16), (i >> 8) & 255, i & 255,
                                   n[:2].upper(), n, n, "x" * 100))
    if len(block) == 4096:
        out.write("".join(block).encode())
        block = []
out.write(("".join(block) + "}").encode())
PY
  status=$?
  [ "$status" -eq 0 ] || fail "piped input under a memory limit: exit status $status: $(cat "$work/stderr")"
  /usr/bin/python3 - "$work/piped.mmdb" <<'PY' || fail "piped input under a memory limit: wrong database"
import sys, maxminddb
db = maxminddb.open_database(sys.argv[1])
for i in (0, 777777, 1499999):
    got = db.get("%d.%d.%d.9" % (1 + (i >> 16), (i >> 8) & 255, i & 255))
    assert got["country"]["names"]["de"] == ["Aland", "Borovia", "Cendra", "Dastovia", "Elbonia",
                                             "Freedonia", "Genovia", "Hyrkania"][i % 8], (i, got)
PY
  # run_limited NAME KB INPUT: a run with the address space limited to KB, standard input the file
  # itself; results in $work/limited.mmdb, $work/stderr and $status.
  run_limited() {
    (ulimit -v "$2"; "$program" <"$3" >"$work/limited.mmdb" 2>"$work/stderr")
    status=$?
  }

  # A file on standard input lets one read return all the room the buffer has. After a 40 MB member
  # that room is large, yet a read brings no more than a chunk, so the million small members after
  # it never wait in one scan's lists together.
  /usr/bin/python3 - "$work/big_then_small.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"0.0.0.0/32":{"a":1' + " " * (40 << 20) + "}")
    out.write("".join(',"1.%d.%d.%d/32":{}' % (i >> 16, (i >> 8) & 255, i & 255) for i in range(0, 2000000, 2)))
    out.write("}")
PY
  run_limited "big then small" 100000 "$work/big_then_small.json"
  [ "$status" -eq 0 ] || fail "a large member, then many small ones: exit status $status: $(cat "$work/stderr")"
  /usr/bin/python3 - "$work/limited.mmdb" <<'PY' || fail "a large member, then many small ones: wrong database"
import sys, maxminddb
db = maxminddb.open_database(sys.argv[1])
assert db.get("0.0.0.0") == {"a": 1}
assert db.get("1.15.66.62") == {} and db.get("1.15.66.63") is None
PY
  rm -f "$work/big_then_small.json"

  # Failing members of one name in one record: each replaces the one before it, so the record needs
  # no more memory than with valid numbers (old builds kept every failure until the object closed).
  /usr/bin/python3 - "$work/repeated_failures.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"1.2.3.0/24":{' + ",".join('"a":%d' % (-3000000000 - i) for i in range(2000000)))
    out.write(',"b":2,"a":1}}')
PY
  run_limited "repeated failures" 150000 "$work/repeated_failures.json"
  [ "$status" -eq 0 ] || fail "failing members replaced by a later one: exit status $status: $(cat "$work/stderr")"
  /usr/bin/python3 - "$work/limited.mmdb" <<'PY' || fail "failing members replaced by a later one: wrong database"
import sys, maxminddb
assert maxminddb.open_database(sys.argv[1]).get("1.2.3.4") == {"a": 1, "b": 2}
PY
  rm -f "$work/repeated_failures.json"

  # A million entries that fail, each with a message of its own; the first ten are replaced by
  # valid ones at the end, so the eleventh is reported, its message made again from what was kept.
  /usr/bin/python3 - "$work/failing_entries.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    names = ["1.%d.%d.%d/32" % (i >> 16, (i >> 8) & 255, i & 255) for i in range(1000000)]
    out.write("{" + ",".join('"%s":{"geo":{"codes":[1,%d]}}' % (n, -3000000000 - i)
                             for i, n in enumerate(names)))
    out.write("".join(',"%s":{}' % n for n in names[:10]) + "}")
PY
  run_limited "failing entries" 100000 "$work/failing_entries.json"
  want='error: invalid record for "1.0.0.10/32": geo: codes: integer "-3000000010" is below the supported signed 32-bit range'
  [ "$status" -eq 1 ] && [ "$(cat "$work/stderr")" == "$want" ] ||
    fail "a million failing entries: exit status $status: $(cat "$work/stderr")"
  [ ! -s "$work/limited.mmdb" ] || fail "a million failing entries: output on standard output"
  rm -f "$work/failing_entries.json"

  # One network given three million times, each time with a record of its own: every entry but the
  # last is replaced, and the values of replaced records go while the input is read (old builds
  # kept them all, 740 MB).
  /usr/bin/python3 - "$work/one_network.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write("{" + ",".join('"1.2.3.4":{"a":%d,"s":"t%d"}' % (i + 70000, i) for i in range(3000000)) + "}")
PY
  run_limited "one network again and again" 450000 "$work/one_network.json"
  [ "$status" -eq 0 ] || fail "one network again and again: exit status $status: $(cat "$work/stderr")"
  /usr/bin/python3 - "$work/limited.mmdb" <<'PY' || fail "one network again and again: wrong database"
import sys, maxminddb
assert maxminddb.open_database(sys.argv[1]).get("1.2.3.4") == {"a": 3069999, "s": "t2999999"}
PY
  rm -f "$work/one_network.json"

  # An array of twice the elements the format's size field can express (67 MB of zeros) is counted,
  # not stored: refused with its size when inserted, or dropped when a later member of its name
  # replaces it, within a limit that its elements would exceed (old builds ran out of memory).
  for case in "refused|" "replaced|,\"a\":[1]"; do
    name=${case%%|*}
    /usr/bin/python3 -c 'import sys; sys.stdout.write("{\"::/0\":{\"a\":[" + "0,"*33686072 + "0]" + sys.argv[1] + "}}")' \
      "${case#*|}" >"$work/long_array.json"
    run_limited "long array $name" 450000 "$work/long_array.json"
    if [ "$name" = refused ]; then
      want='error: inserting "::/0": cannot store 33686073 bytes; max size is 16843036'
      [ "$status" -eq 1 ] && [ "$(cat "$work/stderr")" == "$want" ] ||
        fail "a long array: exit status $status: $(cat "$work/stderr")"
      [ ! -s "$work/limited.mmdb" ] || fail "a long array: output on standard output"
    else
      if [ "$status" -ne 0 ]; then
        fail "a long array replaced: exit status $status: $(cat "$work/stderr")"
      else
        /usr/bin/python3 - "$work/limited.mmdb" <<'PY' || fail "a long array replaced: wrong database"
import sys, maxminddb
assert maxminddb.open_database(sys.argv[1]).get("::1") == {"a": [1]}
PY
      fi
    fi
  done
  rm -f "$work/long_array.json"
fi

finish large-input
