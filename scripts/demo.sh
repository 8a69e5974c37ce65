#!/usr/bin/env bash
# Builds the check and runs it against a local simulation of both services, inside private
# network and mount namespaces, for machines that land on each verdict; as root, once more with
# the resident helper serving the runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --demo
# A build of its own without the tests, whose libraries the demo's set-up does not install.
build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target check_velmora_host check_velmora_hostd velmora_plugin
tests/test_world.sh --build "$build" node scripts/demo.mjs
if [[ $(id -u) == 0 ]]; then
  echo
  VELMORA_SERVED=1 tests/test_world.sh --build "$build" node scripts/demo.mjs
fi
