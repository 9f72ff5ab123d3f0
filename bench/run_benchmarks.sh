#!/usr/bin/env bash
# Whole-program benchmark: per workload and size, time and peak memory of mmdb_writer against
# `cat FILE > /dev/null` and a simdjson parse-only pass of the same file.
#
# Usage: bench/run_benchmarks.sh [SIZES] [WORKLOADS]
#        bench/run_benchmarks.sh scale [NETWORKS]
#   SIZES default "10000 100000 1000000", WORKLOADS default "asn country city layered merge".
#   "scale" pipes `generate_input asn NETWORKS` (default 80000000) straight into mmdb_writer, the
#   input never stored, and appends its wall time and peak memory.
#   The merge-heavy case runs on its own: REPEAT=1 bench/run_benchmarks.sh 129000 prefixes (1,000
#   addresses, about three minutes a run; its time is quadratic in the addresses).
#   REPEAT (default 3): runs per input below 1 GB; the best time of each program counts.
# Builds the bench preset, writes inputs to $BENCH_DIR (default /tmp/mmdb_writer_bench) and appends
# a table to bench/results.md, headed by the date, commit, core count and load. Needs GNU time
# (/usr/bin/time), Google Benchmark and simdjson (tools/install-deps.sh bench); it refuses to start
# without them, and a run that fails appends nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

refuse() {
  echo "run_benchmarks: $*" >&2
  exit 1
}
# Debian package of each tool the runs need.
for need in /usr/bin/time:time git:git cmake:cmake ninja:ninja-build; do
  command -v "${need%%:*}" >/dev/null ||
    refuse "${need%%:*} is missing: install the Debian package ${need#*:} (or run tools/install-deps.sh bench)"
done
for header in /usr/include/simdjson.h /usr/include/benchmark/benchmark.h; do
  [ -f "$header" ] || refuse "$header is missing: install libsimdjson-dev and libbenchmark-dev (tools/install-deps.sh bench)"
done
# Builds the bench preset, its output shown only when it fails.
build_bench() {
  local log
  log=$(mktemp)
  if ! { cmake --preset bench && cmake --build --preset bench; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    refuse "building the bench preset failed"
  fi
  rm -f "$log"
}
# The machine the figures come from: cores and the load when the run starts.
machine() {
  echo "on $(nproc) cores, $(uname -m), load $(cut -d ' ' -f 1-3 /proc/loadavg)"
}
if [ "${1:-}" = scale ]; then
  networks=${2:-80000000}
  build_bench
  bin=build/bench
  # GNU time measures the writer alone; the generator runs beside it in the pipe.
  result=$( { $bin/bench/generate_input asn "$networks" 1 |
    /usr/bin/time -f '%e %M %x' $bin/mmdb_writer/mmdb_writer >/dev/null; } 2>&1 | tail -n 1)
  read -r wall rss_kb status <<<"$result"
  if [ "${status:-}" != 0 ] || [[ ! "${wall:-}" =~ ^[0-9.]+$ ]]; then
    refuse "the scale run failed: $result"
  fi
  line=$(awk -v n="$networks" -v t="$wall" -v r="$rss_kb" -v x="$status" 'BEGIN {
    printf "| asn through a pipe | %d | %.1f | %.0f | %.2f | %d |\n", n, t, r / 1024, t * 1e6 / n, x
  }')
  echo "$line"
  {
    echo
    echo "## $(date -u +%Y-%m-%d) $(git rev-parse --short HEAD) scale, $(machine)"
    echo
    echo "| workload | networks | wall s | peak RSS MB | us/network | exit |"
    echo "|---|---|---|---|---|---|"
    echo "$line"
  } >>bench/results.md
  exit 0
fi
sizes=${1:-"10000 100000 1000000"}
workloads=${2:-"asn country city layered merge"}
data=${BENCH_DIR:-/tmp/mmdb_writer_bench}
mkdir -p "$data"

build_bench
bin=build/bench
program=$bin/mmdb_writer/mmdb_writer
[ -x $bin/bench/simdjson_parse ] || refuse "the bench build has no simdjson_parse: is libsimdjson-dev installed?"
started="$(machine)"

repeat=${REPEAT:-3}
min() { # the smaller of two numbers; an empty first one stands for none yet
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'
}

seconds() { # wall seconds of a command, from GNU time
  /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -n 1
}

table=$(mktemp)
trap 'rm -f "$table"' EXIT
printf '| workload | networks | input MB | output MB | wall s | peak RSS MB | RSS/input | input MB/s | cat s | simdjson s | ours/simdjson |\n' >"$table"
printf '|---|---|---|---|---|---|---|---|---|---|---|\n' >>"$table"
for workload in $workloads; do
  for size in $sizes; do
    input=$data/$workload-$size.json
    [ -s "$input" ] || $bin/bench/generate_input "$workload" "$size" 1 >"$input"
    bytes=$(stat -c %s "$input")
    cat "$input" >/dev/null  # warm the page cache
    # The best of a few runs of each, so that one disturbed run does not decide the ratio; a single
    # run for inputs of a gigabyte or more.
    runs=$repeat
    ((bytes < 1000000000)) || runs=1
    wall=; rss_kb=; cat_s=; simd_s=
    for ((run = 0; run < runs; ++run)); do
      read -r w r x < <(/usr/bin/time -f '%e %M %x' "$program" <"$input" 2>&1 >"$data/out.mmdb" | tail -n 1)
      if [ "${x:-}" != 0 ] || [[ ! "${w:-}" =~ ^[0-9.]+$ ]]; then
        refuse "mmdb_writer failed on $input"
      fi
      read -r c _ < <(seconds cat "$input")
      if ((bytes < 4294967296)); then
        s=$($bin/bench/simdjson_parse "$input") || refuse "simdjson_parse failed on $input"
      else
        s=0  # simdjson stops at 4 GiB
      fi
      wall=$(min "$wall" "$w"); rss_kb=$(min "$rss_kb" "$r"); cat_s=$(min "$cat_s" "$c")
      simd_s=$(min "$simd_s" "$s")
    done
    out_bytes=$(stat -c %s "$data/out.mmdb")
    awk -v w="$workload" -v n="$size" -v b="$bytes" -v o="$out_bytes" -v t="$wall" -v r="$rss_kb" \
        -v c="$cat_s" -v s="$simd_s" 'BEGIN {
      mb = b / 1e6; rmb = r / 1024;
      ratio = s > 0 ? sprintf("%.1f", t / s) : "n/a";
      printf "| %s | %d | %.1f | %.1f | %.2f | %.0f | %.2f | %.0f | %.2f | %.3f | %s |\n",
             w, n, mb, o / 1e6, t, rmb, r * 1024 / b, (t > 0 ? mb / t : 0), c, s, ratio
    }' >>"$table"
    tail -n 1 "$table"
  done
done
{
  echo
  echo "## $(date -u +%Y-%m-%d) $(git rev-parse --short HEAD) $started"
  echo
  cat "$table"
} >>bench/results.md
