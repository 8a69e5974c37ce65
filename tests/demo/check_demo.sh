#!/usr/bin/env bash
# Runs the demo the README offers newcomers and checks that it shows every verdict, a failure
# report and a cache hit. Usage: check_demo.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/build_settings.sh"
build=$1
cache_directory=$(buildSetting "$build" CACHE_DIRECTORY)

output=$("$root/tests/test_world.sh" --build "$build" node "$root/scripts/demo.mjs")
echo "$output"

expected=(
  'stdout: OK: web-01.example.com is OK/REACHABLE reachable on both platform'
  'stdout: OK: web-02.example.com is not reachable to Velmora Daemon'
  'stdout: OK: db-01.example.com is not reachable to VORK service'
  'stdout: CRITICAL: db-02.example.com is DOWN/UNREACHABLE on both platform'
  'stdout: UNKNOWN: lb-01.example.com is not reachable, Agent status: maintenance'
  'Agent status: disconnected, VORK last update: 4 Minutes'
  'stdout: UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503'
  'stdout: UNKNOWN: parsing time '
  'stdout: UNKNOWN: No certname given'
  'stderr: flag needs an argument: -hostname'
  "could not use cached file: stat ${cache_directory}daemon.json"
  'using cached file: '
  'The agent registry was asked 1 time(s)'
)
missing=0
for line in "${expected[@]}"; do
  if ! grep -qF -- "$line" <<<"$output"; then
    echo "demo output lacks: $line" >&2
    missing=1
  fi
done
exit "$missing"
