"""Throughput of the Python face: round trips of a trivial query, and rows per
second when a large result is iterated and when it becomes a DataFrame.

    python bench/python_api.py [rows]      # rows defaults to 1_000_000
"""

from __future__ import annotations

import sys
import time

import tessel


def best_of(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    g = tessel.KnowledgeGraph()

    n = 20_000
    elapsed = best_of(lambda: [g.cypher("RETURN 1") for _ in range(n)], 3)
    print(f"RETURN 1 round trips:        {n / elapsed:12,.0f} /s")

    xs = list(range(rows))
    query = "UNWIND $xs AS x RETURN x, x * 2 AS y"
    view = g.cypher(query, params={"xs": xs})
    assert len(view) == rows

    def iterate():
        for _ in g.cypher(query, params={"xs": xs}):
            pass

    def build_view():
        g.cypher(query, params={"xs": xs})

    base = best_of(build_view, 3)
    elapsed = best_of(iterate, 3)
    print(f"query + view ({rows:,} rows):  {rows / base:12,.0f} rows/s")
    print(f"iterate ResultView:           {rows / elapsed:12,.0f} rows/s (query included)")
    print(f"iterate ResultView:           {rows / max(elapsed - base, 1e-9):12,.0f} rows/s (iteration alone)")

    elapsed = best_of(lambda: view.to_df(), 3)
    print(f"ResultView.to_df():           {rows / elapsed:12,.0f} rows/s (rows already evaluated)")
    elapsed = best_of(lambda: g.cypher(query, params={"xs": xs}).to_df(), 3)
    print(f"ResultView.to_df():           {rows / max(elapsed - base, 1e-9):12,.0f} rows/s (fresh view, query excluded)")


if __name__ == "__main__":
    main()
