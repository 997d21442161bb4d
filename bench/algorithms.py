"""Graph algorithms against networkx, same graph, same machine, same run.

    python bench/algorithms.py                          # small (100K / 1M)
    python bench/algorithms.py --sizes small large      # then large (1M / 10M)
    python bench/algorithms.py --sizes tiny --threads 1 --repeats 1
    python bench/algorithms.py --sizes small --cases shortest_paths weak_components
    python bench/algorithms.py --shape grid --cases pagerank bfs   # a road-like grid

The graph is the benchmark's fixed-seed social graph (bench/peers/datagen.py,
the one bench/run.py loads: Person nodes, distinct KNOWS edges without
self-loops, hubs among the low ids). Timed, per size and thread count:
PageRank (100 iterations), betweenness (exact up to 100K nodes, otherwise the
same sample count on both sides), Louvain, 1,000 random-pair shortest paths,
weak and strong components, one-to-all hop distances (bfs), least-weight
paths between 20 random pairs (dijkstra, integer weights 1-9 on every
edge) and label propagation. Every tessel run is a first call on a new
graph state: one node property is set before it, so nothing a call builds
for one state answers the next. tessel's figure is the median of --repeats
such runs (one run when the first takes longer than --long seconds).
--shape grid swaps the social graph for a road-like square grid of the
same node count (each node linked to its right and lower neighbour). networkx is
single-threaded and runs once per size, in the process of the first thread
count, where each answer is checked against it within the test tolerances
(sampled betweenness: timing only); its runs are capped (--nx-cap seconds,
30 minutes by default) and then reported as a lower bound. python-igraph's
and networkit's times are printed beside them when they import (networkit
with the run's thread count), and their answers of the distance cases (bfs,
dijkstra, shortest_paths) are checked equal to tessel's. Never part of
`make test`.
"""

from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

# numpy's BLAS threads spin inside this process and take cores from every engine
# timed here; the benchmark uses no BLAS routine that needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

from peers import datagen  # noqa: E402

EXACT_BETWEENNESS_LIMIT = 100_000
SAMPLES = 100
PAIRS = 1000
WEIGHTED_PAIRS = 20
CASES = ["pagerank", "betweenness", "louvain", "shortest_paths", "weak_components", "strong_components", "bfs",
         "dijkstra", "label_propagation"]
SHAPES = ["social", "grid"]
TITLES = {
    "pagerank": "PageRank, 100 iterations",
    "betweenness": "betweenness",
    "louvain": "Louvain",
    "shortest_paths": f"{PAIRS:,} random-pair shortest paths",
    "weak_components": "weak components",
    "strong_components": "strong components",
    "bfs": "one-to-all hop distances",
    "dijkstra": f"{WEIGHTED_PAIRS} least-weight paths",
    "label_propagation": "label propagation",
}


def load_edges(size: str, shape: str = "social"):
    import numpy as np
    import pandas as pd

    if shape == "grid":
        side = int(round(datagen.SIZES[size][0] ** 0.5))
        ids = np.arange(side * side).reshape(side, side)
        src = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
        dst = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
        return side * side, src, dst
    data = datagen.generate(size, HERE / "data")
    knows = pd.read_csv(data / "knows.csv", usecols=["src", "dst"])
    return datagen.SIZES[size][0], knows["src"].to_numpy(), knows["dst"].to_numpy()


def edge_weights(count: int):
    import numpy as np

    return np.random.default_rng(5).integers(1, 10, count)


def build_tessel(persons, src, dst, weights):
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(persons), "name": [f"p{i}" for i in range(persons)]}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst, "w": weights}), "KNOWS", "Person", "src", "Person",
                        "dst")
    return g


def first_calls(g, fn):
    """fn as a first call on a new graph state: a node property is set
    before every call, so what a call built for the last state is of no use."""
    counter = [0]

    def run():
        counter[0] += 1
        g.cypher("MATCH (p:Person {id: 0}) SET p.touched = $k", params={"k": counter[0]})
        start = time.perf_counter()
        answer = fn()
        return time.perf_counter() - start, answer

    return run


def _run_capped(queue, fn):
    start = time.perf_counter()
    try:
        answer = fn()
    except Exception as exc:  # reported beside the timings, never taken for a timeout
        queue.put(("failed", f"{type(exc).__name__}: {exc}"[:160]))
        return
    queue.put((time.perf_counter() - start, answer))


def capped(fn, cap):
    """(seconds, answer), (cap, None) when fn runs past the cap (a lower
    bound), or ("failed", message) when it raises."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    proc = ctx.Process(target=_run_capped, args=(queue, fn))
    proc.start()
    # The answer is read before the join: a large one would otherwise fill
    # the pipe and keep the child from exiting.
    deadline = time.monotonic() + cap
    try:
        result = queue.get(timeout=cap)
    except Exception:
        result = None
    proc.join(max(0.0, deadline - time.monotonic()) + 5)
    if proc.is_alive():
        proc.kill()
        proc.join()
    return result if result is not None else (cap, None)


def nx_weighted(graph, a, b):
    import networkx as nx

    try:
        return float(nx.dijkstra_path_length(graph, a, b, weight="w"))
    except nx.NetworkXNoPath:
        return None


def nx_hops(graph, a, b):
    """One search per pair, as tessel makes: None where there is no path."""
    import networkx as nx

    try:
        return nx.shortest_path_length(graph, a, b)
    except nx.NetworkXNoPath:
        return None


def timed(fn):
    start = time.perf_counter()
    answer = fn()
    return time.perf_counter() - start, answer


def median_runs(run, repeats, long_run):
    """run() gives (seconds, answer)."""
    times = []
    answer = None
    for _ in range(repeats):
        t, answer = run()
        times.append(t)
        if t > long_run:
            break
    return statistics.median(times), len(times), answer, times[0]


def networkit_cases(threads, persons, src, dst, weights, sources, weighted_pairs, pairs):
    """networkit's run of each case, or None when it does not import."""
    try:
        import networkit as nk
    except ImportError:
        return None
    import numpy as np

    nk.setNumberOfThreads(threads)
    ones = np.ones(len(src), dtype=np.float64)
    coo = (np.asarray(src, dtype=np.uint64), np.asarray(dst, dtype=np.uint64))
    graphs = {}

    def graph(kind):
        if kind not in graphs:
            if kind == "directed":
                graphs[kind] = nk.GraphFromCoo((ones, coo), n=persons, directed=True)
            elif kind == "weighted":
                graphs[kind] = nk.GraphFromCoo((np.asarray(weights, dtype=np.float64), coo), n=persons,
                                               weighted=True, directed=False)
            else:
                graphs[kind] = nk.GraphFromCoo((ones, coo), n=persons, directed=False)
        return graphs[kind]

    def bfs():
        return nk.distance.BFS(graph("undirected"), sources[0], storePaths=False).run().getDistances()

    def dijkstra():
        out = []
        for a, b in weighted_pairs:
            d = nk.distance.Dijkstra(graph("weighted"), a, storePaths=False, storeNodesSortedByDistance=False,
                                     target=b).run().distance(b)
            out.append(None if d > 1e300 else d)
        return out

    def st_paths():
        out = []
        for a, b in pairs:
            search = nk.distance.BidirectionalBFS(graph("undirected"), a, b, storePred=False)
            search.run()
            d = search.getDistance()
            out.append(None if d > 1e300 else int(d))
        return out

    return {
        "pagerank": (lambda: nk.centrality.PageRank(graph("directed"), damp=0.85, tol=1e-12).run().scores(), "directed"),
        "louvain": (lambda: nk.community.PLM(graph("undirected"), refine=False).run().getPartition(), "undirected"),
        "label_propagation": (lambda: nk.community.PLP(graph("undirected")).run().getPartition(), "undirected"),
        "bfs": (bfs, "undirected"),
        "dijkstra": (dijkstra, "weighted"),
        "shortest_paths": (st_paths, "undirected"),
        "weak_components": (lambda: nk.components.ConnectedComponents(graph("undirected")).run().numberOfComponents(),
                            "undirected"),
        "strong_components": (lambda: nk.components.StronglyConnectedComponents(graph("directed")).run()
                              .numberOfComponents(), "directed"),
    }, graph


def run_one(size: str, threads: int, with_nx: bool, cap: float, repeats: int, long_run: float,
            exact_limit: int, cases: list[str], samples: int = SAMPLES, shape: str = "social") -> None:
    """Prints one JSON line per case: tessel's median, networkit's run at this
    thread count, and with_nx networkx's and igraph's single runs and whether
    the answers agree."""
    import numpy as np

    persons, src, dst = load_edges(size, shape)
    weights = edge_weights(len(src))
    g = build_tessel(persons, src, dst, weights)
    rng = np.random.default_rng(11)
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, persons, (PAIRS, 2))]
    weighted_pairs = pairs[:WEIGHTED_PAIRS]
    sources = [int(rng.integers(0, persons))]
    exact = persons <= exact_limit
    sample = None if exact else samples
    calls = {
        "pagerank": lambda: g.pagerank(max_iterations=100, tolerance=1e-12),
        "betweenness": lambda: g.betweenness_centrality(sample_size=sample),
        "louvain": lambda: g.louvain_communities(),
        "shortest_paths": lambda: g.shortest_path_lengths_batch("Person", pairs),
        "weak_components": lambda: g.connected_components(),
        "strong_components": lambda: g.connected_components(weak=False),
        "bfs": lambda: g.shortest_path_lengths_from("Person", sources[0], target_type="Person"),
        "dijkstra": lambda: [g.shortest_path_length("Person", a, "Person", b, weight_property="w")
                             for a, b in weighted_pairs],
        "label_propagation": lambda: g.label_propagation(),
    }
    ours = {name: first_calls(g, fn) for name, fn in calls.items()}
    nk_cases, nk_graph = networkit_cases(threads, persons, src, dst, weights, sources, weighted_pairs, pairs) or (
        None, None)

    def networkit_run(name):
        """(seconds, answer), or (None, None) when networkit is missing or fails."""
        if nk_cases is None or name not in nk_cases:
            return None, None
        fn, kind = nk_cases[name]
        nk_graph(kind)  # built outside the timing
        try:
            return timed(fn)
        except Exception:  # information only
            return None, None

    def networkit_time(name):
        return networkit_run(name)[0]

    if not with_nx:
        for name in cases:
            t, n, _, first = median_runs(ours[name], repeats, long_run)
            print(json.dumps({"case": name, "tessel": t, "n": n, "first": first,
                              "networkit": networkit_time(name)}), flush=True)
        return

    import networkx as nx

    # networkx's graphs of the large size take several GB each: each is built
    # only when a timed case needs it, and dropped once no case left does.
    graphs: dict[str, object] = {}

    def directed():
        if "directed" not in graphs:
            d = nx.DiGraph()
            d.add_nodes_from(range(persons))
            d.add_edges_from(zip(src.tolist(), dst.tolist()))
            graphs["directed"] = d
        return graphs["directed"]

    # Louvain and the path search see a reciprocal pair as two edges, as
    # tessel's undirected view does; betweenness counts paths over the
    # simple graph.
    def undirected():
        if "undirected" not in graphs:
            u = nx.MultiGraph()
            u.add_nodes_from(range(persons))
            u.add_edges_from(zip(src.tolist(), dst.tolist()))
            graphs["undirected"] = u
        return graphs["undirected"]

    def weighted():
        if "weighted" not in graphs:
            u = nx.Graph()
            u.add_nodes_from(range(persons))
            # Of parallel relationships the lightest counts, as in a search.
            for a, b, w in zip(src.tolist(), dst.tolist(), weights.tolist()):
                if not u.has_edge(a, b) or u[a][b]["w"] > w:
                    u.add_edge(a, b, w=w)
            graphs["weighted"] = u
        return graphs["weighted"]

    def simple():
        if "simple" not in graphs:
            s = nx.Graph()
            s.add_nodes_from(range(persons))
            s.add_edges_from(zip(src.tolist(), dst.tolist()))
            graphs["simple"] = s
        return graphs["simple"]

    needs = {"pagerank": "directed", "betweenness": "simple", "louvain": "undirected",
             "shortest_paths": "undirected", "weak_components": "directed", "strong_components": "directed",
             "bfs": "simple", "dijkstra": "weighted", "label_propagation": "simple"}

    def scores(rows):
        return {r["id"]: r["score"] for r in rows}

    def pr_check(mine, theirs):
        got = scores(mine)
        return max(abs(got[v] - theirs[v]) for v in theirs) <= 1e-9

    def bc_check(mine, theirs):
        if not exact:
            return None
        got = scores(mine)
        return max(abs(got[v] - theirs[v]) for v in theirs) <= 1e-9

    def louvain_check(mine, theirs):
        groups = [{m["id"] for m in members} for members in mine["communities"].values()]
        q = nx.community.modularity(undirected(), groups)
        return abs(q - mine["modularity"]) <= 1e-9 and q >= nx.community.modularity(undirected(), theirs) - 0.02

    def comp_check(mine, theirs):
        return sorted(sorted(m["id"] for m in c) for c in mine) == sorted(sorted(c) for c in theirs)

    def lp_check(mine, theirs):
        # The sweeps are tessel's own (ascending order, first-met ties): the
        # partition is checked for its modularity, the count for sanity.
        groups = [{m["id"] for m in members} for members in mine["communities"].values()]
        return abs(nx.community.modularity(simple(), groups) - mine["modularity"]) <= 1e-9

    theirs = {
        "pagerank": (lambda: nx.pagerank(directed(), max_iter=100, tol=1e-12), pr_check),
        "betweenness": (lambda: nx.betweenness_centrality(simple(), k=sample, seed=1), bc_check),
        "louvain": (lambda: nx.community.louvain_communities(undirected(), seed=1), louvain_check),
        "shortest_paths": (lambda: [nx_hops(undirected(), a, b) for a, b in pairs], lambda mine, t: mine == t),
        "weak_components": (lambda: list(nx.weakly_connected_components(directed())), comp_check),
        "strong_components": (lambda: list(nx.strongly_connected_components(directed())), comp_check),
        "bfs": (lambda: dict(nx.single_source_shortest_path_length(simple(), sources[0])),
                lambda mine, t: mine == t),
        "dijkstra": (lambda: [nx_weighted(weighted(), a, b) for a, b in weighted_pairs],
                     lambda mine, t: mine == t),
        "label_propagation": (lambda: list(nx.community.asyn_lpa_communities(simple(), seed=1)), lp_check),
    }
    try:
        import igraph
    except ImportError:
        igraph = None
    ig = igraph.Graph(n=persons, edges=list(zip(src.tolist(), dst.tolist())), directed=True) if igraph else None
    ig_cases = {
        "pagerank": lambda: ig.pagerank(),
        "betweenness": lambda: ig.as_undirected().betweenness(cutoff=None) if exact else None,
        "louvain": lambda: ig.as_undirected().community_multilevel(),
        "shortest_paths": lambda: [ig.distances(a, b, mode="all") for a, b in pairs],
        "weak_components": lambda: ig.connected_components(mode="weak"),
        "strong_components": lambda: ig.connected_components(mode="strong"),
        "bfs": lambda: ig.distances(sources[0], mode="all"),
        "dijkstra": lambda: [ig.distances(a, b, weights="w", mode="all") for a, b in weighted_pairs],
        "label_propagation": lambda: ig.as_undirected().community_label_propagation(),
    }
    if ig:
        ig.es["w"] = weights.tolist()

    # The distance answers of igraph and networkit, checked equal to tessel's
    # (None where they do not import, fail or the case has no such answer).
    def hop_dict(row):
        return {i: int(d) for i, d in enumerate(row) if d < 1e300}

    def weighted_list(values):
        return [None if d is None or d > 1e300 else float(d) for d in values]

    peer_checks = {
        "bfs": (lambda mine, a: mine == hop_dict(a[0]), lambda mine, a: mine == hop_dict(a)),
        "dijkstra": (lambda mine, a: mine == weighted_list(d[0][0] for d in a),
                     lambda mine, a: mine == weighted_list(a)),
        "shortest_paths": (lambda mine, a: mine == [None if d[0][0] > 1e300 else int(d[0][0]) for d in a],
                           lambda mine, a: mine == a),
    }

    def peer_agrees(name, which, mine, theirs):
        if name not in peer_checks or theirs is None:
            return None
        return peer_checks[name][which](mine, theirs)
    for k, name in enumerate(cases):
        t, n, answer, first = median_runs(ours[name], repeats, long_run)
        for kind in [kind for kind in graphs if kind not in {needs[c] for c in cases[k:]}]:
            del graphs[kind]
        {"directed": directed, "undirected": undirected, "simple": simple, "weighted": weighted}[needs[name]]()  # built outside the timing
        fn, check = theirs[name]
        nx_s, nx_answer = capped(fn, cap)
        nx_failed = nx_answer if nx_s == "failed" else None
        if nx_failed:
            nx_s, nx_answer = None, None
        agreed = check(answer, nx_answer) if nx_answer is not None else None
        ig_s, ig_answer = None, None
        if ig and (exact or name != "betweenness"):
            ig_s, ig_answer = capped(ig_cases[name], cap)
            if ig_s == "failed" or ig_answer is None:
                ig_s, ig_answer = None, None  # failed or capped: information only
        nk_s, nk_answer = networkit_run(name)
        print(json.dumps({"case": name, "tessel": t, "n": n, "first": first, "networkx": nx_s,
                          "nx_capped": nx_answer is None and not nx_failed, "nx_failed": nx_failed,
                          "agrees": agreed, "igraph": ig_s, "networkit": nk_s,
                          "ig_agrees": peer_agrees(name, 0, answer, ig_answer),
                          "nk_agrees": peer_agrees(name, 1, answer, nk_answer)}), flush=True)


def fmt(seconds) -> str:
    if seconds is None:
        return "-"
    return f"{seconds:.2f} s" if seconds >= 1 else f"{seconds * 1e3:.1f} ms"


def cpu_model() -> str:
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="*", default=["small"], choices=list(datagen.SIZES))
    parser.add_argument("--shape", default="social", choices=SHAPES,
                        help="the social graph of bench/run.py, or a road-like grid of the same node count")
    parser.add_argument("--threads", nargs="*", type=int, default=[8, 1], help="first the one networkx runs beside")
    parser.add_argument("--pin", default=None, help='CPUs per thread count, e.g. "8=4-7;1=7"')
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--long", type=float, default=60.0, help="a tessel run this long is not repeated")
    parser.add_argument("--nx-cap", type=float, default=1800.0)
    parser.add_argument("--out", default=str(HERE / "results" / "algorithms.md"))
    parser.add_argument("--note", action="append", default=[], help="a line for the report's header")
    parser.add_argument("--exact-limit", type=int, default=EXACT_BETWEENNESS_LIMIT,
                        help=f"exact betweenness up to this many nodes, else --samples sources on both sides")
    parser.add_argument("--samples", type=int, default=SAMPLES,
                        help="betweenness sources of the sampled runs, the same on both sides")
    parser.add_argument("--no-networkx", action="store_true",
                        help="tessel only (networkx's three graphs of the large size need over 10 GB)")
    parser.add_argument("--cases", nargs="*", default=CASES, choices=CASES, help="the algorithms to time (all by default)")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        size, threads, with_nx = args.one.split(":")
        run_one(size, int(threads), with_nx == "1", args.nx_cap, args.repeats, args.long, args.exact_limit,
                args.cases, args.samples, args.shape)
        return
    pins = {}
    for item in (args.pin or "").split(";"):
        if item.strip():
            t, _, cpus = item.partition("=")
            lo, _, hi = cpus.partition("-")
            pins[int(t)] = set(range(int(lo), int(hi or lo) + 1))
    started = datetime.datetime.now()
    import tessel

    lines = [
        "# Graph algorithms beside networkx, igraph and networkit",
        "",
        f"Run {started.strftime('%Y-%m-%d %H:%M')} on {cpu_model()} ({os.cpu_count()} cores, load average "
        f"{os.getloadavg()[0]:.1f} at start), Python {platform.python_version()}, tessel {tessel.__version__}.",
        "",
        ("The social graph of bench/run.py." if args.shape == "social" else
         "A road-like square grid (each node linked to its right and lower neighbour).")
        + f" tessel: median of up to {args.repeats} first calls, each after a change to the graph (one when the "
        f"first takes over {args.long:.0f} s; `(n=k)` marks k runs). networkit: one run at each thread count. networkx and igraph: one run, in the process of the first "
        f"thread count, capped at {args.nx_cap:.0f} s (`>` marks a lower bound). Answers checked against networkx "
        "there (PageRank and exact betweenness within 1e-9 per node, Louvain modularity within 0.02 of networkx's, "
        "paths and components equal; sampled betweenness is timing only). Thread counts: "
        + ", ".join(str(t) for t in args.threads)
        + (" (pinned: " + ", ".join(f"{t} on CPUs {min(c)}-{max(c)}" if len(c) > 1 else f"{t} on CPU {min(c)}"
                                  for t, c in pins.items()) + ")" if pins else "")
        + ".",
        "",
        *[line for note in args.note for line in (note, "")],
    ]
    for size in args.sizes:
        n, m = datagen.SIZES[size]
        results: dict[int, dict[str, dict]] = {}
        for k, threads in enumerate(args.threads):
            env = {**os.environ, "TESSEL_QUERY_THREADS": str(threads), "OMP_NUM_THREADS": str(threads)}
            cpus = pins.get(threads)
            cmd = [sys.executable, __file__, "--one", f"{size}:{threads}:{1 if k == 0 and not args.no_networkx else 0}",
                   "--nx-cap", str(args.nx_cap), "--exact-limit", str(args.exact_limit), "--samples", str(args.samples), "--repeats", str(args.repeats), "--long", str(args.long),
                   "--shape", args.shape, "--cases", *args.cases]
            proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False,
                                  preexec_fn=(lambda c=cpus: os.sched_setaffinity(0, c)) if cpus else None)
            sys.stderr.write(proc.stderr)
            results[threads] = {}
            for line in proc.stdout.splitlines():
                if line.startswith("{"):
                    r = json.loads(line)
                    results[threads][r["case"]] = r
                    print(size, threads, line, flush=True)
            if proc.returncode != 0:
                lines.append(f"{size}, {threads} threads: the run failed (exit {proc.returncode}).")
        first = args.threads[0]
        head = ["algorithm"] + [f"tessel {t} thr" for t in args.threads] + ["networkx", "igraph"] + \
            [f"networkit {t} thr" for t in args.threads] + \
            [f"networkx / tessel {t} thr" for t in args.threads] + ["agrees", "igraph / networkit agree"]
        title = f"{n:,} persons / {m:,} KNOWS" if args.shape == "social" else f"grid of about {n:,} nodes"
        lines += [f"## {size}: {title}", "",
                  "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for case in args.cases:
            base = results.get(first, {}).get(case, {})
            row = [TITLES[case] + (" (exact)" if case == "betweenness" and n <= args.exact_limit else
                                   f" ({args.samples} sources)" if case == "betweenness" else "")]
            for t in args.threads:
                r = results.get(t, {}).get(case)
                row.append(fmt(r["tessel"]) + (f" (n={r['n']})" if r and r["n"] != args.repeats else "")
                           if r else "failed")
            nx_s = base.get("networkx")
            capped_run = base.get("nx_capped")
            row.append("not run" if args.no_networkx else ("> " if capped_run else "") + fmt(nx_s))
            row.append(fmt(base.get("igraph")) if base.get("igraph") is not None else "-")
            for t in args.threads:
                r = results.get(t, {}).get(case) or {}
                row.append(fmt(r.get("networkit")) if r.get("networkit") is not None else "-")
            for t in args.threads:
                r = results.get(t, {}).get(case)
                row.append(("> " if capped_run else "") + f"{nx_s / r['tessel']:.1f}" if r and nx_s else "-")
            if base.get("nx_failed"):
                row.append(f"networkx failed: {base['nx_failed']}")
            else:
                row.append({True: "yes", False: "NO", None: "not checked"}[base.get("agrees")])
            row.append(" / ".join({True: "yes", False: "NO", None: "-"}[base.get(k)]
                                  for k in ("ig_agrees", "nk_agrees")))
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    text = "\n".join(lines)
    print(text)
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
