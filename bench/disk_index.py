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
import shutil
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
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_index_bench_"))
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=10_000)
    args = ap.parse_args()
    rng = random.Random(1)
    codes = [f"code-{i:09d}" for i in range(args.n)]
    probes = [rng.randrange(args.n) for _ in range(args.lookups)]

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
    where = "MATCH (n:Item) WHERE n.code = $c RETURN n.id AS id"
    by_where, _ = timed(lambda: [g.cypher(where, params={"c": codes[i]}) for i in probes])
    print(f"tessel   by code in WHERE {rate(len(probes), by_where)}")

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
    # The targets: index build within 2x of sqlite3's, lookups within 2x of
    # sqlite3's (a ratio of time, tessel over the peer) and no slower than kuzu's.
    print(f"vs sqlite3  build {build_t / build_s:.2f}x  by code {by_prop / by_prop_s:.2f}x  by id {by_id / by_id_s:.2f}x"
          "  (time ratios; target <= 2)")

    try:
        import kuzu
    except ImportError:
        print("kuzu     unavailable (run bench/install-peers)")
        return
    kdb = kuzu.Database(str(work / "kuzu"))
    conn = kuzu.Connection(kdb)
    # Each lookup is a primary-key lookup: one table keyed by code, one by id.
    conn.execute("CREATE NODE TABLE Item(code STRING, id INT64, PRIMARY KEY (code))")
    conn.execute("CREATE NODE TABLE ItemById(id INT64, code STRING, PRIMARY KEY (id))")
    csv = work / "items.csv"
    pd.DataFrame({"code": codes, "id": range(args.n)}).to_csv(csv, index=False, header=False)
    conn.execute(f"COPY Item FROM '{csv}'")
    csv_by_id = work / "items_by_id.csv"
    pd.DataFrame({"id": range(args.n), "code": codes}).to_csv(csv_by_id, index=False, header=False)
    conn.execute(f"COPY ItemById FROM '{csv_by_id}'")
    del conn, kdb
    conn = kuzu.Connection(kuzu.Database(str(work / "kuzu")))
    by_prop_k, _ = timed(lambda: [conn.execute("MATCH (n:Item {code: $c}) RETURN n.id", {"c": codes[i]}).get_all()
                                  for i in probes])
    by_id_k, _ = timed(lambda: [conn.execute("MATCH (n:ItemById {id: $i}) RETURN n.code", {"i": i}).get_all()
                                for i in probes])
    print(f"kuzu     primary key  by code {rate(len(probes), by_prop_k)}  by id {rate(len(probes), by_id_k)}")
    print(f"vs kuzu     by code {by_prop / by_prop_k:.2f}x  by id {by_id / by_id_k:.2f}x  (time ratios; target <= 1)")


if __name__ == "__main__":
    main()
