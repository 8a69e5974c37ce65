#!/usr/bin/env bash
# Checks that the check built to exit with 3 on UNKNOWN lines does so for every kind of UNKNOWN
# line, and nothing else changes: the empty certname, a failure report (a service that cannot
# be resolved here) and an option error.
# Usage: unknown_exit_status.sh BINARY
set -euo pipefail
binary=$1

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
