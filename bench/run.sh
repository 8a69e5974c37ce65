#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them:
#   in-process - the in-process benchmarks (velmora_benchmarks); arguments to this script go to
#                it, for example --benchmark_filter=DecodeAndWalk;
#   lookup     - one registry lookup per process (registry_lookup) on generated documents of
#                each size, timed with hyperfine, with the peak resident set of one run;
#   whole      - whole runs of check_velmora_host against a private nginx, with the targets
#                beside them (bench/processes.sh; table in build/bench/processes.md);
#   shapes     - whole runs of check_velmora_host, cold and from the index, on registry answers
#                of every shape that costs a decode more (bench/registry_shapes.cc), each
#                run's peak memory beside its bound (bench/shapes.sh; table in
#                build/bench/shapes.md). The in-process step has a case of each too
#                (BM_DecodeShape, BM_DecodeAndIndexShape, BM_LookUpShapeIndex).
# Settings, from the environment:
#   BENCH_STEPS    the steps to run, default "in-process lookup whole shapes";
#   BENCH_SIZES    registry sizes in agents, default "1000 10000 100000 500000";
#   CHECK_BINARY   the check timed by the whole runs, default the one built here;
#   BENCH_SHAPES   the shapes of the shapes step, default every one (names in
#                  bench/registry_shapes.cc, such as "small_records deep_nesting");
#   BENCH_RUNS, BENCH_WARMUP, BENCH_BURST_SIZES, BENCH_BURST_RUNS, BENCH_STORE_MAX_AGE,
#   BENCH_SHAPE_RUNS: see bench/processes.sh, bench/shapes.sh and bench/cache_state.sh.
# Examples: BENCH_STEPS=whole BENCH_SIZES="1000 100000" bash bench/run.sh
#           BENCH_STEPS=shapes bash bench/run.sh
#           BENCH_STEPS=in-process bash bench/run.sh --benchmark_filter=Shape
# Generated documents go to a temporary directory that is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BENCH_BUILD:-$root/build/bench}
source "$root/bench/common.sh"
read -r -a sizes <<<"${BENCH_SIZES:-1000 10000 100000 500000}"
steps=" ${BENCH_STEPS:-in-process lookup whole shapes} "
wants() { [[ "$steps" == *" $1 "* ]]; }

targets=(make_registry)
wants in-process && targets+=(velmora_benchmarks)
wants lookup && targets+=(registry_lookup)
wants shapes && targets+=(make_shapes)
(wants whole || wants shapes) && [[ -z "${CHECK_BINARY:-}" ]] && targets+=(check_velmora_host)
benchBuild 1 "${targets[@]}"

if wants in-process; then
  echo "== In-process benchmarks"
  "$build/bench/velmora_benchmarks" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true "$@"
fi

read -r -a burstSizes <<<"${BENCH_BURST_SIZES:-}"
if wants lookup || wants whole; then
  benchRegistries $(printf '%s\n' "${sizes[@]}" "${burstSizes[@]}" | sort -nu)
fi

# The median wall time and the mean user and system times of a hyperfine result.
printMedians() {
  python3 -c '
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("  median %.1f ms, user %.1f ms, system %.1f ms, %d runs" % (
    statistics.median(r["times"]) * 1e3, r["user"] * 1e3, r["system"] * 1e3, len(r["times"])))
' "$1"
}

if wants lookup; then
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
fi

if wants whole; then
  echo "== Whole runs of check_velmora_host"
  "$root/bench/processes.sh" "$build" "$data" "$build/processes.md" "${sizes[@]}"
fi

if wants shapes; then
  echo "== Whole runs of check_velmora_host on registry answers of every shape"
  read -r -a shapes <<<"${BENCH_SHAPES:-}"
  benchShapes "${shapes[@]}"
  "$root/bench/shapes.sh" "$build" "$data" "$build/shapes.md"
fi
