"""RDF loading and the table exports, side by side with their peers:

- load_rdf of a Turtle file against rdflib Graph.parse and pyoxigraph
  Store.bulk_load (targets: at least 10x rdflib, at most 2x pyoxigraph);
- load_ntriples of a generated Wikidata-shaped .nt.bz2 dump (several bzip2
  streams, as parallel compressors write them) against pyoxigraph bulk_load
  of the same triples uncompressed (target: at most its time);
- export_csv and the SQL script of a nodes/edges graph against pandas
  to_csv and to_sql of the same two tables (target: at most 1.5x).

    python bench/rdf_exports.py                 # the full sizes (5M, 50M, 1M/5M)
    python bench/rdf_exports.py --small         # a quick run at 1% of them
    python bench/rdf_exports.py --only load_rdf/rdflib --turtle-triples 2000000
    python bench/rdf_exports.py --install-peers # rdflib and pyoxigraph into build/bench-rdf-peers

Every engine's every workload runs in a process of its own, one at a time,
so their memory never adds up; each row reports its time and the peak
resident memory of its process (which includes setting up the workload's
input, e.g. building the graph an export writes) and is printed as soon as
it finishes. A watchdog stops a row whose process would take the machine's
last memory (--reserve-gib) or runs past --timeout, and says how far into
its input file it had read.

The generated inputs stay in --data (build/bench-rdf-data by default) and are
reused by later runs of the same sizes; --clean deletes them at the end.
Peers load from --peers (build/bench-rdf-peers by default, never the
project's environment); a missing peer is reported and skipped. Data
generation and graph building are not timed.
"""

from __future__ import annotations

import argparse
import bz2
import json
import multiprocessing
import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PEERS = ROOT / "build" / "bench-rdf-peers"
DATA = ROOT / "build" / "bench-rdf-data"

WD = "http://www.wikidata.org/"
EX = "http://example.org/"
RESULT = "ROW-RESULT "


# ---------------------------------------------------------------- inputs


def write_turtle(path: Path, triples: int) -> None:
    """Persons with a name, an age and two friends each: five triples a person."""
    persons = max(triples // 5, 1)
    with open(path, "w") as f:
        f.write(f"@prefix ex: <{EX}> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n")
        for i in range(persons):
            f.write(f'ex:p{i} a ex:Person ; ex:name "person {i}" ; ex:age {18 + i % 70} ;\n'
                    f"  ex:knows ex:p{(i * 7 + 1) % persons}, ex:p{(i * 13 + 5) % persons} .\n")


def wikidata_lines(first: int, last: int, entities: int) -> str:
    """Entities of about ten statements: label, description, P31, two links, literals."""
    lines = []
    d = f"<{WD}prop/direct/"
    for i in range(first, last):
        s = f"<{WD}entity/Q{i + 100}>"
        lines += [
            f'{s} <http://www.w3.org/2000/01/rdf-schema#label> "entity {i}"@en .\n',
            f'{s} <http://schema.org/description> "generated entity"@en .\n',
            f"{s} {d}P31> <{WD}entity/Q{i % 20 + 1}> .\n",
            f"{s} {d}P50> <{WD}entity/Q{(i * 7) % entities + 100}> .\n",
            f"{s} {d}P69> <{WD}entity/Q{(i * 13) % entities + 100}> .\n",
            f'{s} {d}P1082> "{i}"^^<http://www.w3.org/2001/XMLSchema#integer> .\n',
            f'{s} {d}P2046> "{i / 7:.3f}"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n',
            f'{s} {d}P1448> "name {i}"@de .\n',
            f'{s} {d}P856> "https://example.org/{i}" .\n',
            f'{s} <http://www.w3.org/2004/02/skos/core#altLabel> "alias {i}"@en .\n',
        ]
    return "".join(lines)


def write_wikidata_stream(job: tuple[int, int, int, str]) -> None:
    """One bzip2 stream of the dump (and its plain text) into part files."""
    first, last, entities, stem = job
    compressor = bz2.BZ2Compressor(9)
    with open(stem + ".nt", "w") as out, open(stem + ".nt.bz2", "wb") as packed:
        for start in range(first, last, 20_000):
            text = wikidata_lines(start, min(start + 20_000, last), entities)
            out.write(text)
            packed.write(compressor.compress(text.encode()))
        packed.write(compressor.flush())


def write_wikidata(plain: Path, compressed: Path, triples: int, streams: int = 8) -> None:
    """The dump as `streams` bzip2 streams, compressed side by side."""
    entities = max(triples // 10, 1)
    chunk = max(-(-entities // streams), 1)
    jobs = [(start, min(start + chunk, entities), entities, str(plain.parent / f"_part{n}"))
            for n, start in enumerate(range(0, entities, chunk))]
    with multiprocessing.get_context("spawn").Pool(min(len(jobs), 6)) as pool:
        pool.map(write_wikidata_stream, jobs)
    for target, suffix in ((plain, ".nt"), (compressed, ".nt.bz2")):
        with open(target, "wb") as out:
            for job in jobs:
                with open(job[3] + suffix, "rb") as part:
                    shutil.copyfileobj(part, out, 1 << 24)
                os.unlink(job[3] + suffix)


def prepared(data: Path, name: str, size: dict, make) -> None:
    """Runs `make` unless a finished input of these sizes is on disk already."""
    stamp = data / f"{name}.json"
    if stamp.exists() and json.loads(stamp.read_text()) == size:
        return
    stamp.unlink(missing_ok=True)
    start = time.perf_counter()
    make()
    stamp.write_text(json.dumps(size))
    print(f"(made {name} input in {time.perf_counter() - start:.0f}s)", flush=True)


def export_tables(nodes: int, edges: int):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(3)
    people = pd.DataFrame({"id": np.arange(nodes), "name": [f"person {i}" for i in range(nodes)],
                           "age": rng.integers(18, 90, nodes), "score": rng.random(nodes)})
    links = pd.DataFrame({"src": rng.integers(0, nodes, edges), "dst": rng.integers(0, nodes, edges),
                          "since": rng.integers(1990, 2025, edges)})
    return people, links


def export_graph(nodes: int, edges: int):
    import tessel

    people, links = export_tables(nodes, edges)
    g = tessel.KnowledgeGraph()
    g.add_nodes(people, "Person", "id", "name")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # repeated random pairs are kept on purpose
        g.add_relationships(links, "KNOWS", "Person", "src", "Person", "dst")
    del people, links
    return g


# ---------------------------------------------------------------- rows
#
# Each row runs in a child process: it sets up what it needs (not timed),
# times its workload, and prints one result line for the parent.


def peer(name: str, peers: Path):
    if str(peers) not in sys.path:
        sys.path.append(str(peers))
    try:
        return __import__(name)
    except ImportError:
        return None


def row_load_rdf_tessel(a):
    import tessel

    path = a.data / "persons.ttl"
    start = time.perf_counter()
    g = tessel.load_rdf(str(path))
    took = time.perf_counter() - start
    nodes = g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]
    edges = g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"]
    return took, f"{nodes:,} nodes, {edges:,} edges"


def row_load_rdf_rdflib(a):
    rdflib = peer("rdflib", a.peers)
    start = time.perf_counter()
    g = rdflib.Graph().parse(str(a.data / "persons.ttl"), format="turtle")
    took = time.perf_counter() - start
    return took, f"{len(g):,} triples"


def row_load_rdf_pyoxigraph(a):
    ox = peer("pyoxigraph", a.peers)
    store = ox.Store()
    start = time.perf_counter()
    store.bulk_load(path=str(a.data / "persons.ttl"), format=ox.RdfFormat.TURTLE)
    return time.perf_counter() - start, ""


def row_load_ntriples_tessel(a):
    import tessel

    g = tessel.KnowledgeGraph()
    start = time.perf_counter()
    out = g.load_ntriples(str(a.data / "dump.nt.bz2"))
    took = time.perf_counter() - start
    return took, f"{out['entities']:,} entities, {out['edges']:,} edges"


def row_load_ntriples_pyoxigraph(a):
    # An on-disk store: at the full size the in-memory one held 10.6 GiB 78 s
    # in and outgrew the machine, and at a tenth of it bulk_load into a store
    # on disk took 12.8 s against the in-memory store's 19.8 s.
    ox = peer("pyoxigraph", a.peers)
    where = fresh(a.data / "oxigraph-store")
    store = ox.Store(str(where))
    start = time.perf_counter()
    store.bulk_load(path=str(a.data / "dump.nt"), format=ox.RdfFormat.N_TRIPLES)
    took = time.perf_counter() - start
    del store
    size = sum(f.stat().st_size for f in where.rglob("*") if f.is_file())
    fresh(where)
    return took, f"on-disk store, {size / 2**30:.1f} GiB"


def fresh(path: Path) -> Path:
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()
    return path


def row_export_csv_tessel(a):
    g = export_graph(a.nodes, a.edges)
    target = fresh(a.data / "tree")
    start = time.perf_counter()
    g.export_csv(str(target))
    took = time.perf_counter() - start
    fresh(target)
    return took, ""


def row_export_csv_pandas(a):
    people, links = export_tables(a.nodes, a.edges)
    start = time.perf_counter()
    people.to_csv(a.data / "people.csv", index=False)
    links.to_csv(a.data / "links.csv", index=False)
    took = time.perf_counter() - start
    fresh(a.data / "people.csv")
    fresh(a.data / "links.csv")
    return took, "both tables"


def row_sql_tessel(a):
    g = export_graph(a.nodes, a.edges)
    target = fresh(a.data / "g.sql")
    start = time.perf_counter()
    g.export(str(target))
    return time.perf_counter() - start, f"{target.stat().st_size / 2**20:,.0f} MiB script"


def row_sql_pandas(a):
    people, links = export_tables(a.nodes, a.edges)
    target = fresh(a.data / "pandas.db")
    start = time.perf_counter()
    db = sqlite3.connect(target)
    people.to_sql("Person", db, index=False)
    links.to_sql("KNOWS", db, index=False)
    db.close()
    took = time.perf_counter() - start
    fresh(target)
    return took, ""


def row_sql_sqlite3(a):
    script = a.data / "g.sql"
    if not script.exists():
        raise RuntimeError("no g.sql: run sql/tessel first")
    target = fresh(a.data / "ours.db")
    start = time.perf_counter()
    db = sqlite3.connect(target)
    db.executescript(script.read_text())
    count = db.execute('SELECT count(*) FROM "KNOWS"').fetchone()[0]
    db.close()
    took = time.perf_counter() - start
    fresh(target)
    fresh(script)
    return took, f"{count:,} KNOWS rows"


# (workload, engine, function, peer it needs, input file the watchdog follows)
ROWS = [
    ("load_rdf", "tessel", row_load_rdf_tessel, None, "persons.ttl"),
    ("load_rdf", "rdflib", row_load_rdf_rdflib, "rdflib", "persons.ttl"),
    ("load_rdf", "pyoxigraph", row_load_rdf_pyoxigraph, "pyoxigraph", "persons.ttl"),
    ("load_ntriples", "tessel", row_load_ntriples_tessel, None, "dump.nt.bz2"),
    ("load_ntriples", "pyoxigraph", row_load_ntriples_pyoxigraph, "pyoxigraph", "dump.nt"),
    ("export_csv", "tessel", row_export_csv_tessel, None, None),
    ("export_csv", "pandas", row_export_csv_pandas, None, None),
    ("sql", "tessel", row_sql_tessel, None, None),
    ("sql", "pandas", row_sql_pandas, None, None),
    # Not part of the comparison: SQLite running tessel's script (one INSERT per row).
    ("sql", "sqlite3", row_sql_sqlite3, None, "g.sql"),
]
TITLES = {
    "load_rdf": "load_rdf, {turtle:,} Turtle triples",
    "load_ntriples": "load_ntriples, {dump:,} Wikidata-shaped triples (tessel .bz2, pyoxigraph .nt)",
    "export_csv": "CSV, {nodes:,} nodes / {edges:,} edges",
    "sql": "SQL, {nodes:,} nodes / {edges:,} edges",
}
# How a row compares with tessel's row of the same workload: (peer, limit, kind).
TARGETS = {
    ("load_rdf", "rdflib"): (10.0, "at least {x:g}x faster"),
    ("load_rdf", "pyoxigraph"): (2.0, "at most {x:g}x its time"),
    ("load_ntriples", "pyoxigraph"): (1.0, "at most {x:g}x its time"),
    ("export_csv", "pandas"): (1.5, "at most {x:g}x its time"),
    ("sql", "pandas"): (1.5, "at most {x:g}x its time"),
}


def child(name: str, a) -> None:
    fn = next(r[2] for r in ROWS if f"{r[0]}/{r[1]}" == name)
    took, note = fn(a)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(RESULT + json.dumps({"seconds": took, "note": note, "own_peak_mib": rss}), flush=True)


# ---------------------------------------------------------------- parent


def mem_available_mib() -> float:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return float("inf")


def rss_mib(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def read_fraction(pid: int, path: Path) -> float | None:
    """How far the child has read into `path`, from its open descriptors."""
    try:
        size = path.stat().st_size
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                        pos = int(info.readline().split()[1])
                    return pos / size if size else None
            except OSError:
                continue
    except OSError:
        pass
    return None


def run_row(workload: str, engine: str, watch: str | None, a, passthrough: list[str]) -> dict:
    """Runs one row in its own process; a watchdog stops it if memory or time runs out."""
    cmd = [sys.executable, __file__, "--child", f"{workload}/{engine}", *passthrough]
    log = a.data / "_row.out"  # a file, not a pipe: a chatty child never blocks on it
    with open(log, "w") as sink:
        proc = subprocess.Popen(cmd, stdout=sink)
    watched = a.data / watch if watch else None
    started = time.perf_counter()
    stopped = None
    seen_rss = 0.0
    fraction = None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.5)
        seen_rss = max(seen_rss, rss_mib(proc.pid))
        if watched is not None:
            fraction = read_fraction(proc.pid, watched) or fraction
        if stopped is None:
            elapsed = time.perf_counter() - started
            if mem_available_mib() < a.reserve_gib * 1024:
                stopped = f"stopped: the machine had under {a.reserve_gib:g} GiB free"
            elif a.timeout and elapsed > a.timeout:
                stopped = f"stopped after {a.timeout:g}s"
            if stopped:
                stopped += f" at {elapsed:.0f}s holding {seen_rss:,.0f} MiB"
                if fraction is not None:
                    stopped += f", {fraction:.0%} of {watch} read"
                proc.send_signal(signal.SIGKILL)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out = log.read_text()
    log.unlink()
    result = next((json.loads(line[len(RESULT):]) for line in out.splitlines() if line.startswith(RESULT)), None)
    peak = usage.ru_maxrss / 1024
    if result is None:
        return {"seconds": None, "peak_mib": peak,
                "note": stopped or f"failed (exit {proc.returncode})"}
    return {"seconds": result["seconds"], "peak_mib": peak, "note": result["note"]}


def verdict(workload: str, engine: str, seconds: float, ours: float | None) -> str:
    if engine == "tessel" or ours is None or (workload, engine) not in TARGETS:
        return ""
    limit, kind = TARGETS[(workload, engine)]
    ratio = ours / seconds
    if kind.startswith("at least"):  # a speed-up
        met, said = seconds / ours >= limit, f"tessel {seconds / ours:.1f}x faster"
    else:
        met, said = ratio <= limit, f"tessel at {ratio:.2f}x its time"
    return f"{said} (target {kind.format(x=limit)}: {'met' if met else 'MISSED'})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="1%% of the full sizes")
    parser.add_argument("--install-peers", action="store_true")
    parser.add_argument("--only", default="", help="comma-separated rows (workload or workload/engine)")
    parser.add_argument("--turtle-triples", type=int, help="load_rdf input size (default 5M)")
    parser.add_argument("--dump-triples", type=int, help="load_ntriples input size (default 50M)")
    parser.add_argument("--nodes", type=int, help="export graph nodes (default 1M)")
    parser.add_argument("--edges", type=int, help="export graph edges (default 5M)")
    parser.add_argument("--data", type=Path, default=DATA, help="where the generated inputs are kept")
    parser.add_argument("--peers", type=Path, default=PEERS, help="where rdflib and pyoxigraph are installed")
    parser.add_argument("--timeout", type=float, default=0, help="seconds a row may run (0: no limit)")
    parser.add_argument("--reserve-gib", type=float, default=1.5,
                        help="stop a row when the machine's available memory falls below this")
    parser.add_argument("--prepare", action="store_true", help="only make the inputs the chosen rows read")
    parser.add_argument("--clean", action="store_true", help="delete the generated inputs at the end")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.install_peers:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--target",
                        str(a.peers), "rdflib", "pyoxigraph"], check=True)
        return
    scale = 100 if a.small else 1
    a.turtle_triples = a.turtle_triples or 5_000_000 // scale
    a.dump_triples = a.dump_triples or 50_000_000 // scale
    a.nodes = a.nodes or 1_000_000 // scale
    a.edges = a.edges or 5_000_000 // scale
    a.data = a.data.resolve()
    a.peers = a.peers.resolve()
    if a.child:
        child(a.child, a)
        return

    wanted = [w for w in a.only.split(",") if w]
    rows = [r for r in ROWS if not wanted or r[0] in wanted or f"{r[0]}/{r[1]}" in wanted]
    a.data.mkdir(parents=True, exist_ok=True)
    workloads = {r[0] for r in rows}
    if "load_rdf" in workloads:
        prepared(a.data, "persons", {"triples": a.turtle_triples},
                 lambda: write_turtle(a.data / "persons.ttl", a.turtle_triples))
    if "load_ntriples" in workloads:
        prepared(a.data, "dump", {"triples": a.dump_triples},
                 lambda: write_wikidata(a.data / "dump.nt", a.data / "dump.nt.bz2", a.dump_triples))
    if a.prepare:
        return
    passthrough = ["--turtle-triples", str(a.turtle_triples), "--dump-triples", str(a.dump_triples),
                   "--nodes", str(a.nodes), "--edges", str(a.edges), "--data", str(a.data),
                   "--peers", str(a.peers)]
    sizes = {"turtle": a.turtle_triples, "dump": a.dump_triples, "nodes": a.nodes, "edges": a.edges}

    ours: dict[str, float | None] = {}
    summary = []
    current = None
    for workload, engine, _, needs, watch in rows:
        if workload != current:
            current = workload
            print(TITLES[workload].format(**sizes), flush=True)
        if needs and peer(needs, a.peers) is None:
            print(f"  {engine:<12} not found in {a.peers}; run with --install-peers", flush=True)
            continue
        free = mem_available_mib() / 1024
        r = run_row(workload, engine, watch, a, passthrough)
        if engine == "tessel":
            ours[workload] = r["seconds"]
        seconds = f"{r['seconds']:9.3f}s" if r["seconds"] is not None else f"{'-':>10}"
        judged = verdict(workload, engine, r["seconds"], ours.get(workload)) if r["seconds"] else ""
        line = (f"  {engine:<12} {seconds}  peak {r['peak_mib']:8,.0f} MiB  (had {free:4.1f} GiB free)"
                f"  {r['note']}{'  ' + judged if judged else ''}")
        print(line, flush=True)
        if judged:
            summary.append(f"  {workload:<14} vs {engine:<11} {judged}")
    if summary:
        print("targets:\n" + "\n".join(summary), flush=True)
    if a.clean:
        shutil.rmtree(a.data)


if __name__ == "__main__":
    main()
