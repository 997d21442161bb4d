"""Peak anonymous memory and time of the CSR build of a disk save, for each
build algorithm: a memory graph of --n nodes and --m relationships is made
in a fresh process and converted into a disk directory
(`enable_disk_mode`), whose save builds the CSR arrays from the endpoint
records in files. A thread samples RssAnon (/proc/self/status) every few
milliseconds while the save runs; mapped file pages are not counted, they
are the kernel's to evict.

    python bench/disk_csr_build.py                       # 1,000,000 nodes, 5,000,000 relationships
    python bench/disk_csr_build.py --n 200000 --m 2000000 --work /tmp
    python bench/disk_csr_build.py --env TESSEL_CSR_CHUNK_MB=256

Each run reports the RssAnon before the save, its peak during the save and
the difference (what the save added on top of the graph in memory), the
save's time, and the "CSR total" line of TESSEL_BUILD_DEBUG. Never part of
`make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BUILDS = {
    "partitioned": {},
    "merge_sort": {"TESSEL_CSR_ALGO": "merge_sort"},
}


def rss_anon_mib() -> float:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def run_one(root: str, n: int, m: int) -> dict:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "Person", "id")
    src = rng.integers(0, n, m)
    dst = rng.integers(0, n, m)
    kind = rng.integers(0, 3, m)
    for k, name in enumerate(("KNOWS", "LIKES", "FOLLOWS")):
        pick = kind == k
        g.add_relationships(pd.DataFrame({"src": src[pick], "dst": dst[pick]}), name, "Person", "src", "Person",
                            "dst")
    del src, dst, kind
    before = rss_anon_mib()
    peak = [before]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_anon_mib())
            time.sleep(0.005)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.perf_counter()
    g.enable_disk_mode(root)
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    peak[0] = max(peak[0], rss_anon_mib())
    return {
        "save_s": round(seconds, 2),
        "rss_anon_before_mib": round(before, 1),
        "rss_anon_peak_mib": round(peak[0], 1),
        "rss_anon_added_mib": round(peak[0] - before, 1),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--m", type=int, default=5_000_000)
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for every run (e.g. TESSEL_CSR_CHUNK_MB=256)")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(run_one(args.one, args.n, args.m)))
        return
    extra = dict(item.split("=", 1) for item in args.env)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_csr_build_", dir=args.work))
    try:
        for name, variables in BUILDS.items():
            root = str(work / name)
            env = {k: v for k, v in os.environ.items() if not k.startswith("TESSEL_CSR_")}
            env.update(variables, **extra, TESSEL_BUILD_DEBUG="1")
            done = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--m", str(args.m), "--one", root],
                                  capture_output=True, text=True, env=env)
            total = [line.strip() for line in done.stderr.splitlines() if "CSR total" in line]
            if done.returncode != 0:
                print(name, "failed:", done.stderr.strip()[-400:], flush=True)
                continue
            report = json.loads(done.stdout.strip().splitlines()[-1])
            report.update(build=name, n=args.n, m=args.m, csr=total[-1] if total else None, env=extra)
            print(json.dumps(report), flush=True)
            shutil.rmtree(root, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
