"""A shop graph beside the column-store peers: users, products and PURCHASED
relationships that carry `amount` and `date`, queried by their relationship
properties, by filters on both endpoints and by relationship top-k.

    python bench/shop.py                              # small, then large
    python bench/shop.py --sizes small --threads 8,1
    python bench/shop.py --engines tessel,kuzu --workloads spend,prefix
    python bench/run.py --suite shop --sizes small    # the same, through the runner
    python bench/shop.py --engines tessel --threads 1,2,4,8,15 --workloads copurchase,streamagg   # a thread sweep

Sizes: small 20,000 users / 5,000 products / 200,000 PURCHASED; large
200,000 users / 50,000 products / 2,000,000 PURCHASED (fixed seed, CSV files
cached under bench/data/shop-<size>/). Every engine runs in a process of its
own (the two column-store peers cannot share one interpreter) and holds its
graph at once; each workload's runs take turns between the engines (a
warm-up each, then five rounds of one timed run per engine, the order turning
each round), and the figure is the median. The first call (the warm-up) is
reported apart. Answers are compared across engines; a differing answer is
marked. tessel loads with add_nodes() / add_relationships(), the peers COPY
FROM the CSV files. The tessel under test is the one Python imports, or the
one in --module (a directory, e.g. a Release build installed with pip
--target). The result goes to bench/results/shop.md (and is printed).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

GENERATOR_VERSION = 1
SEED = 20_251_231
# users, products, PURCHASED
SIZES = {"tiny": (2_000, 500, 20_000), "small": (20_000, 5_000, 200_000), "large": (200_000, 50_000, 2_000_000)}
DEFAULT_SIZES = ["small", "large"]
PRODUCT_BASE = 10_000_000  # product ids start here: no user shares an id with a product
COUNTRIES = ["AR", "AU", "BR", "CA", "CN", "DE", "ES", "FR", "GB", "IN", "IT", "JP", "KR", "MX", "NL", "NO",
             "PL", "SE", "US", "ZA"]
CATEGORIES = ["books", "garden", "toys", "kitchen", "music", "sports", "tools", "games", "office", "beauty"]
WORDS = ["Lamp", "Chair", "Kettle", "Racket", "Novel", "Drill", "Puzzle", "Stapler", "Guitar", "Candle", "Shovel",
         "Blender"]
STARTS = 50  # anchors of the co-purchase workload
REACH_STARTS = 5  # users whose reach is counted, a statement each

Q_COUNTS = ["MATCH (u:User) RETURN count(u)", "MATCH (p:Product) RETURN count(p)",
            "MATCH (:User)-[r:PURCHASED]->(:Product) RETURN count(r)"]
QUERIES = {
    "spend": ("MATCH (u:User)-[r:PURCHASED]->(p:Product) "
              "WHERE u.age >= 30 AND u.country <> 'NO' AND p.category = 'books' AND r.amount >= 50.0 "
              "RETURN u.id AS id, sum(r.amount) AS spend ORDER BY spend DESC, id ASC LIMIT 20"),
    "prefix": ("MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE p.name STARTS WITH 'Lamp 1' "
               "RETURN count(*) AS n, sum(r.amount) AS total"),
    "reltopk": ("MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE r.date >= '2024-03-01' AND r.date < '2024-04-01' "
                "RETURN u.id AS uid, p.id AS pid, r.amount AS amount ORDER BY amount DESC, uid ASC, pid ASC LIMIT 10"),
    "copurchase": ("UNWIND $pids AS i MATCH (p:Product {id: i})<-[:PURCHASED]-(u:User)-[:PURCHASED]->(q:Product) "
                   "WHERE q.id <> i WITH i, q, count(DISTINCT u) AS c RETURN count(*) AS pairs, sum(c) AS buyers"),
    "reach": "MATCH (u:User {id: $uid})-[:PURCHASED*1..2]-(x) WHERE x.id <> $uid RETURN count(DISTINCT x) AS reached",
    "streamagg": ("MATCH (u:User)-[r:PURCHASED]->(p:Product) WHERE r.amount + u.age > 150.0 "
                  "RETURN count(*) AS n, count(DISTINCT p) AS products, sum(r.amount) AS total"),
}
TITLES = {
    "spend": "per-user spend, filtered on user, product and relationship, top 20",
    "prefix": "purchases of products named with a prefix, count and sum(r.amount)",
    "reltopk": "ORDER BY r.amount DESC LIMIT 10 over a month of purchases",
    "copurchase": f"co-purchased products of {STARTS} products, count(DISTINCT buyer)",
    "reach": f"*1..2 reach of {REACH_STARTS} users (one statement each), count(DISTINCT x)",
    "streamagg": "purchases whose amount and buyer's age pass a sum, count(DISTINCT product) and sum(r.amount)",
}
WORKLOADS = list(QUERIES)
ENGINES = ["tessel", "kuzu", "ladybug"]
REPEATS = 5


def generate(size: str) -> pathlib.Path:
    """Writes (or finds cached) users.csv, products.csv, purchased.csv and
    params.json for `size` and returns their directory."""
    import numpy as np
    import pandas as pd

    n_users, n_products, n_rels = SIZES[size]
    out = HERE / "data" / f"shop-{size}"
    meta = {"version": GENERATOR_VERSION, "seed": SEED, "sizes": SIZES[size]}
    meta_path = out / "meta.json"
    if meta_path.exists() and json.loads(meta_path.read_text()) == json.loads(json.dumps(meta)):
        return out
    out.mkdir(parents=True, exist_ok=True)
    meta_path.unlink(missing_ok=True)
    rng = np.random.default_rng(SEED)
    users = pd.DataFrame({
        "id": np.arange(n_users, dtype=np.int64),
        "name": [f"User {i}" for i in range(n_users)],
        "age": rng.integers(16, 90, size=n_users, dtype=np.int64),
        "country": np.array(COUNTRIES, dtype=object)[rng.integers(0, len(COUNTRIES), size=n_users)],
    })
    pids = PRODUCT_BASE + np.arange(n_products, dtype=np.int64)
    products = pd.DataFrame({
        "id": pids,
        "name": [f"{WORDS[i % len(WORDS)]} {i // len(WORDS)}" for i in range(n_products)],
        "category": np.array(CATEGORIES, dtype=object)[rng.integers(0, len(CATEGORIES), size=n_products)],
        "price": np.round(rng.uniform(1, 500, size=n_products), 2),
    })
    # Distinct (user, product) pairs; popular products among the low ids.
    keys = np.empty(0, dtype=np.int64)
    while keys.size < n_rels:
        want = int((n_rels - keys.size) * 1.1) + 16
        src = rng.integers(0, n_users, size=want, dtype=np.int64)
        dst = np.minimum((n_products * rng.random(want) ** 2).astype(np.int64), n_products - 1)
        keys = np.unique(np.concatenate([keys, src * n_products + dst]))
    keys = rng.permutation(keys)[:n_rels]
    days = rng.integers(0, 366, size=n_rels)
    dates = (np.datetime64("2024-01-01") + days).astype(str)
    purchased = pd.DataFrame({
        "src": keys // n_products, "dst": PRODUCT_BASE + keys % n_products,
        "amount": np.round(rng.uniform(1, 200, size=n_rels), 2), "date": dates,
    })
    users.to_csv(out / "users.csv", index=False)
    products.to_csv(out / "products.csv", index=False)
    purchased.to_csv(out / "purchased.csv", index=False)
    params = {"pids": [int(x) for x in PRODUCT_BASE + rng.choice(min(n_products, 2_000), STARTS, replace=False)],
              "uids": [int(x) for x in rng.choice(n_users, STARTS, replace=False)]}
    (out / "params.json").write_text(json.dumps(params))
    meta_path.write_text(json.dumps(meta))  # last: marks the set complete
    return out


def answer_of(w: str, rows: list[list]) -> list:
    """A form every engine's rows compare equal in (sums to the cent)."""
    if w == "spend":
        # Equal spends may differ in their last bits between engines (the
        # sums run in other orders): ties are ordered on the cent values.
        return sorted(([int(a), round(float(b), 2)] for a, b in rows), key=lambda r: (-r[1], r[0]))
    if w == "prefix":
        return [int(rows[0][0]), round(float(rows[0][1] or 0), 2)]
    if w == "streamagg":
        return [int(rows[0][0]), int(rows[0][1]), round(float(rows[0][2] or 0), 2)]
    if w == "reltopk":
        return [[int(a), int(b), round(float(c), 2)] for a, b, c in rows]
    return [int(v or 0) for v in rows[0]]


# ---------------------------------------------------------------- workers

class TesselShop:
    def __init__(self, threads: int, work: pathlib.Path):
        import tessel

        self.mod = tessel
        self.parallel = threads > 1
        self.g = tessel.KnowledgeGraph()
        self.g.set_default_max_work_units(1 << 62)

    def version(self):
        return self.mod.__version__

    def load(self, data: pathlib.Path):
        import pandas as pd

        self.g.add_nodes(pd.read_csv(data / "users.csv"), "User", "id")
        self.g.add_nodes(pd.read_csv(data / "products.csv"), "Product", "id")
        self.g.add_relationships(pd.read_csv(data / "purchased.csv"), "PURCHASED", "User", "src", "Product", "dst")

    def query(self, text, params):
        return [list(r.values()) for r in self.g.cypher(text, params=params or {}, parallel=self.parallel)]


class PeerShop:
    def __init__(self, module: str, threads: int, work: pathlib.Path):
        import importlib
        import shutil

        self.mod = importlib.import_module(module)
        path = work / f"{module}-shop.db"
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink(missing_ok=True)
        self.db = self.mod.Database(str(path), max_num_threads=threads)
        self.conn = self.mod.Connection(self.db, num_threads=threads)
        self.conn.execute("CREATE NODE TABLE User(id INT64, name STRING, age INT64, country STRING, PRIMARY KEY(id))")
        self.conn.execute("CREATE NODE TABLE Product(id INT64, name STRING, category STRING, price DOUBLE, "
                          "PRIMARY KEY(id))")
        self.conn.execute("CREATE REL TABLE PURCHASED(FROM User TO Product, amount DOUBLE, date STRING)")

    def version(self):
        return self.mod.__version__

    def load(self, data: pathlib.Path):
        for table, csv in (("User", "users.csv"), ("Product", "products.csv"), ("PURCHASED", "purchased.csv")):
            self.conn.execute(f"COPY {table} FROM '{(data / csv).resolve()}' (HEADER=true)")

    def query(self, text, params):
        return self.conn.execute(text, params or {}).get_all()


def worker(engine: str, size: str, threads: int) -> int:
    """One engine's process: loads, then runs one workload per stdin line,
    answering with one JSON line each."""
    data = generate(size)
    work = ROOT / "build" / "bench-work" / f"shop-{engine}-{size}-{threads}"
    work.mkdir(parents=True, exist_ok=True)
    params = json.loads((data / "params.json").read_text())
    try:
        e = TesselShop(threads, work) if engine == "tessel" else PeerShop(engine, threads, work)
    except ImportError as exc:
        print(json.dumps({"unavailable": str(exc)}), flush=True)
        return 0
    start = time.perf_counter()
    e.load(data)
    load_s = time.perf_counter() - start
    counts = [int(e.query(q, None)[0][0]) for q in Q_COUNTS]
    print(json.dumps({"ready": str(e.version()), "load_s": load_s, "counts": counts}), flush=True)
    for line in sys.stdin:
        w = line.strip()
        if not w:
            continue
        try:
            start = time.perf_counter()
            if w == "reach":
                answer = [sum(int(e.query(QUERIES[w], {"uid": u})[0][0]) for u in params["uids"][:REACH_STARTS])]
            else:
                rows = e.query(QUERIES[w], {"pids": params["pids"]} if w == "copurchase" else None)
                answer = answer_of(w, rows)
            t = time.perf_counter() - start
            print(json.dumps({"t": t, "answer": answer}), flush=True)
        except Exception as exc:  # reported, never dropped
            print(json.dumps({"failed": f"{type(exc).__name__}: {str(exc)[:160]}"}), flush=True)
    return 0


# ---------------------------------------------------------------- runner

def fmt(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"


def start_worker(engine: str, size: str, threads: int, module: str | None) -> subprocess.Popen:
    env = dict(os.environ, TESSEL_QUERY_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    paths = [str(ROOT / "build" / "bench-peers")]
    if module and engine == "tessel":
        paths.insert(0, module)
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, __file__, "--worker", engine, size, str(threads)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=HERE)


def ask(proc: subprocess.Popen, w: str) -> dict:
    proc.stdin.write(w + "\n")
    proc.stdin.flush()
    line = proc.stdout.readline()
    return json.loads(line) if line else {"failed": "worker stopped"}


def run_size(size: str, threads: int, engines: list[str], workloads: list[str], module: str | None) -> list[str]:
    procs = {e: start_worker(e, size, threads, module) for e in engines}
    ready = {}
    for e, p in procs.items():
        line = p.stdout.readline()
        ready[e] = json.loads(line) if line else {"unavailable": "worker stopped while loading"}
        print(f"  {e}: {ready[e]}", flush=True)
    live = [e for e in engines if "ready" in ready[e]]
    counts = {json.dumps(ready[e]["counts"]) for e in live}
    n_users, n_products, n_rels = SIZES[size]
    lines = [f"### {size}: {n_users:,} users, {n_products:,} products, {n_rels:,} PURCHASED, "
             f"{threads} thread{'s' if threads > 1 else ''}", ""]
    peers = [e for e in live if e != "tessel"]
    head = ["workload", *[f"{e}" for e in live], "tessel first call"] + [f"tessel / {p}" for p in peers]
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines.append("| load | " + " | ".join(fmt(ready[e]["load_s"]) for e in live) + " | - |"
                 + " - |" * len(peers))
    notes = [] if len(counts) <= 1 else [f"counts differ: {[ready[e]['counts'] for e in live]}"]
    for w in workloads:
        samples: dict[str, list[float]] = {e: [] for e in live}
        answers: dict[str, object] = {}
        first: dict[str, float] = {}
        failed: dict[str, str] = {}
        for e in live:
            ev = ask(procs[e], w)
            if "failed" in ev:
                failed[e] = ev["failed"]
            else:
                first[e], answers[e] = ev["t"], ev["answer"]
        for turn in range(REPEATS):
            order = [e for e in live if e not in failed]
            k = turn % max(1, len(order))
            for e in order[k:] + order[:k]:
                ev = ask(procs[e], w)
                if "failed" in ev:
                    failed[e] = ev["failed"]
                    continue
                samples[e].append(ev["t"])
        med = {e: statistics.median(samples[e]) if samples[e] and e not in failed else None for e in live}
        agreed = None
        if answers:
            votes = [json.dumps(answers[e]) for e in live if e in answers]
            agreed = max(set(votes), key=votes.count)
        cells = []
        for e in live:
            if e in failed:
                cells.append(f"failed ({failed[e][:60]})")
            else:
                wrong = json.dumps(answers[e]) != agreed
                cells.append(fmt(med[e]) + (" ✗ wrong answer" if wrong else ""))
                if wrong:
                    notes.append(f"{w}: {e} answered {json.dumps(answers[e])[:160]}, others {agreed[:160]}")
        row = [TITLES[w], *cells, fmt(first.get("tessel"))]
        for p in peers:
            t, m = med.get("tessel"), med.get(p)
            row.append(f"{t / m:.2f}" if t and m else "-")
        lines.append("| " + " | ".join(row) + " |")
        print(lines[-1], flush=True)
    for p in procs.values():
        p.stdin.close()
        p.wait()
    versions = ", ".join(f"{e} {ready[e]['ready']}" if "ready" in ready[e]
                         else f"{e} unavailable ({ready[e].get('unavailable', '')[:80]})" for e in engines)
    return lines + [""] + [f"- {n}" for n in notes] + ([""] if notes else []) + [f"Engines: {versions}.", ""]


def main(argv: list[str]) -> int:
    if argv[:1] == ["--worker"]:
        return worker(argv[1], argv[2], int(argv[3]))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=",".join(DEFAULT_SIZES))
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--threads", default="8,1", help="comma-separated thread counts")
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    ap.add_argument("--module", default=None, help="a directory holding the tessel module to time")
    ap.add_argument("--out", default=str(HERE / "results" / "shop.md"))
    args = ap.parse_args(argv)
    sizes = [s for s in args.sizes.split(",") if s]
    workloads = [w for w in args.workloads.split(",") if w]
    for s in sizes:
        if s not in SIZES:
            ap.error(f"unknown size {s!r}; known: {', '.join(SIZES)}")
    for w in workloads:
        if w not in QUERIES:
            ap.error(f"unknown workload {w!r}; known: {', '.join(WORKLOADS)}")
    started = datetime.datetime.now()
    load = os.getloadavg()[0]
    report = ["# tessel on a shop graph beside the column-store peers", "",
              f"Run {started.strftime('%Y-%m-%d %H:%M')} ({platform.machine()}, {os.cpu_count()} cores, load "
              f"average {load:.1f} at start). Each figure: median of {REPEATS} timed runs after a warm-up, the "
              "engines taking turns; `tessel first call` is the warm-up. The ratio is tessel / peer: below 1 "
              "tessel is faster. ✗: answer differs from the other engines'.", ""]
    for size in sizes:
        t = time.monotonic()
        generate(size)
        print(f"== {size} (data ready in {time.monotonic() - t:.1f} s)", flush=True)
        for threads in [int(x) for x in args.threads.split(",") if x]:
            report += run_size(size, threads, [e for e in args.engines.split(",") if e], workloads, args.module)
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(report))
    print("\n".join(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
