#!/usr/bin/env bash
# Puts the check's cache directory in the state a timed run needs; hyperfine runs it as
# --prepare, and processes.sh and compare.sh call it directly. The cache directory is the
# check's own, $VELMORA_CACHE_DIRECTORY (inside the benchmark's namespaces).
#
#   cache_state.sh empty
#       Removes everything in the cache directory, hidden files and any file a binary keeps
#       beside the cache file included: the next run is a cold run.
#   cache_state.sh fresh STATE_DIR BINARY ARGS...
#       Before a timed cache hit. Leaves the cache as one untimed cold run of BINARY ARGS stored
#       it, storing again only when the last store (recorded in STATE_DIR) was made by another
#       binary or began more than BENCH_STORE_MAX_AGE seconds ago (default 45), so that a timed
#       run always finds a cache the check serves for 60 s. Between stores nothing in the cache
#       directory is touched, as on a monitoring host where runs come within the minute; every
#       store appends a line to STATE_DIR/stores, and a cache directory found changed since the
#       last store (by the hits themselves) appends one to STATE_DIR/changes.
#   cache_state.sh stale
#       Sets the modification time of every file in the cache directory 2 minutes back.
set -euo pipefail

directory=${VELMORA_CACHE_DIRECTORY:?run inside tests/test_world.sh}

# Name, inode, size and modification time of everything in the cache directory.
listing() {
  find "$directory" -mindepth 1 -printf '%P %i %s %T@\n' 2>/dev/null | sort
}

empty() {
  if [[ -d "$directory" ]]; then
    find "$directory" -mindepth 1 -delete
  fi
}

case "${1:-}" in
  empty)
    empty
    ;;
  stale)
    stamp=$(date -d '2 minutes ago' '+%Y-%m-%d %H:%M:%S.%N')
    find "$directory" -mindepth 1 -type f -exec touch -d "$stamp" {} +
    ;;
  fresh)
    state=$2
    shift 2
    mkdir -p "$state"
    maxAge=${BENCH_STORE_MAX_AGE:-45}
    now=$(date +%s)
    if [[ -f "$state/stored-by" && "$(cat "$state/stored-by")" == "$*" ]] &&
      ((now - $(cat "$state/stored-at") < maxAge)); then
      if ! listing | cmp -s - "$state/stored-listing"; then
        echo "$now" >>"$state/changes"
        listing >"$state/stored-listing"
      fi
      exit 0
    fi
    empty
    "$@" >"$state/store.out" 2>&1 || true  # a verdict other than OK is still a store
    if [[ ! -f "$directory/daemon.json" ]]; then
      echo "the store left no cache file:" >&2
      cat "$state/store.out" >&2
      exit 1
    fi
    echo "$now" >"$state/stored-at"
    echo "$*" >"$state/stored-by"
    listing >"$state/stored-listing"
    echo "$now" >>"$state/stores"
    ;;
  *)
    echo "usage: $0 empty | stale | fresh STATE_DIR BINARY ARGS..." >&2
    exit 2
    ;;
esac
