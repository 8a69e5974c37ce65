#!/usr/bin/env bash
# Builds the check twice (optimised, and with address and undefined-behaviour sanitizers)
# and runs every test against both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
for preset in release asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzzing, briefly"
bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
