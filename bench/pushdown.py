"""WHERE conditions with the optimizer on and off: the same statements over
one graph, once as planned and once with every pass disabled, so the gain of
moving conditions into the MATCH (index routes, filters tested while
expanding, element id anchors) shows beside the plan as written.

    python bench/pushdown.py                 # 1M persons, 2M KNOWS
    python bench/pushdown.py --persons 100000

Persons carry `age` (0..99, a range index), `city` ('c0'..'c49', an
equality index) and `score` (no index); KNOWS carries `w` (0..99). Each
figure is the median of the timed runs after one warm-up. The result goes to
bench/results/pushdown.md (and is printed), with the load average.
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

QUERIES = [
    ("equality, indexed", "MATCH (n:Person) WHERE n.city = 'c7' RETURN count(*) AS c"),
    ("OR chain, indexed", "MATCH (n:Person) WHERE n.city = 'c7' OR n.city = 'c8' RETURN count(*) AS c"),
    ("range, indexed", "MATCH (n:Person) WHERE n.age >= 30 AND n.age < 31 RETURN count(*) AS c"),
    ("range, not indexed", "MATCH (n:Person) WHERE n.score > 990 RETURN count(*) AS c"),
    ("element id", "MATCH (n) WHERE elementId(n) = '123456' RETURN n.age AS a"),
    ("relationship filter", "MATCH (a:Person {id: 7})-[r:KNOWS]-(b) WHERE r.w > 50 RETURN count(b) AS c"),
    ("relationship filter, all", "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 3 RETURN count(*) AS c"),
]


def build(persons: int, knows: int) -> tessel.KnowledgeGraph:
    rng = np.random.default_rng(7)
    g = tessel.KnowledgeGraph()
    ids = np.arange(persons)
    g.add_nodes(pd.DataFrame({"id": ids, "age": ids % 100, "city": [f"c{i % 50}" for i in ids],
                              "score": rng.integers(0, 1000, persons)}), "Person", "id")
    src = rng.integers(0, persons, knows)
    dst = rng.integers(0, persons, knows)
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst, "w": rng.integers(0, 100, knows)}), "KNOWS",
                        "Person", "src", "Person", "dst")
    g.create_index("Person", "city")
    g.create_range_index("Person", "age")
    return g


def timed(g, text, runs, **options):
    g.cypher(text, **options).to_list()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        g.cypher(text, **options).to_list()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--persons", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--note", default="", help="a line on the build and the machine, written under the title")
    ap.add_argument("--out", default=str(pathlib.Path(__file__).parent / "results" / "pushdown.md"))
    args = ap.parse_args()
    g = build(args.persons, 2 * args.persons)
    lines = [f"# WHERE pushdown, optimizer on and off ({args.persons:,} persons, {2 * args.persons:,} KNOWS)", ""]
    if args.note:
        lines += [args.note, ""]
    lines += ["| statement | on (ms) | off (ms) | off / on | load |", "|---|---|---|---|---|"]
    for name, text in QUERIES:
        on = timed(g, text, args.runs)
        off = timed(g, text, args.runs, disable_optimizer=True)
        assert g.cypher(text).to_list() == g.cypher(text, disable_optimizer=True).to_list(), text
        load = os.getloadavg()[0]
        lines.append(f"| {name} | {on * 1e3:.2f} | {off * 1e3:.2f} | {off / on:.1f} | {load:.1f} |")
        print(lines[-1], flush=True)
    text = "\n".join(lines) + "\n"
    pathlib.Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
