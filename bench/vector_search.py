"""Vector search against its peers, same data, same machine, same run.

    python bench/vector_search.py                    # 1M x 128, 1,000 centres, 10,000 queries
    python bench/vector_search.py --n 100000 --queries 1000

Clustered Gaussian vectors; held-out queries drawn from the same centres.
Prints, for tessel's HNSW (m 16, ef_construction 200) and faiss
IndexHNSWFlat tuned to the same recall@10 (the smallest efSearch that
reaches tessel's recall), the build time (both with --build-threads) and the
queries per second, one query per call, from 1 and from 8 calling threads
(faiss's own threads set to 1 for the calls); and tessel's exact search
(exact=True) against numpy brute force. faiss comes from
bench/install-peers; a peer that cannot be imported is reported as
unavailable. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))
BUILD_THREADS = os.environ.setdefault("TESSEL_QUERY_THREADS", "8")
os.environ.setdefault("OMP_NUM_THREADS", BUILD_THREADS)

import tessel  # noqa: E402


def clustered(rng, n, dim, middle):
    return (middle[rng.integers(0, len(middle), size=n)] + rng.normal(size=(n, dim))).astype(np.float32)


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def per_second(search, queries, threads):
    """Queries per second with `threads` callers, each making one query per
    call over its share of the queries, and every answer in query order."""
    shares = [range(i, len(queries), threads) for i in range(threads)]
    found = [None] * len(queries)

    def run(share):
        for i in share:
            found[i] = search(queries[i])

    t = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(run, shares))
    return len(queries) / (time.perf_counter() - t), found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--threads", default="1,8", help="calling threads of the query runs")
    args = ap.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    print(f"n {args.n}, dim {args.dim}, {args.queries} queries, k {args.k}; build threads {BUILD_THREADS}; "
          f"load average {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(1)
    middle = rng.normal(size=(args.centres, args.dim)) * 2
    data = clustered(rng, args.n, args.dim, middle)
    queries = clustered(rng, args.queries, args.dim, middle)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)

    exact_count = min(args.queries, 200)
    t = time.perf_counter()
    # A copy of each answer: a slice would keep the whole score array alive.
    truth = [np.argpartition(-(unit @ q), args.k)[: args.k].copy() for q in queries]
    numpy_exact = args.queries / (time.perf_counter() - t)
    print(f"numpy brute force: {numpy_exact:,.1f} queries/s")

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(args.n), "body": ["x"] * args.n}), "V", "id")
    g.set_node_embeddings("V", "body", {i: data[i] for i in range(args.n)})
    t = time.perf_counter()
    g.build_vector_index("V", "body", m=16, ef_construction=200)
    tessel_build = time.perf_counter() - t
    print(f"tessel HNSW build: {tessel_build:.1f} s")

    def ours(exact):
        return lambda q: [h["id"] for h in g.vector_search("body", q, top_k=args.k, exact=exact, returning=[])]

    tessel_qps = {}
    tessel_recall = 0.0
    for threads in thread_counts:
        qps, found = per_second(ours(False), queries, threads)
        tessel_qps[threads] = qps
        tessel_recall = recall(found, truth)
        print(f"tessel hnsw, {threads} threads: {qps:,.0f} queries/s, recall@{args.k} {tessel_recall:.3f}")
    qps, found = per_second(ours(True), queries[:exact_count], 1)
    print(f"tessel exact, 1 thread: {qps:,.1f} queries/s (numpy {numpy_exact:,.1f}: ratio {qps / numpy_exact:.2f}, "
          f"target >= 1), recall@{args.k} {recall(found, truth[:exact_count]):.3f}")

    try:
        import faiss
    except ImportError:
        print("faiss: unavailable (bench/install-peers)")
        return
    index = faiss.IndexHNSWFlat(args.dim, 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 200
    t = time.perf_counter()
    index.add(unit)
    faiss_build = time.perf_counter() - t
    print(f"faiss HNSW build: {faiss_build:.1f} s (tessel / faiss {tessel_build / faiss_build:.2f}, target <= 2)")
    faiss.omp_set_num_threads(1)
    normed = queries / np.linalg.norm(queries, axis=1, keepdims=True)

    def theirs(q):
        return index.search(q[None, :], args.k)[1][0]

    tuned = None
    for ef in (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512):
        index.hnsw.efSearch = ef
        qps, found = per_second(theirs, normed, 1)
        got = recall(found, truth)
        print(f"faiss ef {ef}, 1 thread: {qps:,.0f} queries/s, recall@{args.k} {got:.3f}")
        if got >= tessel_recall:
            tuned = ef
            break
    if tuned is None:
        print("faiss never reached tessel's recall")
        return
    for threads in thread_counts:
        qps, found = per_second(theirs, normed, threads)
        print(f"faiss ef {tuned}, {threads} threads: {qps:,.0f} queries/s, recall@{args.k} {recall(found, truth):.3f}; "
              f"tessel / faiss {tessel_qps[threads] / qps:.2f} (target >= 0.5)")


if __name__ == "__main__":
    main()
