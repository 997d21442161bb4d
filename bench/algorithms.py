"""Graph algorithms against networkx, same graph, same machine, same run.

    python bench/algorithms.py                          # 100K / 1M, then 1M / 10M
    python bench/algorithms.py --sizes 2000:20000 --threads 1

The graph is the benchmark's fixed-seed social graph (persons with random
KNOWS edges, numpy seed 7). Timed, per size and thread count: PageRank
(100 iterations), betweenness (exact up to 100K nodes, otherwise the same
sample count on both sides), Louvain, 1,000 random-pair shortest paths, weak
and strong components. Each answer is checked against networkx within the
test tolerances (sampled betweenness: timing only). networkx runs are capped
(--nx-cap seconds, 30 minutes by default) and then reported as a lower
bound; python-igraph's times are printed beside them when it imports.
Never part of `make test`.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

SIZES = ["100000:1000000", "1000000:10000000"]
EXACT_BETWEENNESS_LIMIT = 100_000
SAMPLES = 100
PAIRS = 1000


def social_edges(persons: int, knows: int):
    import numpy as np

    rng = np.random.default_rng(7)
    return rng.integers(0, persons, knows), rng.integers(0, persons, knows)


def build_tessel(persons, src, dst):
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(persons), "name": [f"p{i}" for i in range(persons)]}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst}), "KNOWS", "Person", "src", "Person", "dst")
    return g


def build_networkx(persons, src, dst):
    import networkx as nx

    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(persons))
    directed.add_edges_from(zip(src.tolist(), dst.tolist()))
    undirected = nx.MultiGraph()
    undirected.add_nodes_from(range(persons))
    undirected.add_edges_from(zip(src.tolist(), dst.tolist()))
    return directed, undirected


def _run_capped(queue, fn):
    start = time.perf_counter()
    answer = fn()
    queue.put((time.perf_counter() - start, answer))


def capped(fn, cap):
    """(seconds, answer) or (cap, None) when fn runs past the cap (a lower bound)."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    proc = ctx.Process(target=_run_capped, args=(queue, fn))
    proc.start()
    proc.join(cap)
    if proc.is_alive():
        proc.kill()
        proc.join()
        return cap, None
    return queue.get()


def timed(fn):
    start = time.perf_counter()
    answer = fn()
    return time.perf_counter() - start, answer


def run_size(persons, knows, threads, cap):
    import networkx as nx
    import numpy as np

    src, dst = social_edges(persons, knows)
    g = build_tessel(persons, src, dst)
    directed, undirected = build_networkx(persons, src, dst)
    simple = nx.Graph(undirected)
    rng = np.random.default_rng(11)
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, persons, (PAIRS, 2))]
    exact = persons <= EXACT_BETWEENNESS_LIMIT
    sample = None if exact else SAMPLES

    def pr_check(ours, theirs):
        got = {r["id"]: r["score"] for r in ours.to_dicts()}
        return max(abs(got[v] - theirs[v]) for v in theirs) <= 1e-9

    def bc_check(ours, theirs):
        if theirs is None or not exact:
            return None
        got = {r["id"]: r["score"] for r in ours.to_dicts()}
        return max(abs(got[v] - theirs[v]) for v in theirs) <= 1e-9

    def louvain_check(ours, theirs):
        groups = [{m["id"] for m in members} for members in ours["communities"].values()]
        mine = nx.community.modularity(undirected, groups)
        return abs(mine - ours["modularity"]) <= 1e-12 and mine >= nx.community.modularity(undirected, theirs) - 0.02

    def sp_check(ours, theirs):
        return ours == theirs

    def comp_check(ours, theirs):
        return sorted(sorted(m["id"] for m in c) for c in ours) == sorted(sorted(c) for c in theirs)

    cases = [
        ("pagerank", lambda: g.pagerank(max_iterations=100, tolerance=1e-12),
         lambda: nx.pagerank(directed, max_iter=100, tol=1e-12), pr_check),
        ("betweenness", lambda: g.betweenness_centrality(sample_size=sample),
         lambda: nx.betweenness_centrality(simple, k=sample, seed=1), bc_check),
        ("louvain", lambda: g.louvain_communities(), lambda: nx.community.louvain_communities(undirected, seed=1),
         louvain_check),
        ("shortest_paths", lambda: g.shortest_path_lengths_batch("Person", pairs),
         lambda: [nx.shortest_path_length(undirected, a, b) if nx.has_path(undirected, a, b) else None
                  for a, b in pairs], sp_check),
        ("weak_components", lambda: g.connected_components(),
         lambda: list(nx.weakly_connected_components(directed)), comp_check),
        ("strong_components", lambda: g.connected_components(weak=False),
         lambda: list(nx.strongly_connected_components(directed)), comp_check),
    ]
    try:
        import igraph
    except ImportError:
        igraph = None
    ig = igraph.Graph(n=persons, edges=list(zip(src.tolist(), dst.tolist())), directed=True) if igraph else None
    ig_cases = {
        "pagerank": lambda: ig.pagerank(niter=100),
        "betweenness": lambda: ig.as_undirected().betweenness() if exact else None,
        "louvain": lambda: ig.as_undirected().community_multilevel(),
        "shortest_paths": lambda: [ig.distances(a, b, mode="all") for a, b in pairs],
        "weak_components": lambda: ig.connected_components(mode="weak"),
        "strong_components": lambda: ig.connected_components(mode="strong"),
    }
    for name, ours, theirs, check in cases:
        ours_s, ours_answer = timed(ours)
        nx_s, nx_answer = capped(theirs, cap)
        agreed = check(ours_answer, nx_answer) if nx_answer is not None else None
        nx_text = f"{nx_s:9.3f}s" if nx_answer is not None else f">{cap:8.0f}s"
        ig_text = f"{timed(ig_cases[name])[0]:8.3f}s" if ig else "unavailable"
        print(f"{persons:>9} {threads} {name:18} tessel {ours_s:9.3f}s  networkx {nx_text}  "
              f"x{nx_s / max(ours_s, 1e-9):7.1f}  agrees {agreed}  igraph {ig_text}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="*", default=SIZES, help="persons:knows pairs")
    parser.add_argument("--threads", nargs="*", type=int, default=[1, 8])
    parser.add_argument("--nx-cap", type=float, default=1800.0)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        persons, knows, threads = (int(x) for x in args.one.split(":"))
        run_size(persons, knows, threads, args.nx_cap)
        return
    # One process per thread count: the query pool takes its size at start.
    for size in args.sizes:
        for threads in args.threads:
            env = {**os.environ, "TESSEL_QUERY_THREADS": str(threads)}
            subprocess.run([sys.executable, __file__, "--one", f"{size}:{threads}", "--nx-cap", str(args.nx_cap)],
                           env=env, check=False)


if __name__ == "__main__":
    main()
