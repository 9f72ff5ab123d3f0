#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a while, all at once; fails on any finding.
# Usage: tools/run_fuzzers.sh [SECONDS_PER_TARGET]   (default 60)
# FUZZ_FORK=N runs each target in N processes (libFuzzer's -fork) for machines with cores to spare.
# Reproducers of findings are left in build/fuzz/findings/<target>/, logs next to them.
set -euo pipefail

seconds=${1:-60}
fork=${FUZZ_FORK:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz

build=build/fuzz
corpus=$build/corpus
findings=$build/findings
fuzz/make_corpus.sh "$corpus" "$build/mmdb_writer/mmdb_writer"

targets=(json_reader parse_network conversion mmdb_checker mmdb_dump)
declare -A max_len=([json_reader]=65536 [parse_network]=256 [conversion]=65536 [mmdb_checker]=65536
                    [mmdb_dump]=65536)
declare -A dictionary=([json_reader]=fuzz/dicts/json.dict [parse_network]=fuzz/dicts/network.dict
                       [conversion]=fuzz/dicts/json.dict [mmdb_checker]= [mmdb_dump]=)

declare -A pid
for target in "${targets[@]}"; do
  mkdir -p "$findings/$target"
  options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=30 -rss_limit_mb=4096
           -print_final_stats=1 -artifact_prefix="$findings/$target/")
  [[ -n ${dictionary[$target]} ]] && options+=(-dict="${dictionary[$target]}")
  ((fork > 1)) && options+=(-fork="$fork")
  "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus/$target" > "$findings/$target.log" 2>&1 &
  pid[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${pid[$target]}" || status=$?
  artifacts=$(find "$findings/$target" -type f | wc -l)
  stats=$(grep 'cov: ' "$findings/$target.log" | tail -n 1)
  if ((status != 0 || artifacts != 0)); then
    failed=1
    echo "FAIL $target: exit status $status, $artifacts reproducer(s) in $findings/$target/ (log: $findings/$target.log)"
  else
    echo "ok   $target: $stats"
  fi
done
exit "$failed"
