"""The KnowledgeGraph methods against the tools a user would otherwise reach
for, same data, same machine, side by side in one run:

- to_networkx() of N edges against networkx.from_pandas_edgelist of the same
  edges (target: at least as fast);
- create_index over N nodes against sqlite3 CREATE INDEX on the same values
  (target: at least as fast);
- a GraphML export of N edges against networkx.write_graphml (target: 10x
  faster);
- an N-relationship add_connections batch under an ontology with domain and
  range rules against kuzu's COPY of the same CSV (target: at least as fast).

    python bench/kg_methods.py               # N = 1,000,000
    python bench/kg_methods.py --n 20000     # a quick run

networkx comes from the project's environment or bench/install-peers, kuzu
from bench/install-peers; a peer that cannot be imported is reported as
unavailable. Never part of `make test`. Results: bench/results/kg_methods.md.
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import sqlite3
import sys
import tempfile
import time

import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def line(what, ours, theirs, peer, factor=1.0):
    if theirs is None:
        print(f"{what:<34} tessel {ours:8.3f}s   {peer}: unavailable")
        return
    verdict = "met" if ours * factor <= theirs else "NOT met"
    print(f"{what:<34} tessel {ours:8.3f}s   {peer} {theirs:8.3f}s   ratio {theirs / max(ours, 1e-9):6.2f}x  "
          f"target {factor:g}x {verdict}")


def edge_frame(n, nodes):
    # Rings with chords of growing length: every node has edges and no
    # (source, target) pair repeats while nodes exceed 7 * n / nodes.
    src = [i % nodes for i in range(n)]
    dst = [(i + 1 + 7 * (i // nodes)) % nodes for i in range(n)]
    return pd.DataFrame({"src": src, "dst": dst})


def bench_networkx(n):
    nodes = max(2, n // 4)
    edges = edge_frame(n, nodes)
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(nodes)}), "P", "id")
    g.add_connections(edges, "E", "P", "src", "P", "dst")
    try:
        import networkx as nx  # imported before either side is timed
    except ImportError:
        print(f"{'to_networkx':<34} networkx unavailable")
        return None
    ours, m = timed(g.to_networkx)
    assert m.number_of_edges() == n
    theirs, ref = timed(lambda: nx.from_pandas_edgelist(edges, "src", "dst", create_using=nx.MultiDiGraph))
    assert ref.number_of_edges() == n
    line(f"to_networkx ({n:,} edges)", ours, theirs, "networkx from_pandas_edgelist")
    return g, nx


def bench_graphml(g, nx, n, work):
    try:
        ours, _ = timed(lambda: g.export(str(work / "g.graphml"), "graphml"))
    except ValueError as e:
        print(f"{'graphml export':<34} unavailable: {e}")
        return
    if nx is None:
        return line("graphml export", ours, None, "networkx write_graphml", 10)
    m = g.to_networkx()
    theirs, _ = timed(lambda: nx.write_graphml(m, str(work / "nx.graphml")))
    line(f"graphml export ({n:,} edges)", ours, theirs, "networkx write_graphml", 10)


def bench_create_index(n, work):
    codes = [f"code-{(i * 7919) % n:09d}" for i in range(n)]
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "code": codes}), "Item", "id")
    ours, _ = timed(lambda: g.create_index("Item", "code"))
    db = sqlite3.connect(work / "items.db")
    db.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT)")
    db.executemany("INSERT INTO item VALUES (?, ?)", enumerate(codes))
    db.commit()
    theirs, _ = timed(lambda: (db.execute("CREATE INDEX item_code ON item(code)"), db.commit()))
    db.close()
    line(f"create_index ({n:,} nodes)", ours, theirs, "sqlite3 CREATE INDEX")


def bench_checked_batch(n, work):
    nodes = max(2, n // 4)
    edges = edge_frame(n, nodes)
    edges["w"] = range(n)
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(nodes)}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(nodes)}), "Company", "id")
    g.define_ontology(
        {
            "classes": {"Person": {}, "Company": {}},
            "relationships": {"WORKS_AT": {"domain": "Person", "range": "Company", "enforcement": "error"}},
        }
    )
    csv = work / "edges.csv"
    edges.to_csv(csv, index=False, header=False)
    ours, _ = timed(lambda: g.add_connections(edges, "WORKS_AT", "Person", "src", "Company", "dst"))
    assert g.cypher("MATCH ()-[r:WORKS_AT]->() RETURN count(r) AS n").to_list() == [{"n": n}]
    try:
        import kuzu
    except ImportError:
        return line(f"checked batch ({n:,} edges)", ours, None, "kuzu COPY")
    conn = kuzu.Connection(kuzu.Database(str(work / "kuzu")))
    conn.execute("CREATE NODE TABLE Person(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE NODE TABLE Company(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE WORKS_AT(FROM Person TO Company, w INT64)")
    ids = work / "ids.csv"
    pd.DataFrame({"id": range(nodes)}).to_csv(ids, index=False, header=False)
    conn.execute(f"COPY Person FROM '{ids}'")
    conn.execute(f"COPY Company FROM '{ids}'")
    theirs, _ = timed(lambda: conn.execute(f"COPY WORKS_AT FROM '{csv}'"))
    line(f"checked batch ({n:,} edges)", ours, theirs, "kuzu COPY")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    args = ap.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_kg_methods_bench_"))
    try:
        g, nx = bench_networkx(args.n) or (None, None)
        if g is not None:
            bench_graphml(g, nx, args.n, work)
        bench_create_index(args.n, work)
        bench_checked_batch(args.n, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
