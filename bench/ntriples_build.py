"""load_ntriples of a generated Wikidata-shaped dump into a memory graph
(records held in memory, nodes written one by one) and into mapped and disk
graphs (the columnar build: property log, one mapped column file, edges from
a buffer, a disk graph published as a generation), and into durable memory
and mapped graphs (a write-ahead log: the memory load is logged, the mapped
build checkpointed before the call returns). Reports the build time and the
peak resident memory of each route, each in a fresh process.

    python bench/ntriples_build.py                 # 1M entities
    python bench/ntriples_build.py --entities 100000
    python bench/ntriples_build.py --routes mapped,mapped+wal

Data generation is not timed.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

E = "<http://www.wikidata.org/entity/Q{}>"
P = "<http://www.wikidata.org/prop/direct/P{}>"
LABEL = "<http://www.w3.org/2000/01/rdf-schema#label>"
DESC = "<http://schema.org/description>"
XSD = "http://www.w3.org/2001/XMLSchema#"


def write_dump(path: Path, entities: int) -> int:
    """Each entity: a label, a description, a class, four literals, two links."""
    triples = 0
    classes = [5, 515, 6256, 11424]
    with open(path, "w") as f:
        for c in classes:
            f.write(f'{E.format(c)} {LABEL} "class {c}"@en .\n')
        for i in range(100, 100 + entities):
            s = E.format(i)
            f.write(f'{s} {LABEL} "entity {i}"@en .\n')
            f.write(f'{s} {DESC} "description of entity {i}"@en .\n')
            f.write(f"{s} {P.format(31)} {E.format(classes[i % 4])} .\n")
            f.write(f'{s} {P.format(1082)} "{i * 3}"^^<{XSD}integer> .\n')
            f.write(f'{s} {P.format(2044)} "{i % 1000}.5"^^<{XSD}decimal> .\n')
            f.write(f'{s} {P.format(1448)} "name {i}"@en .\n')
            if i % 40 == 0:
                f.write(f'{s} {P.format(856)} "http://example.org/{i}" .\n')
            f.write(f"{s} {P.format(17)} {E.format(100 + (i * 7) % entities)} .\n")
            f.write(f"{s} {P.format(131)} {E.format(100 + (i * 13) % entities)} .\n")
            triples += 9 + (i % 40 == 0)
    return triples


def one_run(storage: str, dump: str, work: str) -> None:
    import tessel

    if storage == "disk":
        g = tessel.KnowledgeGraph(storage="disk", path=os.path.join(work, "g"))
    elif storage.endswith("+wal"):
        g = tessel.open(os.path.join(work, "g.tqz"), storage=storage[:-4], durable="full")
    else:
        g = tessel.KnowledgeGraph(storage=storage)
    start = time.perf_counter()
    out = g.load_ntriples(dump)
    seconds = time.perf_counter() - start
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_mib": rss, "entities": out["entities"], "edges": out["edges"]}))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--entities", type=int, default=1_000_000)
    ap.add_argument("--routes", default="memory,mapped,disk,memory+wal,mapped+wal")
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        one_run(*args.child)
        return
    with tempfile.TemporaryDirectory() as tmp:
        dump = Path(tmp) / "dump.nt"
        triples = write_dump(dump, args.entities)
        print(f"dump: {args.entities:,} entities, {triples:,} triples, {dump.stat().st_size / 2**20:.0f} MiB")
        for storage in args.routes.split(","):
            work = tempfile.mkdtemp(dir=tmp)
            res = subprocess.run([sys.executable, __file__, "--child", storage, str(dump), work],
                                 capture_output=True, text=True, check=True)
            r = json.loads(res.stdout.strip().splitlines()[-1])
            print(f"{storage:>10}: {r['seconds']:7.1f} s  peak {r['peak_mib']:7.0f} MiB  "
                  f"{r['entities']:,} entities  {r['edges']:,} edges")


if __name__ == "__main__":
    main()
