"""Peak memory of opening and querying a disk graph: a graph of --n persons
and --m KNOWS relationships is saved as a disk directory once, then each
step runs in a fresh process (`tessel.load` of the directory, then the
step's queries) and reports the process's peak resident set.

    python bench/disk_rss.py                         # 1,000,000 nodes, 5,000,000 relationships
    python bench/disk_rss.py --n 100000 --m 500000 --work /tmp

Steps: open only; open and count nodes and relationships; open and read a
property of 1,000 random persons by id; open and count the 1-hop
neighbours of 1,000 random persons; open and run a whole-graph query that
reads through a heap graph (shortestPath). Each step runs twice: on the
directory as saved (the graph answered from the generation's maps) and on a
copy without CSR arrays, which the open rebuilds as a whole heap graph from
the endpoint records, as every open did before the maps were served. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

STEPS = ["open", "counts", "props", "hop1", "fallback"]


def peak_mib() -> float:
    """This process's peak resident set (VmHWM: unlike ru_maxrss, not
    inherited from the parent across fork and exec)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def resident_mib() -> dict:
    """The resident set now, split into anonymous memory and mapped file pages
    (the latter clean and given back under memory pressure)."""
    out = {}
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(("RssAnon:", "RssFile:")):
            out[line.split(":")[0].lower()] = round(int(line.split()[1]) / 1024.0, 1)
    return out


def build(root: str, n: int, m: int) -> None:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n)}), "Person", "id")
    src = rng.integers(0, n, m)
    dst = rng.integers(0, n, m)
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst}), "KNOWS", "Person", "src", "Person", "dst")
    g.save()


def step(root: str, name: str, n: int) -> dict:
    import random

    import tessel

    base = peak_mib()
    start = time.perf_counter()
    g = tessel.load(root)
    out = {"step": name, "open_s": round(time.perf_counter() - start, 3), "open_peak_mib": round(peak_mib(), 1)}
    out.update({f"open_{k}_mib": v for k, v in resident_mib().items()})
    rng = random.Random(3)
    probes = [rng.randrange(n) for _ in range(1000)]
    start = time.perf_counter()
    if name == "counts":
        out["answer"] = [g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"],
                         g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"]]
    elif name == "props":
        q = "MATCH (p:Person {id: $i}) RETURN p.age AS a"
        out["answer"] = sum(g.cypher(q, params={"i": i}).to_list()[0]["a"] for i in probes)
    elif name == "hop1":
        q = "MATCH (p:Person {id: $i})-[:KNOWS]-(f) RETURN count(f) AS c"
        out["answer"] = sum(g.cypher(q, params={"i": i}).to_list()[0]["c"] for i in probes)
    elif name == "fallback":
        q = "MATCH p = shortestPath((a:Person {id: 1})-[*..6]-(b:Person {id: 2})) RETURN length(p) AS l"
        out["answer"] = [r["l"] for r in g.cypher(q).to_list()]
    out["query_s"] = round(time.perf_counter() - start, 3)
    out["peak_mib"] = round(peak_mib(), 1)
    out.update({f"{k}_mib": v for k, v in resident_mib().items()})
    out["before_open_mib"] = round(base, 1)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--m", type=int, default=5_000_000)
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    ap.add_argument("--step", choices=STEPS, help=argparse.SUPPRESS)
    ap.add_argument("--root", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.step:
        print(json.dumps(step(args.root, args.step, args.n)))
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_rss_", dir=args.work))
    try:
        root = str(work / "graph")
        start = time.perf_counter()
        build(root, args.n, args.m)
        print(f"built {args.n:,} nodes, {args.m:,} relationships in {time.perf_counter() - start:.1f}s", flush=True)
        rebuilt = str(work / "rebuilt")
        shutil.copytree(root, rebuilt)
        gen = (pathlib.Path(rebuilt) / "CURRENT").read_text().strip()
        # A generation without CSR arrays (their counts 0 in the header) is
        # rebuilt from its endpoint records.
        gen_dir = os.path.join(rebuilt, "generations", gen)
        meta_path = os.path.join(gen_dir, "disk_graph_meta.json")
        meta = json.loads(pathlib.Path(meta_path).read_text())
        for name in ("out_offsets", "out_edges", "in_offsets", "in_edges"):
            meta[name + "_len"] = 0
            os.remove(os.path.join(gen_dir, "seg_000", name + ".bin"))
        os.chmod(meta_path, 0o644)
        pathlib.Path(meta_path).write_text(json.dumps(meta))
        for label, where in (("maps", root), ("rebuild", rebuilt)):
            for name in STEPS:
                done = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--root", where, "--step", name],
                                      capture_output=True, text=True)
                print(label, done.stdout.strip() or f"{name}: failed: {done.stderr.strip()[-400:]}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
