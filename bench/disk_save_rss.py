"""Anonymous memory of a disk graph built by relationship loads with a
property, saved after each: what the process holds once a save has
published the relationships it loaded (the graph reads them from the
generation's files from then on).

    python bench/disk_save_rss.py                               # 200,000 nodes, 4 loads of 1,000,000
    python bench/disk_save_rss.py --nodes 1000000 --per-load 5000000 --loads 4 --work /work/bigbench

`--nodes` Person nodes, then `--loads` loads of `--per-load` random KNOWS
relationships with one Int64 property `w` (`--no-property`: without it),
each followed by `save()` and `gc.collect()`. Printed per load: RssAnon
(/proc/self/status) at its peak during the load (sampled every 5 ms), after
the load, right after the save and one second later (the large edits of a
load are freed on a thread of their own), and the save's time. Never part of
`make test`.
"""

from __future__ import annotations

import argparse
import gc
import pathlib
import shutil
import tempfile
import threading
import time

import numpy as np
import pandas as pd

import tessel


def rss_anon_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """The highest RssAnon seen while it runs."""

    def __init__(self) -> None:
        self.peak = rss_anon_mib()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, rss_anon_mib())

    def stop(self) -> float:
        self._stop.set()
        self._thread.join()
        return max(self.peak, rss_anon_mib())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--per-load", type=int, default=1_000_000)
    ap.add_argument("--loads", type=int, default=4)
    ap.add_argument("--no-property", action="store_true")
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    args = ap.parse_args()

    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile.mkdtemp(prefix="disk_save_rss_"))
    root = work / "graph"
    shutil.rmtree(root, ignore_errors=True)
    try:
        g = tessel.KnowledgeGraph(storage="disk", path=str(root))
        g.add_nodes(pd.DataFrame({"id": np.arange(args.nodes)}), "Person", "id")
        g.save()
        gc.collect()
        print(f"tessel {tessel.__version__}; {args.nodes:,} nodes saved: RssAnon {rss_anon_mib():.0f} MiB", flush=True)
        print("| load | peak during the load | after the load | after the save | 1 s later | save |")
        print("|---:|---:|---:|---:|---:|---:|")
        rng = np.random.default_rng(1)
        for k in range(args.loads):
            frame = pd.DataFrame({"src": rng.integers(0, args.nodes, args.per_load),
                                  "dst": rng.integers(0, args.nodes, args.per_load)})
            if not args.no_property:
                frame["w"] = rng.integers(0, 1000, args.per_load)
            peak = Peak()
            g.add_relationships(frame, "KNOWS", "Person", "src", "Person", "dst")
            during = peak.stop()
            del frame
            gc.collect()
            after_load = rss_anon_mib()
            started = time.perf_counter()
            g.save()
            spent = time.perf_counter() - started
            gc.collect()
            after_save = rss_anon_mib()
            time.sleep(1.0)
            later = rss_anon_mib()
            print(f"| {k + 1} | {during:,.0f} MiB | {after_load:,.0f} MiB | {after_save:,.0f} MiB | {later:,.0f} MiB "
                  f"| {spent:.2f} s |", flush=True)
        counted = g.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n").to_list()[0]["n"]
        print(f"{counted:,} relationships")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
