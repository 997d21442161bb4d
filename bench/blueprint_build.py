"""A graph built from a blueprint over CSV files against the tools a user
would otherwise reach for, same files, same machine, side by side in one run:

- tessel.from_blueprint_native over three node files (people, companies,
  cities: N nodes in all) with a foreign-key edge per person and per company
  and a junction file of friendships (5 N edges in all);
- kuzu: CREATE the tables, then COPY FROM the same files (target: tessel
  within 1.5x kuzu's time);
- pandas read_csv of the same files and a networkx MultiDiGraph built from
  them (target: tessel faster).

    python bench/blueprint_build.py              # N = 1,000,000 nodes, 5,000,000 edges
    python bench/blueprint_build.py --n 100000   # a quick run

kuzu and networkx come from bench/install-peers (networkx also from the
project's environment); a peer that cannot be imported is reported as
unavailable. Never part of `make test`. Results: bench/results/blueprint_build.md.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def write_inputs(work: pathlib.Path, n: int) -> dict:
    """People 70 %, companies 20 %, cities 10 % of n; each person works at a
    company, each company sits in a city (FK edges), and people know
    about 5.9 others (junction), so that edges total 5 n."""
    rng = np.random.default_rng(11)
    people, companies, cities = int(n * 0.7), int(n * 0.2), n - int(n * 0.7) - int(n * 0.2)
    pd.DataFrame({"id": np.arange(cities), "name": [f"city{i}" for i in range(cities)]}).to_csv(
        work / "cities.csv", index=False)
    pd.DataFrame({"id": np.arange(companies), "name": [f"co{i}" for i in range(companies)],
                  "city": rng.integers(0, cities, companies)}).to_csv(work / "companies.csv", index=False)
    pd.DataFrame({"id": np.arange(people), "name": [f"p{i}" for i in range(people)],
                  "age": rng.integers(18, 90, people), "employer": rng.integers(0, companies, people)}).to_csv(
        work / "people.csv", index=False)
    knows = 5 * n - people - companies
    # Rings with chords of growing length: no (source, target) pair repeats,
    # so every row is one edge.
    src = np.arange(knows) % people
    dst = (src + 1 + 7 * (np.arange(knows) // people)) % people
    pd.DataFrame({"src": src, "dst": dst, "since": rng.integers(1990, 2024, knows)}).to_csv(work / "knows.csv",
                                                                                          index=False)
    blueprint = {
        "nodes": {
            "City": {"csv": "cities.csv", "pk": "id", "title": "name"},
            "Company": {"csv": "companies.csv", "pk": "id", "title": "name",
                        "connections": {"fk_edges": {"IN_CITY": {"target": "City", "fk": "city"}}}},
            "Person": {
                "csv": "people.csv", "pk": "id", "title": "name", "properties": {"age": "int"},
                "connections": {
                    "fk_edges": {"WORKS_AT": {"target": "Company", "fk": "employer"}},
                    "junction_edges": {"KNOWS": {"csv": "knows.csv", "source_fk": "src", "target": "Person",
                                                 "target_fk": "dst", "properties": ["since"],
                                                 "property_types": {"since": "int"}}},
                },
            },
        }
    }
    (work / "bp.json").write_text(json.dumps(blueprint))
    return {"people": people, "companies": companies, "cities": cities, "knows": knows}


def run_tessel(work):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g, _ = tessel.from_blueprint_native(str(work / "bp.json"))
    return g


def run_kuzu(work, kuzu):
    db = work / "kuzu"
    conn = kuzu.Connection(kuzu.Database(str(db)))
    conn.execute("CREATE NODE TABLE City(id INT64, name STRING, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Company(id INT64, name STRING, city INT64, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, employer INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE IN_CITY(FROM Company TO City)")
    conn.execute("CREATE REL TABLE WORKS_AT(FROM Person TO Company)")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
    pd.read_csv(work / "companies.csv", usecols=["id", "city"]).to_csv(work / "in_city.csv", index=False)
    pd.read_csv(work / "people.csv", usecols=["id", "employer"]).to_csv(work / "works_at.csv", index=False)
    start = time.perf_counter()
    conn.execute(f"COPY City FROM '{work / 'cities.csv'}' (HEADER=true)")
    conn.execute(f"COPY Company FROM '{work / 'companies.csv'}' (HEADER=true)")
    conn.execute(f"COPY Person FROM '{work / 'people.csv'}' (HEADER=true)")
    conn.execute(f"COPY IN_CITY FROM '{work / 'in_city.csv'}' (HEADER=true)")
    conn.execute(f"COPY WORKS_AT FROM '{work / 'works_at.csv'}' (HEADER=true)")
    conn.execute(f"COPY KNOWS FROM '{work / 'knows.csv'}' (HEADER=true)")
    return time.perf_counter() - start


def run_networkx(work, nx):
    g = nx.MultiDiGraph()
    cities = pd.read_csv(work / "cities.csv")
    companies = pd.read_csv(work / "companies.csv")
    people = pd.read_csv(work / "people.csv")
    knows = pd.read_csv(work / "knows.csv")
    g.add_nodes_from((("City", i), {"name": n}) for i, n in zip(cities["id"], cities["name"]))
    g.add_nodes_from((("Company", i), {"name": n}) for i, n in zip(companies["id"], companies["name"]))
    g.add_nodes_from((("Person", i), {"name": n, "age": a}) for i, n, a in zip(people["id"], people["name"],
                                                                               people["age"]))
    g.add_edges_from((("Company", i), ("City", c), "IN_CITY") for i, c in zip(companies["id"], companies["city"]))
    g.add_edges_from((("Person", i), ("Company", c), "WORKS_AT") for i, c in zip(people["id"], people["employer"]))
    g.add_edges_from((("Person", s), ("Person", d), "KNOWS", {"since": y})
                     for s, d, y in zip(knows["src"], knows["dst"], knows["since"]))
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    args = ap.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_blueprint_bench_"))
    try:
        sizes = write_inputs(work, args.n)
        print(f"{args.n:,} nodes, {5 * args.n:,} edges; load average {os.getloadavg()[0]:.1f} at the start")
        ours, g = timed(lambda: run_tessel(work))
        nodes = g.cypher("MATCH (n) RETURN count(n) AS n").to_list()[0]["n"]
        edges = g.cypher("MATCH ()-[r]->() RETURN count(r) AS n").to_list()[0]["n"]
        assert nodes == args.n, nodes
        assert edges == 5 * args.n, edges
        del g
        print(f"tessel from_blueprint_native {ours:8.2f}s")
        try:
            import kuzu
        except ImportError:
            print("kuzu COPY FROM: unavailable")
        else:
            theirs = run_kuzu(work, kuzu)
            verdict = "met" if ours <= 1.5 * theirs else "NOT met"
            print(f"kuzu COPY FROM               {theirs:8.2f}s   tessel/kuzu {ours / theirs:5.2f}  "
                  f"target <= 1.5 {verdict}")
        try:
            import networkx as nx
        except ImportError:
            print("pandas + networkx: unavailable")
        else:
            theirs, _ = timed(lambda: run_networkx(work, nx))
            verdict = "met" if ours < theirs else "NOT met"
            print(f"pandas read_csv + networkx   {theirs:8.2f}s   tessel/peer {ours / theirs:5.2f}  "
                  f"target < 1 {verdict}")
        print(f"load average {os.getloadavg()[0]:.1f} at the end; sizes {sizes}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
