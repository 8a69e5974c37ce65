#!/usr/bin/env bash
# Runs the end-to-end tests with every run of the check under valgrind's memory checker: an
# invalid read or write, a jump on uninitialised memory or a bad free makes that run end
# with exit status 1, which fails its test. Leaks are not looked for: the check ends by
# exit() and leaves its memory to the process's end. Slow (time limits are stretched), so
# ctest does not run it. Usage: valgrind.sh BUILD_DIR [TEST_FILE.test.mjs...]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
export CHECK_WRAPPER="valgrind --error-exitcode=1 --leak-check=no -q"
exec "$here/run.sh" "$@"
