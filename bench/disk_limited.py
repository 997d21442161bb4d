"""A disk graph larger than the memory its reader may use, beside kuzu's
on-disk database of the same data under the same limit: reopen time, 1-hop
counts from 1,000 random persons and 2-hop reach from 100, cold and warm.

    python bench/disk_limited.py --n 4000000 --m 40000000 --cgroup /sys/fs/cgroup/tessel_bench
    python bench/disk_limited.py --n 100000 --m 1000000          # no limit: a smoke run

With --cgroup, every measured step runs in a fresh process that first moves
itself into that control group, which the caller has made and limited
beforehand: "memory.max" under cgroup v2, or "memory.limit_in_bytes" under
the older v1 memory controller (which charges page cache to the group the
same way; set "memory.memsw.limit_in_bytes" to the same value there so swap
does not hide the limit). The script only reads the limit it finds there
and checks that each engine's files are at least four times as large. Both
engines' modules are imported once by the parent before any measured step,
so their code pages sit in the page cache outside the group, as a shared
library's do; kuzu's buffer pool is sized to half the limit (its default is
most of the machine's memory). A step that does not finish within --timeout
seconds is stopped and reported as such. "Cold": every file of
the engine's directory is evicted from the page cache first
(POSIX_FADV_DONTNEED on those files only, nothing machine-wide); "warm": the
same workload run a second time in the same process. A step killed by the
kernel's out-of-memory killer is reported as such. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

ENGINES = ["tessel", "kuzu"]
HOP1 = "MATCH (p:Person {id: $i})-[:KNOWS]->(f) RETURN count(f) AS c"
HOP2 = "MATCH (p:Person {id: $i})-[:KNOWS]->()-[:KNOWS]->(f) RETURN count(DISTINCT f) AS c"


def cgroup_limit(path: str) -> int | None:
    for name in ("memory.max", "memory.limit_in_bytes"):
        f = pathlib.Path(path) / name
        if f.exists():
            text = f.read_text().strip()
            return None if text == "max" else int(text)
    raise SystemExit(f"{path}: neither memory.max nor memory.limit_in_bytes; not a memory control group")


def engine_files(root: pathlib.Path) -> list[pathlib.Path]:
    """The files of a database: a directory's whole tree, or a single file
    with its companions ("kuzu.db" and "kuzu.db.wal")."""
    if root.is_dir():
        return [p for p in root.rglob("*") if p.is_file()]
    return [p for p in root.parent.glob(root.name + "*") if p.is_file()]


def tree_bytes(root: pathlib.Path) -> int:
    return sum(p.stat().st_size for p in engine_files(root))


def evict(root: pathlib.Path) -> None:
    for p in engine_files(root):
        if p.is_file():
            fd = os.open(p, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def build(work: pathlib.Path, n: int, m: int) -> None:
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    persons = pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n)})
    knows = pd.DataFrame({"src": rng.integers(0, n, m), "dst": rng.integers(0, n, m)})
    persons.to_csv(work / "persons.csv", index=False)
    knows.to_csv(work / "knows.csv", index=False)

    import tessel

    start = time.perf_counter()
    g = tessel.KnowledgeGraph(storage="disk", path=str(work / "tessel"))
    g.add_nodes(persons, "Person", "id")
    g.add_relationships(knows, "KNOWS", "Person", "src", "Person", "dst")
    g.close()
    print(json.dumps({"built": "tessel", "s": round(time.perf_counter() - start, 1)}), flush=True)

    import kuzu

    start = time.perf_counter()
    db = kuzu.Database(str(work / "kuzu.db"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{work / 'persons.csv'}' (HEADER=true)")
    conn.execute(f"COPY KNOWS FROM '{work / 'knows.csv'}' (HEADER=true)")
    conn.execute("CHECKPOINT")
    conn.close()
    db.close()
    print(json.dumps({"built": "kuzu", "s": round(time.perf_counter() - start, 1)}), flush=True)


def engine_dir(work: pathlib.Path, engine: str) -> pathlib.Path:
    return work / ("tessel" if engine == "tessel" else "kuzu.db")


def measure(work: pathlib.Path, engine: str, n: int, cgroup: str | None) -> dict:
    limit = None
    if cgroup:
        limit = cgroup_limit(cgroup)
        (pathlib.Path(cgroup) / "cgroup.procs").write_text(str(os.getpid()))
    evict(engine_dir(work, engine))
    rng = random.Random(3)
    starts1 = [rng.randrange(n) for _ in range(1000)]
    starts2 = [rng.randrange(n) for _ in range(100)]
    out = {"engine": engine}
    start = time.perf_counter()
    if engine == "tessel":
        import tessel

        g = tessel.load(str(work / "tessel"))

        def count(query, i):
            return g.cypher(query, params={"i": i}).to_list()[0]["c"]
    else:
        import kuzu

        db = kuzu.Database(str(work / "kuzu.db"), read_only=True, buffer_pool_size=limit // 2 if limit else 0)
        conn = kuzu.Connection(db)

        def count(query, i):
            # An integer key written into the statement takes kuzu's
            # primary-key index.
            return conn.execute(query.replace("$i", str(int(i)))).get_all()[0][0]
    out["reopen_s"] = round(time.perf_counter() - start, 3)
    for phase in ("cold", "warm"):
        start = time.perf_counter()
        out[f"hop1_{phase}"] = sum(count(HOP1, i) for i in starts1)
        out[f"hop1_{phase}_s"] = round(time.perf_counter() - start, 3)
        start = time.perf_counter()
        out[f"hop2_{phase}"] = sum(count(HOP2, i) for i in starts2)
        out[f"hop2_{phase}_s"] = round(time.perf_counter() - start, 3)
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(("VmHWM:", "RssAnon:", "RssFile:")):
            out[line.split(":")[0].lower() + "_mib"] = round(int(line.split()[1]) / 1024.0, 1)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=4_000_000)
    ap.add_argument("--m", type=int, default=40_000_000)
    ap.add_argument("--cgroup", help="a memory control group made and limited by the caller")
    ap.add_argument("--work", default=None, help="scratch folder (default: a fresh temporary one, removed after)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--data", help="a folder holding both databases: built there when missing, kept and reused")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds a measured step may take")
    ap.add_argument("--engine", choices=ENGINES, help=argparse.SUPPRESS)
    ap.add_argument("--root", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.engine:
        print(json.dumps(measure(pathlib.Path(args.root), args.engine, args.n, args.cgroup)))
        return
    limit = cgroup_limit(args.cgroup) if args.cgroup else None
    if limit:
        import kuzu  # noqa: F401
        import tessel  # noqa: F401
    if args.data:
        work = pathlib.Path(args.data)
        work.mkdir(parents=True, exist_ok=True)
    else:
        work = pathlib.Path(tempfile.mkdtemp(prefix="tessel_disk_limited_", dir=args.work))
    try:
        if not all(engine_dir(work, engine).exists() for engine in ENGINES):
            build(work, args.n, args.m)
        for engine in ENGINES:
            size = tree_bytes(engine_dir(work, engine))
            row = {"engine": engine, "files_mib": round(size / 2**20, 1),
                   "limit_mib": round(limit / 2**20, 1) if limit else None}
            if limit and size < 4 * limit:
                row["warning"] = "the files are less than four times the limit"
            peak = pathlib.Path(args.cgroup or "") / "memory.max_usage_in_bytes"  # v1: the group's peak, resettable
            if args.cgroup and peak.exists():
                peak.write_text("0")
            try:
                done = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--root", str(work), "--engine",
                                       engine] + (["--cgroup", args.cgroup] if args.cgroup else []),
                                      capture_output=True, text=True, timeout=args.timeout)
            except subprocess.TimeoutExpired:
                row["result"] = f"stopped after {args.timeout:.0f} s without finishing"
                print(json.dumps(row), flush=True)
                continue
            if done.returncode == -9:
                row["result"] = "killed (SIGKILL: the out-of-memory killer under a limit)"
            elif done.returncode != 0 or not done.stdout.strip():
                row["result"] = f"failed: {done.stderr.strip()[-400:]}"
            else:
                row.update(json.loads(done.stdout))
            if args.cgroup and peak.exists():
                row["group_peak_mib"] = round(int(peak.read_text()) / 2**20, 1)
            print(json.dumps(row), flush=True)
    finally:
        if not args.keep and not args.data:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
