"""Comma patterns over one node type: joined by a WHERE equality, counted
over patterns that share nothing, and the plain cartesian rows.

    python bench/comma_joins.py                # 3,000 :B nodes
    python bench/comma_joins.py --nodes 1000 --runs 5

Each figure is the median of the timed runs after one warm-up; the rows are
read to the end. The result goes to bench/results/comma_joins.md (and is
printed), with the module's path and the load average.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import time

import tessel

QUERIES = [
    ("equality join, rows", "MATCH (a:B), (b:B) WHERE b.id = (a.id + 1) % {n} RETURN a.id, b.id"),
    ("equality join, count", "MATCH (a:B), (b:B) WHERE b.id = a.id + 1 RETURN count(*)"),
    ("count over unrelated patterns", "MATCH (a:B), (b:B) RETURN count(*)"),
    ("cartesian rows, counted per key", "MATCH (a:B), (b:B) WITH a, b WHERE b.id > a.id RETURN count(*)"),
]


def timed(g, text, runs):
    g.cypher(text).to_list()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        g.cypher(text).to_list()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    g = tessel.KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {args.nodes - 1}) AS i CREATE (:B {{id: i}})")
    lines = [f"# Comma joins over {args.nodes:,} :B nodes", "",
             f"module: {tessel.__file__}", f"load average: {os.getloadavg()[0]:.1f}", "",
             "| statement | median s |", "|---|---|"]
    for label, text in QUERIES:
        lines.append(f"| {label}: `{text.format(n=args.nodes)}` | {timed(g, text.format(n=args.nodes), args.runs):.4f} |")
    out = "\n".join(lines) + "\n"
    print(out)
    results = pathlib.Path(__file__).parent / "results"
    results.mkdir(exist_ok=True)
    (results / "comma_joins.md").write_text(out)


if __name__ == "__main__":
    main()
