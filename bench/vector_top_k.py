"""Cypher vector top-k: `ORDER BY vector_score(...) DESC LIMIT k` answered by the fused
operator (exact store scan, or the HNSW index) against the plan that scores
and sorts every row (optimizer off), same graph, same queries, same run.

    python bench/vector_top_k.py                     # 100,000 nodes x 128, 200 queries
    python bench/vector_top_k.py --n 20000 --queries 50

Prints the median milliseconds per query of each route and the HNSW route's
mean recall@10 against the exact answer; then the same top-k under
FOR VALID_TIME AS OF an instant that admits about half the nodes (the masked
routes: every admitted node scored, or the index asked for admitted rows)
against the unfused masked plan. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import datetime
import statistics
import time

import numpy as np

import tessel

MASKED = "FOR VALID_TIME AS OF date('$day') "
QUERY = "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s ORDER BY s DESC LIMIT $k"


def timed(g, query, params, **options):
    start = time.perf_counter()
    result = g.cypher(query, params=params, **options)
    rows = result.to_list()
    return (time.perf_counter() - start) * 1000, rows, result.diagnostics["retrieval"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    centres = rng.normal(size=(100, args.dim)) * 2
    data = (centres[rng.integers(0, 100, size=args.n)] + rng.normal(size=(args.n, args.dim))).astype(np.float32)
    queries = (centres[rng.integers(0, 100, size=args.queries)] + rng.normal(size=(args.queries, args.dim))).astype(
        np.float32)

    g = tessel.KnowledgeGraph()
    # Doc i is valid from day i for n / 2 days: the instant n / 2 + n / 4 admits ids n / 4 .. 3n / 4.
    g.cypher("UNWIND range(1, $n) AS i CREATE (:Doc {id: i, body: 'd', start: date('2020-01-01') + duration({days: i}), "
             "stop: date('2020-01-01') + duration({days: i + $n / 2})})", params={"n": args.n})
    g.cypher("CALL db.temporal.declare({node: 'Doc', from: 'start', to: 'stop', convention: 'closed'})")
    g.set_node_embeddings("Doc", "body", {i + 1: data[i].tolist() for i in range(args.n)})
    # The literal LIMIT the planner fuses. A graph with validity declarations
    # reads as of today by default: the unmasked runs read every version.
    query = "FOR VALID_TIME ALL " + QUERY.replace("$k", str(args.k))
    masked_query = QUERY.replace("$k", str(args.k))

    day = datetime.date(2020, 1, 1) + datetime.timedelta(days=args.n // 2 + args.n // 4)
    masked = (MASKED + masked_query).replace("$day", day.isoformat())
    admitted = np.arange(args.n // 4, 3 * args.n // 4 + 1)

    def run(label, text=None, **options):
        times, answers, modes = [], [], set()
        for q in queries:
            ms, rows, routes = timed(g, text or query, {"q": q.tolist()}, **options)
            times.append(ms)
            answers.append([r["id"] for r in rows])
            modes.update(r["actual_mode"] for r in routes)
        print(f"{label:<36} median {statistics.median(times):9.3f} ms   routes {sorted(modes) or ['-']}")
        return answers

    masked_unfused = run("masked, unfused (optimizer off)", masked, disable_optimizer=True)
    masked_exact = run("masked, fused, admitted scored", masked)
    assert masked_exact == masked_unfused, "the masked exact route must give the unfused rows"
    assert all(admitted[0] <= i <= admitted[-1] for a in masked_exact for i in a)
    unfused = run("unfused (optimizer off)", disable_optimizer=True)
    general = run("general top-k (pass disabled)", disabled_passes=["fuse_vector_score_order_limit"])
    assert general == unfused
    exact = run("fused, exact store scan")
    assert exact == unfused, "the exact fused route must give the unfused rows"
    start = time.perf_counter()
    g.build_vector_index("Doc", "body")
    print(f"HNSW build (m 16, ef_construction 200): {time.perf_counter() - start:.1f} s")
    hnsw = run("fused, HNSW index")
    recall = np.mean([len(set(a) & set(b)) / args.k for a, b in zip(hnsw, exact)])
    print(f"HNSW recall@{args.k} against exact: {recall:.3f}")
    masked_hnsw = run("masked, fused, HNSW under the mask", masked)
    recall = np.mean([len(set(a) & set(b)) / args.k for a, b in zip(masked_hnsw, masked_exact)])
    print(f"masked HNSW recall@{args.k} against exact: {recall:.3f}")
    run("masked, row path (pass disabled)", masked, disabled_passes=["fuse_vector_score_order_limit"])


if __name__ == "__main__":
    main()
