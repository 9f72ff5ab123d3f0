#!/usr/bin/env bash
# mmdb_dump against mmdb_writer on the city workload: the time that mmdb_writer takes to build the
# file, the time and peak memory of dumping it back, the file's size, and the round trip checked.
#
# Usage: bench/dump_benchmark.sh [NETWORKS...]   (default 1000000)
#   REPEAT (default 3): runs per program; the best time and its peak RSS count.
# Builds the bench preset, writes inputs to $BENCH_DIR (default /tmp/mmdb_writer_bench) and appends
# a table to bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000)
repeat=${REPEAT:-3}
dir=${BENCH_DIR:-/tmp/mmdb_writer_bench}
mkdir -p "$dir"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=build/bench

# best COMMAND...: the best wall time of $repeat runs and that run's peak RSS in KB, "SECONDS KB".
best() {
  local best_line="" line
  for ((run = 0; run < repeat; ++run)); do
    line=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -n 1)
    if [ -z "$best_line" ] || awk -v a="${line%% *}" -v b="${best_line%% *}" 'BEGIN { exit !(a < b) }'; then
      best_line=$line
    fi
  done
  echo "$best_line"
}

rows=()
for networks in "${sizes[@]}"; do
  input=$dir/city_$networks.json
  [ -s "$input" ] || $bin/bench/generate_input city "$networks" >"$input"
  database=$dir/city_$networks.mmdb
  $bin/mmdb_writer/mmdb_writer <"$input" >"$database"
  read -r write_s write_kb <<<"$(best sh -c '"$0" <"$1"' $bin/mmdb_writer/mmdb_writer "$input")"
  read -r dump_s dump_kb <<<"$(best $bin/mmdb_dump/mmdb_dump "$database")"
  # The round trip: the rebuilt file differs from the original at most in the build epoch's 4 bytes.
  differing=$($bin/mmdb_dump/mmdb_dump "$database" | $bin/mmdb_writer/mmdb_writer | cmp -l - "$database" | wc -l || true)
  round_trip=$([ "$differing" -le 4 ] && echo exact || echo "DIFFERS ($differing bytes)")
  rows+=("$(awk -v n="$networks" -v j="$(stat -c %s "$input")" -v m="$(stat -c %s "$database")" \
    -v ws="$write_s" -v wk="$write_kb" -v ds="$dump_s" -v dk="$dump_kb" -v rt="$round_trip" 'BEGIN {
    printf "| city | %d | %.1f | %.1f | %.2f | %.0f | %.2f | %.0f | %.2f | %.2f | %s |",
      n, j / 1e6, m / 1e6, ws, wk / 1024, ds, dk / 1024, ds / ws, dk * 1024 / m, rt
  }')")
  echo "${rows[-1]}"
done
{
  echo
  echo "## $(date -u +%Y-%m-%d) $(git rev-parse --short HEAD) mmdb_dump, on $(nproc) cores, $(uname -m)"
  echo
  echo "| workload | networks | JSON MB | MMDB MB | write s | write RSS MB | dump s | dump RSS MB | dump/write time | dump RSS / MMDB size | round trip |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >>bench/results.md
