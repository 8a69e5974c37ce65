"""Writes the markdown report of bench/shapes.sh: per registry shape, the answer's size, the
line the check printed against the one expected, and the wall time and peak memory of a cold
run and of a run that finds its certname in the index, each peak beside the bound on a run's
peak memory (14 MB + 1.9 times the answer) with a pass or fail.

Usage: shapes_report.py RESULTS_DIR DATA_DIR
"""
import json
import os
import statistics
import sys

results, data = sys.argv[1:]
MB = 2**20
# A run's peak memory stays below the process's own and a share of the registry's answer.
BASE_MB, PER_ANSWER_BYTE = 14, 1.9


def read(name):
    with open(os.path.join(results, name)) as f:
        return f.read().strip()


def median_ms(name):
    with open(os.path.join(results, f"{name}.r1.json")) as f:
        r = json.load(f)["results"][0]
    return statistics.median(r["times"]) * 1e3, len(r["times"])


def rss_mb(name):
    return int(read(f"{name}.rss")) / 1024


def verdict(ok):
    return "pass" if ok else "**FAIL**"


rows, notes, run_counts = [], [], set()
failed = 0
with open(os.path.join(data, "shapes.tsv")) as f:
    shapes = [line.rstrip("\n").split("\t") for line in f if line.strip()]
for name, certname, decodes, expected, description in shapes:
    answer = os.path.getsize(f"{data}/shape-{name}.json") / MB
    gzipped = os.path.getsize(f"{data}/shape-{name}.json.gz") / MB
    bound = BASE_MB + PER_ANSWER_BYTE * answer
    cold, n_cold = median_ms(f"cold-{name}")
    hit, n_hit = median_ms(f"index-{name}")
    run_counts.update({n_cold, n_hit})
    cold_rss, hit_rss = rss_mb(f"cold-{name}"), rss_mb(f"index-{name}")
    lines_ok = read(f"line-{name}") == expected and read(f"index-line-{name}") == expected
    check = json.loads(read(f"index-{name}.verify"))
    all_hits = check["registry_requests"] == check["stores"]
    files = dict(line.rsplit(" ", 1) for line in read(f"files-{name}").splitlines())
    index = int(files.get("daemon.json.index", 0)) / MB
    failed += (cold_rss > bound) + (hit_rss > bound) + (not lines_ok) + (not all_hits)
    rows.append(
        f"| {name} | {description} | {answer:.1f} | {gzipped:.2f} | {index:.1f} "
        f"| {'yes' if lines_ok else '**no**'} | {cold:.0f} | {cold_rss:.1f} | {bound:.1f} "
        f"| {(cold_rss - BASE_MB) / answer:.2f} | {verdict(cold_rss <= bound)} "
        f"| {hit:.1f} | {hit_rss:.1f} | {verdict(hit_rss <= bound)} "
        f"| {'yes' if all_hits else '**no**'} | {read(f'load-{name}').split()[0]} |")
    notes.append(f"- {name}: `{certname}` printed `{read(f'line-{name}')[:160]}`"
                 f"{'…' if len(read(f'line-{name}')) > 160 else ''}")

runs = "/".join(str(n) for n in sorted(run_counts))
print("| Shape | Answer | Answer MB | gzip MB | Index MB | Lines as expected | Cold ms "
      "| Cold peak MB | Bound MB | (Cold peak − 14 MB) / answer | Cold within bound "
      "| Index hit ms | Index hit peak MB | Hit within bound | Every hit a hit | Load (1 min) |")
print("|---|---|" + "---:|" * 4 + "---|" + "---:|" * 4 + "---|---:|---:|---|---|---:|")
print("\n".join(rows))
print()
print(f"Bound: {BASE_MB} MB + {PER_ANSWER_BYTE} × the answer. Wall times are medians of {runs} "
      "runs (hyperfine); peak RSS is the median of 3 runs (/usr/bin/time %M); MB = 2^20 bytes. "
      "A cold run starts from an empty cache directory; an index hit finds the answer stored "
      "by an untimed cold run and reads its certname from the index (every hit a hit: the "
      "registry was asked only by those stores).")
print()
print(f"{failed} of {4 * len(shapes)} judgements failed (peaks beyond the bound, lines not as "
      "expected, hits that fetched).")
print()
print("\n".join(notes))
print()
print(f"Load average (1, 5, 15 min) on {os.cpu_count()} CPUs: {read('load-before')} before, "
      f"{read('load-after')} after.")
print("\n".join(f"- {line}" for line in read("about").splitlines()))
