#!/usr/bin/env bash
# Scaling benchmark: the same inputs on 1, 2, 4 and 8 CPUs (taskset -c), wall time, CPU time of all
# threads and peak memory of mmdb_writer, against a simdjson parse-only pass of the same file.
#
# Usage: bench/run_scaling.sh [SIZES] [WORKLOADS] [CPU_COUNTS]
#   SIZES default "1000000", WORKLOADS default "asn country city layered merge", CPU_COUNTS default
#   "1 2 4 8". REPEAT (default 3): runs per cell; the best wall time counts, with its CPU time and
#   memory. Inputs are made by generate_input into $BENCH_DIR (default /tmp/mmdb_writer_bench), as
#   bench/run_benchmarks.sh makes them. Appends the table to bench/results.md, headed by the date,
#   commit, core count and load; appends nothing when a run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

refuse() {
  echo "run_scaling: $*" >&2
  exit 1
}
[ -x /usr/bin/time ] || refuse "/usr/bin/time is missing: install the Debian package time"
command -v taskset >/dev/null || refuse "taskset is missing: install the Debian package util-linux"
[ -f /usr/include/simdjson.h ] || refuse "simdjson is missing: install libsimdjson-dev"

sizes=${1:-"1000000"}
workloads=${2:-"asn country city layered merge"}
cpu_counts=${3:-"1 2 4 8"}
repeat=${REPEAT:-3}
data=${BENCH_DIR:-/tmp/mmdb_writer_bench}
mkdir -p "$data"
available=$(nproc)
for cpus in $cpu_counts; do
  ((cpus <= available)) || refuse "$cpus CPUs asked for, $available available"
done

cmake --preset bench >/dev/null || refuse "configuring the bench preset failed"
cmake --build --preset bench >/dev/null || refuse "building the bench preset failed"
bin=build/bench
program=$bin/mmdb_writer/mmdb_writer
heading="## $(date -u +%Y-%m-%d) $(git rev-parse --short HEAD) scaling, on $available cores, $(uname -m), load $(cut -d ' ' -f 1-3 /proc/loadavg)"

table=$(mktemp)
trap 'rm -f "$table"' EXIT
header='| workload | networks | input MB | simdjson s (1 CPU) |'
rule='|---|---|---|---|'
for cpus in $cpu_counts; do
  header+=" $cpus CPU wall s | CPU s | RSS MB | /simdjson |"
  rule+='---|---|---|---|'
done
echo "$header" >"$table"
echo "$rule" >>"$table"

for workload in $workloads; do
  for size in $sizes; do
    input=$data/$workload-$size.json
    [ -s "$input" ] || $bin/bench/generate_input "$workload" "$size" 1 >"$input" ||
      refuse "generating $workload $size failed"
    cat "$input" >/dev/null
    simd=
    for ((run = 0; run < repeat; ++run)); do
      s=$(taskset -c 0 $bin/bench/simdjson_parse "$input" 2>/dev/null) || s=0
      simd=$(awk -v a="$simd" -v b="$s" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
    done
    row=$(awk -v w="$workload" -v n="$size" -v b="$(stat -c %s "$input")" -v s="$simd" \
      'BEGIN { printf "| %s | %d | %.1f | %.3f |", w, n, b / 1e6, s }')
    for cpus in $cpu_counts; do
      best=
      for ((run = 0; run < repeat; ++run)); do
        # wall, user, system, peak KB, exit status
        read -r w u s r x < <({ /usr/bin/time -f '%e %U %S %M %x' taskset -c "0-$((cpus - 1))" \
          "$program" <"$input" >"$data/out.mmdb"; } 2>&1 | tail -n 1)
        [ "$x" = 0 ] || refuse "mmdb_writer failed on $input with $cpus CPUs"
        if [ -z "$best" ] || awk -v a="$w" -v b="${best%% *}" 'BEGIN { exit !(a + 0 < b + 0) }'; then
          best="$w $u $s $r"
        fi
      done
      read -r w u s r <<<"$best"
      row+=$(awk -v w="$w" -v u="$u" -v s="$s" -v r="$r" -v j="$simd" 'BEGIN {
        printf " %.2f | %.2f | %.0f | %s |", w, u + s, r / 1024, (j > 0 ? sprintf("%.1f", w / j) : "n/a")
      }')
    done
    echo "$row" | tee -a "$table"
  done
done
{
  echo
  echo "$heading"
  echo
  cat "$table"
} >>bench/results.md
