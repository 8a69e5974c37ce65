#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them:
#   1. the in-process benchmarks (velmora_benchmarks); arguments to this script go to it, for
#      example --benchmark_filter=DecodeAndWalk;
#   2. one registry lookup per process (registry_lookup) on generated documents of each size,
#      timed with hyperfine, with the peak resident set of one run;
#   3. whole runs of check_velmora_host against local services (see run_check_processes).
# Generated documents go to a temporary directory that is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BENCH_BUILD:-$root/build/bench}
sizes=(1000 10000 100000 500000)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j1 --target velmora_benchmarks make_registry registry_lookup \
  check_velmora_host

echo "== In-process benchmarks"
"$build/bench/velmora_benchmarks" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
"$build/bench/make_registry" "$data" "${sizes[@]}"

# The median wall time and the mean user and system times of a hyperfine result.
printMedians() {
  python3 -c '
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("  median %.1f ms, user %.1f ms, system %.1f ms, %d runs" % (
    statistics.median(r["times"]) * 1e3, r["user"] * 1e3, r["system"] * 1e3, len(r["times"])))
' "$1"
}

echo "== One registry lookup per process"
for agents in "${sizes[@]}"; do
  document="$data/registry-$agents.json"
  bytes=$(stat -c %s "$document")
  lookup=("$build/bench/registry_lookup" "$document" node-0000000.dc0.velmora.example)
  rss=$(/usr/bin/time -f %M "${lookup[@]}" 2>&1 >/dev/null | tail -n 1)
  echo "$agents agents, $bytes bytes: peak RSS ${rss} KiB ($((rss * 1024 * 100 / bytes))% of the document)"
  hyperfine --warmup 2 --min-runs 10 --style none --output=null \
    --export-json "$data/times.json" "${lookup[*]}" 2>/dev/null
  printMedians "$data/times.json"
done

# Whole runs of the built check_velmora_host (start-up, both fetches, cache, decode) under
# hyperfine, inside the private network and mount namespaces of the end-to-end tests, beside
# the floors of reading the cache file and of curl fetching each document (bench/processes.sh).
run_check_processes() {
  echo "== Whole runs of check_velmora_host"
  "$root/bench/processes.sh" "$build" "$data" "$build/processes.md" "${sizes[@]}"
}
run_check_processes
