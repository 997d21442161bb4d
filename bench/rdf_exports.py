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
    python bench/rdf_exports.py --install-peers # rdflib and pyoxigraph into build/bench-rdf-peers

Peers load from build/bench-rdf-peers (never the project's environment); a
missing peer is reported and skipped. Data generation is not timed.
"""

from __future__ import annotations

import argparse
import bz2
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PEERS = ROOT / "build" / "bench-rdf-peers"

WD = "http://www.wikidata.org/"
EX = "http://example.org/"


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def peer(name: str):
    if str(PEERS) not in sys.path:
        sys.path.append(str(PEERS))
    try:
        return __import__(name)
    except ImportError:
        return None


def write_turtle(path: Path, triples: int) -> None:
    """Persons with a name, an age and two friends each: five triples a person."""
    persons = max(triples // 5, 1)
    with open(path, "w") as f:
        f.write(f"@prefix ex: <{EX}> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n")
        for i in range(persons):
            f.write(f'ex:p{i} a ex:Person ; ex:name "person {i}" ; ex:age {18 + i % 70} ;\n'
                    f"  ex:knows ex:p{(i * 7 + 1) % persons}, ex:p{(i * 13 + 5) % persons} .\n")


def write_wikidata(plain: Path, compressed: Path, triples: int, streams: int = 8) -> None:
    """Entities of about ten statements: label, description, P31, two links, literals."""
    entities = max(triples // 10, 1)
    chunk = max(entities // streams, 1)
    with open(plain, "w") as out, open(compressed, "wb") as packed:
        for start in range(0, entities, chunk):
            lines = []
            for i in range(start, min(start + chunk, entities)):
                s = f"<{WD}entity/Q{i + 100}>"
                d = f"<{WD}prop/direct/"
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
            text = "".join(lines)
            out.write(text)
            packed.write(bz2.compress(text.encode(), 9))


def bench_load_rdf(triples: int, tmp: Path) -> list[str]:
    import tessel

    path = tmp / "persons.ttl"
    write_turtle(path, triples)
    rows = []
    ours, _ = timed(lambda: tessel.load_rdf(str(path)))
    rows.append(("tessel load_rdf", ours))
    rdflib = peer("rdflib")
    if rdflib:
        rows.append(("rdflib Graph.parse", timed(lambda: rdflib.Graph().parse(str(path), format="turtle"))[0]))
    ox = peer("pyoxigraph")
    if ox:
        rows.append(("pyoxigraph bulk_load", timed(
            lambda: ox.Store().bulk_load(path=str(path), format=ox.RdfFormat.TURTLE))[0]))
    return report(f"load_rdf, {triples:,} Turtle triples", rows)


def bench_load_ntriples(triples: int, tmp: Path) -> list[str]:
    import tessel

    plain, packed = tmp / "dump.nt", tmp / "dump.nt.bz2"
    write_wikidata(plain, packed, triples)
    g = tessel.KnowledgeGraph()
    ours, out = timed(lambda: g.load_ntriples(str(packed)))
    rows = [("tessel load_ntriples (.bz2)", ours)]
    ox = peer("pyoxigraph")
    if ox:
        rows.append(("pyoxigraph bulk_load (.nt)", timed(
            lambda: ox.Store().bulk_load(path=str(plain), format=ox.RdfFormat.N_TRIPLES))[0]))
    return report(f"load_ntriples, {triples:,} triples ({out['entities']:,} entities, {out['edges']:,} edges)", rows)


def bench_exports(nodes: int, edges: int, tmp: Path) -> list[str]:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(3)
    people = pd.DataFrame({"id": np.arange(nodes), "name": [f"person {i}" for i in range(nodes)],
                           "age": rng.integers(18, 90, nodes), "score": rng.random(nodes)})
    links = pd.DataFrame({"src": rng.integers(0, nodes, edges), "dst": rng.integers(0, nodes, edges),
                          "since": rng.integers(1990, 2025, edges)})
    g = tessel.KnowledgeGraph()
    g.add_nodes(people, "Person", "id", "name")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # repeated random pairs are kept on purpose
        g.add_relationships(links, "KNOWS", "Person", "src", "Person", "dst")
    rows = [("tessel export_csv", timed(lambda: g.export_csv(str(tmp / "tree")))[0])]
    rows.append(("pandas to_csv (both tables)", timed(
        lambda: (people.to_csv(tmp / "people.csv", index=False), links.to_csv(tmp / "links.csv", index=False)))[0]))
    lines = report(f"CSV, {nodes:,} nodes / {edges:,} edges", rows)

    def ours_load():
        db = sqlite3.connect(tmp / "ours.db")
        db.executescript((tmp / "g.sql").read_text())
        db.close()

    def pandas_sql():
        db = sqlite3.connect(tmp / "pandas.db")
        people.to_sql("Person", db, index=False)
        links.to_sql("KNOWS", db, index=False)
        db.close()

    rows = [("tessel SQL export", timed(lambda: g.export(str(tmp / "g.sql")))[0]),
            ("pandas to_sql", timed(pandas_sql)[0])]
    lines += report(f"SQL, {nodes:,} nodes / {edges:,} edges", rows)
    # Not part of the comparison: SQLite running the script (one INSERT per row).
    lines.append(f"  {'(sqlite3 running the script)':<36} {timed(ours_load)[0]:>9.3f}s")
    return lines


def report(title: str, rows: list[tuple[str, float]]) -> list[str]:
    base = rows[0][1]
    out = [title]
    for name, seconds in rows:
        ratio = "" if name == rows[0][0] else f"  (tessel at {base / seconds:.2f}x its time)"
        out.append(f"  {name:<36} {seconds:>9.3f}s{ratio}")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="1%% of the full sizes")
    parser.add_argument("--install-peers", action="store_true")
    args = parser.parse_args()
    if args.install_peers:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--target",
                        str(PEERS), "rdflib", "pyoxigraph"], check=True)
        return
    scale = 100 if args.small else 1
    for name in ("rdflib", "pyoxigraph"):
        if peer(name) is None:
            print(f"{name} not found in {PEERS}; run with --install-peers", file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="tessel_bench_rdf_", dir=os.environ.get("TMPDIR")) as d:
        tmp = Path(d)
        for lines in (bench_load_rdf(5_000_000 // scale, tmp), bench_load_ntriples(50_000_000 // scale, tmp),
                      bench_exports(1_000_000 // scale, 5_000_000 // scale, tmp)):
            print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
