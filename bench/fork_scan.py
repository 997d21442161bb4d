"""Scans of a graph written beside a live snapshot (a copy-on-write fork)
against the same scans of a plain graph: a filtered count, a text prefix
count and a sum over one type of a million nodes, and a filtered count of
every node (no label), warm (the median of five runs after one); the first
scan after each of several single-node writes; and a read of every node
followed by a one-node write, whose write is where a fork that had built a
whole copy for the read would fold into it.

    python bench/fork_scan.py                # 1,000,000 nodes
    python bench/fork_scan.py --nodes 200000

Each graph runs in the same process, the plain one first; the answers of
both are printed beside the times. The table goes to
bench/results/fork_scan.md and is printed.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import time

import numpy as np
import pandas as pd

import tessel

HERE = pathlib.Path(__file__).resolve().parent
QUERIES = {
    "filtered count": "MATCH (n:P) WHERE n.age > 50 RETURN count(*)",
    "prefix count": "MATCH (n:P) WHERE n.name STARTS WITH 'n12' RETURN count(*)",
    "sum": "MATCH (n:P) RETURN sum(n.age)",
    "untyped filtered count": "MATCH (n) WHERE n.age > 50 RETURN count(*)",
}
FIRST = "filtered count"


def build(n: int) -> tessel.KnowledgeGraph:
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": np.arange(n) % 90, "name": [f"n{i % 1000}" for i in range(n)]}),
                "P", "id")
    return g


def warm(g, q: str) -> tuple[float, object]:
    answer = g.cypher(q).scalar()
    times = []
    for _ in range(5):
        t = time.perf_counter()
        g.cypher(q).scalar()
        times.append(time.perf_counter() - t)
    return statistics.median(times), answer


def first_after_write(g, start: int) -> float:
    times = []
    for i in range(5):
        g.cypher("MATCH (n:P {id: $i}) SET n.age = 77", params={"i": start + i})
        t = time.perf_counter()
        g.cypher(QUERIES[FIRST]).scalar()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def untyped_read_then_write(g, start: int) -> float:
    times = []
    for i in range(5):
        g.cypher("MATCH (n) WHERE n.age > 50 RETURN count(*)").scalar()
        t = time.perf_counter()
        g.cypher("MATCH (n:P {id: $i}) SET n.age = 78", params={"i": start + i})
        g.cypher("MATCH (n) WHERE n.age > 50 RETURN count(*)").scalar()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--out", default=str(HERE / "results" / "fork_scan.md"))
    args = ap.parse_args()
    results = {}
    for kind in ("plain", "fork"):
        g = build(args.nodes)
        snapshot = None
        if kind == "fork":
            snapshot = g.freeze()
            g.cypher("CREATE (:P {id: -1, age: 99, name: 'x'})")
            assert tessel._backend_is_forked(g)
        row = {name: warm(g, q) for name, q in QUERIES.items()}
        row["first after a write"] = (first_after_write(g, 10), None)
        row["untyped read, write, read"] = (untyped_read_then_write(g, 20), None)
        if kind == "fork":
            assert tessel._backend_is_forked(g)
        results[kind] = row
        del snapshot, g
    lines = [
        "# Scans of a graph written beside a live snapshot",
        "",
        f"Run {time.strftime('%Y-%m-%d %H:%M')} with `bench/fork_scan.py` (tessel {tessel.__version__}, "
        f"{args.nodes:,} nodes), load average {' / '.join(f'{x:.1f}' for x in os.getloadavg())}. Warm: median "
        "of five runs after one; first after a write: the filtered count right after a one-node SET, median of five; "
        "untyped read, write, read: after an untyped count, a one-node SET and the untyped count again, median of five.",
        "",
        "| scan | plain | fork | plain answer | fork answer |",
        "|---|---|---|---|---|",
    ]
    for name in [*QUERIES, "first after a write", "untyped read, write, read"]:
        (pt, pa), (ft, fa) = results["plain"][name], results["fork"][name]
        lines.append(f"| {name} | {pt * 1e3:.1f} ms | {ft * 1e3:.1f} ms | {pa if pa is not None else ''} | "
                     f"{fa if fa is not None else ''} |")
    text = "\n".join(lines) + "\n"
    print(text)
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
