"""Reopening a saved disk graph with and without its generation's checksum
record: a graph of --n persons (an integer and a text property each) and --m
KNOWS relationships (one integer property each) is built and saved as a disk
directory, then about 1% of its nodes and relationships are edited (property
SETs, creations and deletions) and it is saved again, as a user's graph is;
then, in a fresh process per run, it is reopened, asked one
lookup and then read whole (every relationship with its property, every
node property), with the generation as saved and with its "checksums.txt"
moved aside, which is how a generation written before records were kept
opens (unchecked). The two take turns, each first in every other pair, so
that the machine's drift moves both alike; medians and minima are printed.

    python bench/disk_reopen.py                     # 1,000,000 nodes, 5,000,000 relationships
    python bench/disk_reopen.py --n 200000 --m 1000000 --runs 7 --work /tmp

With --segments K (2 or more), the edits are additions only, sealed by K - 1
saves (each adding persons and relationships from them to earlier persons,
together about 1% of the graph) into a generation of K segments; it is then
reopened as saved ("sealed") and as a compacted copy of one segment
("compacted"), the two taking turns as above.

    python bench/disk_reopen.py --n 200000 --m 1000000 --segments 4

Every run is a cold start of the process but not of the page cache: the
files stay cached between runs, so the figures show the cost of checking
the bytes, not of reading them from the device. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUN = r"""
import json, sys, time
import tessel
root = sys.argv[1]
start = time.perf_counter()
g = tessel.load(root)
opened = time.perf_counter()
one = g.cypher("MATCH (p:Person {id: 4321})-[:KNOWS]->(q) RETURN count(q) AS n").to_list()[0]["n"]
looked = time.perf_counter()
edges = g.cypher("MATCH (a)-[r:KNOWS]->(b) RETURN count(r) AS n, sum(r.w) AS w").to_list()[0]
props = g.cypher("MATCH (p:Person) RETURN sum(p.age) AS a, count(p.name) AS c").to_list()[0]
done = time.perf_counter()
print(json.dumps({"open_s": opened - start, "lookup_s": looked - opened, "read_s": done - looked,
                  "answers": [one, edges["n"], edges["w"], props["a"], props["c"]]}))
"""


def build_sealed(root: str, n: int, m: int, segments: int) -> float:
    """The graph saved, then K - 1 saves of added persons and relationships."""
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    start = time.perf_counter()
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n),
                              "name": [f"p{i}" for i in range(n)]}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": rng.integers(0, n, m), "dst": rng.integers(0, n, m),
                                      "w": rng.integers(0, 100, m)}), "KNOWS", "Person", "src", "Person", "dst")
    g.save()
    g.close()
    k = max(1, n // 100 // (segments - 1))
    r = max(1, m // 100 // (segments - 1))
    for s in range(segments - 1):
        g = tessel.load(root)
        base = n + s * k
        g.cypher("UNWIND range(0, $k - 1) AS i CREATE (:Person {id: $base + i, age: 30, name: 'new'})",
                 params={"k": k, "base": base})
        pairs = [[base + int(a), int(b)] for a, b in zip(rng.integers(0, k, r), rng.integers(0, n, r))]
        g.cypher("UNWIND $p AS p MATCH (a:Person {id: p[0]}), (b:Person {id: p[1]}) CREATE (a)-[:KNOWS {w: 1}]->(b)",
                 params={"p": pairs})
        g.save()
        g.close()
    return time.perf_counter() - start


def build(root: str, n: int, m: int) -> float:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    start = time.perf_counter()
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n),
                              "name": [f"p{i}" for i in range(n)]}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": rng.integers(0, n, m), "dst": rng.integers(0, n, m),
                                      "w": rng.integers(0, 100, m)}), "KNOWS", "Person", "src", "Person", "dst")
    g.save()
    # 1% of the graph edited since that save, then the generation measured.
    rng = np.random.default_rng(11)
    k = max(3, n // 100)
    ids = rng.choice(n, size=k, replace=False).tolist()
    third = k // 3
    g.cypher("UNWIND $ids AS i MATCH (p:Person {id: i}) SET p.age = p.age + 1", params={"ids": ids[:third]})
    g.cypher("UNWIND $ids AS i MATCH (p:Person {id: i})-[r:KNOWS]->() SET r.w = r.w + 1", params={"ids": ids[:k]})
    g.cypher("UNWIND $ids AS i MATCH (p:Person {id: i}) DETACH DELETE p", params={"ids": ids[third:2 * third]})
    g.cypher("UNWIND range(0, $k - 1) AS i CREATE (:Person {id: $n + i, age: 30, name: 'new'})",
             params={"k": third, "n": n})
    g.cypher("UNWIND range(0, $k - 1) AS i MATCH (a:Person {id: $n + i}), (b:Person {id: i}) "
             "CREATE (a)-[:KNOWS {w: 1}]->(b)", params={"k": third, "n": n})
    g.save()
    g.close()
    return time.perf_counter() - start


def current_generation(root: str) -> str:
    with open(os.path.join(root, "CURRENT")) as f:
        return os.path.join(root, "generations", f.read().strip())


def one_run(root: str) -> dict:
    out = subprocess.run([sys.executable, "-c", RUN, root], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--m", type=int, default=5_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default=None)
    parser.add_argument("--segments", type=int, default=1)
    args = parser.parse_args()
    if args.segments > 1:
        segmented(args)
        return

    work = tempfile.mkdtemp(prefix="tessel_reopen_", dir=args.work)
    try:
        root = os.path.join(work, "g")
        built = build(root, args.n, args.m)
        gen = current_generation(root)
        record = os.path.join(gen, "checksums.txt")
        aside = os.path.join(work, "checksums.txt")
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(gen) for f in fs)
        print(f"built {args.n} nodes, {args.m} relationships, edited 1% and saved in {built:.1f} s; "
              f"generation {size / 2**20:.0f} MiB")
        one_run(root)  # warms the page cache
        times: dict[str, list[dict]] = {"checked": [], "unchecked": []}
        for run in range(args.runs):
            # Each pair in turn order, checked first in every other pair.
            for mode in ("checked", "unchecked") if run % 2 == 0 else ("unchecked", "checked"):
                if mode == "unchecked":
                    shutil.move(record, aside)
                try:
                    times[mode].append(one_run(root))
                finally:
                    if mode == "unchecked":
                        shutil.move(aside, record)
        answers = {json.dumps(r["answers"]) for runs in times.values() for r in runs}
        if len(answers) != 1:
            raise SystemExit(f"the runs answered differently: {answers}")
        print(f"medians of {args.runs} runs (min in brackets), ms:")
        for mode, runs in times.items():
            cells = []
            for key, label in (("open_s", "open"), ("lookup_s", "first lookup"), ("read_s", "full read")):
                values = [r[key] * 1000 for r in runs]
                cells.append(f"{label} {statistics.median(values):8.1f} [{min(values):8.1f}]")
            print(f"{mode:>9}: " + "   ".join(cells))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def segmented(args) -> None:
    work = tempfile.mkdtemp(prefix="tessel_reopen_", dir=args.work)
    try:
        root = os.path.join(work, "g")
        built = build_sealed(root, args.n, args.m, args.segments)
        gen = current_generation(root)
        listed = sorted(d for d in os.listdir(gen) if d.startswith("seg_") and os.path.isdir(os.path.join(gen, d)))
        if len(listed) != args.segments:
            raise SystemExit(f"expected {args.segments} segments, found {listed}")
        copy = os.path.join(work, "c")
        shutil.copytree(root, copy)
        out = subprocess.run([sys.executable, "-c", "import sys, tessel; print(tessel.load(sys.argv[1]).compact())",
                              copy], capture_output=True, text=True, check=True)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(current_generation(root)) for f in fs)
        print(f"built {args.n} nodes, {args.m} relationships and {args.segments - 1} seals in {built:.1f} s; "
              f"generation {size / 2**20:.0f} MiB; compaction joined {out.stdout.strip()} relationships")
        one_run(root)
        one_run(copy)  # warms the page cache
        times: dict[str, list[dict]] = {f"sealed ({args.segments} segments)": [], "compacted (1 segment)": []}
        modes = list(times)
        for run in range(args.runs):
            for mode in modes if run % 2 == 0 else modes[::-1]:
                times[mode].append(one_run(root if mode == modes[0] else copy))
        answers = {json.dumps(r["answers"]) for runs in times.values() for r in runs}
        if len(answers) != 1:
            raise SystemExit(f"the runs answered differently: {answers}")
        print(f"medians of {args.runs} runs (min in brackets), ms:")
        for mode, runs in times.items():
            cells = []
            for key, label in (("open_s", "open"), ("lookup_s", "first lookup"), ("read_s", "full read")):
                values = [r[key] * 1000 for r in runs]
                cells.append(f"{label} {statistics.median(values):8.1f} [{min(values):8.1f}]")
            print(f"{mode:>24}: " + "   ".join(cells))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
