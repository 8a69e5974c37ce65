#!/usr/bin/env bash
# Runs the demo the README offers newcomers on the check of BUILD_DIR and checks that it shows
# every verdict, a failure report and a cache hit, line by line. Usage: check_demo.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/build_settings.sh"
source "$root/tests/demo/demo_output.sh"
build=$1
cache_directory=$(buildSetting "$build" CACHE_DIRECTORY)
unknown=$(buildSetting "$build" UNKNOWN_EXIT_STATUS)

output=$("$root/tests/test_world.sh" --build "$build" node "$root/scripts/demo.mjs")
echo "$output"
checkDemoOutput "$output" "$unknown" "$cache_directory" 1
