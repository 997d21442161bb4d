"""Point lookups on a disk graph by an indexed string property and by id,
against sqlite3 (indexed column, on-disk file) and kuzu (on-disk database,
primary-key lookup), same data, same machine, same run.

    python bench/disk_index.py                       # 1,000,000 nodes, 10,000 lookups
    python bench/disk_index.py --n 100000 --lookups 1000

Prints the time to build the index (tessel's persisted bundle, sqlite3's
CREATE INDEX) and the lookups per second of each engine, one lookup per
call, reopened from disk first. kuzu comes from bench/install-peers; a peer
that cannot be imported is reported as unavailable. Never part of
`make test`.
"""

from __future__ import annotations

import argparse
import pathlib
import random
import sqlite3
import sys
import tempfile
import time

import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def rate(n, seconds):
    return f"{n / seconds:,.0f}/s" if seconds > 0 else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=10_000)
    args = ap.parse_args()
    rng = random.Random(1)
    codes = [f"code-{i:09d}" for i in range(args.n)]
    probes = [rng.randrange(args.n) for _ in range(args.lookups)]
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_index_bench_"))

    # tessel: a disk graph, saved, reopened; the index built on the reopened graph.
    root = str(work / "tessel")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": range(args.n), "code": codes}), "Item", "id")
    g.save()
    g = tessel.load(root)
    build_t, _ = timed(lambda: g.create_index("Item", "code"))
    g.save()
    g = tessel.load(root)
    q = "MATCH (n:Item {code: $c}) RETURN n.id AS id"
    by_prop, _ = timed(lambda: [g.cypher(q, params={"c": codes[i]}) for i in probes])
    by_id, _ = timed(lambda: [g.cypher("MATCH (n:Item {id: $i}) RETURN n.code AS c", params={"i": i}) for i in probes])
    print(f"tessel   index build {build_t:.2f}s  by code {rate(len(probes), by_prop)}  by id {rate(len(probes), by_id)}")

    db = sqlite3.connect(work / "sqlite.db")
    db.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT)")
    db.executemany("INSERT INTO item VALUES (?, ?)", enumerate(codes))
    db.commit()
    build_s, _ = timed(lambda: (db.execute("CREATE INDEX item_code ON item(code)"), db.commit()))
    db.close()
    db = sqlite3.connect(work / "sqlite.db")
    by_prop_s, _ = timed(lambda: [db.execute("SELECT id FROM item WHERE code = ?", (codes[i],)).fetchall()
                                  for i in probes])
    by_id_s, _ = timed(lambda: [db.execute("SELECT code FROM item WHERE id = ?", (i,)).fetchall() for i in probes])
    print(f"sqlite3  index build {build_s:.2f}s  by code {rate(len(probes), by_prop_s)}  by id {rate(len(probes), by_id_s)}")

    try:
        import kuzu
    except ImportError:
        print("kuzu     unavailable (run bench/install-peers)")
        return
    kdb = kuzu.Database(str(work / "kuzu"))
    conn = kuzu.Connection(kdb)
    conn.execute("CREATE NODE TABLE Item(code STRING, id INT64, PRIMARY KEY (code))")
    csv = work / "items.csv"
    pd.DataFrame({"code": codes, "id": range(args.n)}).to_csv(csv, index=False, header=False)
    conn.execute(f"COPY Item FROM '{csv}'")
    del conn, kdb
    conn = kuzu.Connection(kuzu.Database(str(work / "kuzu")))
    by_prop_k, _ = timed(lambda: [conn.execute("MATCH (n:Item {code: $c}) RETURN n.id", {"c": codes[i]}).get_all()
                                  for i in probes])
    print(f"kuzu     primary key  by code {rate(len(probes), by_prop_k)}")


if __name__ == "__main__":
    main()
