#!/usr/bin/env bash
# Builds the check and runs it against a local simulation of both services, inside private
# network and mount namespaces (needs root), for machines that land on each verdict.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target check_velmora_host
tests/test_world.sh build/release/check_velmora_host --build build/release node scripts/demo.mjs
