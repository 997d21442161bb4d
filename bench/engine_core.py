"""The engine core beside its peers: a filtered scan with aggregation, a
point-in-polygon filter, an independent copy and a bulk property update.

    python bench/engine_core.py                    # 1M persons / 10M KNOWS
    python bench/engine_core.py --size small       # 100K persons / 1M KNOWS
    python bench/engine_core.py --threads 1,8 --skip-networkx

Measured on the `make bench` social graph, each as the median of the timed
runs after one warm-up, every engine in a process of its own pinned to as
many processors as it has threads (tessel's statements ask for
`parallel=True` when it has more than one):

- filtered scan and aggregation, `MATCH (p:Person) WHERE p.age > 30 RETURN
  p.city, count(*), avg(p.age)`, in tessel and kuzu at each thread count;
- point-in-polygon: one point node per person (latitude and longitude drawn
  over a box), counted inside a 64-vertex polygon with a hole, by tessel's
  `contains()` in a Cypher filter and by shapely's vectorised `contains_xy`
  over the same coordinates held in numpy arrays;
- an independent copy of the whole graph: tessel's `copy()` (which shares
  its source's storage until one side writes) and `copy()` followed by one
  write to the copy, against networkx's `G.copy()` of the same graph as a
  DiGraph with the same node and edge attributes;
- a bulk property update of every person: Cypher `MATCH (p:Person) SET
  p.score = p.age * 2` in tessel and kuzu, and tessel's
  `select('Person').update({...})`.

Every answer is checked against the others (counts, sums). The result goes
to bench/results/engine_core.md (and is printed) with the load average.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, os.environ.get("TESSEL_BENCH_PEERS", str(HERE.parent / "build" / "bench-peers")))

AGG = "MATCH (p:Person) WHERE p.age > 30 RETURN p.city, count(*), avg(p.age)"
SET = "MATCH (p:Person) SET p.score = p.age * 2"
SET_CHECK = "MATCH (p:Person) RETURN sum(p.score)"
# Points over a box around the polygon: latitude 0..10, longitude 0..20.
BOX = (0.0, 10.0, 0.0, 20.0)


def polygon_rings() -> tuple[list[tuple[float, float]], list[tuple[float, float]]]:
    """A 64-vertex star-like exterior (x = longitude, y = latitude) and a
    square hole, both closed."""
    cx, cy = 10.0, 5.0
    outer = []
    for k in range(64):
        a = 2 * math.pi * k / 64
        r = 4.5 if k % 2 == 0 else 3.0
        outer.append((cx + 2 * r * math.cos(a), cy + r * math.sin(a)))
    outer.append(outer[0])
    hole = [(9.0, 4.0), (9.0, 6.0), (11.0, 6.0), (11.0, 4.0), (9.0, 4.0)]
    return outer, hole


def polygon_wkt() -> str:
    outer, hole = polygon_rings()

    def ring(points):
        return "(" + ", ".join(f"{x!r} {y!r}" for x, y in points) + ")"

    return f"POLYGON({ring(outer)}, {ring(hole)})"


def load_average() -> str:
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def timed(fn, runs: int) -> tuple[float, object]:
    answer = fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        answer = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), answer


def points(n: int):
    import numpy as np

    rng = np.random.default_rng(7)
    lat = rng.uniform(BOX[0], BOX[1], size=n)
    lon = rng.uniform(BOX[2], BOX[3], size=n)
    return lat, lon


def agg_digest(rows) -> list:
    return sorted((str(c), int(n), round(float(a), 6)) for c, n, a in rows)


# --- workers: each runs in its own process and prints one JSON object ---

def worker_tessel(data: pathlib.Path, threads: int, runs: int, copy: bool) -> dict:
    import pandas as pd

    import tessel

    persons = pd.read_csv(data / "persons.csv")
    g = tessel.KnowledgeGraph()
    g.set_default_max_work_units(1 << 62)
    g.add_nodes(persons, "Person", "id")
    knows = None
    if copy:
        knows = pd.read_csv(data / "knows.csv")
        g.add_relationships(knows, "KNOWS", "Person", "src", "Person", "dst")
    out: dict = {}
    parallel = threads > 1
    out["agg"] = timed(lambda: agg_digest(tuple(r.values()) for r in g.cypher(AGG, parallel=parallel)), runs)
    if copy:
        # The copy alone is timed; its size is read afterwards.
        seconds, _ = timed(lambda: g.copy(), runs)
        out["copy"] = (seconds, len(g.copy()))

        # A copy shares its source's storage until one of them writes: the
        # first write to the copy makes its own.
        def copy_and_write():
            c = g.copy()
            c.cypher("MATCH (p:Person {id: 0}) SET p.age = 1")
            return len(c)

        out["copy_write"] = timed(copy_and_write, runs)

    lat, lon = points(len(persons))
    pts = pd.DataFrame({"id": range(len(persons)), "latitude": lat, "longitude": lon})
    g.add_nodes(pts, "Spot", "id")
    wkt = polygon_wkt()
    pip = "MATCH (s:Spot) WHERE contains($poly, point(s.latitude, s.longitude)) RETURN count(s)"
    out["pip"] = timed(lambda: int(g.cypher(pip, params={"poly": wkt}, parallel=parallel).scalar()), runs)

    def cypher_set():
        g.cypher(SET, parallel=parallel)
        return int(g.cypher(SET_CHECK, parallel=parallel).scalar())

    out["set"] = timed(cypher_set, runs)

    def fluent_update():
        result = g.select("Person").update({"flag": 1})
        return int(result["nodes_updated"])

    out["update"] = timed(fluent_update, runs)
    return out


def worker_kuzu(data: pathlib.Path, threads: int, runs: int, work: pathlib.Path) -> dict:
    import kuzu

    db = kuzu.Database(str(work / f"kuzu-{threads}.db"))
    conn = kuzu.Connection(db)
    conn.set_max_threads_for_exec(threads)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, score INT64, "
                 "PRIMARY KEY(id))")
    conn.execute(f"COPY Person(id, name, age, city) FROM '{data / 'persons.csv'}' (header=true)")
    out: dict = {}

    def rows(q):
        r = conn.execute(q)
        got = []
        while r.has_next():
            got.append(r.get_next())
        return got

    out["agg"] = timed(lambda: agg_digest(rows(AGG)), runs)

    def cypher_set():
        conn.execute(SET)
        return int(rows(SET_CHECK)[0][0])

    out["set"] = timed(cypher_set, runs)
    return out


def worker_shapely(n: int, runs: int) -> dict:
    import shapely

    lat, lon = points(n)
    outer, hole = polygon_rings()
    poly = shapely.Polygon(outer, [hole])
    shapely.prepare(poly)
    return {"pip": timed(lambda: int(shapely.contains_xy(poly, lon, lat).sum()), runs)}


def worker_networkx(data: pathlib.Path, runs: int) -> dict:
    import networkx as nx
    import pandas as pd

    persons = pd.read_csv(data / "persons.csv")
    knows = pd.read_csv(data / "knows.csv")
    g = nx.DiGraph()
    g.add_nodes_from((int(i), {"name": nm, "age": int(a), "city": c})
                     for i, nm, a, c in zip(persons["id"], persons["name"], persons["age"], persons["city"]))
    g.add_edges_from((int(s), int(d), {"since": int(y)})
                     for s, d, y in zip(knows["src"], knows["dst"], knows["since"]))
    return {"copy": timed(lambda: g.copy().number_of_nodes(), max(1, runs // 2))}


def run_worker(args: list[str], threads: int, cpus: list[int]) -> dict:
    env = dict(os.environ, TESSEL_QUERY_THREADS=str(threads))
    cmd = ["taskset", "-c", ",".join(map(str, cpus[:threads])), sys.executable, __file__, *args]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker {' '.join(args)} failed")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def ratio(a, b) -> str:
    return f"{a / b:.2f}" if a and b else "-"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="large")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-kuzu", action="store_true")
    ap.add_argument("--skip-networkx", action="store_true")
    ap.add_argument("--out", default=str(HERE / "results" / "engine_core.md"))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--worker-threads", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--copy", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        data = pathlib.Path(args.data) if args.data else None
        if args.worker == "tessel":
            out = worker_tessel(data, args.worker_threads, args.runs, args.copy)
        elif args.worker == "kuzu":
            out = worker_kuzu(data, args.worker_threads, args.runs, pathlib.Path(args.work))
        elif args.worker == "shapely":
            out = worker_shapely(args.n, args.runs)
        else:
            out = worker_networkx(data, args.runs)
        print(json.dumps(out))
        return

    from peers import datagen

    data = datagen.generate(args.size, HERE / "data")
    n, m = datagen.SIZES[args.size]
    thread_counts = [int(t) for t in args.threads.split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    work = pathlib.Path(tempfile.mkdtemp(prefix="engine-core-"))
    base = ["--data", str(data), "--runs", str(args.runs), "--work", str(work)]
    results: dict = {}
    try:
        for t in thread_counts:
            copy = t == max(thread_counts)
            results[("tessel", t)] = run_worker(["--worker", "tessel", "--worker-threads", str(t), *base]
                                                + (["--copy"] if copy else []), t, cpus)
            if not args.skip_kuzu:
                results[("kuzu", t)] = run_worker(["--worker", "kuzu", "--worker-threads", str(t), *base], t, cpus)
        results[("shapely", 1)] = run_worker(["--worker", "shapely", "--n", str(n), "--runs", str(args.runs)], 1, cpus)
        if not args.skip_networkx:
            results[("networkx", 1)] = run_worker(["--worker", "networkx", *base], 1, cpus)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    import tessel

    lines = [
        "# The engine core beside its peers",
        "",
        f"Run {time.strftime('%Y-%m-%d %H:%M')} with `bench/engine_core.py --size {args.size}`: "
        f"{n:,} persons / {m:,} KNOWS, tessel {tessel.__version__}, load average at the end {load_average()}. "
        "Each figure is the median of the timed runs after a warm-up; every engine ran in its own process "
        "pinned to as many processors as threads. Ratios are tessel / peer: below 1 tessel is faster.",
        "",
        "| workload | threads | tessel | peer | peer time | tessel / peer | answers agree |",
        "|---|---|---|---|---|---|---|",
    ]
    for t in thread_counts:
        ts = results[("tessel", t)]
        ku = results.get(("kuzu", t))
        if ku:
            lines.append(f"| filtered scan and aggregation | {t} | {fmt(ts['agg'][0])} | kuzu | {fmt(ku['agg'][0])} | "
                         f"{ratio(ts['agg'][0], ku['agg'][0])} | {ts['agg'][1] == ku['agg'][1]} |")
            lines.append(f"| bulk update, Cypher SET of every person | {t} | {fmt(ts['set'][0])} | kuzu | "
                         f"{fmt(ku['set'][0])} | {ratio(ts['set'][0], ku['set'][0])} | {ts['set'][1] == ku['set'][1]} |")
            lines.append(f"| bulk update, `select().update()` | {t} | {fmt(ts['update'][0])} | kuzu SET | "
                         f"{fmt(ku['set'][0])} | {ratio(ts['update'][0], ku['set'][0])} | {ts['update'][1] == n} |")
        sh = results[("shapely", 1)]
        lines.append(f"| point-in-polygon over {n:,} points | {t} | {fmt(ts['pip'][0])} | shapely `contains_xy` | "
                     f"{fmt(sh['pip'][0])} | {ratio(ts['pip'][0], sh['pip'][0])} | {ts['pip'][1] == sh['pip'][1]} |")
        if "copy" in ts and ("networkx", 1) in results:
            nx_copy = results[("networkx", 1)]["copy"]
            lines.append(f"| independent copy of the graph | {t} | {fmt(ts['copy'][0])} | networkx `G.copy()` | "
                         f"{fmt(nx_copy[0])} | {ratio(ts['copy'][0], nx_copy[0])} | {ts['copy'][1] == nx_copy[1]} |")
            lines.append(f"| independent copy, then one write to it | {t} | {fmt(ts['copy_write'][0])} | "
                         f"networkx `G.copy()` | {fmt(nx_copy[0])} | {ratio(ts['copy_write'][0], nx_copy[0])} | "
                         f"{ts['copy_write'][1] == nx_copy[1]} |")
    text = "\n".join(lines) + "\n"
    print(text)
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
