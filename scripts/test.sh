#!/usr/bin/env bash
# What CI runs (.ci/run, as root), and the inner loop of a change:
#   scripts/test.sh          the optimised build and every test of it (unit, end-to-end standalone
#                            and served, packaging, demo, UNKNOWN_EXIT_STATUS=3, the schedulers,
#                            the soak); the lint; the address and undefined-behaviour sanitizer
#                            build (clang, with the fuzz targets) and the tests of what it adds
#                            (its test preset says which); the runs-side-by-side tests under the
#                            thread sanitizer; and each fuzz target for FUZZ_SECONDS (default 30).
#   scripts/test.sh --quick  the optimised build, its unit tests, the lint and one end-to-end pass.
# Most tests wait (time limits, servers, apt in a private view of the system), so two lanes run
# side by side: the tests, and the other builds, the lint and the fuzzing at the lowest priority,
# which take what the tests leave of the cores. Each step's output goes to build/ci/STEP.log and
# is shown whole when the step ends; the last lines give every step's time.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=
case ${1:-} in
  --quick) quick=1 ;;
  '') ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
logs=build/ci
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log, then shows that log under
# a line with the step's time, and leaves $logs/NAME.ok or $logs/NAME.failed; returns COMMAND's
# exit status.
step() {
  local name=$1 begun=$SECONDS status=0
  shift
  echo "--- $name: started at $((SECONDS - started)) s"
  "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
  local took=$((SECONDS - begun)) outcome=ok
  ((status == 0)) || outcome="FAILED (exit $status)"
  {
    flock 9
    echo "=== $name: $outcome, $took s"
    cat "$logs/$name.log"
    printf '%-14s %5d s  %s\n' "$name" "$took" "$outcome" >>"$logs/times"
  } 9>"$logs/.lock"
  if ((status == 0)); then touch "$logs/$name.ok"; else touch "$logs/$name.failed"; fi
  return "$status"
}

# awaitStep NAME: waits until step NAME has ended; fails where it failed.
awaitStep() {
  until [[ -e $logs/$1.ok || -e $logs/$1.failed ]]; do
    sleep 2
  done
  [[ -e $logs/$1.ok ]]
}

# build PRESET [NICENESS]: configures and builds a preset's build directory.
build() {
  # A build directory configured with other compilers (an older preset) is configured anew.
  if ! cmake --preset "$1" >/dev/null 2>&1; then
    rm -rf "build/$1/CMakeCache.txt" "build/$1/CMakeFiles"
    cmake --preset "$1" >/dev/null
  fi
  nice -n "${2:-0}" cmake --build --preset "$1" -j "$jobs"
}

# The end: every step's time, and the exit status.
finish() {
  echo "=== times: $((SECONDS - started)) s in all; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
  cat "$logs/times"
  if compgen -G "$logs/*.failed" >/dev/null; then
    echo "FAILED: $(cd "$logs" && ls -- *.failed | sed 's/\.failed$//' | paste -sd' ')" >&2
    exit 1
  fi
}

step setup bash scripts/setup.sh
step release-build build release || finish

if [[ -n $quick ]]; then
  step lint nice -n 19 bash scripts/lint.sh build/release &
  step unit-tests ctest --preset release -j "$jobs" --label-regex '^unit$' || true
  step end-to-end ctest --preset release -R '^end_to_end$' || true
  wait
  finish
  exit 0
fi

# The tests: the optimised build's, then the address sanitizer's as soon as that is built.
(
  step release-tests ctest --preset release -j 4 || true
  if awaitStep asan-build; then
    step asan-tests ctest --preset asan -j 4 || true
  fi
) &
# The rest, at the lowest priority: the sanitizer builds first, since tests wait for them.
(
  asan=0
  step asan-build build asan 19 || asan=$?
  tsan=0
  step tsan-build build tsan 19 || tsan=$?
  step lint nice -n 19 bash scripts/lint.sh build/release || true
  if ((tsan == 0)); then
    step tsan-tests ctest --preset tsan || true
  fi
  if ((asan == 0)); then
    step fuzz nice -n 19 env FUZZ_JOBS="$jobs" bash fuzz/run.sh "${FUZZ_SECONDS:-30}" || true
  fi
) &
wait
finish
