"""Vector search against its peers, same data, same machine, same run.

    python bench/vector_search.py                    # 1M x 128, 1,000 centres, 10,000 queries
    python bench/vector_search.py --n 100000 --queries 1000

Clustered Gaussian vectors; held-out queries drawn from the same centres.
Prints, for tessel's HNSW (m 16, ef_construction 200) and faiss
IndexHNSWFlat tuned to the same recall@10, the build time and the queries
per second (one query per call), and the exact-search time of tessel
(exact=True) against numpy brute force. faiss comes from
bench/install-peers; a peer that cannot be imported is reported as
unavailable. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402


def clustered(rng, n, dim, middle):
    return (middle[rng.integers(0, len(middle), size=n)] + rng.normal(size=(n, dim))).astype(np.float32)


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    middle = rng.normal(size=(args.centres, args.dim)) * 2
    data = clustered(rng, args.n, args.dim, middle)
    queries = clustered(rng, args.queries, args.dim, middle)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)

    t = time.perf_counter()
    truth = [np.argpartition(-(unit @ q), args.k)[: args.k] for q in queries]
    numpy_exact = time.perf_counter() - t
    print(f"numpy brute force: {args.queries / numpy_exact:,.0f} queries/s")

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(args.n), "body": ["x"] * args.n}), "V", "id")
    g.set_node_embeddings("V", "body", {i: data[i] for i in range(args.n)})
    t = time.perf_counter()
    g.build_vector_index("V", "body", m=16, ef_construction=200)
    tessel_build = time.perf_counter() - t
    print(f"tessel HNSW build: {tessel_build:.1f} s")
    for exact in (False, True):
        count = args.queries if not exact else min(args.queries, 200)
        t = time.perf_counter()
        found = [[h["id"] for h in g.vector_search("body", q, top_k=args.k, exact=exact, returning=[])]
                 for q in queries[:count]]
        took = time.perf_counter() - t
        label = "exact" if exact else "hnsw"
        print(f"tessel {label}: {count / took:,.0f} queries/s, recall@{args.k} {recall(found, truth[:count]):.3f}")

    try:
        import faiss
    except ImportError:
        print("faiss: unavailable (bench/install-peers)")
        return
    index = faiss.IndexHNSWFlat(args.dim, 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 200
    t = time.perf_counter()
    index.add(unit)
    print(f"faiss HNSW build: {time.perf_counter() - t:.1f} s")
    for ef in (16, 32, 64, 128, 256):
        index.hnsw.efSearch = ef
        t = time.perf_counter()
        found = [index.search(q[None, :] / np.linalg.norm(q), args.k)[1][0] for q in queries]
        took = time.perf_counter() - t
        print(f"faiss ef {ef}: {args.queries / took:,.0f} queries/s, recall@{args.k} {recall(found, truth):.3f}")


if __name__ == "__main__":
    main()
