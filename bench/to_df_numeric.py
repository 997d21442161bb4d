"""Numeric results into Python: a result of --rows rows and four numeric
columns (two integer, two float) read from a node type's columns, timed as
the query alone, the query with `to_df=True`, `ResultView.to_df()` of a fresh
view and of a view already read, and a full iteration of the view. Each
figure is the best of --rounds. Never part of `make test`.

    python bench/to_df_numeric.py --rows 1000000
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np
import pandas as pd

import tessel

QUERY = "MATCH (n:Row) RETURN n.a AS a, n.b AS b, n.c AS c, n.d AS d"


def best_of(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    n = args.rows
    frame = pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "a": rng.integers(0, 1 << 40, size=n, dtype=np.int64),
        "b": rng.integers(-1000, 1000, size=n, dtype=np.int64),
        "c": rng.random(n),
        "d": rng.normal(size=n),
    })
    g = tessel.KnowledgeGraph()
    g.add_nodes(frame, "Row", "id")

    df = g.cypher(QUERY, to_df=True)
    assert len(df) == n and [str(t) for t in df.dtypes] == ["int64", "int64", "float64", "float64"], df.dtypes

    out = {"rows": n, "version": tessel.__version__}
    out["query_s"] = round(best_of(lambda: g.cypher(QUERY), args.rounds), 3)
    out["cypher_to_df_s"] = round(best_of(lambda: g.cypher(QUERY, to_df=True), args.rounds), 3)
    out["fresh_view_to_df_s"] = round(best_of(lambda: g.cypher(QUERY).to_df(), args.rounds), 3)
    view = g.cypher(QUERY)
    view.to_df()
    out["read_view_to_df_s"] = round(best_of(view.to_df, args.rounds), 3)

    def iterate():
        for _ in g.cypher(QUERY):
            pass

    out["iterate_s"] = round(best_of(iterate, args.rounds), 3)
    out["loadavg"] = round(os.getloadavg()[0], 1)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
