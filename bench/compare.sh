#!/usr/bin/env bash
# Times two builds of check_velmora_host side by side, each case one hyperfine invocation with
# both binaries, against the private nginx of the whole-run benchmarks (bench/nginx.sh) inside
# the test world of the end-to-end tests (tests/test_world.sh):
#   start-up  - the binary with no arguments;
#   cache hit - per registry size: each binary's timed runs are served from a store of its own,
#               made by one untimed cold run (bench/cache_state.sh fresh), so that a binary
#               that keeps an index beside the cache file finds its own;
#   cold run  - per registry size: the cache directory emptied before every run. Where NEW
#               differs from OLD only by writing an index beside the cache file, NEW / OLD is
#               what writing the index adds to a cold run.
# Usage: compare.sh OLD NEW [AGENTS...]   (default agents: BENCH_SIZES, else 1000)
# BENCH_RUNS (default 15), BENCH_WARMUP (default 3); the markdown table goes to
# COMPARE_OUTPUT (default build/bench/compare.md) and is printed.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
build=${VELMORA_BENCH_BUILD:-$root/build/bench}
source "$here/common.sh"

if ! insideTestWorld; then
  if [[ $# -lt 2 ]]; then
    echo "usage: $0 OLD NEW [AGENTS...]" >&2
    exit 2
  fi
  old=$(realpath "$1")
  new=$(realpath "$2")
  shift 2
  benchSizes 1000 "$@"
  output=$(realpath -m "${COMPARE_OUTPUT:-$build/compare.md}")
  benchBuild 1 make_registry >/dev/null
  benchRegistries "${sizes[@]}"
  benchWorld "$new" "$old" "$new" "$data" "$output" "${sizes[@]}"
  exit
fi

# From here on: inside the namespaces, with the test CA as the trust store.
old=$1 new=$2 data=$3 output=$4
shift 4
sizes=("$@")
runs=${BENCH_RUNS:-15}
warmup=${BENCH_WARMUP:-3}
cacheState=$here/cache_state.sh
results=$data/compare
mkdir -p "$results"

benchNginx "$results"

# compare NAME HYPERFINE_OPTIONS... -- OLD_COMMAND NEW_COMMAND
compare() {
  local name=$1
  shift
  echo "== $name"
  hyperfine -N --warmup "$warmup" --runs "$runs" --style basic --output=null -n old -n new \
    --export-json "$results/$name.json" "$@" | sed -n '/Summary/,$p'
  echo "$name" >>"$results/cases"
}

compare start-up -i -- "$old" "$new"
for agents in "${sizes[@]}"; do
  certname=$(certnameFor "$agents")
  nginxServe "$data/registry-$agents.json"
  before=$(nginxRequests /clients/)
  compare "hit-$agents" \
    --prepare "bash $cacheState fresh $results/hit-$agents-old $old -hostname $certname" \
    --prepare "bash $cacheState fresh $results/hit-$agents-new $new -hostname $certname" \
    -- "$old -hostname $certname" "$new -hostname $certname"
  stores=$(lineCount "$results"/hit-"$agents"-{old,new}/stores)
  changes=$(lineCount "$results"/hit-"$agents"-{old,new}/changes)
  echo "$stores $((($(nginxRequests /clients/)) - before)) $changes" >"$results/hit-$agents.verify"
  compare "cold-$agents" --prepare "bash $cacheState empty" \
    -- "$old -hostname $certname" "$new -hostname $certname"
done
loadAverage >"$results/load-after"

python3 - "$results" "$old" "$new" >"$output" <<'PYTHON'
import json, os, statistics, sys
results, old, new = sys.argv[1:]
def read(name):
    return open(os.path.join(results, name)).read().strip()
print(f"OLD: {old}  \nNEW: {new}\n")
print("| Case | OLD ms | NEW ms | NEW / OLD | OLD CPU ms | NEW CPU ms | Runs |")
print("|---|---:|---:|---:|---:|---:|---:|")
for case in read("cases").splitlines():
    o, n = json.loads(read(f"{case}.json"))["results"]
    mo, mn = (statistics.median(r["times"]) * 1e3 for r in (o, n))
    co, cn = ((r["user"] + r["system"]) * 1e3 for r in (o, n))
    label = {"start-up": "start-up (no arguments)"}.get(case, case.replace("-", " at ", 1) +
                                                        " agents")
    print(f"| {label} | {mo:.1f} | {mn:.1f} | {mn / mo:.2f}x | {co:.1f} | {cn:.1f} "
          f"| {len(o['times'])} |")
print()
for case in read("cases").splitlines():
    if case.startswith("hit-"):
        stores, requests, changes = read(f"{case}.verify").split()
        real = "every timed run a real hit" if stores == requests and changes == "0" else \
            "NOT every timed run a hit"
        print(f"- {case}: {stores} store(s), {requests} registry request(s), "
              f"{changes} cache change(s) during the hits: {real}.")
print(f"- Wall times are medians (hyperfine), CPU is mean user + system. Load average "
      f"(1, 5, 15 min): {read('load-before')} before, {read('load-after')} after, "
      f"on {os.cpu_count()} CPUs.")
PYTHON
cat "$output"
