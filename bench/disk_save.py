"""Saving a disk graph after a few edits against saving it whole: a graph of
--n persons and --m KNOWS relationships is built and saved as a disk
directory (the full save: every array written), then reopened in a fresh
process, edited --edits times (default: 1% of the persons) and saved again;
the target is an edited save under 10 % of the full save.

    python bench/disk_save.py                       # 1,000,000 nodes, 5,000,000 relationships
    python bench/disk_save.py --n 100000 --m 500000 --work /tmp

Edit mixes, each in its own process over the same saved directory:
"rels" creates --edits relationships between random persons; "mixed" a
third relationship creations, a third node property SETs and a third
relationship deletions; "props" sets a property on --edits persons (no
relationship edit); "nodes" a third new persons, a third node property SETs
and a third persons removed with their relationships (node records edited
over the mapped node slots); "seal" --edits new persons and 1% of --m new
relationships from them to earlier persons (additions only: the save seals
them into a new segment instead of writing the arrays again); "seal_titled"
the same with the new persons titled by their ids, as the frame titled the
earlier ones (their type's column file then takes the new rows after its
earlier regions, where text titles beside integer ones leave it a raw
column sidecar); "seal_props" as "seal_titled" with a property on each new
relationship (the first segment's property store is then written anew).
Each copy is flushed before it is opened, as a publication leaves its
files, so that the save without edits each process makes first measures
that save and not the writing out of the copy; after a seal mix a fresh
process opens the saved graph and times its first lookup by id (an id
added by the seal, then one of the frame). With --phases the edited save's
phase lines (TESSEL_LOAD_TIMING) are summed per phase into the mix's line
("phases_ms", the slowest first). With --from DIR a saved directory of
persons (ids from --id-base up, relationships of type --rel) is copied
instead of built, and the full save is timed as a save of that graph, opened
afresh, into a new directory. Each mix's line also gives the time its copy
took to be written and flushed ("write_out_s"): every byte of the graph put
out anew, the least a save that rewrites the generation costs, against which
"edited_over_write_out" sets the edited save. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

MIXES = ["rels", "mixed", "props", "nodes", "seal", "seal_titled", "seal_props"]


def build(root: str, n: int, m: int) -> dict:
    import numpy as np
    import pandas as pd

    import tessel

    rng = np.random.default_rng(7)
    start = time.perf_counter()
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n)}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": rng.integers(0, n, m), "dst": rng.integers(0, n, m)}), "KNOWS",
                        "Person", "src", "Person", "dst")
    built = time.perf_counter() - start
    start = time.perf_counter()
    g.save()
    return {"build_s": round(built, 2), "full_save_s": round(time.perf_counter() - start, 3)}


def copied(source: str, root: str, full_root: str) -> dict:
    """Copies a saved directory to root; the full save is that graph, opened
    afresh in another process, saved into a new directory."""
    shutil.copytree(source, root)
    flush_copy(root)
    code = ("import sys, time, tessel; g = tessel.load(sys.argv[1]); t = time.perf_counter(); g.save(sys.argv[2]); "
            "print(time.perf_counter() - t)")
    done = subprocess.run([sys.executable, "-c", code, root, full_root], capture_output=True, text=True, check=True)
    shutil.rmtree(full_root, ignore_errors=True)
    return {"from": source, "full_save_s": round(float(done.stdout.strip()), 3)}


def edit_and_save(root: str, mix: str, n: int, m: int, edits: int, rel: str = "KNOWS", id_base: int = 0) -> dict:
    import random

    import tessel

    rng = random.Random(11)
    g = tessel.load(root)
    out = {"mix": mix}
    start = time.perf_counter()
    g.save()
    out["unedited_save_s"] = round(time.perf_counter() - start, 3)
    pairs = [[id_base + rng.randrange(n), id_base + rng.randrange(n)] for _ in range(edits)]
    start = time.perf_counter()
    if mix == "rels":
        g.cypher(f"UNWIND $p AS p MATCH (a:Person {{id: p[0]}}), (b:Person {{id: p[1]}}) CREATE (a)-[:{rel}]->(b)",
                 params={"p": pairs})
    elif mix == "props":
        g.cypher("UNWIND $p AS p MATCH (a:Person {id: p[0]}) SET a.age = p[1] % 90",
                 params={"p": pairs})
    elif mix in ("seal", "seal_titled", "seal_props"):
        title = "" if mix == "seal" else ", title: $base + i"
        g.cypher(f"UNWIND range(0, $k - 1) AS i CREATE (:Person {{id: $base + i{title}, age: 30}})",
                 params={"k": edits, "base": id_base + n})
        new = [[id_base + n + rng.randrange(edits), id_base + rng.randrange(n)] for _ in range(max(1, m // 100))]
        weight = " {w: p[1] % 7}" if mix == "seal_props" else ""
        g.cypher(f"UNWIND $p AS p MATCH (a:Person {{id: p[0]}}), (b:Person {{id: p[1]}}) CREATE (a)-[:{rel}{weight}]->(b)",
                 params={"p": new})
    elif mix == "nodes":
        third = edits // 3
        g.cypher("UNWIND range(0, $k - 1) AS i CREATE (:Person {id: $base + i, age: 30})",
                 params={"k": third, "base": id_base + n})
        g.cypher("UNWIND $p AS p MATCH (a:Person {id: p[0]}) SET a.age = p[1] % 90", params={"p": pairs[third:2 * third]})
        gone = sorted({p[0] for p in pairs[2 * third:]})
        g.cypher("UNWIND $ids AS i MATCH (a:Person {id: i}) DETACH DELETE a", params={"ids": gone})
    else:
        third = edits // 3
        g.cypher(f"UNWIND $p AS p MATCH (a:Person {{id: p[0]}}), (b:Person {{id: p[1]}}) CREATE (a)-[:{rel}]->(b)",
                 params={"p": pairs[:third]})
        g.cypher("UNWIND $p AS p MATCH (a:Person {id: p[0]}) SET a.age = p[1] % 90", params={"p": pairs[third:2 * third]})
        g.cypher(f"UNWIND $p AS p MATCH (a:Person {{id: p[0]}})-[r:{rel}]->() WITH r LIMIT 1 DELETE r",
                 params={"p": pairs[2 * third:]})
    out["edit_s"] = round(time.perf_counter() - start, 3)
    # The phase lines after this mark are the edited save's.
    print("edited save", file=sys.stderr, flush=True)
    start = time.perf_counter()
    g.save()
    out["edited_save_s"] = round(time.perf_counter() - start, 3)
    out["shape"] = list(g.shape)
    gen = os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())
    out["segments"] = sum(d.startswith("seg_") and os.path.isdir(os.path.join(gen, d)) for d in os.listdir(gen))
    return out


def edited_phases(stderr: str) -> dict:
    """The phase lines after the edited save's mark, summed per phase."""
    phases: dict = {}
    for line in stderr.split("edited save", 1)[-1].splitlines():
        if not line.startswith("[TIMING] stage="):
            continue
        stage, _, dur = line[len("[TIMING] stage="):].partition(" dur_ms=")
        phases[stage] = round(phases.get(stage, 0.0) + float(dur), 1)
    return dict(sorted(phases.items(), key=lambda kv: -kv[1]))


def first_lookup(root: str, n: int, id_base: int = 0) -> dict:
    import tessel

    start = time.perf_counter()
    g = tessel.load(root)
    out = {"open_s": round(time.perf_counter() - start, 3)}
    g.cypher("RETURN 1")
    for key, node in (("first_lookup_ms", id_base + n + 1), ("frame_lookup_ms", id_base + n // 2)):
        start = time.perf_counter()
        rows = g.cypher("MATCH (p:Person {id: $id}) RETURN p.age", params={"id": node})
        out[key] = round((time.perf_counter() - start) * 1e3, 2)
        assert len(rows) == 1, (key, node)
    return out


def flush_copy(root: str) -> None:
    """Writes a copied directory out, as a save's publication leaves its own
    files: otherwise the first save after the copy is opened pays for
    flushing every file it links from there."""
    for folder, _, names in os.walk(root):
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--m", type=int, default=5_000_000)
    ap.add_argument("--edits", type=int, default=None, help="edits between the saves (default: 1%% of --n)")
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    ap.add_argument("--mix", choices=MIXES, help=argparse.SUPPRESS)
    ap.add_argument("--mixes", default=",".join(MIXES), help="the edit mixes to run, comma-separated")
    ap.add_argument("--phases", action="store_true", help="report the edited save's phase lines")
    ap.add_argument("--from", dest="source", help="a saved directory to copy instead of building one")
    ap.add_argument("--rel", default="KNOWS", help="the relationship type the edits create (with --from)")
    ap.add_argument("--id-base", type=int, default=0, help="the first person id (with --from)")
    ap.add_argument("--root", help=argparse.SUPPRESS)
    ap.add_argument("--lookup", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.edits is None:
        args.edits = max(3, args.n // 100)
    if args.lookup:
        print(json.dumps(first_lookup(args.root, args.n, args.id_base)))
        return
    if args.mix:
        print(json.dumps(edit_and_save(args.root, args.mix, args.n, args.m, args.edits, args.rel, args.id_base)))
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_save_", dir=args.work))
    try:
        root = str(work / "graph")
        if args.source:
            full = copied(args.source, root, str(work / "graph_full"))
        else:
            full = build(root, args.n, args.m)
        print(json.dumps({"n": args.n, "m": args.m, **full}), flush=True)
        for mix in args.mixes.split(","):
            copy = str(work / f"graph_{mix}")
            start = time.perf_counter()
            shutil.copytree(root, copy)
            flush_copy(copy)
            # What a save that writes every file of the graph anew costs at
            # the least: its bytes written and flushed.
            write_out = round(time.perf_counter() - start, 3)
            env = dict(os.environ)
            if args.phases:
                env["TESSEL_LOAD_TIMING"] = ""
            done = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--m", str(args.m), "--edits",
                                   str(args.edits), "--root", copy, "--mix", mix, "--rel", args.rel, "--id-base",
                                   str(args.id_base)], capture_output=True, text=True,
                                  env=env)
            line = done.stdout.strip()
            if not line:
                print(f"{mix}: failed: {done.stderr.strip()[-400:]}", flush=True)
                continue
            row = json.loads(line)
            row["edited_over_full"] = round(row["edited_save_s"] / full["full_save_s"], 3)
            row["write_out_s"] = write_out
            row["edited_over_write_out"] = round(row["edited_save_s"] / write_out, 3)
            if args.phases:
                row["phases_ms"] = edited_phases(done.stderr)
            if mix.startswith("seal"):
                looked = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--root", copy, "--lookup",
                                         "--id-base", str(args.id_base)],
                                        capture_output=True, text=True)
                if looked.stdout.strip():
                    row.update(json.loads(looked.stdout.strip()))
            print(json.dumps(row), flush=True)
            shutil.rmtree(copy, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
