"""Loading a saved graph that carries an HNSW index.

    python bench/vector_index_load.py                      # 100K x 128: save, then load three times
    python bench/vector_index_load.py --save-only out.tqz  # write the file and stop
    python bench/vector_index_load.py --load-only out.tqz  # time loading a file written earlier

Clustered Gaussian vectors (1,000 centres), m 16, ef_construction 200. The
file is written once; each load is timed whole (`tessel.load`), and the
loaded graph's answers to 200 held-out queries are compared with the saved
graph's. `--save-only` and `--load-only` let one module write the file and
another read it (a file from a module whose section kept only the index's
settings is built again on load). Never part of `make test`.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import tempfile
import time

import numpy as np
import pandas as pd

os.environ.setdefault("TESSEL_QUERY_THREADS", "8")

import tessel  # noqa: E402


def data(n, dim, centres):
    rng = np.random.default_rng(1)
    middle = rng.normal(size=(centres, dim)) * 2
    vectors = (middle[rng.integers(0, centres, size=n)] + rng.normal(size=(n, dim))).astype(np.float32)
    queries = (middle[rng.integers(0, centres, size=200)] + rng.normal(size=(200, dim))).astype(np.float32)
    return vectors, queries


def answers(g, queries):
    return [[h["id"] for h in g.vector_search("body", q, top_k=10, returning=[])] for q in queries]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--loads", type=int, default=3)
    ap.add_argument("--save-only")
    ap.add_argument("--load-only")
    args = ap.parse_args()
    print(f"n {args.n}, dim {args.dim}; query threads {os.environ['TESSEL_QUERY_THREADS']}; "
          f"load average {os.getloadavg()[0]:.1f}")
    vectors, queries = data(args.n, args.dim, args.centres)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(args.load_only or args.save_only or pathlib.Path(tmp) / "graph.tqz")
        expected = None
        if not args.load_only:
            g = tessel.KnowledgeGraph()
            g.add_nodes(pd.DataFrame({"id": np.arange(args.n), "body": ["x"] * args.n}), "V", "id")
            g.set_node_embeddings("V", "body", {i: vectors[i] for i in range(args.n)})
            t = time.perf_counter()
            g.build_vector_index("V", "body", m=16, ef_construction=200)
            print(f"build: {time.perf_counter() - t:.2f} s")
            expected = answers(g, queries)
            t = time.perf_counter()
            g.save(str(path))
            print(f"save: {time.perf_counter() - t:.2f} s, {path.stat().st_size / 1e6:.1f} MB")
            if args.save_only:
                return
        for i in range(args.loads):
            t = time.perf_counter()
            loaded = tessel.load(str(path))
            took = time.perf_counter() - t
            got = answers(loaded, queries)
            same = "the saved graph's answers" if expected is None else (
                "the same answers" if got == expected else "DIFFERENT answers")
            exact = [[h["id"] for h in loaded.vector_search("body", q, top_k=10, exact=True, returning=[])]
                     for q in queries[:50]]
            rec = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(got, exact)])
            print(f"load {i + 1}: {took:.2f} s, {same}, recall@10 {rec:.3f}, "
                  f"index {loaded.has_vector_index('V', 'body')}")


if __name__ == "__main__":
    main()
