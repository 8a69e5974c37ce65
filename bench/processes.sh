#!/usr/bin/env bash
# Times whole runs of check_velmora_host against a private nginx (HTTP/2 over TLS 1.3, the
# registry sent gzip-compressed; bench/nginx.sh) inside the test world of the end-to-end tests
# (tests/test_world.sh), beside floors timed in the same session:
#   cache hit   - the cache stored by one untimed cold run, then timed runs within the minute
#                 that find it fresh and ask only the update service (bench/cache_state.sh fresh:
#                 a series that outlasts BENCH_STORE_MAX_AGE seconds stores again, untimed);
#   cold        - the cache directory emptied before every run: both services are asked;
#   curl        - `curl -sS -o /dev/null` of the ping URL, the floor of a hit, and
#                 `curl -sS --compressed -o /dev/null` of the registry URL, the floor of a cold run;
#   read floor  - a small C program that only reads the cache file (floor_read.c);
#   bursts      - 100 runs released at once against a missing cache file and against a stale one,
#                 with the registry requests they made counted from nginx's access log (and, for
#                 reference, against a fresh one).
# Usage: processes.sh BUILD_DIR DATA_DIR OUTPUT.md AGENTS...
# DATA_DIR holds registry-N.json for every N in AGENTS and in BENCH_BURST_SIZES (default: the
# sizes of AGENTS up to 100,000, or else the smallest). CHECK_BINARY is the binary timed
# (default BUILD_DIR/check_velmora_host). BENCH_RUNS timed runs per series (default 15, at
# least 9), in BENCH_ROUNDS rounds (default 3) that alternate with the rounds of its floor,
# each after BENCH_WARMUP warm-up runs (default 1). Writes a markdown table with the
# targets beside the measurements to OUTPUT.md (bench/report.py) and prints it, and draws the
# whole-run times against the registry's size in OUTPUT.svg beside it.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
source "$here/common.sh"

if ! insideTestWorld; then
  if [[ $# -lt 4 ]]; then
    echo "usage: $0 BUILD_DIR DATA_DIR OUTPUT.md AGENTS..." >&2
    exit 2
  fi
  build=$(realpath "$1")
  data=$(realpath "$2")
  output=$(realpath "$3")
  shift 3
  binary=$(realpath "${CHECK_BINARY:-$build/check_velmora_host}")
  cc -O2 -o "$data/floor_read" "$here/floor_read.c"
  benchWorld "$binary" "$build" "$data" "$output" "$@"
  exit
fi

# From here on: inside the namespaces, with the test CA as the trust store.
build=$1 data=$2 output=$3
shift 3
sizes=("$@")
if [[ -n "${BENCH_BURST_SIZES+set}" ]]; then
  read -r -a burstSizes <<<"$BENCH_BURST_SIZES"
else
  burstSizes=()
  for agents in "${sizes[@]}"; do
    ((agents <= 100000)) && burstSizes+=("$agents")
  done
  if ((${#burstSizes[@]} == 0)); then
    burstSizes=("$(printf '%s\n' "${sizes[@]}" | sort -n | head -n 1)")
  fi
fi
runs=${BENCH_RUNS:-15}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-1}
burstRuns=${BENCH_BURST_RUNS:-100}
if ((runs < 9 || rounds < 1)); then
  echo "BENCH_RUNS must be at least 9, BENCH_ROUNDS at least 1" >&2
  exit 2
fi
roundRuns=$(((runs + rounds - 1) / rounds))
cacheState=$here/cache_state.sh
results=$data/processes
rm -rf "$results"
mkdir -p "$results"

{
  echo "binary: $VELMORA_BINARY ($(stat -c '%s bytes, modified %y' "$VELMORA_BINARY"))"
  echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), curl: $(curl --version | head -n 1)"
  echo "hyperfine: $(hyperfine --version), $rounds round(s) of $roundRuns runs after $warmup" \
    "warm-up run(s) per series"
} >"$results/about"
benchNginx "$results"

# A series is split into rounds (timeRuns, common.sh) that alternate with the series of its
# floor, so that both see the same spells of load from other work on the machine.

cacheListing() {
  find "$VELMORA_CACHE_DIRECTORY" -mindepth 1 -printf '%P %s\n' 2>/dev/null | sort
}

# The last access-log line of a request for a path starting with $1.
lastRequest() { grep " \"GET $1" "$nginxDir/access.log" | tail -n 1; }

# burst NAME: starts $burstRuns runs of ${check[@]} at once and writes NAME.burst (JSON):
# their outcomes, the registry requests made meanwhile and the wall time. Each run waits on a
# pipe until all are forked; one write then releases them together.
burst() {
  local name=$1 dir=$results/$1 i pid status statuses=() pids=()
  mkdir -p "$dir"
  mkfifo "$dir/gate"
  exec 3<>"$dir/gate"
  local before
  before=$(nginxRequests /clients/)
  for ((i = 0; i < burstRuns; i++)); do
    (
      exec 3>&-
      echo >>"$dir/forked"
      read -r _ <"$dir/gate"
      exec "${check[@]}" >"$dir/$i.out" 2>"$dir/$i.err"
    ) &
    pids+=($!)
  done
  until [[ -f "$dir/forked" ]] && (($(wc -l <"$dir/forked") >= burstRuns)); do
    sleep 0.01
  done
  local started
  started=$(date +%s%N)
  printf "%${burstRuns}s" '' | tr ' ' '\n' >&3
  for pid in "${pids[@]}"; do
    wait "$pid" && status=0 || status=$?
    statuses+=("$status")
  done
  local finished
  finished=$(date +%s%N)
  exec 3>&-
  python3 - "$dir" "$burstRuns" "$((($(nginxRequests /clients/)) - before))" \
    "$(((finished - started) / 1000000))" "${statuses[@]}" >"$results/$name.burst" <<'PYTHON'
import collections, json, sys
directory, runs, requests, wall_ms, *statuses = sys.argv[1:]
outcomes = collections.Counter()
for i in range(int(runs)):
    words = open(f"{directory}/{i}.out").read().split()
    outcomes[(words[0].rstrip(":") if words else "no output") + f" (exit {statuses[i]})"] += 1
print(json.dumps({"runs": int(runs), "registry_requests": int(requests),
                  "wall_ms": int(wall_ms), "outcomes": dict(outcomes)}))
PYTHON
}

for agents in "${sizes[@]}"; do
  document=$data/registry-$agents.json
  certname=$(certnameFor "$agents")
  check=("$VELMORA_BINARY" -hostname "$certname")
  pingUrl="https://$VELMORA_UPDATE_HOST/velmora/$certname/ping"
  registryUrl="https://$VELMORA_AGENT_HOST/clients/"
  nginxServe "$document"
  loadAverage >"$results/load-$agents"

  # One cold run and one hit, to show what is timed, how it is served and that a hit asks
  # only the update service.
  bash "$cacheState" empty
  echo "$agents agents, $(stat -c %s "$document") bytes: $("${check[@]}" 2>/dev/null)"
  lastRequest /clients/ >"$results/served-$agents"
  lastRequest /velmora/ >>"$results/served-$agents"
  before=$(nginxRequests /clients/)
  "${check[@]}" >/dev/null 2>&1
  echo "  registry requests before and after a cache hit: $before $(nginxRequests /clients/)"
  sed 's/^/  served: /' "$results/served-$agents"

  state=$results/hit-$agents.state
  fresh="bash $cacheState fresh $state ${check[*]}"
  before=$(nginxRequests /clients/)
  for ((round = 1; round <= rounds; round++)); do
    timeRuns "curl-ping-$agents" "" curl -sS -o /dev/null "$pingUrl"
    timeRuns "hit-$agents" "$fresh" "${check[@]}"
  done
  peakRss "hit-$agents" "$fresh" "${check[@]}"
  printf '{"stores": %d, "changes": %d, "registry_requests": %d}\n' \
    "$(lineCount "$state/stores")" "$(lineCount "$state/changes")" \
    "$(($(nginxRequests /clients/) - before))" >"$results/hit-$agents.verify"

  round=1 timeRuns "read-$agents" "" "$data/floor_read" \
    "${VELMORA_CACHE_DIRECTORY}daemon.json"
  for ((round = 1; round <= rounds; round++)); do
    timeRuns "curl-registry-$agents" "" curl -sS --compressed -o /dev/null "$registryUrl"
    timeRuns "cold-$agents" "bash $cacheState empty" "${check[@]}"
  done
  peakRss "curl-registry-$agents" "" curl -sS --compressed -o /dev/null "$registryUrl"
  peakRss "cold-$agents" "bash $cacheState empty" "${check[@]}"
  cacheListing >"$results/files-$agents"
done

loadAverage >"$results/load-timed"
for agents in "${burstSizes[@]}"; do
  document=$data/registry-$agents.json
  check=("$VELMORA_BINARY" -hostname "$(certnameFor "$agents")")
  nginxServe "$document"
  bash "$cacheState" empty
  burst "burst-missing-$agents"
  bash "$cacheState" empty
  "${check[@]}" >/dev/null 2>&1 || true
  bash "$cacheState" stale
  burst "burst-stale-$agents"
  # For reference: the same burst where every run finds the cache fresh and takes no lock.
  bash "$cacheState" empty
  "${check[@]}" >/dev/null 2>&1 || true
  burst "burst-fresh-$agents"
  for kind in missing stale fresh; do
    echo "burst of $burstRuns, $kind cache, $agents agents: $(cat "$results/burst-$kind-$agents.burst")"
  done
done

loadAverage >"$results/load-after"
python3 "$here/report.py" "$results" "$data" "${sizes[*]}" "${burstSizes[*]}" \
  "${output%.md}.svg" >"$output"
cat "$output"
