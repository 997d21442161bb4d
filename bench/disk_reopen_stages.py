"""The reopen of a disk graph and its first reads: the seconds `tessel.load`
takes, the anonymous memory (RssAnon) it leaves, the open's stage lines
(TESSEL_LOAD_TIMING) and the first lookup by id, each reopen in a fresh
process with the graph's files evicted from the page cache first.

    python bench/disk_reopen_stages.py --graph /work/bigbench/m50000000/tessel_nt --id-type Person --id 100 --runs 3
    python bench/disk_reopen_stages.py --build-text /tmp/text_ids --nodes 1000000   # a graph of text ids
    python bench/disk_reopen_stages.py --graph /tmp/text_ids --id-type Item --id k500000 --runs 3
    python bench/disk_reopen_stages.py --graph G --id-type Person --id 100 --hops 7,2000003,4999999   # 1-hops after it
    python bench/disk_reopen_stages.py --graph G --id-type Person --id 100 --index P1448=city007 --filter P1082,P2044
    python bench/disk_reopen_stages.py --build-relprops /tmp/relprops --nodes 1000000 --rels 20000000
    python bench/disk_reopen_stages.py --graph /tmp/relprops --id-type Person --id 100 --hops 7,500001 --runs 3

--build-text makes a disk graph of `Item` nodes whose ids are texts
("k0", "k1", ...), each with one Int64 property, and saves it.
--build-relprops makes a disk graph of `Person` nodes (ids 0, 1, ...) and
--rels random `KNOWS` relationships, each with one Int64 property `w`, and
saves it. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time


def status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def evict(root: pathlib.Path) -> None:
    for p in [q for q in root.rglob("*") if q.is_file()]:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def one_reopen(args) -> dict:
    import tessel

    base = status_kib("RssAnon")
    root = pathlib.Path(args.graph)
    if not args.warm:
        evict(root)
    start = time.perf_counter()
    g = tessel.load(str(root))
    out = {"reopen_s": round(time.perf_counter() - start, 3),
           "rss_anon_mib": round((status_kib("RssAnon") - base) / 1024, 1)}
    if args.id_type:
        key = int(args.id) if args.id.lstrip("-").isdigit() else args.id
        start = time.perf_counter()
        rows = g.cypher(f"MATCH (n:{args.id_type} {{id: $i}}) RETURN count(n) AS c", params={"i": key}).to_list()
        out["first_id_lookup_s"] = round(time.perf_counter() - start, 4)
        out["found"] = rows[0]["c"]
        start = time.perf_counter()
        g.cypher(f"MATCH (n:{args.id_type} {{id: $i}}) RETURN count(n) AS c", params={"i": key}).to_list()
        out["second_id_lookup_s"] = round(time.perf_counter() - start, 4)
        out["rss_anon_after_lookup_mib"] = round((status_kib("RssAnon") - base) / 1024, 1)
    if args.id_type and args.hops:
        # The first 1-hop reads from nodes spread over the graph: each meets
        # cold pages (and, since reads check their blocks, blocks not checked yet).
        total = 0.0
        for i in [int(v) if v.lstrip("-").isdigit() else v for v in args.hops.split(",")]:
            start = time.perf_counter()
            g.cypher(f"MATCH (n:{args.id_type} {{id: $i}})-[]-(m) RETURN count(m) AS c", params={"i": i}).to_list()
            total += time.perf_counter() - start
        out["first_hops_s"] = round(total, 4)
    if args.id_type and args.index:
        # An equality lookup through a property index, cold.
        prop, value = args.index.split("=", 1)
        start = time.perf_counter()
        rows = g.cypher(f"MATCH (n:{args.id_type}) WHERE n.{prop} = $v RETURN count(n) AS c",
                        params={"v": value}).to_list()
        out["first_index_lookup_s"] = round(time.perf_counter() - start, 4)
        out["index_found"] = rows[0]["c"]
    if args.id_type and args.filter:
        # A count of the type filtered on two of its columns, cold.
        low, high = args.filter.split(",")
        start = time.perf_counter()
        rows = g.cypher(f"MATCH (n:{args.id_type}) WHERE n.{low} >= 60 AND n.{high} < 0.25 RETURN count(n) AS c"
                        ).to_list()
        out["first_filtered_count_s"] = round(time.perf_counter() - start, 4)
        out["filtered_found"] = rows[0]["c"]
    return out


def build_text(path: str, nodes: int) -> None:
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph(storage="disk", path=path)
    block = 500_000
    for lo in range(0, nodes, block):
        hi = min(nodes, lo + block)
        g.add_nodes(pd.DataFrame({"id": [f"k{i}" for i in range(lo, hi)], "n": range(lo, hi)}), "Item", "id")
    g.save()


def build_relprops(path: str, nodes: int, rels: int) -> None:
    import numpy as np
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph(storage="disk", path=path)
    block = 500_000
    for lo in range(0, nodes, block):
        g.add_nodes(pd.DataFrame({"id": range(lo, min(nodes, lo + block))}), "Person", "id")
    rng = np.random.default_rng(7)
    block = 2_000_000
    for lo in range(0, rels, block):
        n = min(block, rels - lo)
        g.add_relationships(pd.DataFrame({"src": rng.integers(0, nodes, n), "dst": rng.integers(0, nodes, n),
                                          "w": np.arange(lo, lo + n)}), "KNOWS", "Person", "src", "Person", "dst")
        # The properties of relationships not saved yet are held in memory
        # (several GB for 20M): saved every 10M.
        if (lo + n) % 10_000_000 == 0 and lo + n < rels:
            g.save()
    g.save()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graph", help="the disk graph's directory")
    ap.add_argument("--id-type", help="a node type to look one id up in after the reopen")
    ap.add_argument("--id", default="0", help="the id (digits: an integer)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--warm", action="store_true", help="leave the files in the page cache")
    ap.add_argument("--build-text", help="build a graph of text ids here")
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--build-relprops", help="build a graph of relationships with an integer property here")
    ap.add_argument("--rels", type=int, default=20_000_000, help="relationships of --build-relprops")
    ap.add_argument("--hops", help="ids (comma-separated) to read the 1-hop neighbours of after the lookup")
    ap.add_argument("--index", help="PROP=VALUE: a property-index lookup of the type after the 1-hops")
    ap.add_argument("--filter", help="A,B: a count of the type with A >= 60 and B < 0.25 after the lookup")
    ap.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.build_text:
        build_text(args.build_text, args.nodes)
        return
    if args.build_relprops:
        build_relprops(args.build_relprops, args.nodes, args.rels)
        return
    if args.one:
        print(json.dumps(one_reopen(args)), flush=True)
        return
    env = dict(os.environ, TESSEL_LOAD_TIMING="1")
    runs = []
    for _ in range(args.runs):
        cmd = [sys.executable, __file__, "--one", "--graph", args.graph, "--id", args.id, "--runs", "1"]
        cmd += ["--id-type", args.id_type] if args.id_type else []
        cmd += ["--warm"] if args.warm else []
        cmd += ["--hops", args.hops] if args.hops else []
        cmd += ["--index", args.index] if args.index else []
        cmd += ["--filter", args.filter] if args.filter else []
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            sys.exit(proc.stderr)
        row = json.loads(proc.stdout.strip().splitlines()[-1])
        row["stages"] = {line.split("stage=")[1].split()[0]: float(line.split("dur_ms=")[1])
                         for line in proc.stderr.splitlines() if line.startswith("[TIMING] stage=")}
        runs.append(row)
        print(json.dumps(row), flush=True)
    keys = [k for k in runs[0] if isinstance(runs[0][k], (int, float))]
    print(json.dumps({"median": {k: statistics.median(r[k] for r in runs) for k in keys},
                      "stages_median": {s: statistics.median(r["stages"].get(s, 0) for r in runs)
                                        for s in runs[0]["stages"]}}), flush=True)


if __name__ == "__main__":
    main()
