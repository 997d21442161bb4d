"""Bulk load throughput: add_nodes and add_relationships on generated frames
of the benchmark's social graph shape, timed apart, with peak memory.

    python bench/bulk_load.py                      # 100K persons, 1M KNOWS, then 1M / 10M
    python bench/bulk_load.py --sizes 100000:1000000

Frame generation is not timed; each size runs in a fresh process so the peak
resident size belongs to that size alone.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
import warnings

SIZES = ["100000:1000000", "1000000:10000000"]


def run_one(persons: int, knows: int) -> dict:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    cities = np.array(["Berlin", "Lagos", "Lima", "Osaka", "Perth"])
    people = pd.DataFrame(
        {
            "id": np.arange(persons, dtype=np.int64),
            "name": [f"person{i}" for i in range(persons)],
            "age": rng.integers(18, 90, persons),
            "city": cities[rng.integers(0, len(cities), persons)],
        }
    )
    edges = pd.DataFrame(
        {
            "src": rng.integers(0, persons, knows),
            "dst": rng.integers(0, persons, knows),
            "since": rng.integers(1990, 2025, knows),
        }
    )
    g = tessel.KnowledgeGraph()
    start = time.perf_counter()
    g.add_nodes(people, "Person", "id")
    nodes_s = time.perf_counter() - start
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        report = g.add_relationships(edges, "KNOWS", "Person", "src", "Person", "dst")
        rels_s = time.perf_counter() - start
    assert report["connections_created"] == knows
    return {
        "persons": persons,
        "knows": knows,
        "nodes_seconds": round(nodes_s, 3),
        "nodes_per_second": round(persons / nodes_s),
        "relationships_seconds": round(rels_s, 3),
        "relationships_per_second": round(knows / rels_s),
        "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="*", default=SIZES, help="persons:knows pairs")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        persons, knows = (int(x) for x in args.one.split(":"))
        print(json.dumps(run_one(persons, knows)))
        return
    for size in args.sizes:
        out = subprocess.run([sys.executable, __file__, "--one", size], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{size}: failed\n{out.stderr}", file=sys.stderr)
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(
            f"{r['persons']:>10,} persons  {r['nodes_seconds']:>8.2f}s  {r['nodes_per_second']:>10,}/s   "
            f"{r['knows']:>11,} KNOWS  {r['relationships_seconds']:>8.2f}s  {r['relationships_per_second']:>10,}/s   "
            f"peak {r['peak_rss_mib']:,} MiB"
        )


if __name__ == "__main__":
    main()
