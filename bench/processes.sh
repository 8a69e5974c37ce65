#!/usr/bin/env bash
# Times whole runs of the built check_velmora_host against local services inside the private
# network and mount namespaces of the end-to-end tests, beside the floors a run cannot beat:
#   cache hit  - a fresh cache file: only the update service is asked;
#   cold       - no cache file: both services are asked and the file is written;
#   read floor - a small C program that only reads the cache file (floor_read.c);
#   curl       - the curl tool fetching the update document, and the registry document, once.
# Usage: processes.sh BUILD_DIR DATA_DIR OUTPUT.md AGENTS...
# DATA_DIR holds registry-N.json for every N in AGENTS (written by make_registry).
# Prints a markdown table of medians and peak resident sets and writes it to OUTPUT.md.
set -euo pipefail

self=$(realpath "$0")
root=$(cd "$(dirname "$self")/.." && pwd)

if [[ -z "${VELMORA_E2E_INSIDE:-}" ]]; then
  if [[ $# -lt 4 ]]; then
    echo "usage: $0 BUILD_DIR DATA_DIR OUTPUT.md AGENTS..." >&2
    exit 2
  fi
  build=$(realpath "$1")
  data=$(realpath "$2")
  output=$(realpath "$3")
  shift 3
  cc -O2 -o "$data/floor_read" "$root/bench/floor_read.c"
  hostOf() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
  exec "$root/tests/e2e/run.sh" "$build/check_velmora_host" \
    "$(hostOf UPDATE_SERVICE_HOST)" "$(hostOf AGENT_REGISTRY_HOST)" "$(hostOf CACHE_DIRECTORY)" \
    bash "$self" "$build" "$data" "$output" "$@"
fi

# From here on: inside the namespaces, with the test CA as the trust store.
build=$1 data=$2 output=$3
shift 3
sizes=("$@")
unset http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY
cacheFile=${VELMORA_CACHE_DIRECTORY}daemon.json
results=$data/processes
mkdir -p "$results"
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)

server=
stopServer() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap stopServer EXIT

startServer() {  # startServer REGISTRY CERTNAME
  node "$root/bench/bench_server.mjs" "$1" "$2" >"$results/server.out" 2>&1 &
  server=$!
  for _ in $(seq 200); do
    grep -qx ready "$results/server.out" && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  cat "$results/server.out" >&2
  echo "the benchmark server did not start" >&2
  exit 1
}

# timeRuns NAME PREPARE COMMAND...: hyperfine's median goes to NAME.json.
timeRuns() {
  local name=$1 prepare=$2
  shift 2
  hyperfine -N --warmup 3 --min-runs 10 --style none --output=null \
    ${prepare:+--prepare "$prepare"} --export-json "$results/$name.json" "$*" >/dev/null
}

# peakRss NAME PREPARE COMMAND...: the median of three runs' peak resident set, in KiB.
peakRss() {
  local name=$1 prepare=$2 samples=()
  shift 2
  for _ in 1 2 3; do
    [[ -n "$prepare" ]] && $prepare
    samples+=("$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)")
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n 2p >"$results/$name.rss"
}

counts() { curl -s "https://$VELMORA_UPDATE_HOST/bench/counts"; }

for agents in "${sizes[@]}"; do
  document=$data/registry-$agents.json
  middle=$((agents / 2))
  certname=$(printf 'node-%07d.dc%d.velmora.example' "$middle" $((middle % 7)))
  check=("$VELMORA_BINARY" -hostname "$certname")
  updateUrl="https://$VELMORA_UPDATE_HOST/velmora/$certname/ping"
  registryUrl="https://$VELMORA_AGENT_HOST/clients/"
  startServer "$document" "$certname"

  # One cold run and one cache hit, to show what is timed and that a hit asks one service.
  rm -f "$cacheFile"
  echo "$agents agents, $(stat -c %s "$document") bytes: $("${check[@]}" 2>/dev/null)"
  before=$(counts)
  "${check[@]}" >/dev/null 2>&1
  echo "  requests before and after a cache hit: $before $(counts)"

  timeRuns "hit-$agents" "touch $cacheFile" "${check[@]}"
  peakRss "hit-$agents" "touch $cacheFile" "${check[@]}"
  timeRuns "cold-$agents" "rm -f $cacheFile" "${check[@]}"
  peakRss "cold-$agents" "rm -f $cacheFile" "${check[@]}"
  "${check[@]}" >/dev/null 2>&1  # leaves a cache file for the read floor
  timeRuns "read-$agents" "" "$data/floor_read" "$cacheFile"
  timeRuns "curl-update-$agents" "" curl -s -o /dev/null "$updateUrl"
  timeRuns "curl-registry-$agents" "" curl -s -o /dev/null "$registryUrl"
  peakRss "curl-registry-$agents" "" curl -s -o /dev/null "$registryUrl"
  stopServer
done

python3 - "$results" "$data" "$loadBefore" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "${sizes[@]}" >"$output" <<'PYTHON'
import json, os, sys

results, data, load_before, load_after, *sizes = sys.argv[1:]

def ms(name):
    return json.load(open(f"{results}/{name}.json"))["results"][0]["median"] * 1e3

def mb(name):
    return int(open(f"{results}/{name}.rss").read()) / 1024

print("| Agents | Document MB | Cache hit ms | Cache hit peak RSS MB | Cold ms "
      "| Cold peak RSS MB | Read-file floor ms | curl update ms | curl registry ms "
      "| curl registry peak RSS MB | Hit / curl update | Cold / curl registry "
      "| Hit RSS / document |")
print("|" + "---:|" * 13)
for agents in sizes:
    document = os.path.getsize(f"{data}/registry-{agents}.json") / 2**20
    hit, cold = ms(f"hit-{agents}"), ms(f"cold-{agents}")
    update, registry = ms(f"curl-update-{agents}"), ms(f"curl-registry-{agents}")
    print(f"| {int(agents):,} | {document:.1f} | {hit:.1f} | {mb(f'hit-{agents}'):.1f} "
          f"| {cold:.1f} | {mb(f'cold-{agents}'):.1f} | {ms(f'read-{agents}'):.1f} "
          f"| {update:.1f} | {registry:.1f} | {mb(f'curl-registry-{agents}'):.1f} "
          f"| {hit / update:.2f}x | {cold / registry:.2f}x "
          f"| {mb(f'hit-{agents}') / document:.2f}x |")
print()
print(f"Medians of at least 10 runs after 3 warm-up runs (hyperfine); peak RSS is the median "
      f"of three runs. Load average (1, 5, 15 min): {load_before} before, {load_after} after "
      f"on {os.cpu_count()} CPUs.")
PYTHON
cat "$output"
