"""Graph algorithms against networkx, same graph, same machine, same run.

    python bench/algorithms.py                          # small (100K / 1M), then large (1M / 10M)
    python bench/algorithms.py --sizes tiny --threads 1 --repeats 1
    python bench/algorithms.py --sizes small --cases shortest_paths weak_components

The graph is the benchmark's fixed-seed social graph (bench/peers/datagen.py,
the one bench/run.py loads: Person nodes, distinct KNOWS edges without
self-loops, hubs among the low ids). Timed, per size and thread count:
PageRank (100 iterations), betweenness (exact up to 100K nodes, otherwise the
same sample count on both sides), Louvain, 1,000 random-pair shortest paths,
weak and strong components. tessel's figure is the median of --repeats runs
(one run when the first takes longer than --long seconds). networkx is
single-threaded and runs once per size, in the process of the first thread
count, where each answer is checked against it within the test tolerances
(sampled betweenness: timing only); its runs are capped (--nx-cap seconds,
30 minutes by default) and then reported as a lower bound. python-igraph's
times are printed beside them when it imports. Never part of `make test`.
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

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

from peers import datagen  # noqa: E402

EXACT_BETWEENNESS_LIMIT = 100_000
SAMPLES = 100
PAIRS = 1000
CASES = ["pagerank", "betweenness", "louvain", "shortest_paths", "weak_components", "strong_components"]
TITLES = {
    "pagerank": "PageRank, 100 iterations",
    "betweenness": "betweenness",
    "louvain": "Louvain",
    "shortest_paths": f"{PAIRS:,} random-pair shortest paths",
    "weak_components": "weak components",
    "strong_components": "strong components",
}


def load_edges(size: str):
    import pandas as pd

    data = datagen.generate(size, HERE / "data")
    knows = pd.read_csv(data / "knows.csv", usecols=["src", "dst"])
    return datagen.SIZES[size][0], knows["src"].to_numpy(), knows["dst"].to_numpy()


def build_tessel(persons, src, dst):
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(persons), "name": [f"p{i}" for i in range(persons)]}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst}), "KNOWS", "Person", "src", "Person", "dst")
    return g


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


def median_runs(fn, repeats, long_run):
    times = []
    answer = None
    for _ in range(repeats):
        t, answer = timed(fn)
        times.append(t)
        if t > long_run:
            break
    return statistics.median(times), len(times), answer, times[0]


def run_one(size: str, threads: int, with_nx: bool, cap: float, repeats: int, long_run: float,
            exact_limit: int, cases: list[str], samples: int = SAMPLES) -> None:
    """Prints one JSON line per case: tessel's median, and with_nx networkx's
    and igraph's single runs and whether the answers agree."""
    import numpy as np

    persons, src, dst = load_edges(size)
    g = build_tessel(persons, src, dst)
    rng = np.random.default_rng(11)
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, persons, (PAIRS, 2))]
    exact = persons <= exact_limit
    sample = None if exact else samples
    ours = {
        "pagerank": lambda: g.pagerank(max_iterations=100, tolerance=1e-12),
        "betweenness": lambda: g.betweenness_centrality(sample_size=sample),
        "louvain": lambda: g.louvain_communities(),
        "shortest_paths": lambda: g.shortest_path_lengths_batch("Person", pairs),
        "weak_components": lambda: g.connected_components(),
        "strong_components": lambda: g.connected_components(weak=False),
    }
    if not with_nx:
        for name in cases:
            t, n, _, first = median_runs(ours[name], repeats, long_run)
            print(json.dumps({"case": name, "tessel": t, "n": n, "first": first}), flush=True)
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

    def simple():
        if "simple" not in graphs:
            s = nx.Graph()
            s.add_nodes_from(range(persons))
            s.add_edges_from(zip(src.tolist(), dst.tolist()))
            graphs["simple"] = s
        return graphs["simple"]

    needs = {"pagerank": "directed", "betweenness": "simple", "louvain": "undirected",
             "shortest_paths": "undirected", "weak_components": "directed", "strong_components": "directed"}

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

    theirs = {
        "pagerank": (lambda: nx.pagerank(directed(), max_iter=100, tol=1e-12), pr_check),
        "betweenness": (lambda: nx.betweenness_centrality(simple(), k=sample, seed=1), bc_check),
        "louvain": (lambda: nx.community.louvain_communities(undirected(), seed=1), louvain_check),
        "shortest_paths": (lambda: [nx_hops(undirected(), a, b) for a, b in pairs], lambda mine, t: mine == t),
        "weak_components": (lambda: list(nx.weakly_connected_components(directed())), comp_check),
        "strong_components": (lambda: list(nx.strongly_connected_components(directed())), comp_check),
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
    }
    for k, name in enumerate(cases):
        t, n, answer, first = median_runs(ours[name], repeats, long_run)
        for kind in [kind for kind in graphs if kind not in {needs[c] for c in cases[k:]}]:
            del graphs[kind]
        {"directed": directed, "undirected": undirected, "simple": simple}[needs[name]]()  # built outside the timing
        fn, check = theirs[name]
        nx_s, nx_answer = capped(fn, cap)
        nx_failed = nx_answer if nx_s == "failed" else None
        if nx_failed:
            nx_s, nx_answer = None, None
        agreed = check(answer, nx_answer) if nx_answer is not None else None
        ig_s = None
        if ig and (exact or name != "betweenness"):
            ig_s, ig_answer = capped(ig_cases[name], cap)
            if ig_s == "failed" or ig_answer is None:
                ig_s = None  # failed or capped: information only
        print(json.dumps({"case": name, "tessel": t, "n": n, "first": first, "networkx": nx_s,
                          "nx_capped": nx_answer is None and not nx_failed, "nx_failed": nx_failed,
                          "agrees": agreed, "igraph": ig_s}), flush=True)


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
    parser.add_argument("--sizes", nargs="*", default=list(datagen.DEFAULT_SIZES), choices=list(datagen.SIZES))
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
                args.cases, args.samples)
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
        "# Graph algorithms beside networkx",
        "",
        f"Run {started.strftime('%Y-%m-%d %H:%M')} on {cpu_model()} ({os.cpu_count()} cores, load average "
        f"{os.getloadavg()[0]:.1f} at start), Python {platform.python_version()}, tessel {tessel.__version__}.",
        "",
        f"The social graph of bench/run.py. tessel: median of up to {args.repeats} runs (one when the first takes "
        f"over {args.long:.0f} s; `(n=k)` marks k runs). networkx and igraph: one run, in the process of the first "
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
                   "--cases", *args.cases]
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
            [f"networkx / tessel {t} thr" for t in args.threads] + ["agrees"]
        lines += [f"## {size}: {n:,} persons / {m:,} KNOWS", "",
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
                r = results.get(t, {}).get(case)
                row.append(("> " if capped_run else "") + f"{nx_s / r['tessel']:.1f}" if r and nx_s else "-")
            if base.get("nx_failed"):
                row.append(f"networkx failed: {base['nx_failed']}")
            else:
                row.append({True: "yes", False: "NO", None: "not checked"}[base.get("agrees")])
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    text = "\n".join(lines)
    print(text)
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
