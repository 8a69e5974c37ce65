#!/usr/bin/env bash
# Times whole runs of check_velmora_host on registry answers of every shape that costs a decode
# more than the usual records (bench/registry_shapes.cc: small records, one certname repeated,
# many top-level keys, long statuses, deep nesting, big numbers, an answer that ends inside a
# string, and 500,000 usual agents), served by the private nginx of the whole-run benchmarks
# (bench/nginx.sh, gzip-encoded) inside the test world (tests/test_world.sh):
#   cold  - the cache directory emptied before every run: the run fetches, stores, decodes and
#           writes the index;
#   index - a cache hit, the answer stored by one untimed cold run (bench/cache_state.sh
#           fresh): the run finds its certname in the index and does not read the answer.
# Each series is BENCH_SHAPE_RUNS timed runs (default 5, at least 3) after BENCH_WARMUP (default
# 1); the peak resident set is the median of three runs (/usr/bin/time %M). Beside each peak
# stands the bound on a run's peak memory, 14 MB + 1.9 times the answer (MB = 2^20 bytes), and
# whether the run kept within it; beside each line, whether it is the line expected.
# Usage: shapes.sh BUILD_DIR DATA_DIR OUTPUT.md
# DATA_DIR holds shapes.tsv and shape-NAME.json for the shapes it lists (bench/make_shapes).
# CHECK_BINARY is the binary timed (default BUILD_DIR/check_velmora_host). Writes a markdown
# table to OUTPUT.md (bench/shapes_report.py) and prints it.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
source "$here/common.sh"

if ! insideTestWorld; then
  if [[ $# -ne 3 ]]; then
    echo "usage: $0 BUILD_DIR DATA_DIR OUTPUT.md" >&2
    exit 2
  fi
  build=$(realpath "$1")
  data=$(realpath "$2")
  output=$(realpath "$3")
  binary=$(realpath "${CHECK_BINARY:-$build/check_velmora_host}")
  benchWorld "$binary" "$build" "$data" "$output"
  exit
fi

# From here on: inside the namespaces, with the test CA as the trust store.
build=$1 data=$2 output=$3
runs=${BENCH_SHAPE_RUNS:-5}
warmup=${BENCH_WARMUP:-1}
if ((runs < 3)); then
  echo "BENCH_SHAPE_RUNS must be at least 3" >&2
  exit 2
fi
roundRuns=$runs
round=1
cacheState=$here/cache_state.sh
results=$data/shapes
rm -rf "$results"
mkdir -p "$results"

{
  echo "binary: $VELMORA_BINARY ($(stat -c '%s bytes, modified %y' "$VELMORA_BINARY"))"
  echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), hyperfine: $(hyperfine --version)," \
    "$runs runs after $warmup warm-up run(s) per series"
} >"$results/about"
benchNginx "$results"

while IFS=$'\t' read -r -u 3 shape certname _ expected _; do
  document=$data/shape-$shape.json
  check=("$VELMORA_BINARY" -hostname "$certname")
  nginxServe "$document"
  loadAverage >"$results/load-$shape"

  # One cold run, whose line the report compares with the one expected, then the timed ones.
  bash "$cacheState" empty
  "${check[@]}" >"$results/line-$shape" 2>/dev/null || true
  if [[ "$(cat "$results/line-$shape")" != "$expected" ]]; then
    echo "$shape: not the line expected: $(head -c 300 "$results/line-$shape")" >&2
  fi
  timeRuns "cold-$shape" "bash $cacheState empty" "${check[@]}"
  peakRss "cold-$shape" "bash $cacheState empty" "${check[@]}"
  find "$VELMORA_CACHE_DIRECTORY" -mindepth 1 -printf '%P %s\n' | sort >"$results/files-$shape"

  state=$results/index-$shape.state
  fresh="bash $cacheState fresh $state ${check[*]}"
  before=$(nginxRequests /clients/)
  timeRuns "index-$shape" "$fresh" "${check[@]}"
  peakRss "index-$shape" "$fresh" "${check[@]}"
  "${check[@]}" >"$results/index-line-$shape" 2>/dev/null || true
  # Every run of the series a hit: the registry was asked only by the stores before them.
  printf '{"stores": %d, "registry_requests": %d}\n' "$(lineCount "$state/stores")" \
    "$(($(nginxRequests /clients/) - before))" >"$results/index-$shape.verify"
  echo "$shape: cold $(cat "$results/cold-$shape.rss") KiB, from the index" \
    "$(cat "$results/index-$shape.rss") KiB"
done 3<"$data/shapes.tsv"

loadAverage >"$results/load-after"
python3 "$here/shapes_report.py" "$results" "$data" >"$output"
cat "$output"
