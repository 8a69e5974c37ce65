#!/usr/bin/env bash
# A chaos soak of the release build: RUNS runs of the check (default 10000), half of them the
# check itself and half the plugin with the resident helper serving, 20 at once, against
# simulated services that fail in every way the SEED (default 1) picks, while runs and the
# helper are killed, the cache's small file system fills up and its files are dated back and
# forward. Every finished run is judged against what the services sent; the last line holds
# the figures, and the exit status is non-zero when one of them fails. Needs root (the helper
# runs as the check user) and a release build (cmake --preset release; nothing is built here).
# Usage: soak.sh [RUNS] [SEED]; SOAK_BUILD names another build directory, SOAK_OUTPUT where the
# record of requests, runs and events goes (default build/soak). Calm phases alternate with
# storms by the number of runs started, a storm for every 3,000 runs (tests/soak/schedule.mjs),
# so that a soak meets the same chaos however fast the machine is.
set -euo pipefail

root=$(dirname "$(dirname "$(realpath "$0")")")
source "$root/tests/test_world_entry.sh"

if ! insideTestWorld; then
  runs=${1:-10000}
  seed=${2:-1}
  build=$(realpath "${SOAK_BUILD:-$root/build/release}")
  output=$(realpath -m "${SOAK_OUTPUT:-$root/build/soak}")
  if [[ $(id -u) != 0 ]]; then
    # The helper runs as the check user, whom a user namespace of an ordinary user cannot become.
    echo "SKIPPED: the soak needs root"
    exit 77
  fi
  for file in check_velmora_host check_velmora_hostd plugin/check_velmora_host; do
    if [[ ! -x $build/$file ]]; then
      echo "$0: no $build/$file: build first (cmake --preset release && cmake --build --preset release)" >&2
      exit 2
    fi
  done
  mkdir -p "$output"
  VELMORA_SERVED=1 runSelfInTestWorld "$build" "$runs" "$seed" "$output"
  exit
fi

# From here on: inside the test world, the helper serving.
runs=$1 seed=$2 output=$3
unset http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY
# The cache directory on a file system of its own, small enough for a file to fill it.
parent=$(dirname "$VELMORA_CACHE_DIRECTORY")
mkdir -p "$parent"
mount -t tmpfs -o size=1m,mode=0755 soak-cache "$parent"
install -d -m 0744 -o "$VELMORA_CHECK_USER" -g "$VELMORA_CHECK_USER" "$VELMORA_CACHE_DIRECTORY"
export SOAK_FILLER=$parent/filler
node "$root/tests/soak/soak.mjs" "$runs" "$seed" "$output"
