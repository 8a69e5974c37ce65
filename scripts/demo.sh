#!/usr/bin/env bash
# Builds the check and runs it against a local simulation of both services, inside private
# network and mount namespaces (needs root), for machines that land on each verdict.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target check_velmora_host
tests/e2e/run.sh build/release/check_velmora_host \
  "$(sed -n 's/^UPDATE_SERVICE_HOST:STRING=//p' build/release/CMakeCache.txt)" \
  "$(sed -n 's/^AGENT_REGISTRY_HOST:STRING=//p' build/release/CMakeCache.txt)" \
  "$(sed -n 's/^CACHE_DIRECTORY:STRING=//p' build/release/CMakeCache.txt)" \
  node "$PWD/scripts/demo.mjs"
