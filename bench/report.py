"""Writes the markdown report of bench/processes.sh: the whole-run table, the targets beside
the measurements with a pass or fail each, the capacity line and the bursts.

Usage: report.py RESULTS_DIR DATA_DIR "AGENTS..." "BURST_AGENTS..." [PICTURE.svg]

With PICTURE.svg, also draws the whole-run times against the registry's size there.
"""
import glob
import json
import os
import statistics
import sys

results, data, sizes_text, burst_text = sys.argv[1:5]
picture = sys.argv[5] if len(sys.argv) > 5 else None
sizes = [int(s) for s in sizes_text.split()]
burst_sizes = [int(s) for s in burst_text.split()]
MB = 2**20

# Whole-run targets: the limit, and the sizes it applies to (None: every size measured).
HIT_LIMIT, HIT_SIZES = 1.10, {1000, 100000, 500000}
HIT_RSS_LIMIT_MB = 20
COLD_LIMIT, COLD_SIZES = 1.5, {100000, 500000}
BURST_LIMIT = 2


def read(name):
    with open(os.path.join(results, name)) as f:
        return f.read().strip()


def timing(name):
    """Median wall time and mean CPU time (user + system) in ms, and the number of runs, over
    all rounds of a series (NAME.rR.json)."""
    times, cpu = [], 0.0
    for path in sorted(glob.glob(os.path.join(results, f"{name}.r*.json"))):
        with open(path) as f:
            r = json.load(f)["results"][0]
        times += r["times"]
        cpu += (r["user"] + r["system"]) * len(r["times"])
    return statistics.median(times) * 1e3, cpu / len(times) * 1e3, len(times)


def rss_mb(name):
    return int(read(f"{name}.rss")) / 1024


def verdict(ok):
    return "**pass**" if ok else "**FAIL**"


def draw(path, series):
    """Writes an SVG of each series' median wall time (ms) against the registry's size (agents),
    both on logarithmic axes. series: [(label, colour, {agents: ms})]."""
    import math
    width, height, left, right, top, bottom = 780, 420, 70, 230, 30, 50
    agents = sorted({a for _, _, points in series for a in points})
    times = [ms for _, _, points in series for ms in points.values()]
    x_low, x_high = math.log10(min(agents)) - 0.1, math.log10(max(agents)) + 0.1
    y_low = math.floor(math.log10(min(times)))
    y_high = math.ceil(math.log10(max(times)))

    def x(a):
        return left + (math.log10(a) - x_low) / (x_high - x_low) * (width - left - right)

    def y(ms):
        return height - bottom - (math.log10(ms) - y_low) / (y_high - y_low) * (height - top - bottom)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="18" font-size="14">Whole runs against the registry\'s size '
           f'(median wall time, log scales)</text>']
    for power in range(y_low, y_high + 1):
        ms = 10 ** power
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{y(ms):.1f}" y2="{y(ms):.1f}" '
                   f'stroke="#ddd"/><text x="{left - 6}" y="{y(ms) + 4:.1f}" '
                   f'text-anchor="end">{ms:g} ms</text>')
    for a in agents:
        out.append(f'<line x1="{x(a):.1f}" x2="{x(a):.1f}" y1="{top}" y2="{height - bottom}" '
                   f'stroke="#eee"/><text x="{x(a):.1f}" y="{height - bottom + 18}" '
                   f'text-anchor="middle">{a:,} agents</text>')
    for row, (label, colour, points) in enumerate(series):
        line = " ".join(f"{x(a):.1f},{y(points[a]):.1f}" for a in sorted(points))
        out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for a in sorted(points):
            out.append(f'<circle cx="{x(a):.1f}" cy="{y(points[a]):.1f}" r="3" fill="{colour}"/>')
        legend_y = top + 20 + row * 20
        out.append(f'<line x1="{width - right + 15}" x2="{width - right + 35}" y1="{legend_y - 4}" '
                   f'y2="{legend_y - 4}" stroke="{colour}" stroke-width="2"/>'
                   f'<text x="{width - right + 40}" y="{legend_y}">{label}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


drawn = {"cold": {}, "registry": {}, "hit": {}, "ping": {}}
rows, targets, capacity, notes = [], [], [], []
run_counts = set()
for agents in sizes:
    document = os.path.getsize(f"{data}/registry-{agents}.json") / MB
    gzipped = os.path.getsize(f"{data}/registry-{agents}.json.gz") / MB
    hit, hit_cpu, n_hit = timing(f"hit-{agents}")
    cold, _, n_cold = timing(f"cold-{agents}")
    ping, ping_cpu, n_ping = timing(f"curl-ping-{agents}")
    registry, _, n_registry = timing(f"curl-registry-{agents}")
    read_floor, _, _ = timing(f"read-{agents}")
    run_counts.update({n_hit, n_cold, n_ping, n_registry})
    for name, ms in (("cold", cold), ("registry", registry), ("hit", hit), ("ping", ping)):
        drawn[name][agents] = ms
    hit_rss, cold_rss = rss_mb(f"hit-{agents}"), rss_mb(f"cold-{agents}")
    check = json.loads(read(f"hit-{agents}.verify"))
    files = ", ".join(
        f"{name} ({int(size) / MB:.1f} MB)" if int(size) >= MB / 10 else f"{name} ({size} B)"
        for name, size in (line.rsplit(" ", 1) for line in read(f"files-{agents}").splitlines()))
    load = read(f"load-{agents}").split()[0]
    rows.append(
        f"| {agents:,} | {document:.1f} | {gzipped:.2f} | {hit:.1f} | {ping:.1f} "
        f"| {hit / ping:.2f}x | {hit_rss:.1f} | {hit_cpu:.1f} | {ping_cpu:.1f} | {1000 / hit_cpu:.0f} "
        f"| {cold:.1f} | {registry:.1f} | {cold / registry:.2f}x | {cold_rss:.1f} "
        f"| {rss_mb(f'curl-registry-{agents}'):.1f} | {read_floor:.1f} | {load} |")
    capacity.append(f"{agents:,} agents: {1000 / hit_cpu:.0f} checks/s ({hit_cpu:.1f} ms CPU; "
                    f"curl ping {1000 / ping_cpu:.0f}/s)")
    if agents in HIT_SIZES:
        targets.append((f"Cache hit / curl ping, {agents:,} agents", f"≤ {HIT_LIMIT:.2f}x",
                        f"{hit / ping:.2f}x ({hit:.1f} / {ping:.1f} ms)", hit / ping <= HIT_LIMIT))
    targets.append((f"Cache hit peak RSS, {agents:,} agents", f"≤ {HIT_RSS_LIMIT_MB} MB",
                    f"{hit_rss:.1f} MB", hit_rss <= HIT_RSS_LIMIT_MB))
    if agents in COLD_SIZES:
        targets.append((f"Cold run / curl --compressed registry, {agents:,} agents",
                        f"≤ {COLD_LIMIT:.1f}x", f"{cold / registry:.2f}x ({cold:.1f} / "
                        f"{registry:.1f} ms)", cold / registry <= COLD_LIMIT))
    all_hits = check["registry_requests"] == check["stores"] and check["changes"] == 0
    targets.append((f"Every timed hit a real hit, {agents:,} agents",
                    "registry requests = stores, cache untouched",
                    f"{check['stores']} store(s), {check['registry_requests']} registry "
                    f"request(s), {check['changes']} change(s)", all_hits))
    notes.append(f"- {agents:,} agents: served `{read(f'served-{agents}').splitlines()[0]}`; "
                 f"a cold run leaves {files}.")

bursts = []
for agents in burst_sizes:
    cells = []
    for kind in ("missing", "stale", "fresh"):
        b = json.loads(read(f"burst-{kind}-{agents}.burst"))
        outcomes = ", ".join(f"{n} {o}" for o, n in sorted(b["outcomes"].items()))
        cells.append(f"{b['registry_requests']}, {b['wall_ms']:,} ms ({outcomes})")
        if kind != "fresh":
            targets.append((f"Burst of {b['runs']} runs, {kind} cache file, {agents:,} agents: "
                            f"registry requests", f"≤ {BURST_LIMIT}",
                            str(b["registry_requests"]), b["registry_requests"] <= BURST_LIMIT))
    bursts.append(f"| {agents:,} | " + " | ".join(cells) + " |")

if picture:
    draw(picture, [("cold run", "#c0392b", drawn["cold"]),
                   ("curl --compressed registry", "#e67e22", drawn["registry"]),
                   ("cache hit", "#2471a3", drawn["hit"]),
                   ("curl ping", "#5dade2", drawn["ping"])])

runs = "/".join(str(n) for n in sorted(run_counts))
print("| Agents | Document MB | gzip MB | Cache hit ms | curl ping ms | Hit / curl ping "
      "| Hit peak RSS MB | Hit CPU ms | curl ping CPU ms | Checks/s per core | Cold ms "
      "| curl --compressed registry ms | Cold / curl registry | Cold peak RSS MB "
      "| curl registry peak RSS MB | Read-file floor ms | Load (1 min) |")
print("|" + "---:|" * 17)
print("\n".join(rows))
print()
print(f"Wall times are medians of {runs} runs (hyperfine); CPU is the mean user + system time "
      f"of a run (the process alone, not nginx); peak RSS is the median of 3 runs (/usr/bin/time %M); MB = 2^20 bytes.")
print()
print("Capacity, checks per second one core sustains on cache hits (1000 ms / CPU ms of a "
      "hit): " + "; ".join(capacity) + ".")
print()
print("| Target | Limit | Measured | Result |")
print("|---|---|---|---|")
for name, limit, measured, ok in targets:
    print(f"| {name} | {limit} | {measured} | {verdict(ok)} |")
print("| Decode + index build ≥ 1 GB/s, index lookup < 50 us | in-process | "
      "in-process step (velmora_benchmarks) | not judged here |")
print("| Writing the index adds ≤ 15% to a cold run | whole runs | "
      "`bench/compare.sh OLD NEW`: cold NEW / OLD | not judged here |")
if bursts:
    print()
    print("Bursts of runs released at once: registry requests, wall time from the release to the "
          "last exit, outcomes.")
    print()
    print("| Agents | Missing cache file | Stale cache file (2 min) | Fresh cache (reference) |")
    print("|---:|---|---|---|")
    print("\n".join(bursts))
passed = sum(1 for *_, ok in targets if ok)
print()
print(f"{passed} of {len(targets)} targets judged here met.")
print()
print("\n".join(notes))
print()
print(f"Load average (1, 5, 15 min) on {os.cpu_count()} CPUs: {read('load-before')} before, "
      f"{read('load-timed')} after the timed runs, {read('load-after')} after the bursts.")
print("\n".join(f"- {line}" for line in read("about").splitlines()))
