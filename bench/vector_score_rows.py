"""Cypher vector scores read row by row: a WHERE comparing `vector_score` with a
number under a count, a sum of scores over every node of a label, and a top-k
over rows binding relationships of two types. Each with the optimizer on and
off (the plan that scores every row through the general function), same graph,
same queries, same run.

    python bench/vector_score_rows.py                  # 100,000 nodes x 128
    python bench/vector_score_rows.py --n 20000

Prints the median milliseconds of each query and checks that both plans give
the same answer. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import tessel

QUERIES = {
    "count where score > t": "MATCH (d:Doc) WHERE vector_score(d, 'body_emb', $q) > 0.1 RETURN count(d) AS c",
    "sum of scores": "MATCH (d:Doc) RETURN sum(vector_score(d, 'body_emb', $q)) AS c",
    "top-10 over A|B rows": "MATCH (a)-[r:A|B]->(b) WHERE a.id > 1 RETURN r.w AS w, "
                            "vector_score(r, 'note_emb', $r) AS s ORDER BY s DESC LIMIT 10",
}


def median_ms(g, query, params, runs, **options):
    times = []
    rows = None
    for _ in range(runs):
        start = time.perf_counter()
        rows = g.cypher(query, params=params, **options).to_list()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:Doc {id: i, body: 'd'})", params={"n": args.n})
    data = rng.normal(size=(args.n, args.dim)).astype(np.float32)
    g.set_node_embeddings("Doc", "body", {i + 1: data[i].tolist() for i in range(args.n)})
    # Relationships of two types between the Doc nodes, each type with its own store.
    g.cypher("UNWIND range(1, $n - 1) AS i MATCH (a:Doc {id: i}), (b:Doc {id: i + 1}) "
             "CREATE (a)-[:A {w: i, note: 'a'}]->(b)", params={"n": args.n})
    g.cypher("UNWIND range(2, $n - 2, 2) AS i MATCH (a:Doc {id: i}), (b:Doc {id: i + 2}) "
             "CREATE (a)-[:B {w: i, note: 'b'}]->(b)", params={"n": args.n})
    rel = rng.normal(size=(args.n + 1, 32)).astype(np.float32)
    for t in ("A", "B"):
        g.cypher("MATCH ()-[r:%s]->() WITH collect({relationship: r, vector: $vs[r.w]}) AS es "
                 "CALL db.relationship_embeddings.set({type: '%s', text_column: 'note', entries: es}) "
                 "YIELD stored RETURN stored" % (t, t), params={"vs": rel.tolist()})
    params = {"q": rng.normal(size=args.dim).tolist(), "r": rng.normal(size=32).tolist()}
    print(f"{args.n} nodes x {args.dim}; relationships A {args.n - 1}, B {args.n // 2 - 1} x 32; "
          f"median of {args.runs} runs")
    for name, query in QUERIES.items():
        on, rows_on = median_ms(g, query, params, args.runs)
        off, rows_off = median_ms(g, query, params, args.runs, disable_optimizer=True)
        same = "same" if rows_on == rows_off else "DIFFERENT"
        print(f"{name:24s} optimizer on {on:9.1f} ms   off {off:9.1f} ms   ({off / on:5.2f}x)  answers {same}")


if __name__ == "__main__":
    main()
