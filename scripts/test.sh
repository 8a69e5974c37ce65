#!/usr/bin/env bash
# Builds the check twice (optimised, and with address and undefined-behaviour sanitizers),
# checks the sources' layout and clang-tidy's findings, and runs every test against both builds;
# then runs the tests of runs side by side under the thread sanitizer, and fuzzes briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
for preset in release asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [[ $preset == release ]]; then
    echo "=== lint"
    bash scripts/lint.sh build/release
  fi
  echo "=== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== tsan build: runs side by side in one process"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan

echo "=== fuzzing, briefly"
bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
