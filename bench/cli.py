"""The `tessel` command line side by side with the sqlite3 shell, in one run:

    python bench/cli.py               # the sizes the targets name
    python bench/cli.py --scale 0.01  # a quick look at one hundredth of them
    python bench/cli.py --shell-scale 0.05  # the piped shell at 5,000 writes

1. `tessel query --format csv` of 1M rows against `sqlite3 -csv` on the same
   rows (target: at least as fast);
2. a piped shell script of 100k single-row CREATEs against the sqlite3 shell
   doing 100k INSERTs (target: within 2x);
3. a cold `tessel query g "RETURN 1"` on a 100k-node file against
   `python -c "import tessel; tessel.load(g)"` (target: within 1.5x).

Each measurement is the median of a few runs of a fresh process, as wall time
and as CPU time (user + system); the load average is printed at the start and
the end. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESSEL = str(Path(sys.executable).with_name("tessel"))


def timed(args, stdin=None, runs=3, env=None, setup=None):
    """The median wall time and the median CPU time (user + system) of `runs`
    fresh processes; `setup` runs untimed before each. On a shared machine the
    CPU time is the steadier of the two."""
    walls, cpus = [], []
    for _ in range(runs):
        if setup:
            setup()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(args, input=stdin, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        walls.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return statistics.median(walls), statistics.median(cpus)


def report(name, ours, theirs, target, baseline="peer"):
    (wall, cpu), (peer_wall, peer_cpu) = ours, theirs
    ratio = wall / peer_wall if peer_wall > 0 else float("inf")
    cpu_ratio = cpu / peer_cpu if peer_cpu > 0 else float("inf")
    verdict = "ok" if ratio <= target else "MISSED"
    print(f"{name:<44} tessel {wall * 1000:8.1f} ms (cpu {cpu * 1000:8.1f})   {baseline} {peer_wall * 1000:8.1f} ms "
          f"(cpu {peer_cpu * 1000:8.1f})   ratio {ratio:5.2f}, cpu {cpu_ratio:5.2f} (target <= {target}) {verdict}")


def load_line(when):
    one, five, fifteen = os.getloadavg()
    print(f"load average {when}: {one:.2f} {five:.2f} {fifteen:.2f} ({os.cpu_count()} cores)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    # The sqlite3 shell commits each INSERT to disk, so the full piped run can
    # take many minutes on a busy disk: a smaller scale for that part alone.
    parser.add_argument("--shell-scale", type=float, default=None)
    args = parser.parse_args()
    shell_scale = args.scale if args.shell_scale is None else args.shell_scale
    if shutil.which("sqlite3") is None:
        sys.exit("the sqlite3 shell is not installed")
    load_line("at the start")
    rows = max(1, int(1_000_000 * args.scale))
    creates = max(1, int(100_000 * shell_scale))
    nodes = max(1, int(100_000 * args.scale))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        graph = tmp / "rows.tqz"
        subprocess.run([TESSEL, "write", str(graph), f"UNWIND range(1, {rows}) AS i CREATE (:R {{i: i, s: 'v' + "
                        "toString(i)})", "--save"], check=True, stdout=subprocess.DEVNULL)
        db = tmp / "rows.db"
        with sqlite3.connect(db) as con:
            con.execute("CREATE TABLE r (i INTEGER, s TEXT)")
            con.executemany("INSERT INTO r VALUES (?, ?)", ((i, f"v{i}") for i in range(1, rows + 1)))
        ours = timed([TESSEL, "query", str(graph), "MATCH (r:R) RETURN r.i AS i, r.s AS s", "--format", "csv"])
        theirs = timed(["sqlite3", "-csv", "-header", str(db), "SELECT i, s FROM r"])
        report(f"csv export of {rows} rows", ours, theirs, 1.0)

        script = "".join(f"CREATE (:T {{i: {i}}});\n" for i in range(creates))
        inserts = "CREATE TABLE t (i INTEGER);\n" + "".join(f"INSERT INTO t VALUES ({i});\n" for i in range(creates))
        ours = timed([TESSEL], stdin=script.encode(), runs=1)
        theirs = timed(["sqlite3", str(tmp / "shell.db")], stdin=inserts.encode(), runs=1)
        report(f"piped shell, {creates} single-row writes", ours, theirs, 2.0)

        small = tmp / "nodes.tqz"
        subprocess.run([TESSEL, "write", str(small), f"UNWIND range(1, {nodes}) AS i CREATE (:N {{i: i}})", "--save"],
                       check=True, stdout=subprocess.DEVNULL)
        ours = timed([TESSEL, "query", str(small), "RETURN 1"])
        theirs = timed([sys.executable, "-c", f"import tessel; tessel.load({str(small)!r})"])
        report(f"cold query on {nodes} nodes", ours, theirs, 1.5)
    load_line("at the end")


if __name__ == "__main__":
    main()
