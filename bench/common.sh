# What the whole-run benchmarks (served.sh, compare.sh, processes.sh, shapes.sh) and run.sh
# share; sourced.
# The functions use the caller's root (the source tree) and build (the build directory).
# Sources bench/nginx.sh and tests/test_world_entry.sh (insideTestWorld tells a script's two
# parts apart).
#
# Outside the test world:
#   benchSizes DEFAULT [AGENTS...]
#                   sets sizes to AGENTS, else to the words of BENCH_SIZES, else to those of DEFAULT.
#   benchBuild JOBS TARGET...
#                   configures $build as the benchmarks' Release build (no tests) and builds
#                   TARGETS with JOBS jobs; the build's output goes where the caller sends it.
#   benchData       makes data, a temporary directory removed when the script exits, unless
#                   the caller has one already.
#   benchRegistries AGENTS...
#                   writes registry-N.json for every N in AGENTS into data (benchData;
#                   bench/make_registry).
#   benchShapes [SHAPE...]
#                   writes shape-NAME.json for every registry shape named (every one where none
#                   is) and shapes.tsv into data (benchData; bench/make_shapes).
#   benchWorld BINARY ARGUMENTS...
#                   runs the calling script again with ARGUMENTS inside the test world
#                   (tests/test_world.sh) made for BINARY with the settings of $build. Not exec:
#                   the caller's traps (the removal of data) run afterwards.
# Inside:
#   benchNginx RESULTS
#                   unsets the proxy settings, so that every request goes straight to the private
#                   nginx; traps EXIT to stop it (INT and TERM exit, so that the trap runs);
#                   writes the load average to RESULTS/load-before; starts nginx in RESULTS/nginx.
#   loadAverage     the load averages of 1, 5 and 15 minutes.
#   certnameFor AGENTS
#                   the certname looked up in a registry of AGENTS agents: the middle one.
#   lineCount FILE...
#                   the number of lines in the files given that exist.
#   timeRuns NAME PREPARE COMMAND...
#                   one round of hyperfine runs of COMMAND, PREPARE (a command line, or empty)
#                   before each: the caller's roundRuns runs after warmup warm-up runs, the
#                   results to results/NAME.rROUND.json (the caller's round).
#   peakRss NAME PREPARE COMMAND...
#                   the median of three runs' peak resident set in KiB (/usr/bin/time %M),
#                   PREPARE run before each, to results/NAME.rss.

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../tests/test_world_entry.sh"

benchSizes() {
  local default=$1
  shift
  if [[ $# -gt 0 ]]; then
    sizes=("$@")
  else
    read -r -a sizes <<<"${BENCH_SIZES:-$default}"
  fi
}

benchBuild() {
  local jobs=$1
  shift
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target "$@"
}

benchData() {
  if [[ -z "${data:-}" ]]; then
    data=$(mktemp -d)
    trap 'rm -rf "$data"' EXIT
  fi
}

benchRegistries() {
  benchData
  "$build/bench/make_registry" "$data" "$@"
}

benchShapes() {
  benchData
  "$build/bench/make_shapes" "$data" "$@"
}

benchWorld() {
  local binary=$1
  shift
  runSelfInTestWorld "$build" --binary "$binary" "$@"
}

benchNginx() {
  local results=$1
  unset http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY
  trap nginxStop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  loadAverage >"$results/load-before"
  nginxStart "$results/nginx"
}

loadAverage() { cut -d' ' -f1-3 /proc/loadavg; }

certnameFor() {
  local middle=$(($1 / 2))
  printf 'node-%07d.dc%d.velmora.example' "$middle" $((middle % 7))
}

lineCount() {
  local count=0 file
  for file; do
    [[ -f "$file" ]] && count=$((count + $(wc -l <"$file")))
  done
  echo "$count"
}

timeRuns() {
  local name=$1 prepare=$2
  shift 2
  hyperfine -N --warmup "$warmup" --runs "$roundRuns" --style none --output=null \
    ${prepare:+--prepare "$prepare"} --export-json "$results/$name.r$round.json" "$*" >/dev/null
}

peakRss() {
  local name=$1 prepare=$2 samples=()
  shift 2
  for _ in 1 2 3; do
    if [[ -n "$prepare" ]]; then
      $prepare
    fi
    samples+=("$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)")
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n 2p >"$results/$name.rss"
}
