#!/usr/bin/env bash
# The CPU count follows the affinity mask that taskset gives, within any cgroup quota.
# Usage: cpu_count_test.sh PATH_TO_cpu_count_probe
set -uo pipefail
probe=$1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
command -v taskset >/dev/null || { echo "no taskset: skipped"; exit 0; }

whole=$("$probe")
allowed=$(nproc)  # the affinity mask alone
[ "$whole" -ge 1 ] && [ "$whole" -le "$allowed" ] || fail "count $whole outside 1..$allowed"

# The first CPUs that this process may use, in a list for taskset.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
for n in 1 2 3; do
  ((${#cpus[@]} >= n)) || break
  list=$(IFS=,; echo "${cpus[*]:0:n}")
  got=$(taskset -c "$list" "$probe")
  want=$((n < whole ? n : whole))
  # A quota below n caps the count the same way as without the mask.
  [ "$got" -eq "$want" ] || fail "taskset -c $list: $got CPUs, want $want"
done
exit $((failures > 0))
