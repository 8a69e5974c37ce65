#!/usr/bin/env bash
# Times the check served by its resident helper against the check itself and against one curl
# request of the update service, side by side in one hyperfine invocation per registry size,
# against the private nginx of the whole-run benchmarks (bench/nginx.sh) in the test world
# (tests/test_world.sh, with VELMORA_SERVED: the helper listens as the check user, the check
# is installed where the plugin runs it). Every timed run is the check user's, as a scheduler's.
#   cache hit  - per registry size: curl of the ping URL, the check itself, and the plugin served
#                by the helper, on a cache file that one untimed run stored;
#   memory     - the plugin's peak resident set in a served run, and the helper's resident set
#                and peak after all sizes (the peak includes the largest registry's decode);
#   throughput - BENCH_CHECKS served runs (default 3000), BENCH_IN_FLIGHT at once (default 64),
#                each answer compared with the expected line; the same for the check itself;
#   handshakes - the TLS connections nginx saw during the served hits and the throughput runs;
#   fallback   - with the helper stopped: the check itself against the plugin that runs it.
# Usage: served.sh [AGENTS...]  (default: BENCH_SIZES, else "1000 100000 500000")
# BENCH_RUNS (default 30), BENCH_WARMUP (default 5); the markdown table goes to SERVED_OUTPUT
# (default build/bench/served.md) and is printed.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
build=${VELMORA_BENCH_BUILD:-$root/build/bench}
source "$here/common.sh"

if ! insideTestWorld; then
  benchSizes "1000 100000 500000" "$@"
  output=$(realpath -m "${SERVED_OUTPUT:-$build/served.md}")
  benchBuild 2 make_registry check_velmora_host check_velmora_hostd velmora_plugin >/dev/null
  benchRegistries "${sizes[@]}"
  # The check user writes its measurements below it.
  chmod 755 "$data"
  VELMORA_SERVED=1 benchWorld "$build/check_velmora_host" "$data" "$output" "${sizes[@]}"
  exit
fi

# From here on: inside the namespaces, with the helper serving.
data=$1 output=$2
shift 2
sizes=("$@")
runs=${BENCH_RUNS:-30}
warmup=${BENCH_WARMUP:-5}
checks=${BENCH_CHECKS:-3000}
inFlight=${BENCH_IN_FLIGHT:-64}
results=$data/served
mkdir -p "$results"
chmod 777 "$results"
# The socket is root's, for the check user's group.
checkUser=$(stat -c %G "$VELMORA_HELPER_SOCKET")
asCheckUser=(setpriv --reuid="$checkUser" --regid="$checkUser" --init-groups)
plugin=$VELMORA_BINARY
standalone=$VELMORA_STANDALONE_CHECK

benchNginx "$results"
# The cache directory as the package makes it: the check user's.
install -d -m 0755 -o "$checkUser" -g "$checkUser" "$VELMORA_CACHE_DIRECTORY"

logLines() { wc -l <"$results/nginx/access.log"; }
# The TLS connections, and those resumed, of the access log's lines after line $1.
handshakesSince() {
  tail -n +"$(($1 + 1))" "$results/nginx/access.log" |
    awk '{ seen[$(NF - 1)] = $NF } END { n = 0; r = 0
           for (c in seen) { n++; if (seen[c] == "r") r++ }; print n, r }'
}

for agents in "${sizes[@]}"; do
  certname=$(certnameFor "$agents")
  nginxServe "$data/registry-$agents.json"
  find "$VELMORA_CACHE_DIRECTORY" -mindepth 1 -delete
  # One untimed run stores the answer; every timed run after it within 60 s is a hit.
  "${asCheckUser[@]}" "$plugin" -hostname "$certname" >"$results/expected-$agents"
  before=$(nginxRequests /clients/)
  lines=$(logLines)
  echo "== cache hit at $agents agents"
  "${asCheckUser[@]}" hyperfine -N --warmup "$warmup" --runs "$runs" --style basic \
    --output=null -n curl -n standalone -n served --export-json "$results/hit-$agents.json" \
    "curl -s -o /dev/null https://$VELMORA_UPDATE_HOST/velmora/$certname/ping" \
    "$standalone -hostname $certname" "$plugin -hostname $certname" | sed -n '/Summary/,$p'
  echo "$(($(nginxRequests /clients/) - before)) $(handshakesSince "$lines")" \
    >"$results/hit-$agents.verify"
  "${asCheckUser[@]}" /usr/bin/time -f %M -o "$results/plugin-peak-$agents" \
    "$plugin" -hostname "$certname" >/dev/null
  echo "$agents" >>"$results/sizes"
done
awk '/^VmRSS/ { rss = $2 } /^VmHWM/ { peak = $2 } END { print rss, peak }' \
  "/proc/$VELMORA_HELPER_PID/status" >"$results/helper-memory"

# CPU time in clock ticks, user + system, of the processes given.
cpuTicks() {
  local total=0 pid
  for pid; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Throughput: the last size's certname, many at once; every answer must be the expected line
# (the update age aside, which grows by a minute during a long series). The CPU time of the
# plugins (or checks), of the helper and of nginx is counted apart: all share the machine.
throughput() {
  local name=$1 binary=$2 lines started ended helperBefore nginxBefore
  lines=$(logLines)
  helperBefore=$(cpuTicks "$VELMORA_HELPER_PID")
  nginxBefore=$(cpuTicks $(pgrep -f "nginx: worker process"))
  started=$(date +%s.%N)
  seq "$checks" | /usr/bin/time -f '%U %S' -o "$results/$name.runs-cpu" "${asCheckUser[@]}" \
    xargs -P "$inFlight" -I{} "$binary" -hostname "$certname" >"$results/$name.out" 2>/dev/null
  ended=$(date +%s.%N)
  local right
  right=$(sed 's/[0-9]* Minutes$/N Minutes/' "$results/$name.out" |
    grep -cxF "$(sed 's/[0-9]* Minutes$/N Minutes/' "$results/expected-${sizes[-1]}")" || true)
  echo "$started $ended $right $(wc -l <"$results/$name.out") $(handshakesSince "$lines")" \
    "$(($(cpuTicks "$VELMORA_HELPER_PID") - helperBefore))" \
    "$(($(cpuTicks $(pgrep -f "nginx: worker process")) - nginxBefore))" \
    >"$results/$name.throughput"
}
echo "== throughput, $inFlight at once"
throughput served "$plugin"
throughput standalone "$standalone"
# The floor of any plugin process: /bin/true, started the same way.
started=$(date +%s.%N)
seq "$checks" | /usr/bin/time -f '%U %S' -o "$results/floor.runs-cpu" "${asCheckUser[@]}" \
  xargs -P "$inFlight" -I{} /bin/true -hostname "$certname"
echo "$started $(date +%s.%N)" >"$results/floor.throughput"

# Without a helper: the plugin finds its socket refused and runs the check itself.
kill "$VELMORA_HELPER_PID"
echo "== without a helper"
"${asCheckUser[@]}" hyperfine -N --warmup "$warmup" --runs "$runs" --style basic \
  --output=null -n standalone -n fallback --export-json "$results/fallback.json" \
  "$standalone -hostname $certname" "$plugin -hostname $certname" | sed -n '/Summary/,$p'
loadAverage >"$results/load-after"

python3 - "$results" "$checks" "$inFlight" >"$output" <<'PYTHON'
import json, os, statistics, sys
results, checks, in_flight = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def read(name):
    return open(os.path.join(results, name)).read().strip()
cpus = os.cpu_count()
print("| Cache hit | curl ms | check ms | served ms | served / curl | check / curl "
      "| plugin peak | registry requests | TLS connections (resumed) | Runs |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for agents in read("sizes").split():
    curl, alone, served = json.loads(read(f"hit-{agents}.json"))["results"]
    mc, ma, ms = (statistics.median(r["times"]) * 1e3 for r in (curl, alone, served))
    requests, connections, resumed = read(f"hit-{agents}.verify").split()
    peak = int(read(f"plugin-peak-{agents}")) / 1024
    print(f"| {int(agents):,} agents | {mc:.2f} | {ma:.2f} | {ms:.2f} | {ms / mc:.3f}x "
          f"| {ma / mc:.2f}x | {peak:.1f} MB | {requests} | {connections} ({resumed}) "
          f"| {len(curl['times'])} each |")
print()
rss, hwm = (int(v) / 1024 for v in read("helper-memory").split())
largest = max(int(a) for a in read("sizes").split())
print(f"- Helper: {rss:.1f} MB resident after the hits; peak {hwm:.1f} MB, reached while it "
      f"decoded the registry answer of {largest:,} agents.")
tick = os.sysconf("SC_CLK_TCK")
for name in ("served", "standalone"):
    started, ended, right, total, connections, resumed, helper, server = \
        read(f"{name}.throughput").split()
    seconds = float(ended) - float(started)
    rate = int(total) / seconds
    runs_cpu = sum(float(v) for v in read(f"{name}.runs-cpu").split()[-2:])
    helper_cpu = int(helper) / tick if name == "served" else 0.0
    own_cpu = runs_cpu + helper_cpu
    print(f"- Throughput, {name}: {total} checks, {in_flight} at once, in {seconds:.1f} s: "
          f"{rate:.0f} checks/s on {cpus} CPUs shared with nginx and the load generator; "
          f"{right} of {total} answers the expected line; {connections} TLS connections "
          f"({resumed} resumed). CPU: the {'plugins' if name == 'served' else 'checks'} "
          f"{runs_cpu:.1f} s"
          + (f", the helper {helper_cpu:.1f} s" if name == "served" else "")
          + f", nginx {int(server) / tick:.1f} s: {int(total) / own_cpu:.0f} checks per "
          f"second of the check's own CPU ({own_cpu * 1000 / int(total):.2f} ms a check).")
started, ended = (float(v) for v in read("floor.throughput").split())
floor_cpu = sum(float(v) for v in read("floor.runs-cpu").split()[-2:])
print(f"- Floor: {checks} runs of /bin/true started the same way: {checks / (ended - started):.0f} "
      f"per second, {floor_cpu * 1000 / checks:.2f} ms of CPU each.")
alone, fallback = json.loads(read("fallback.json"))["results"]
ma, mf = (statistics.median(r["times"]) * 1e3 for r in (alone, fallback))
print(f"- Without a helper (stopped): the check itself {ma:.2f} ms, the plugin running it "
      f"{mf:.2f} ms ({mf - ma:+.2f} ms).")
print(f"- Wall times are hyperfine medians. Load average (1, 5, 15 min): "
      f"{read('load-before')} before, {read('load-after')} after.")
PYTHON
cat "$output"
