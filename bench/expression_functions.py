"""WHERE conditions, projections, grouping and sort keys built from the
common functions (toInteger, round, floor, sqrt, toLower, toUpper, size,
substring, trim, toString), the other numeric and text functions (sign,
log, exp, pow, the trigonometric ones, left, right, replace, split),
integer division and modulo, CASE, IN a parameter list, integers against
floats and relationship texts, over the shop graph of a `bench/data` size
(users, products and PURCHASED relationships loaded with `add_nodes` and
`add_relationships`; see bench/shop.py for the data).

    python bench/expression_functions.py                  # shop-large, 1 thread
    python bench/expression_functions.py --size small --runs 5 --parallel on

Each figure is the median of the timed calls after one warm-up; the
answers are printed in full beside them (a count or a sum) so that two
modules can be checked equal. The load average is printed with the
figures.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import statistics
import time

import pandas as pd

import tessel

QUERIES = [
    # Node scans.
    ("toInteger", "MATCH (u:User) WHERE toInteger(u.age / 10) = 4 RETURN count(*)"),
    ("age / 10", "MATCH (u:User) WHERE u.age / 10 = 4 RETURN count(*)"),
    ("abs, group", "MATCH (u:User) WHERE abs(u.age - 40) < 5 RETURN u.country AS c, count(*) AS n ORDER BY c"),
    ("rows toInteger", "MATCH (u:User) WHERE toInteger(u.age / 10) = 4 RETURN u.id AS id"),
    ("rows toUpper", "MATCH (u:User) WHERE toUpper(u.country) = 'FR' AND u.age % 2 = 0 RETURN u.id AS id"),
    ("round", "MATCH (u:User) WHERE round(u.age * 1.5) > 100 RETURN count(*)"),
    ("floor, sqrt", "MATCH (u:User) WHERE floor(sqrt(u.age)) = 7 RETURN count(*)"),
    ("toLower", "MATCH (u:User) WHERE toLower(u.country) = 'fr' RETURN count(*)"),
    ("size", "MATCH (u:User) WHERE size(u.name) > 10 RETURN count(*)"),
    ("substring", "MATCH (u:User) WHERE substring(u.name, 5, 2) = '12' RETURN count(*)"),
    ("trim, toString", "MATCH (u:User) WHERE trim(toString(u.age)) = '42' RETURN count(*)"),
    ("CASE", "MATCH (u:User) WHERE CASE WHEN u.age < 30 THEN 'young' ELSE u.country END = 'young' RETURN count(*)"),
    ("IN $list", "MATCH (u:User) WHERE u.country IN $countries RETURN count(*)"),
    ("int > float", "MATCH (u:User) WHERE u.age > 40.5 RETURN count(*)"),
    ("text = text", "MATCH (u:User) WHERE u.country = u.name OR u.country < 'C' RETURN count(*)"),
    # One hop: the WHERE across the variables.
    ("hop float > int", "MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE r.amount > u.age RETURN count(*)"),
    (
        "hop r.date STARTS WITH",
        "MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE r.date STARTS WITH '2024-03' RETURN count(*), sum(r.amount)",
    ),
    ("hop r.date =", "MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE r.date = '2024-03-05' RETURN count(*)"),
    (
        "hop round, toUpper",
        "MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE round(r.amount) >= 100 AND toUpper(p.category) = 'MUSIC' "
        "RETURN count(*)",
    ),
    (
        "hop CASE",
        "MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE CASE WHEN u.age < 30 THEN r.amount ELSE p.price END > 150 "
        "RETURN count(*)",
    ),
    # Projections and grouping keys.
    ("RETURN toUpper, round", "MATCH (u:User) RETURN toUpper(u.name) AS n, round(u.age / 7.0, 2) AS a"),
    (
        "RETURN CASE ORDER BY",
        "MATCH (u:User) RETURN u.id AS id, CASE WHEN u.age < 30 THEN 'young' ELSE 'old' END AS band "
        "ORDER BY band, id LIMIT 10",
    ),
    ("group by toLower", "MATCH (u:User) RETURN toLower(u.country) AS c, count(*) AS n ORDER BY c"),
    # The numeric and text functions past the common ones, integer division
    # and modulo, and ORDER BY keys that are not returned.
    ("sin, cos", "MATCH (u:User) WHERE sin(u.age) > 0.5 AND cos(u.age) < 0 RETURN count(*)"),
    ("age / 7, % 3", "MATCH (u:User) WHERE u.age / 7 = 5 AND u.age % 3 = 0 RETURN count(*)"),
    ("left, right", "MATCH (u:User) WHERE left(u.name, 6) = 'User 1' AND right(u.name, 1) = '7' RETURN count(*)"),
    (
        "RETURN sign, log, exp, pow",
        "MATCH (u:User) RETURN u.id AS id, sign(u.age - 40) AS s, log(u.age) AS l, exp(u.age / 100.0) AS e, "
        "pow(u.age, 2) AS p",
    ),
    (
        "RETURN replace, split",
        "MATCH (u:User) RETURN replace(u.name, 'User', 'Ü') AS n, split(u.name, ' ') AS parts",
    ),
    ("ORDER BY sin(age), id", "MATCH (u:User) RETURN u.id AS id ORDER BY sin(u.age), u.id"),
    (
        "WITH ORDER BY exp LIMIT",
        "MATCH (u:User) WITH u ORDER BY exp(u.age / 100.0) DESC, u.id LIMIT 10 RETURN u.id AS id",
    ),
]

PARAMS = {"countries": ["FR", "DE", "JP"]}


def answer(result) -> str:
    rows = [list(r.values()) if hasattr(r, "values") else list(r) for r in result]
    if len(rows) <= 12:
        return str(rows)
    # The rows in their order, digested, so that two modules compare whole.
    return f"{len(rows):,} rows, digest {hashlib.sha1(repr(rows).encode()).hexdigest()[:12]}"


def timed(g: tessel.KnowledgeGraph, query: str, runs: int, parallel: bool) -> tuple[float, float, str]:
    first = g.cypher(query, params=PARAMS, timeout_ms=600000, parallel=parallel)
    walls, cpus = [], []
    for _ in range(runs):
        w0, c0 = time.perf_counter(), time.process_time()
        g.cypher(query, params=PARAMS, timeout_ms=600000, parallel=parallel)
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls) * 1e3, statistics.median(cpus) * 1e3, answer(first)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="large", help="shop-SIZE under the data folder (default large)")
    ap.add_argument("--data", default=None, help="the data folder (default bench/data next to this script)")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--parallel", choices=["off", "on", "both"], default="off")
    ap.add_argument("--only", default=None, help="run the queries whose name contains this text (several joined by |)")
    args = ap.parse_args()
    data = (pathlib.Path(args.data) if args.data else pathlib.Path(__file__).parent / "data") / f"shop-{args.size}"
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.read_csv(data / "users.csv"), "User", "id")
    g.add_nodes(pd.read_csv(data / "products.csv"), "Product", "id")
    g.add_relationships(pd.read_csv(data / "purchased.csv"), "PURCHASED", "User", "src", "Product", "dst")
    modes = {"off": [False], "on": [True], "both": [False, True]}[args.parallel]
    print(f"# {tessel.__file__}; load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print("| statement | parallel | wall ms | cpu ms | answer |")
    print("|---|---|---|---|---|")
    for name, query in QUERIES:
        if args.only and not any(part in name for part in args.only.split("|")):
            continue
        for parallel in modes:
            wall, cpu, got = timed(g, query, args.runs, parallel)
            print(f"| {name} | {'on' if parallel else 'off'} | {wall:.2f} | {cpu:.2f} | {got} |", flush=True)
    print(f"# load average {' '.join(open('/proc/loadavg').read().split()[:3])} (pid {os.getpid()})")


if __name__ == "__main__":
    main()
