#!/usr/bin/env bash
# Runs the end-to-end tests: the check built in BUILD_DIR against a local TLS server, inside the
# test world (../test_world.sh: private network and mount namespaces where /etc/hosts, the trust
# store and /var/cache are the test's own). Usage:
#   run.sh BUILD_DIR [TEST_FILE.test.mjs...|COMMAND...]
# The test files named are run, or else every tests/e2e/*.test.mjs; a COMMAND runs in their
# place, as with test_world.sh. server.mjs and harness.mjs hold what they share. Runs as root or
# as an ordinary user with subordinate ids (see ../user_namespace.sh).
# E2E_SKIP, a regular expression, leaves out the suites and tests whose whole names it matches
# (a suite's tests each by name too: node runs every test of a suite whose name is not left out).
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [TEST_FILE.test.mjs...|COMMAND...]" >&2
  exit 2
fi
here=$(dirname "$(realpath "$0")")
if [[ -n ${VELMORA_SERVED:-} && $(id -u) != 0 ]]; then
  # The helper runs as the check user, whom a user namespace of an ordinary user cannot become.
  echo "SKIPPED: the served end-to-end tests need root (CI runs them as root)"
  exit 77
fi
world=("$(dirname "$here")/test_world.sh" --build "$1")
shift
if [[ $# -gt 0 && $1 != *.test.mjs ]]; then
  exec "${world[@]}" "$@"
fi
tests=()
for file in "$@"; do
  tests+=("$(realpath "$file")")
done
if [[ ${#tests[@]} -eq 0 ]]; then
  tests=("$here"/*.test.mjs)
fi
options=(--test --test-concurrency=1 --test-reporter=spec)
if [[ -n ${E2E_SKIP:-} ]]; then
  # Every name but those, nor that of node's own root test (<root>), which would take in all.
  options+=("--test-name-pattern=^(?!(?:$E2E_SKIP)\$)(?!<).")
fi
# The test files share ports 80 and 443, so they run one after another.
exec "${world[@]}" node "${options[@]}" "${tests[@]}"
