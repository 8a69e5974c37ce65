# What scripts/demo.mjs shows, held line by line; sourced.
#   checkDemoOutput OUTPUT UNKNOWN_EXIT_STATUS CACHE_DIRECTORY PASSES
#       fails, saying what differs, unless OUTPUT holds PASSES passes of the demo (1 standalone;
#       2 where the helper serves the second), each with every verdict line and exit status in
#       order, a cache miss and hits, and one request to the registry.

checkDemoOutput() {
  local output=$1 unknown=$2 cache_directory=$3 passes=$4
  # Each run's standard output and exit status, in the order the demo runs them.
  local -a pass=(
    'stdout: OK: web-01.example.com is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last update: 2 Minutes'
    'exit status: 0'
    'stdout: OK: web-02.example.com is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: 3 Minutes'
    'exit status: 0'
    'stdout: OK: db-01.example.com is not reachable to VORK service, Agent status: connected, VORK last update: 45 Minutes'
    'exit status: 0'
    'stdout: CRITICAL: db-02.example.com is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: 120 Minutes'
    'exit status: 2'
    'stdout: UNKNOWN: lb-01.example.com is not reachable, Agent status: maintenance, VORK last update: 1 Minutes'
    "exit status: $unknown"
    'stdout: OK: new-01.example.com is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: 4 Minutes'
    'exit status: 0'
    'stdout: UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 Service Unavailable'
    "exit status: $unknown"
    'stdout: UNKNOWN: parsing time "2026-12-15T14:03:07Z" as "YYYY-MM-DD hh:mm:ss": cannot parse "T14:03:07Z" as " "'
    "exit status: $unknown"
    'stdout: UNKNOWN: No certname given'
    "exit status: $unknown"
    'stdout: '
    'exit status: 2'
  )
  local expected='' got i
  for ((i = 0; i < passes; i++)); do
    expected+=$(printf '%s\n' "${pass[@]}")$'\n'
  done
  got=$(grep -E '^  (stdout|exit status):' <<<"$output" | sed 's/^  //')$'\n'
  if [[ $got != "$expected" ]]; then
    echo "the demo's verdict lines and exit statuses differ from what it should show:" >&2
    diff <(printf '%s' "$expected") <(printf '%s' "$got") >&2 || true
    return 1
  fi
  local -a logged=(
    "could not use cached file: stat ${cache_directory}daemon.json: no such file or directory"
    'using cached file: '
    'stderr: flag needs an argument: -hostname'
    'The agent registry was asked 1 time(s)'
  )
  local line count
  for line in "${logged[@]}"; do
    count=$(grep -cF -- "$line" <<<"$output" || true)
    if ((count < passes)); then
      echo "the demo's output shows '$line' $count time(s), not in each of its $passes pass(es)" >&2
      return 1
    fi
  done
}
