#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each for the given number of
# seconds (default 30) on a scratch copy of its seed corpus; the document targets also read the
# JSON conformance files of the unit tests as seeds. Fails if any target crashes.
# Crash inputs and the grown corpora stay in build/fuzz/runs/<target>/ for a look afterwards.
# JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds per target]" >&2
  exit 2
fi

build=build/fuzz

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzzers
mapfile -t targets <"$build/fuzz/targets.txt"

failed=()
for target in "${targets[@]}"; do
  run=$build/runs/$target
  rm -rf "$run"
  mkdir -p "$run/artifacts"
  cp -r "fuzz/corpus/$target" "$run/corpus"
  seeds=()
  if [[ $target == *_document_fuzzer ]]; then
    seeds=(tests/data/json_parsing)
  fi
  echo "=== $target: ${seconds}s"
  # The log keeps libFuzzer's progress lines; the summary shows its final figures.
  if "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$run/artifacts/" "$run/corpus" ${seeds[@]+"${seeds[@]}"} >"$run/log" 2>&1; then
    grep -E '^#[0-9]+.*DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" || true
  else
    tail -n 40 "$run/log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "crashed: ${failed[*]} (inputs in $build/runs/<target>/artifacts)" >&2
  exit 1
fi
echo "no crashes"
