#!/usr/bin/env bash
# The CPU count follows the affinity mask that taskset gives, within any cgroup quota, and the
# program writes the same file on any number of CPUs.
# Usage: cpu_count_test.sh PATH_TO_cpu_count_probe PATH_TO_mmdb_writer
set -uo pipefail
probe=$1
program=$2
source "$(dirname "$0")/shell_checks.sh"
command -v taskset >/dev/null || { echo "no taskset: skipped"; exit 0; }

whole=$("$probe")
allowed=$(nproc)  # the affinity mask alone
[ "$whole" -ge 1 ] && [ "$whole" -le "$allowed" ] || fail "count $whole outside 1..$allowed"

# The CPUs that this process may use, one a line.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
counts=(1 2 3 "${#cpus[@]}")
for n in "${counts[@]}"; do
  ((${#cpus[@]} >= n)) || continue
  list=$(IFS=,; echo "${cpus[*]:0:n}")
  got=$(taskset -c "$list" "$probe")
  want=$((n < whole ? n : whole))  # a quota below n caps the count as it does without the mask
  [ "$got" -eq "$want" ] || fail "taskset -c $list: $got CPUs, want $want"
done

# Enough networks for a tree that the write shares among threads, values shared all over it.
python3 - "$work/input.json" <<'PY'
import random, sys
random.seed(5)
with open(sys.argv[1], "w") as out:
    entries = []
    for i in range(40000):
        if i % 4 == 3:
            key = "2001:db8:%x:%x::/64" % (random.getrandbits(16), random.getrandbits(16))
        else:
            key = "%d.%d.%d.0/24" % (random.randint(1, 223), random.getrandbits(8), random.getrandbits(8))
        entries.append('"%s":{"asn":%d,"org":"org %d"}' % (key, i % 500, i % 700))
    out.write("{" + ",".join(entries) + "}")
PY
# The file without the four varying bytes of its build epoch.
masked() {
  python3 -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.rfind(b"build_epoch")
if at >= 0: data[at + 13:at + 17] = b"\0\0\0\0"
sys.stdout.buffer.write(data)' "$1"
}
for n in "${counts[@]}"; do
  ((${#cpus[@]} >= n)) || continue
  list=$(IFS=,; echo "${cpus[*]:0:n}")
  taskset -c "$list" "$program" <"$work/input.json" >"$work/out-$n.mmdb" ||
    fail "the run on CPUs $list failed"
  masked "$work/out-$n.mmdb" >"$work/masked-$n"
  cmp -s "$work/masked-1" "$work/masked-$n" || fail "CPUs $list: another file than on one CPU"
done
finish "CPU count"
