#!/usr/bin/env bash
# Builds the check with UNKNOWN_EXIT_STATUS=3 and checks that every kind of UNKNOWN line exits
# with 3 there, and nothing else changes: the empty certname, a failure report (a service that
# cannot be resolved here) and an option error.
# Usage: unknown_exit_status.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNKNOWN_EXIT_STATUS=3 \
  -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
# Beside the other tests, which mostly wait and have tight time limits: at a lower priority.
nice -n 10 cmake --build "$build" -j "$(nproc)" --target check_velmora_host >/dev/null
binary=$build/check_velmora_host

private=(--net --mount)
if [[ $(id -u) != 0 ]]; then
  private=(--user --map-root-user "${private[@]}")
fi

failures=0
expect() {  # expect WHAT EXIT_STATUS LINE_PATTERN ARGS...
  local what=$1 want_status=$2 pattern=$3 out status=0
  shift 3
  # No network and a /var/cache of its own: no service can be reached, no host file written.
  out=$(unshare "${private[@]}" -- sh -c 'mount -t tmpfs tmpfs /var/cache && exec "$@"' sh \
    "$binary" "$@" 2>/dev/null) || status=$?
  if [[ $status != "$want_status" || ! $out =~ $pattern ]]; then
    echo "FAIL: $what: exit $status, '$out'" >&2
    failures=$((failures + 1))
  fi
}
expect "no certname" 3 '^UNKNOWN: No certname given$'
expect "a failure report" 3 '^UNKNOWN: Get https://' -hostname web-01.example.com
expect "an option error" 2 '^$' -nosuchoption
exit "$failures"
