"""Aggregates over many matches and lookups by id, beside the peers: the peak
memory of a count over a dense small graph and over three variable-length
MATCH clauses, and the time of looking nodes up by id with and without a
label in the pattern.

    python bench/count_memory.py                    # every workload, every engine
    python bench/count_memory.py --engines tessel --workloads dense,chain
    python bench/count_memory.py --lookups 67000 --persons 200000

Workloads:

- dense: 40 nodes, each with a relationship to about four in five of the
  others; `MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(d:N) RETURN count(*)`
  (over a million matches). The peers, whose matches may use one
  relationship twice, are given `WHERE a.id <> c.id OR b.id <> d.id`, which
  leaves out exactly those walks; tessel runs both forms.
- chain: 40 nodes, each with a relationship to about one in seven of the
  others; `MATCH (a:N)-[:R*1..2]->(b:N) MATCH (b)-[:R*1..2]->(c:N)
  MATCH (c)-[:R*1..2]->(d:N) RETURN count(*)` (millions of rows).
- comma: the chain's graph; `MATCH (a:N)-[:R*1..2]->(b:N),
  (c:N)-[:R*1..2]->(d:N) RETURN count(*)`: every pair of walks of one or
  two relationships that share no relationship (millions of rows), beside
  networkx, which counts the pairs from the walks and the relationships
  they hold (the column stores are left out: their matches may share a
  relationship between the patterns).
  tessel also answers the same count through other forms that fold the
  joined rows as they come: the MATCH extending the one row of an UNWIND or
  of a WITH, the count inside a larger expression, the size of a collect(),
  under PROFILE, beside a statistic or a percentile (which keep the values
  they read), under CASE and in a list literal. `--collected` runs tessel
  with the matched rows collected before the grouping (streaming=False).
- rows: the dense graph; one row with over a million matches
  (`UNWIND [1] AS x MATCH (a:N)-[:R*1..3]->(b:N) RETURN count(*)`, and a
  WITH's one node going on four hops), counted, summed and counted
  DISTINCT, and LIMITs without ORDER BY over such matches (after an
  UNWIND, after SKIP, over two MATCH clauses), which need a few of them.
  tessel only, without a max_work_units of its own (a budget collects the
  rows); `--collected` gives the rows collected first.
- lookup: persons and a second node type; `UNWIND $ids AS i MATCH (n:Person)
  ... RETURN n.name` for a list of ids, with and without the label, by each
  form of lookup an engine has (tessel: `id(n) = i`, `{id: i}`, `n.id = i`,
  and `elementId(n) = i` over the same nodes' element ids).

Each engine runs each workload in a fresh process of its own: the graph is
loaded, the statement runs once (the first call: its time and the peak of the
resident set during it, the peak reset before it), then `--runs` more times
(the median). networkx answers the counts from the adjacency matrix and the
lookups from its node dictionary. Every answer is checked equal across
engines. The table goes to bench/results/count_memory.md and is printed.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, os.environ.get("TESSEL_BENCH_PEERS", str(HERE.parent / "build" / "bench-peers")))

DENSE = "MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(d:N) RETURN count(*)"
DENSE_TRAIL = ("MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(d:N) WHERE a.id <> c.id OR b.id <> d.id "
               "RETURN count(*)")
CHAIN = ("MATCH (a:N)-[:R*1..2]->(b:N) MATCH (b)-[:R*1..2]->(c:N) MATCH (c)-[:R*1..2]->(d:N) "
         "RETURN count(*)")
COMMA = "MATCH (a:N)-[:R*1..2]->(b:N), (c:N)-[:R*1..2]->(d:N) RETURN count(*)"
GRAPHS = {"dense": (40, 0.8, 7), "chain": (40, 0.15, 7), "comma": (40, 0.15, 7), "rows": (40, 0.8, 7)}
# One row's many matches, folded or cut: name -> (statement, whether the
# answer is a count).
ROWS = {
    "count, one UNWIND row": ("UNWIND [1] AS x MATCH (a:N)-[:R*1..3]->(b:N) RETURN count(*)", True),
    "sum, one UNWIND row": ("UNWIND [1] AS x MATCH (a:N)-[:R*1..3]->(b:N) RETURN sum(b.id)", True),
    "count DISTINCT, one WITH row": (
        "MATCH (s:N {id: 0}) WITH s MATCH (s)-[:R*1..4]->(b:N) RETURN count(DISTINCT b.id) + count(*)", True),
    "LIMIT 10, one UNWIND row": ("UNWIND [1] AS x MATCH (a:N)-[:R*1..3]->(b:N) RETURN b.id AS v LIMIT 10", False),
    "SKIP 5 LIMIT 10, opening MATCH": ("MATCH (a:N)-[:R*1..3]->(b:N) RETURN b.id AS v SKIP 5 LIMIT 10", False),
    "LIMIT 10, two MATCH clauses": (
        "MATCH (a:N)-[:R]->(b:N) MATCH (b)-[:R*1..2]->(c:N) RETURN c.id AS v LIMIT 10", False),
}
QUERIES = {"chain": CHAIN, "comma": COMMA}
COMMA_PATTERNS = COMMA[len("MATCH "):-len(" RETURN count(*)")]
COMMA_FORMS = {
    "count, after UNWIND": f"UNWIND [1] AS x MATCH {COMMA_PATTERNS} RETURN count(*)",
    "count, after WITH": f"MATCH (s:N {{id: 0}}) WITH s MATCH {COMMA_PATTERNS} RETURN count(*)",
    "count(*) + 0": f"MATCH {COMMA_PATTERNS} RETURN count(*) + 0",
    "size(collect(a.id))": f"MATCH {COMMA_PATTERNS} RETURN size(collect(a.id))",
    "count, under PROFILE": f"PROFILE {COMMA}",
    # Aggregates that keep their values, under CASE and in a list literal.
    "count(*) + stdev(a.id) * 0": f"MATCH {COMMA_PATTERNS} RETURN count(*) + toInteger(stdev(a.id) * 0)",
    "count(*) + percentile_disc(a.id, 0.5) * 0":
        f"MATCH {COMMA_PATTERNS} RETURN count(*) + toInteger(percentile_disc(a.id, 0.5) * 0)",
    "CASE WHEN 1 > 0 THEN count(*) END": f"MATCH {COMMA_PATTERNS} RETURN CASE WHEN 1 > 0 THEN count(*) END",
    "head([count(*), 0])": f"MATCH {COMMA_PATTERNS} RETURN head([count(*), 0])",
}
# Lookup forms: name -> statement; {L} is the label or nothing.
TESSEL_LOOKUPS = {
    "id(n) = i": "UNWIND $ids AS i MATCH (n{L}) WHERE id(n) = i RETURN n.name AS name",
    "{id: i}": "UNWIND $ids AS i MATCH (n{L} {id: i}) RETURN n.name AS name",
    "n.id = i": "UNWIND $ids AS i MATCH (n{L}) WHERE n.id = i RETURN n.name AS name",
    # The same nodes by their element ids.
    "elementId(n) = i": "UNWIND $ids AS i MATCH (n{L}) WHERE elementId(n) = i RETURN n.name AS name",
}
PEER_LOOKUPS = {"n.id = i": "UNWIND $ids AS i MATCH (n{L}) WHERE n.id = i RETURN n.name AS name"}


def edges(n: int, p: float, seed: int) -> list[tuple[int, int]]:
    rnd = random.Random(seed)
    return [(a, b) for a in range(n) for b in range(n) if a != b and rnd.random() < p]


def lookup_data(persons: int, lookups: int) -> tuple[list[int], list[int]]:
    rnd = random.Random(11)
    ids = rnd.sample(range(persons), min(lookups, persons))
    return list(range(persons)), ids


def reset_peak() -> None:
    # Writing 5 to clear_refs resets VmHWM to the current resident set.
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def peak_mib() -> float:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def measured(fn, runs: int) -> dict:
    reset_peak()
    t = time.perf_counter()
    answer = fn()
    first = time.perf_counter() - t
    peak = peak_mib()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return {"first": first, "median": statistics.median(times) if times else first, "peak": peak, "answer": answer}


def names_digest(names) -> list:
    return [len(names), sum(1 for x in names if x is None), sorted(str(x) for x in names)[:: max(1, len(names) // 50)]]


# --- workers: each runs in its own process and prints one JSON object ---

def worker_tessel(workload: str, args) -> dict:
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph()
    # The rows workload keeps the safety ceiling: with a budget of its own a
    # query's rows are collected.
    if workload != "rows":
        g.set_default_max_work_units(1 << 62)
    out = {}
    if workload in GRAPHS:
        n, p, seed = GRAPHS[workload]
        pairs = edges(n, p, seed)
        g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
        g.add_relationships(pd.DataFrame({"src": [a for a, _ in pairs], "dst": [b for _, b in pairs]}), "R", "N", "src",
                            "N", "dst")
        if workload == "rows":
            for name, (q, counted) in ROWS.items():
                def run(q=q, counted=counted):
                    r = g.cypher(q, timeout_ms=0, streaming=not args.collected)
                    return int(r.scalar()) if counted else [row["v"] for row in r]
                out[name] = measured(run, args.runs)
            return out
        queries = {"count": DENSE, "count, peers' form": DENSE_TRAIL} if workload == "dense" else {
            "count": QUERIES[workload]}
        if workload == "comma":
            queries.update(COMMA_FORMS)
        for name, q in queries.items():
            out[name] = measured(lambda q=q: int(g.cypher(q, timeout_ms=0, streaming=not args.collected).scalar()),
                                 args.runs)
        return out
    people, ids = lookup_data(args.persons, args.lookups)
    g.add_nodes(pd.DataFrame({"id": people, "name": [f"p{i}" for i in people]}), "Person", "id")
    cities = list(range(args.persons, args.persons + args.persons // 10))
    g.add_nodes(pd.DataFrame({"id": cities, "name": [f"c{i}" for i in cities]}), "City", "id")
    element_ids = [r["e"] for r in g.cypher("UNWIND $ids AS i MATCH (n:Person {id: i}) RETURN elementId(n) AS e",
                                            params={"ids": ids}, timeout_ms=0)]
    for form, text in TESSEL_LOOKUPS.items():
        params = {"ids": element_ids if form.startswith("elementId") else ids}
        for label in (":Person", ""):
            q = text.replace("{L}", label)
            out[f"{form}, {'label' if label else 'no label'}"] = measured(
                lambda q=q, params=params: names_digest([r["name"] for r in g.cypher(q, params=params, timeout_ms=0)]),
                args.runs)
    return out


def worker_column_store(module: str, workload: str, args, work: pathlib.Path) -> dict:
    import importlib

    mod = importlib.import_module(module)
    path = work / f"{module}-{workload}.db"
    db = mod.Database(str(path))
    conn = mod.Connection(db)
    out = {}

    def scalar(q, params=None):
        r = conn.execute(q, params) if params else conn.execute(q)
        return r.get_all()

    if workload in ("comma", "rows"):
        return out
    if workload in GRAPHS:
        n, p, seed = GRAPHS[workload]
        conn.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY(id))")
        conn.execute("CREATE REL TABLE R(FROM N TO N)")
        nodes = work / f"{module}-{workload}-nodes.csv"
        rels = work / f"{module}-{workload}-rels.csv"
        nodes.write_text("id\n" + "".join(f"{i}\n" for i in range(n)))
        rels.write_text("src,dst\n" + "".join(f"{a},{b}\n" for a, b in edges(n, p, seed)))
        conn.execute(f"COPY N FROM '{nodes}' (HEADER=true)")
        conn.execute(f"COPY R FROM '{rels}' (HEADER=true)")
        q = DENSE_TRAIL if workload == "dense" else CHAIN
        out["count"] = measured(lambda: int(scalar(q)[0][0]), args.runs)
        return out
    people, ids = lookup_data(args.persons, args.lookups)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE City(id INT64, name STRING, PRIMARY KEY(id))")
    pf = work / f"{module}-persons.csv"
    cf = work / f"{module}-cities.csv"
    pf.write_text("id,name\n" + "".join(f"{i},p{i}\n" for i in people))
    cities = range(args.persons, args.persons + args.persons // 10)
    cf.write_text("id,name\n" + "".join(f"{i},c{i - args.persons}\n" for i in cities))
    conn.execute(f"COPY Person FROM '{pf}' (HEADER=true)")
    conn.execute(f"COPY City FROM '{cf}' (HEADER=true)")
    for form, text in PEER_LOOKUPS.items():
        for label in (":Person", ""):
            q = text.replace("{L}", label)
            out[f"{form}, {'label' if label else 'no label'}"] = measured(
                lambda q=q: names_digest([r[0] for r in scalar(q, {"ids": ids})]), args.runs)
    return out


def worker_networkx(workload: str, args) -> dict:
    import networkx as nx
    import numpy as np

    out = {}
    if workload == "rows":
        return out
    if workload in GRAPHS:
        n, p, seed = GRAPHS[workload]
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(edges(n, p, seed))

        def dense() -> int:
            # Walks of three hops, less those that use their first
            # relationship again as their third (a -> b -> a -> b).
            a = nx.to_numpy_array(g, nodelist=range(n), dtype=np.int64)
            walks = int((a @ a @ a).sum())
            back = int(sum(1 for u, v in g.edges if g.has_edge(v, u)))
            return walks - back

        def chain() -> int:
            a = nx.to_numpy_array(g, nodelist=range(n), dtype=np.int64)
            reach = a + a @ a
            return int((reach @ reach @ reach).sum())

        def comma() -> int:
            # Walks of one or two relationships (as edge tuples), and the
            # pairs of them sharing a relationship, taken from all pairs.
            walks = [((u, v),) for u, v in g.edges]
            walks += [((u, v), (v, w)) for u, v in g.edges for w in g.successors(v) if (v, w) != (u, v)]
            holding: dict = {}
            for i, w in enumerate(walks):
                for e in set(w):
                    holding.setdefault(e, set()).add(i)
            shared = sum(len(set().union(*(holding[e] for e in set(w)))) for w in walks)
            return len(walks) * len(walks) - shared

        out["count"] = measured({"dense": dense, "chain": chain, "comma": comma}[workload], args.runs)
        return out
    people, ids = lookup_data(args.persons, args.lookups)
    g = nx.DiGraph()
    g.add_nodes_from((("Person", i), {"name": f"p{i}"}) for i in people)
    g.add_nodes_from((("City", i), {"name": f"c{i - args.persons}"})
                     for i in range(args.persons, args.persons + args.persons // 10))
    by_id = {}
    for key, data in g.nodes(data=True):
        by_id.setdefault(key[1], []).append(data["name"])

    def labelled():
        return names_digest([g.nodes[("Person", i)]["name"] for i in ids if ("Person", i) in g])

    def unlabelled():
        return names_digest([name for i in ids for name in by_id.get(i, [])])

    out["n.id = i, label"] = measured(labelled, args.runs)
    out["n.id = i, no label"] = measured(unlabelled, args.runs)
    return out


def run_worker(engine: str, workload: str, args, work: pathlib.Path) -> dict | None:
    cmd = [sys.executable, __file__, "--worker", engine, "--workloads", workload, "--runs", str(args.runs),
           *(["--collected"] if args.collected else []),
           "--persons", str(args.persons), "--lookups", str(args.lookups), "--work", str(work)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(f"{engine} {workload} failed:\n{proc.stderr[-2000:]}\n")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--engines", default="tessel,kuzu,ladybug,networkx")
    ap.add_argument("--workloads", default="dense,chain,comma,lookup")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--persons", type=int, default=200_000)
    ap.add_argument("--lookups", type=int, default=67_000)
    ap.add_argument("--out", default=str(HERE / "results" / "count_memory.md"))
    ap.add_argument("--collected", action="store_true",
                    help="tessel collects the matched rows before grouping them (streaming=False)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        workload = args.workloads
        if args.worker == "tessel":
            out = worker_tessel(workload, args)
        elif args.worker == "networkx":
            out = worker_networkx(workload, args)
        else:
            out = worker_column_store(args.worker, workload, args, pathlib.Path(args.work))
        print(json.dumps(out))
        return

    engines = args.engines.split(",")
    work = pathlib.Path(tempfile.mkdtemp(prefix="count-memory-"))
    results: dict = {}
    try:
        for workload in args.workloads.split(","):
            for engine in engines:
                results[(engine, workload)] = run_worker(engine, workload, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    import tessel

    lines = [
        "# Counts over many matches and lookups by id, beside the peers",
        "",
        f"Run {time.strftime('%Y-%m-%d %H:%M')} with `bench/count_memory.py` (tessel {tessel.__version__}, "
        f"{args.lookups:,} ids among {args.persons:,} persons and {args.persons // 10:,} cities), load average "
        f"{' / '.join(f'{x:.1f}' for x in os.getloadavg())}. First: the first call on the loaded graph; peak: "
        "the peak resident set of the process during that call; median of the runs after it.",
        "",
        "| workload | engine | form | first | median | peak MiB | answer agrees |",
        "|---|---|---|---|---|---|---|",
    ]
    for workload in args.workloads.split(","):
        # Every engine and every form of one workload gives one answer.
        answers = {json.dumps(cell["answer"]) for engine in engines
                   for cell in (results.get((engine, workload)) or {}).values()}
        for engine in engines:
            got = results.get((engine, workload))
            if got is None:
                lines.append(f"| {workload} | {engine} | - | failed or unavailable | | | |")
                continue
            for form, cell in got.items():
                agrees = len(answers) == 1
                if workload == "rows":
                    # Each form has its own answer.
                    agrees = len({json.dumps(other[form]["answer"]) for e in engines
                                  for other in [results.get((e, workload)) or {}] if form in other}) == 1
                lines.append(f"| {workload} | {engine} | {form} | {fmt(cell['first'])} | {fmt(cell['median'])} | "
                             f"{cell['peak']:.0f} | {agrees} |")
    text = "\n".join(lines) + "\n"
    print(text)
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
