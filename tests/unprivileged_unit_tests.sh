#!/usr/bin/env bash
# Runs the unit tests that show something only without root's rights (a directory the run may
# not write to, a file it may not read), which skip where the unit tests run as root, as CI runs
# them. As root they run as nobody (65534), from a copy of the binary in a scratch directory of
# that user's, which is their TMPDIR too; as any other user they run as that user.
# Usage: unprivileged_unit_tests.sh UNIT_TESTS FILTER
set -euo pipefail
tests=$1 filter=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-unprivileged.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$tests" "$scratch/unit_tests"
run=(env TMPDIR="$scratch")
if [[ $(id -u) -eq 0 ]]; then
  chown -R 65534:65534 "$scratch"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
status=0
output=$("${run[@]}" "$scratch/unit_tests" --gtest_filter="$filter" 2>&1) || status=$?
printf '%s\n' "$output"
if ((status != 0)); then
  exit "$status"
fi
# A test that skipped here never ran anywhere.
if grep -q '^\[  SKIPPED \]' <<<"$output" || ! grep -q '^\[  PASSED  \] [1-9]' <<<"$output"; then
  echo "$0: no test ran, or one skipped, as $(id -un)" >&2
  exit 1
fi
