"""Vector search against its peers, same data, same machine, same run.

    python bench/vector_search.py                        # short: 100K x 128, 1,000 queries
    python bench/vector_search.py --size 1m              # 1M x 128, 10,000 queries
    python bench/vector_search.py --n 200000 --queries 2000 --engines tessel,hnswlib

Clustered Gaussian vectors (1,000 centres), held-out queries drawn from the
same centres, cosine similarity; the true top 10 comes from numpy brute force.
Each engine runs in a process of its own on the same data (written once to a
temporary .npy file), so its peak memory is its own: the figure given is the
growth of the process's resident set past what it held with the data loaded
(the peak is reset once the data is in).

For each engine: the load of the vectors (tessel: `set_node_embeddings` from an
(ids, vectors) pair and from the dict of rows users write; peers: their own
add), the HNSW build (m 16, ef_construction 200, --build-threads threads),
and then, one query per call from 1 and from 8 calling threads (each peer's
own threads set to 1), the queries per second at the smallest search width
whose recall@10 reaches --recall (tessel: its index's ef_search, rebuilt for
each width tried, of which a search uses at least 4 * k; peers: their search
width, set without a rebuild). The
first query after the build is timed apart. hnswlib and faiss come from
bench/install-peers; a peer that cannot be imported is reported as
unavailable. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE.parent / "build" / "bench-peers"
SIZES = {"short": (100_000, 1_000), "1m": (1_000_000, 10_000)}
WIDTHS = (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)


def clustered(rng, n, dim, middle):
    out = np.empty((n, dim), dtype=np.float32)
    step = 100_000
    for at in range(0, n, step):  # in pieces, so no float64 copy of the whole set is made
        m = min(step, n - at)
        out[at:at + m] = middle[rng.integers(0, len(middle), size=m)] + rng.normal(size=(m, dim))
    return out


def make_data(args, folder):
    rng = np.random.default_rng(1)
    middle = rng.normal(size=(args.centres, args.dim)) * 2
    data = clustered(rng, args.n, args.dim, middle)
    queries = clustered(rng, args.queries, args.dim, middle)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.empty((args.queries, args.k), dtype=np.int64)
    t = time.perf_counter()
    for at in range(0, args.queries, 256):
        scores = qunit[at:at + 256] @ unit.T
        truth[at:at + 256] = np.argpartition(-scores, args.k, axis=1)[:, :args.k]
    numpy_qps = args.queries / (time.perf_counter() - t)
    del unit
    np.save(folder / "data.npy", data)
    np.save(folder / "queries.npy", queries)
    np.save(folder / "truth.npy", truth)
    return numpy_qps


def rss_kb(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def reset_peak():
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass
    return rss_kb("VmRSS")


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def per_second(search, queries, threads):
    """Queries per second with `threads` callers, each making one query per
    call over its share, and every answer in query order."""
    shares = [range(i, len(queries), threads) for i in range(threads)]
    found = [None] * len(queries)

    def run(share):
        for i in share:
            found[i] = search(queries[i])

    t = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(run, shares))
    return len(queries) / (time.perf_counter() - t), found


class Tessel:
    def __init__(self, args):
        import tessel
        import pandas as pd
        self.tessel, self.pd, self.args = tessel, pd, args

    def load(self, data):
        n = len(data)
        g = self.tessel.KnowledgeGraph()
        g.add_nodes(self.pd.DataFrame({"id": np.arange(n), "body": ["x"] * n}), "V", "id")
        t = time.perf_counter()
        extra = {}
        try:
            g.set_node_embeddings("V", "body", (np.arange(n), data))
        except TypeError:  # a module that takes the dict of rows only
            extra["pair_unsupported"] = True
            g.set_node_embeddings("V", "body", {i: data[i] for i in range(n)})
        took = time.perf_counter() - t
        if self.args.dict_load and "pair_unsupported" not in extra:
            rows = {i: data[i] for i in range(n)}
            t = time.perf_counter()
            g.set_node_embeddings("V", "body", rows)
            extra["load_dict_s"] = time.perf_counter() - t
            del rows
        self.g = g
        return took, extra

    def build(self, width):
        self.g.build_vector_index("V", "body", m=16, ef_construction=200, ef_search=width)

    def search(self, q):
        return [h["id"] for h in self.g.vector_search("body", q, top_k=self.args.k, returning=[])]

    rebuild_per_width = True


class Hnswlib:
    def __init__(self, args):
        import hnswlib
        self.hnswlib, self.args = hnswlib, args

    def load(self, data):
        self.index = self.hnswlib.Index(space="cosine", dim=data.shape[1])
        self.index.init_index(max_elements=len(data), ef_construction=200, M=16)
        self.data = data
        return 0.0, {}

    def build(self, width):
        if width is None:
            self.index.add_items(self.data, np.arange(len(self.data)), num_threads=self.args.build_threads)
            self.index.set_num_threads(1)
        else:
            self.index.set_ef(width)

    def search(self, q):
        return self.index.knn_query(q, k=self.args.k)[0][0]

    rebuild_per_width = False


class Faiss:
    def __init__(self, args):
        import faiss
        self.faiss, self.args = faiss, args

    def load(self, data):
        self.index = self.faiss.IndexHNSWFlat(data.shape[1], 16, self.faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = 200
        self.data = data / np.linalg.norm(data, axis=1, keepdims=True)
        return 0.0, {}

    def build(self, width):
        if width is None:
            self.faiss.omp_set_num_threads(self.args.build_threads)
            self.index.add(self.data)
            del self.data
            self.faiss.omp_set_num_threads(1)
        else:
            self.index.hnsw.efSearch = width

    def search(self, q):
        return self.index.search((q / np.linalg.norm(q))[None, :], self.args.k)[1][0]

    rebuild_per_width = False


ENGINES = {"tessel": Tessel, "hnswlib": Hnswlib, "faiss": Faiss}


def child(args):
    folder = pathlib.Path(args.folder)
    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    base = reset_peak()
    try:
        engine = ENGINES[args.child](args)
    except ImportError as e:
        print(json.dumps({"engine": args.child, "unavailable": str(e)}))
        return
    out = {"engine": args.child}
    load_s, extra = engine.load(data)
    out["load_s"] = load_s
    out.update(extra)
    threads = [int(t) for t in args.threads.split(",")]
    tuned = None
    for width in WIDTHS:
        if engine.rebuild_per_width or "build_s" not in out:
            t = time.perf_counter()
            engine.build(width if engine.rebuild_per_width else None)
            if "build_s" not in out:
                out["build_s"] = time.perf_counter() - t
        if not engine.rebuild_per_width:
            engine.build(width)
        t = time.perf_counter()
        engine.search(queries[0])
        first = time.perf_counter() - t
        qps, found = per_second(engine.search, queries, 1)
        got = recall(found, truth)
        out.setdefault("tried", []).append([width, round(qps), round(got, 4)])
        if got >= args.recall:
            tuned = width
            out["first_query_ms"] = first * 1e3
            break
    out["peak_growth_mb"] = (rss_kb("VmHWM") - base) / 1024
    if tuned is None:
        out["never_reached"] = args.recall
        print(json.dumps(out))
        return
    out["width"] = tuned
    out["qps"] = {}
    for n in threads:
        qps, found = per_second(engine.search, queries, n)
        out["qps"][str(n)] = qps
        out["recall"] = recall(found, truth)
    out["peak_growth_mb"] = (rss_kb("VmHWM") - base) / 1024
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=sorted(SIZES), default="short")
    ap.add_argument("--n", type=int)
    ap.add_argument("--queries", type=int)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--recall", type=float, default=0.95)
    ap.add_argument("--threads", default="1,8", help="calling threads of the query runs")
    ap.add_argument("--build-threads", type=int, default=8)
    ap.add_argument("--engines", default="tessel,hnswlib,faiss")
    ap.add_argument("--no-dict-load", dest="dict_load", action="store_false",
                    help="skip timing tessel's load from a dict of rows")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    args = ap.parse_args()
    n, queries = SIZES[args.size]
    args.n = args.n or n
    args.queries = args.queries or queries
    if args.child:
        child(args)
        return
    print(f"n {args.n}, dim {args.dim}, {args.queries} queries, k {args.k}, recall@{args.k} >= {args.recall}; "
          f"build threads {args.build_threads}; load average {os.getloadavg()[0]:.1f}")
    env = dict(os.environ)
    env["TESSEL_QUERY_THREADS"] = str(args.build_threads)
    env["OMP_NUM_THREADS"] = str(args.build_threads)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH"), str(PEERS)] if p)
    # The children take the parent's options but --engines (and its value
    # when it comes as a word of its own).
    child_argv, skip = [], False
    for a in sys.argv[1:]:
        if skip:
            skip = False
        elif a == "--engines":
            skip = True
        elif not a.startswith("--engines="):
            child_argv.append(a)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        numpy_qps = make_data(args, pathlib.Path(tmp))
        print(f"numpy brute force (batches of 256): {numpy_qps:,.0f} queries/s")
        for name in args.engines.split(","):
            cmd = [sys.executable, __file__, "--child", name, "--folder", tmp] + child_argv
            run = subprocess.run(cmd, env=env, capture_output=True, text=True)
            lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
            if run.returncode != 0 or not lines:
                print(f"{name}: failed\n{run.stderr[-2000:]}")
                continue
            r = json.loads(lines[-1])
            results[name] = r
            if "unavailable" in r:
                print(f"{name}: unavailable ({r['unavailable']}; bench/install-peers)")
                continue
            line = f"{name}: load {r['load_s']:.2f} s"
            if r.get("pair_unsupported"):
                line += " (from a dict of rows: this module takes no (ids, vectors) pair)"
            if "load_dict_s" in r:
                line += f" (from a dict of rows {r['load_dict_s']:.2f} s)"
            line += f", build {r['build_s']:.1f} s, peak growth {r['peak_growth_mb']:,.0f} MB"
            print(line)
            print(f"  widths tried (width, queries/s, recall): {r['tried']}")
            if "never_reached" in r:
                print(f"  never reached recall {r['never_reached']}")
                continue
            print(f"  width {r['width']}: first query {r['first_query_ms']:.2f} ms, recall {r['recall']:.3f}, " +
                  ", ".join(f"{t} threads {q:,.0f} queries/s" for t, q in r["qps"].items()))
    ours = results.get("tessel", {})
    for name, r in results.items():
        if name == "tessel" or "qps" not in r or "qps" not in ours:
            continue
        ratios = ", ".join(f"{t} threads {r['qps'][t] / ours['qps'][t]:.2f}x" for t in ours["qps"] if t in r["qps"])
        print(f"time tessel / {name} (1.0 = even): {ratios}; memory {ours['peak_growth_mb'] / r['peak_growth_mb']:.2f}x")


if __name__ == "__main__":
    main()
