"""What fresh nodes cost in memory and time, two or more modules side by
side. Never part of `make test`.

Shapes, each in a fresh worker process per module and round:
  bulk     add_nodes of 1,000,000 Person(id, name, age, city) rows from a
           pandas frame; the anonymous resident memory (RssAnon) the graph
           adds once the frame is dropped, a count query has run,
           gc.collect() and malloc_trim(0)
  load     tessel.load of that graph saved to one file; RssAnon it adds
           (read the same way), and the wall time of the load
  merge    UNWIND $rows AS r MERGE (t:Item {id: r}) RETURN count(t) of
           100,000 new ids on a fresh graph (bench/run.py's merge100k)
  create   100,000 statements CREATE (:Tag {id: $id, name: $name}), one
           node each, on a fresh graph (nodes with inline properties)

Time is the best of --rounds rounds; memory is the first round's (a fresh
process each round, so the rounds agree to a few MiB).

    python bench/node_memory.py --module before=/tmp/a --module after=/tmp/b
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

SHAPES = ["bulk", "load", "merge", "create"]
MIB = 1024.0 * 1024.0


def worker(shape: str, nodes: int, path: str) -> None:
    import ctypes
    import gc
    import time

    libc = ctypes.CDLL("libc.so.6")

    def anon() -> float:
        for line in pathlib.Path("/proc/self/status").read_text().splitlines():
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024.0
        return 0.0

    def settle() -> float:
        gc.collect()
        libc.malloc_trim(0)
        return anon()

    import tessel

    out = {}
    if shape in ("bulk", "load"):
        import pandas as pd

        before = settle()
        if shape == "bulk":
            frame = pd.DataFrame({"id": range(nodes), "name": [f"p{i}" for i in range(nodes)],
                                  "age": [20 + i % 60 for i in range(nodes)],
                                  "city": [f"c{i % 500}" for i in range(nodes)]})
            g = tessel.KnowledgeGraph()
            wall = time.perf_counter()
            g.add_nodes(frame, "Person", "id")
            wall = time.perf_counter() - wall
            del frame
        else:
            wall = time.perf_counter()
            g = tessel.load(path)
            wall = time.perf_counter() - wall
        # After a first query, so that nothing a load leaves for later is missed.
        count = g.cypher("MATCH (n:Person) RETURN count(n) AS c").to_list()[0]["c"]
        out = {"mib": settle() - before, "wall": wall}
        if shape == "bulk":
            g.save(path)
    elif shape == "merge":
        rows = list(range(nodes))
        g = tessel.KnowledgeGraph()
        g.set_default_max_work_units(1 << 62)
        before = settle()
        wall = time.perf_counter()
        g.cypher("UNWIND $rows AS r MERGE (t:Item {id: r}) RETURN count(t)", params={"rows": rows})
        wall = time.perf_counter() - wall
        out = {"mib": settle() - before, "wall": wall}
        count = g.cypher("MATCH (n:Item) RETURN count(n) AS c").to_list()[0]["c"]
    else:
        params = [{"id": i, "name": f"t{i}"} for i in range(nodes)]
        g = tessel.KnowledgeGraph()
        before = settle()
        wall = time.perf_counter()
        for p in params:
            g.cypher("CREATE (:Tag {id: $id, name: $name})", params=p)
        wall = time.perf_counter() - wall
        out = {"mib": settle() - before, "wall": wall}
        count = g.cypher("MATCH (n:Tag) RETURN count(n) AS c").to_list()[0]["c"]
    if count != nodes:
        raise SystemExit(f"{shape}: {count} nodes instead of {nodes}")
    print(json.dumps(out), flush=True)


def run(module: str, shape: str, nodes: int, path: str) -> dict:
    env = dict(os.environ, PYTHONPATH=module)
    done = subprocess.run([sys.executable, __file__, "--worker", shape, "--nodes", str(nodes), "--path", path],
                          env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module", action="append", default=[], help="name=directory holding the tessel package")
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bulk-nodes", type=int, default=1_000_000)
    ap.add_argument("--nodes", type=int, default=100_000, help="nodes of the merge and create shapes")
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--path", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.nodes, args.path)
        return
    modules = [m.split("=", 1) for m in args.module] or [["installed", ""]]
    shapes = args.shapes.split(",")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="node_memory_", dir="/dev/shm"))
    best: dict = {}
    try:
        for round_ in range(args.rounds):
            for name, directory in modules:
                path = str(scratch / f"{name}.tqz")
                for shape in shapes:
                    if shape == "load" and not os.path.exists(path):
                        run(directory, "bulk", args.bulk_nodes, path)
                    nodes = args.bulk_nodes if shape in ("bulk", "load") else args.nodes
                    got = run(directory, shape, nodes, path)
                    key = (name, shape)
                    if key not in best:
                        best[key] = dict(got)
                    else:
                        best[key]["wall"] = min(best[key]["wall"], got["wall"])
    finally:
        for f in scratch.iterdir():
            f.unlink()
        scratch.rmdir()
    print("| shape | " + " | ".join(f"{n} RssAnon MiB | {n} s" for n, _ in modules) + " |")
    print("|---|" + "---|---|" * len(modules))
    for shape in shapes:
        cells = []
        for name, _ in modules:
            b = best[(name, shape)]
            cells.append(f"{b['mib']:,.1f} | {b['wall']:.3f}")
        print(f"| {shape} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
