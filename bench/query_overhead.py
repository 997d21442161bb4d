"""Per-call overhead, point lookups and short traversals from Python, two
modules side by side on the `make bench` social graph. Never part of
`make test`.

Each module directory given with --module runs in a worker process of its
own (PYTHONPATH set to it) holding the graph; every round runs each workload
once in every worker in turn, after one warm-up call, so both see the same
load. Per-call figures are the calling thread's CPU time per call; the
traversals are wall time on one thread (`parallel=False`).

    python bench/query_overhead.py --module before=/tmp/a --module after=/tmp/b
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from peers import datagen  # noqa: E402
from peers.engines import Q_HOP1, Q_HOP2, Q_LOOKUP, Q_REACH  # noqa: E402
from peers.module_workers import ask_worker, start_module_workers, stop_module_workers  # noqa: E402

WORKLOADS = ["return1", "lookup", "hop1", "hop2", "reach3"]


def worker(size: str) -> None:
    import pandas as pd
    import tessel

    data = datagen.generate(size, HERE / "data")
    params = json.loads((data / "params.json").read_text())
    g = tessel.KnowledgeGraph()
    g.set_default_max_work_units(1 << 62)
    g.add_nodes(pd.read_csv(data / "persons.csv"), "Person", "id")
    g.add_relationships(pd.read_csv(data / "knows.csv"), "KNOWS", "Person", "src", "Person", "dst")
    ids, starts, reach = params["lookup_ids"], params["start_ids"], params["reach_id"]

    def return1():
        for _ in range(len(ids)):
            [list(r.values()) for r in g.cypher("RETURN 1", params={}, timeout_ms=600_000, parallel=False)]
        return len(ids)

    def lookup():
        for i in ids:
            [list(r.values()) for r in g.cypher(Q_LOOKUP, params={"id": i}, timeout_ms=600_000, parallel=False)]
        return len(ids)

    def traversal(text, p):
        def run():
            [list(r.values()) for r in g.cypher(text, params=p, timeout_ms=600_000, parallel=False)]
            return 1
        return run

    runs = {
        "return1": return1,
        "lookup": lookup,
        "hop1": traversal(Q_HOP1, {"ids": starts}),
        "hop2": traversal(Q_HOP2, {"ids": starts}),
        "reach3": traversal(Q_REACH, {"id": reach}),
    }
    print(json.dumps({"ready": tessel.__file__}), flush=True)
    for line in sys.stdin:
        name = line.strip()
        runs[name]()  # warm-up: plan cache, first touches
        cpu, wall = time.thread_time(), time.perf_counter()
        calls = runs[name]()
        cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
        print(json.dumps({"cpu": cpu / calls, "wall": wall / calls}), flush=True)


def fmt(seconds: float, per_call: bool) -> str:
    return f"{seconds * 1e6:.2f} us" if per_call else f"{seconds * 1e3:.2f} ms"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", action="append", required=True, help="label=directory holding tessel/")
    ap.add_argument("--size", default="small")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    args = ap.parse_args()

    workers = start_module_workers(__file__, args.module, [args.size])

    names = args.workloads.split(",")
    results = {(label, n): [] for label in workers for n in names}
    for _ in range(args.rounds):
        for n in names:
            for label, proc in workers.items():
                out = ask_worker(label, proc, n)
                per_call = n in ("return1", "lookup")
                results[(label, n)].append(out["cpu"] if per_call else out["wall"])
    stop_module_workers(workers)

    labels = list(workers)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    head = " | ".join(f"{lb}, min | {lb}, median" for lb in labels)
    print(f"| workload | {head} |")
    print("|---" * (1 + 2 * len(labels)) + "|")
    for n in names:
        per_call = n in ("return1", "lookup")
        cells = []
        for lb in labels:
            xs = results[(lb, n)]
            cells += [fmt(min(xs), per_call), fmt(statistics.median(xs), per_call)]
        print(f"| {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
    else:
        main()
