"""Point lookups on a disk graph by an indexed string property and by id,
against sqlite3 (indexed column, on-disk file) and kuzu (on-disk database,
primary-key lookup), same data, same machine, same run.

    python bench/disk_index.py                       # 1,000,000 nodes, 10,000 lookups
    python bench/disk_index.py --n 100000 --lookups 1000 --out /tmp/x.md

Times the index build (tessel's create_index on the reopened disk graph,
alone and with the save that persists it; sqlite3's CREATE INDEX with its
commit) and the lookups of each engine, one lookup per call, after a
reopen from disk. Every figure is the median of --repeats runs (the index is
dropped between builds); the lookups' answers are checked equal across the
engines. kuzu comes from bench/install-peers; a peer that cannot be imported
is reported as unavailable. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import platform
import random
import shutil
import sqlite3
import statistics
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


def median_of(fn, repeats: int, between=None):
    """(median seconds, the answer) of `repeats` runs, all answers equal."""
    times, answer = [], None
    for k in range(repeats):
        if between and k:
            between()
        t, again = timed(fn)
        if k and again != answer:
            raise RuntimeError("answer changed between runs")
        times.append(t)
        answer = again
    return statistics.median(times), answer


def cpu_model() -> str:
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=10_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1, help="kuzu's thread count (tessel's lookups run on the caller)")
    ap.add_argument("--out", default=str(HERE / "results" / "disk_index.md"))
    ap.add_argument("--note", action="append", default=[], help="a line for the report's header")
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    args = ap.parse_args()
    rng = random.Random(1)
    codes = [f"code-{i:09d}" for i in range(args.n)]
    probes = [rng.randrange(args.n) for _ in range(args.lookups)]
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_index_bench_", dir=args.work))
    rows: list[tuple[str, str, float]] = []  # engine, what, seconds
    answers: dict[str, object] = {}
    started = datetime.datetime.now()
    try:
        # tessel: a disk graph, saved, reopened; the index built on the reopened graph.
        root = str(work / "tessel")
        g = tessel.KnowledgeGraph(storage="disk", path=root)
        g.add_nodes(pd.DataFrame({"id": range(args.n), "code": codes}), "Item", "id")
        g.save()
        g = tessel.load(root)
        build_t, _ = median_of(lambda: bool(g.create_index("Item", "code")), args.repeats,
                               between=lambda: g.drop_index("Item", "code"))
        g.drop_index("Item", "code")
        g.save()

        def build_and_save():
            g.create_index("Item", "code")
            g.save()

        def drop_and_save():
            g.drop_index("Item", "code")
            g.save()

        build_save_t, _ = median_of(build_and_save, args.repeats, between=drop_and_save)
        rows += [("tessel", "index build (create_index)", build_t),
                 ("tessel", "index build and save", build_save_t)]
        g = tessel.load(root)
        q_code = "MATCH (n:Item {code: $c}) RETURN n.id AS id"
        q_id = "MATCH (n:Item {id: $i}) RETURN n.code AS c"
        t, answers["tessel by code"] = median_of(
            lambda: [[r["id"] for r in g.cypher(q_code, params={"c": codes[i]})] for i in probes], args.repeats)
        rows.append(("tessel", f"{len(probes):,} lookups by code", t))
        q_where = "MATCH (n:Item) WHERE n.code = $c RETURN n.id AS id"
        t, answers["tessel by code in WHERE"] = median_of(
            lambda: [[r["id"] for r in g.cypher(q_where, params={"c": codes[i]})] for i in probes], args.repeats)
        rows.append(("tessel", f"{len(probes):,} lookups by code in WHERE", t))
        t, answers["tessel by id"] = median_of(
            lambda: [[r["c"] for r in g.cypher(q_id, params={"i": i})] for i in probes], args.repeats)
        rows.append(("tessel", f"{len(probes):,} lookups by id", t))
        del g

        db = sqlite3.connect(work / "sqlite.db")
        db.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT)")
        db.executemany("INSERT INTO item VALUES (?, ?)", enumerate(codes))
        db.commit()
        def sqlite_build():
            db.execute("CREATE INDEX item_code ON item(code)")
            db.commit()

        t, _ = median_of(sqlite_build, args.repeats,
                         between=lambda: (db.execute("DROP INDEX item_code"), db.commit()))
        rows.append(("sqlite3", "index build (CREATE INDEX, commit)", t))
        db.close()
        db = sqlite3.connect(work / "sqlite.db")
        t, answers["sqlite3 by code"] = median_of(
            lambda: [[r[0] for r in db.execute("SELECT id FROM item WHERE code = ?", (codes[i],))] for i in probes],
            args.repeats)
        rows.append(("sqlite3", f"{len(probes):,} lookups by code", t))
        t, answers["sqlite3 by id"] = median_of(
            lambda: [[r[0] for r in db.execute("SELECT code FROM item WHERE id = ?", (i,))] for i in probes],
            args.repeats)
        rows.append(("sqlite3", f"{len(probes):,} lookups by id", t))
        db.close()

        kuzu_note = ""
        try:
            import kuzu
        except ImportError as exc:
            kuzu_note = f"kuzu unavailable ({exc}; run bench/install-peers)"
        else:
            kdb = kuzu.Database(str(work / "kuzu"), max_num_threads=args.threads)
            conn = kuzu.Connection(kdb, num_threads=args.threads)
            # Each lookup is a primary-key lookup: one table keyed by code, one by id.
            conn.execute("CREATE NODE TABLE Item(code STRING, id INT64, PRIMARY KEY (code))")
            conn.execute("CREATE NODE TABLE ItemById(id INT64, code STRING, PRIMARY KEY (id))")
            csv = work / "items.csv"
            pd.DataFrame({"code": codes, "id": range(args.n)}).to_csv(csv, index=False, header=False)
            t, _ = timed(lambda: conn.execute(f"COPY Item FROM '{csv}'"))
            rows.append(("kuzu", "COPY FROM with its primary-key index (one run)", t))
            csv_by_id = work / "items_by_id.csv"
            pd.DataFrame({"id": range(args.n), "code": codes}).to_csv(csv_by_id, index=False, header=False)
            conn.execute(f"COPY ItemById FROM '{csv_by_id}'")
            conn.close()
            kdb.close()
            kdb = kuzu.Database(str(work / "kuzu"), max_num_threads=args.threads)
            conn = kuzu.Connection(kdb, num_threads=args.threads)
            stmt = conn.prepare("MATCH (n:Item {code: $c}) RETURN n.id")
            t, answers["kuzu by code"] = median_of(
                lambda: [[r[0] for r in conn.execute(stmt, {"c": codes[i]}).get_all()] for i in probes],
                args.repeats)
            rows.append(("kuzu", f"{len(probes):,} lookups by code (primary key)", t))
            # An integer key given as a parameter is planned as a scan in this
            # peer; written into the statement it takes the primary-key index.
            t, answers["kuzu by id"] = median_of(
                lambda: [[r[0] for r in conn.execute(f"MATCH (n:ItemById) WHERE n.id = {int(i)} RETURN n.code")
                          .get_all()] for i in probes], args.repeats)
            rows.append(("kuzu", f"{len(probes):,} lookups by id (primary key)", t))
            kuzu_version = kuzu.__version__
            conn.close()
            kdb.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    expected_ids = [[i] for i in probes]
    expected_codes = [[codes[i]] for i in probes]
    wrong = [k for k, v in answers.items() if v != (expected_codes if k.endswith("by id") else expected_ids)]
    by = {(e, w): t for e, w, t in rows}

    def per_s(t):
        return f"{len(probes) / t:,.0f}/s"

    lines = [
        "# Point lookups and index build on a disk graph",
        "",
        f"Run {started.strftime('%Y-%m-%d %H:%M')} on {cpu_model()} ({os.cpu_count()} cores, load average "
        f"{os.getloadavg()[0]:.1f}), Python {platform.python_version()}; tessel {tessel.__version__}, sqlite3 "
        f"{sqlite3.sqlite_version}" + (f", kuzu {kuzu_version}" if not kuzu_note else f"; {kuzu_note}") + ".",
        "",
        f"{args.n:,} nodes `Item(id, code)`, code a distinct string; {len(probes):,} lookups, one query per call, "
        f"after a reopen from disk. Each figure is the median of {args.repeats} runs unless marked one run. kuzu "
        f"threads: {args.threads}; tessel and sqlite3 answer on the calling thread.",
        "",
        *[line for note in args.note for line in (note, "")],
        "| engine | measure | time | lookups/s |",
        "|---|---|---|---|",
        *[f"| {e} | {w} | {t:.3f} s | {per_s(t) if 'lookups' in w else ''} |" for e, w, t in rows],
        "",
        "Answers: " + ("all engines returned the same rows." if not wrong else f"differ in {', '.join(wrong)}."),
        "",
    ]
    ratio_rows = []
    lk = f"{len(probes):,} lookups"
    pairs = [("by code: tessel / kuzu", ("tessel", f"{lk} by code"), ("kuzu", f"{lk} by code (primary key)")),
             ("by code in WHERE: tessel / kuzu", ("tessel", f"{lk} by code in WHERE"),
              ("kuzu", f"{lk} by code (primary key)")),
             ("by id: tessel / kuzu", ("tessel", f"{lk} by id"), ("kuzu", f"{lk} by id (primary key)")),
             ("by code: tessel / sqlite3", ("tessel", f"{lk} by code"), ("sqlite3", f"{lk} by code")),
             ("by code in WHERE: tessel / sqlite3", ("tessel", f"{lk} by code in WHERE"),
              ("sqlite3", f"{lk} by code")),
             ("by id: tessel / sqlite3", ("tessel", f"{lk} by id"), ("sqlite3", f"{lk} by id")),
             ("index build: tessel / sqlite3", ("tessel", "index build (create_index)"),
              ("sqlite3", "index build (CREATE INDEX, commit)")),
             ("index build and save: tessel / sqlite3", ("tessel", "index build and save"),
              ("sqlite3", "index build (CREATE INDEX, commit)"))]
    for label, a, b in pairs:
        if a in by and b in by:
            ratio_rows.append(f"| {label} | {by[a] / by[b]:.2f} |")
    lines += ["| ratio (below 1 tessel is faster) | |", "|---|---|", *ratio_rows, ""]
    text = "\n".join(lines)
    print(text)
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(text)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
