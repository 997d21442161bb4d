"""`UNWIND $rows CREATE` of many nodes from Python, two or more modules side
by side. Never part of `make test`.

Shapes:
  maps     one statement: UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})
           with a list of dicts
  ids      one statement: UNWIND $ids AS i CREATE (:N {id: i}) with a list of integers
  batches  the maps statement in batches of --batch rows per statement, as the
           side-by-side load sends them (later batches meet existing nodes)

Each module directory given with --module runs in a worker process of its
own (PYTHONPATH set to it); every round runs each shape once in every worker
in turn, on a fresh graph, so both see the same load. The Python lists are
built before the clock starts; the figure is wall time of the cypher calls,
parameter conversion included.

    python bench/unwind_create.py --module before=/tmp/a --module after=/tmp/b
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peers.module_workers import ask_worker, start_module_workers, stop_module_workers  # noqa: E402

SHAPES = ["maps", "ids", "batches"]
Q_MAPS = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})"
Q_IDS = "UNWIND $ids AS i CREATE (:N {id: i})"


def worker(rows: int, batch: int) -> None:
    import tessel

    maps = [{"id": i, "name": f"p{i}", "age": 20 + i % 60} for i in range(rows)]
    ids = list(range(rows))

    def fresh():
        g = tessel.KnowledgeGraph()
        g.set_default_max_work_units(1 << 62)
        return g

    def check(g, label):
        n = g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]
        if n != rows:
            raise SystemExit(f"{label}: {n} nodes instead of {rows}")

    def run_maps(g):
        g.cypher(Q_MAPS, params={"rows": maps})
        return "Person"

    def run_ids(g):
        g.cypher(Q_IDS, params={"ids": ids})
        return "N"

    def run_batches(g):
        for start in range(0, rows, batch):
            g.cypher(Q_MAPS, params={"rows": maps[start:start + batch]})
        return "Person"

    runs = {"maps": run_maps, "ids": run_ids, "batches": run_batches}
    print(json.dumps({"ready": tessel.__file__}), flush=True)
    for line in sys.stdin:
        name = line.strip()
        g = fresh()
        wall = time.perf_counter()
        label = runs[name](g)
        wall = time.perf_counter() - wall
        check(g, label)
        del g
        print(json.dumps({"wall": wall}), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", action="append", required=True, help="label=directory holding tessel/")
    ap.add_argument("--rows", type=int, default=1_000_000, help="nodes created per shape (default 1,000,000)")
    ap.add_argument("--batch", type=int, default=10_000, help="rows per statement of the batches shape")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated: " + ", ".join(SHAPES))
    args = ap.parse_args()

    workers = start_module_workers(__file__, args.module, [str(args.rows), str(args.batch)])

    names = args.shapes.split(",")
    results = {(label, n): [] for label in workers for n in names}
    for _ in range(args.rounds):
        for n in names:
            for label, proc in workers.items():
                results[(label, n)].append(ask_worker(label, proc, n)["wall"])
    stop_module_workers(workers)

    labels = list(workers)
    print(f"{args.rows:,} rows per shape, batches of {args.batch:,}; load average at end: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    head = " | ".join(f"{lb}: best s | {lb}: median s | {lb}: rows/s (best)" for lb in labels)
    print(f"| shape | {head} |")
    print("|---" * (1 + 3 * len(labels)) + "|")
    for n in names:
        cells = []
        for lb in labels:
            xs = results[(lb, n)]
            cells += [f"{min(xs):.3f}", f"{statistics.median(xs):.3f}", f"{args.rows / min(xs):,.0f}"]
        print(f"| {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
