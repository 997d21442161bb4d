"""Save and load of the social graph's file, timed apart: the graph of the
side-by-side run (Person nodes id/name/age/city, KNOWS relationships with
`since`) is built with add_nodes() / add_relationships() from the shared CSV
files, saved --rounds times and loaded --rounds times; each figure is the
best round (the first load is shown apart), with the CPU time of all
threads, the file's size and MB/s of file. Before every save, untimed, about
1% of the persons and of the relationships are edited (property SETs,
creations and deletions, bench/peers/changes.py), as a user's graph changes
between saves; --unchanged saves the same graph again instead. Each save's
file is loaded and compared with the graph (counts, sums weighted by id).
Never part of `make test`.

    python bench/file_speed.py --size small
    python bench/file_speed.py --size large --work /tmp
    python bench/file_speed.py --size small --only load --keep   # reuse a saved file (for perf)
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from peers import changes, datagen  # noqa: E402

DIGEST = ["MATCH (p:Person) RETURN count(p), sum(p.age), sum(p.age * (p.id % 101))",
          "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN count(k), sum(k.since), sum(k.since * ((a.id + 2 * b.id) % 101))"]


def digest(g) -> list:
    return [list(g.cypher(q).to_list()[0].values()) for q in DIGEST]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="small", choices=sorted(datagen.SIZES))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=None, help="directory for the graph file (default: bench/data/<size>)")
    ap.add_argument("--only", choices=["save", "load"], default=None)
    ap.add_argument("--keep", action="store_true", help="keep the saved file")
    ap.add_argument("--unchanged", action="store_true", help="save the graph again without edits in between")
    args = ap.parse_args()

    import pandas as pd

    import tessel

    data = datagen.generate(args.size, pathlib.Path(__file__).resolve().parent / "data")
    work = pathlib.Path(args.work) if args.work else data
    path = work / "file-speed.tqz"
    out = {"size": args.size, "version": tessel.__version__}
    if args.only != "load" or not path.exists():
        persons = pd.read_csv(data / "persons.csv")
        knows = pd.read_csv(data / "knows.csv")
        g = tessel.KnowledgeGraph()
        g.add_nodes(persons, "Person", "id")
        g.add_relationships(knows, "KNOWS", "Person", "src", "Person", "dst")
        del persons, knows
        saves = []
        plan = changes.plan(data)
        g.save(str(path))  # the first save of the graph, untimed: each timed one follows edits
        for round_ in range(args.rounds if args.only != "load" else 1):
            if not args.unchanged:
                for text, params in changes.cypher(plan, forward=round_ % 2 == 0):
                    g.cypher(text, params=params)
            start, cpu = time.perf_counter(), time.process_time()
            g.save(str(path))
            saves.append((time.perf_counter() - start, time.process_time() - cpu))
            if digest(tessel.load(str(path))) != digest(g):
                raise SystemExit(f"round {round_}: the saved file differs from the graph")
        out["save_s"] = round(min(s for s, _ in saves), 3)
        out["save_cpu_s"] = round(min(c for _, c in saves), 3)
        del g
    size = path.stat().st_size
    out["file_mb"] = round(size / 1e6, 1)
    if "save_s" in out:
        out["save_mb_s"] = round(size / 1e6 / out["save_s"], 1)
    if args.only != "save":
        loads = []
        for _ in range(args.rounds):
            start, cpu = time.perf_counter(), time.process_time()
            h = tessel.load(str(path))
            loads.append((time.perf_counter() - start, time.process_time() - cpu))
            del h
        # The first load of a process takes its memory from the system (page
        # faults); later ones reuse what the previous graph gave back.
        out["first_load_s"] = round(loads[0][0], 3)
        out["load_s"] = round(min(s for s, _ in loads), 3)
        out["load_cpu_s"] = round(min(c for _, c in loads), 3)
        out["load_mb_s"] = round(size / 1e6 / out["load_s"], 1)
        h = tessel.load(str(path))
        out["counts"] = [h.cypher("MATCH (n) RETURN count(n)").to_list()[0],
                         h.cypher("MATCH ()-[r]->() RETURN count(r)").to_list()[0]]
    out["loadavg"] = round(os.getloadavg()[0], 1)
    print(json.dumps(out))
    if not args.keep:
        path.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
