"""Node scans that return rows: filters over number and text columns (some
through functions and CASE), the projection of the survivors, DISTINCT and
UNION, over the Person nodes of a
`bench/data` size loaded with `add_nodes`.

    python bench/filtered_scans.py                   # small, 1 thread and the pool
    python bench/filtered_scans.py --size large --runs 10 --parallel off

Each figure is the mean of the timed calls after one warm-up, the result
view not iterated; the process's CPU time per call is given beside it (the
wall time moves with the machine's load). The load average is printed with
the figures.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import time

import pandas as pd

import tessel

QUERIES = [
    ("count, age < 30", "MATCH (p:Person) WHERE p.age < 30 RETURN count(*)"),
    ("every id", "MATCH (p:Person) RETURN p.id"),
    ("ids, age < 30", "MATCH (p:Person) WHERE p.age < 30 RETURN p.id"),
    ("count, city = 'Paris'", "MATCH (p:Person) WHERE p.city = 'Paris' RETURN count(*)"),
    ("count, name = 'x'", "MATCH (p:Person) WHERE p.name = 'x' RETURN count(*)"),
    ("ids and names, city = 'Paris'", "MATCH (p:Person) WHERE p.city = 'Paris' RETURN p.id, p.name"),
    ("count, toLower(city) = 'paris'", "MATCH (p:Person) WHERE toLower(p.city) = 'paris' RETURN count(*)"),
    ("count, round(age / 7.0) = 4", "MATCH (p:Person) WHERE round(p.age / 7.0) = 4 RETURN count(*)"),
    (
        "count, CASE over age and city",
        "MATCH (p:Person) WHERE CASE WHEN p.age < 30 THEN p.city ELSE 'none' END = 'Paris' RETURN count(*)",
    ),
    ("ids and upper names, age < 30.5", "MATCH (p:Person) WHERE p.age < 30.5 RETURN p.id, toUpper(p.name)"),
    ("DISTINCT ids, age < 30", "MATCH (p:Person) WHERE p.age < 30 RETURN DISTINCT p.id AS id"),
    (
        "UNION ALL",
        "MATCH (p:Person) WHERE p.age < 30 RETURN p.id AS id "
        "UNION ALL MATCH (p:Person) WHERE p.city = 'Paris' RETURN p.id AS id",
    ),
    (
        "UNION",
        "MATCH (p:Person) WHERE p.age < 30 RETURN p.id AS id "
        "UNION MATCH (p:Person) WHERE p.city = 'Paris' RETURN p.id AS id",
    ),
]


def timed(g: tessel.KnowledgeGraph, query: str, runs: int, parallel: bool) -> tuple[float, float, int]:
    rows = len(g.cypher(query, params={}, timeout_ms=600000, parallel=parallel))
    wall = cpu = 0.0
    for _ in range(runs):
        w0, c0 = time.perf_counter(), time.process_time()
        g.cypher(query, params={}, timeout_ms=600000, parallel=parallel)
        wall += time.perf_counter() - w0
        cpu += time.process_time() - c0
    return wall / runs * 1e3, cpu / runs * 1e3, rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="small", help="a folder of bench/data (default small)")
    ap.add_argument("--data", default=None, help="the data folder (default bench/data next to this script)")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--parallel", choices=["off", "on", "both"], default="both")
    ap.add_argument("--only", default=None, help="run the queries whose name contains this text")
    args = ap.parse_args()
    data = pathlib.Path(args.data) if args.data else pathlib.Path(__file__).parent / "data"
    persons = pd.read_csv(data / args.size / "persons.csv")
    g = tessel.KnowledgeGraph()
    g.add_nodes(persons, "Person", "id")
    modes = {"off": [False], "on": [True], "both": [False, True]}[args.parallel]
    print(f"# {len(persons):,} persons; load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print("| statement | parallel | rows | wall ms | cpu ms |")
    print("|---|---|---|---|---|")
    for name, query in QUERIES:
        if args.only and args.only not in name:
            continue
        for parallel in modes:
            wall, cpu, rows = timed(g, query, args.runs, parallel)
            print(f"| {name} | {'on' if parallel else 'off'} | {rows:,} | {wall:.2f} | {cpu:.2f} |", flush=True)
    print(f"# load average {' '.join(open('/proc/loadavg').read().split()[:3])} (pid {os.getpid()})")


if __name__ == "__main__":
    main()
