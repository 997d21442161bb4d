"""Anonymous resident memory of the N-Triples build of a disk graph.

Generates a Wikidata-shaped dump of about the given numbers of triples and
loads each into a new disk graph in a fresh process. Reports, per size, the
peak of the process's anonymous resident memory (RssAnon of
/proc/self/status, sampled every 10 ms while the load runs, beside the value
at every progress event) and its figure at the start and at the end of each
phase, minus what the process held before the load. Mapped file pages (the
column file, the relationship records, the CSR arrays) are not anonymous
memory: the kernel writes them back and drops them as it needs.

    python bench/ntriples_disk_memory.py                      # 200k and 2M triples
    python bench/ntriples_disk_memory.py --triples 200000,20000000
    python bench/ntriples_disk_memory.py --runs 3           # the spread of three runs each

The bound is the anonymous-memory figure itself (no cgroup or RLIMIT_DATA
limit is set). Data generation is not timed.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ntriples_build import write_dump  # noqa: E402

TRIPLES_PER_ENTITY = 9.025


def rss_anon_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def one_run(dump: str, work: str) -> None:
    import tessel

    g = tessel.KnowledgeGraph(storage="disk", path=os.path.join(work, "g"))
    base = rss_anon_kib()
    peak = [base]
    marks: list[tuple[str, int]] = []
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_anon_kib())
            time.sleep(0.01)

    def progress(event: dict) -> None:
        now = rss_anon_kib()
        peak[0] = max(peak[0], now)
        if event["kind"] != "update":
            marks.append((f"{event['phase']} {event['kind']}", now))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.perf_counter()
    out = g.load_ntriples(dump, progress=progress)
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    end = rss_anon_kib()
    peak[0] = max(peak[0], end)
    print(json.dumps({
        "seconds": seconds,
        "base_mib": base / 1024,
        "peak_mib": (peak[0] - base) / 1024,
        "end_mib": (end - base) / 1024,
        "marks": [(name, (kib - base) / 1024) for name, kib in marks],
        "entities": out["entities"],
        "edges": out["edges"],
        "triples": out["triples_scanned"],
    }))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--triples", default="200000,2000000")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        one_run(*args.child)
        return
    for size in (int(s) for s in args.triples.split(",")):
        with tempfile.TemporaryDirectory() as tmp:
            dump = Path(tmp) / "dump.nt"
            write_dump(dump, max(1, round(size / TRIPLES_PER_ENTITY)))
            runs = []
            for _ in range(args.runs):
                work = tempfile.mkdtemp(dir=tmp)
                res = subprocess.run([sys.executable, __file__, "--child", str(dump), work],
                                     capture_output=True, text=True, check=True)
                runs.append(json.loads(res.stdout.strip().splitlines()[-1]))
            r = runs[0]

            def spread(key: str, fmt: str = ".1f") -> str:
                lo, hi = min(x[key] for x in runs), max(x[key] for x in runs)
                return f"{lo:{fmt}}" if len(runs) == 1 else f"{lo:{fmt}}-{hi:{fmt}}"

            print(f"{r['triples']:>11,} triples {r['entities']:>10,} entities {r['edges']:>11,} edges: "
                  f"{spread('seconds')} s, RssAnon peak +{spread('peak_mib')} MiB, after +{spread('end_mib')} MiB "
                  f"(before the load {r['base_mib']:.1f} MiB, {len(runs)} run(s))")
            for i, (name, _) in enumerate(r["marks"]):
                values = [x["marks"][i][1] for x in runs if i < len(x["marks"])]
                text = f"{min(values):8.1f}" if len(values) == 1 else f"{min(values):8.1f}-{max(values):.1f}"
                print(f"    {name:<22} +{text} MiB")

if __name__ == "__main__":
    main()
