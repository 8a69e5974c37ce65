#!/usr/bin/env bash
# Runs each fuzz target for the given number of seconds (default 30) on a scratch copy of its
# seed corpus; the document targets also read the JSON conformance files of the unit tests as
# seeds. Fails if any target crashes. The targets are built in the sanitizer build (build/asan:
# clang with the address and undefined-behaviour sanitizers and BUILD_FUZZERS; cmake --preset
# asan), which this brings up to date first; FUZZ_BUILD names another build directory configured
# with BUILD_FUZZERS. FUZZ_JOBS targets run at once (default 1), each on one core.
# Crash inputs and the grown corpora stay in BUILD/fuzz-runs/<target>/ for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds per target]" >&2
  exit 2
fi
parallel=${FUZZ_JOBS:-1}

if [[ -n ${FUZZ_BUILD:-} ]]; then
  build=$FUZZ_BUILD
  cmake --build "$build" -j "$(nproc)" --target fuzzers
else
  build=build/asan
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$(nproc)" --target fuzzers
fi
mapfile -t targets <"$build/fuzz/targets.txt"

# fuzzTarget TARGET: fuzzes it for $seconds; its output goes to its run directory's log.
fuzzTarget() {
  local target=$1 run=$build/fuzz-runs/$1
  rm -rf "$run"
  mkdir -p "$run/artifacts"
  cp -r "fuzz/corpus/$target" "$run/corpus"
  local seeds=()
  if [[ $target == *_document_fuzzer ]]; then
    seeds=(tests/data/json_parsing)
  fi
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" ${seeds[@]+"${seeds[@]}"} >"$run/log" 2>&1 ||
    touch "$run/crashed"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n || true
  done
  fuzzTarget "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  run=$build/fuzz-runs/$target
  echo "=== $target: ${seconds}s"
  # The log keeps libFuzzer's progress lines; the summary shows its final figures.
  if [[ -e $run/crashed ]]; then
    tail -n 40 "$run/log"
    failed+=("$target")
  else
    grep -E '^#[0-9]+.*DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" || true
  fi
done

if ((${#failed[@]})); then
  echo "crashed: ${failed[*]} (inputs in $build/fuzz-runs/<target>/artifacts)" >&2
  exit 1
fi
echo "no crashes"
