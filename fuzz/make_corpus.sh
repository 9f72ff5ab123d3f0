#!/usr/bin/env bash
# Fills the fuzz targets' corpus directories from the committed seeds, the JSON test suite under
# tests/data and the example input, and turns the conversion seeds into MMDB files for the checker and dump targets.
# Usage: fuzz/make_corpus.sh CORPUS_DIR [MMDB_WRITER_BINARY]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 CORPUS_DIR [MMDB_WRITER_BINARY]" >&2
  exit 2
fi
corpus=$1
writer=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=$root/fuzz/seeds

mkdir -p "$corpus"/{json_reader,parse_network,conversion,mmdb_checker,mmdb_dump}

cp "$seeds"/json_reader/* "$corpus"/json_reader/
cp "$seeds"/parse_network/* "$corpus"/parse_network/
cp "$seeds"/conversion/* "$corpus"/conversion/
cp "$root"/examples/networks.json "$corpus"/conversion/example_networks.json

# The example's member names are realistic network keys.
grep -o '"[0-9a-fA-F:.]*/[0-9]*"' "$root"/examples/networks.json | tr -d '"' |
  while read -r key; do printf '%s' "$key" > "$corpus/parse_network/example_${key//[:\/.]/_}"; done

# The JSON test suite: as it is for the conversion, and for the reader read whole and in 3-byte
# chunks (the first byte of a reader input picks the chunk size).
suite=$root/tests/data/JSONTestSuite/test_parsing
if [[ ! -d $suite ]]; then
  echo "make_corpus.sh: $suite is missing" >&2
  exit 1
fi
for file in "$suite"/*.json; do
  name=$(basename "$file" .json)
  { printf '\x00'; cat "$file"; } > "$corpus/json_reader/${name}_whole"
  { printf '\x03'; cat "$file"; } > "$corpus/json_reader/${name}_chunked"
  cp "$file" "$corpus/conversion/suite_${name}.json"
done

# The checker and the dump start from real files, and the dump also from the hostile seeds.
cp "$seeds"/mmdb_dump/* "$corpus"/mmdb_dump/
if [[ -n $writer && -x $writer ]]; then
  for file in "$seeds"/conversion/*.json "$root"/examples/networks.json; do
    name=$(basename "$file" .json)
    "$writer" < "$file" > "$corpus/mmdb_checker/$name.mmdb" 2>/dev/null || rm -f "$corpus/mmdb_checker/$name.mmdb"
    if [[ -f $corpus/mmdb_checker/$name.mmdb ]]; then
      cp "$corpus/mmdb_checker/$name.mmdb" "$corpus/mmdb_dump/"
    fi
  done
fi
