"""Measures tessel side by side with the embedded graph engines users would
pick instead, on the same generated social graph, in the same run, and
prints each engine's warm median with the ratio tessel / peer.

    python bench/run.py                        # both sizes, every engine
    python bench/run.py --sizes small          # the 100K-person graph only
    python bench/run.py --engines tessel,kuzu
    python bench/run.py --sizes small --engines tessel,tessel-fluent,networkx --threads 4
    python bench/run.py --sizes small --engines kuzu --workloads lookup --load-repeats 1
    python bench/run.py --threads 8,1 --pin "8=4-7;1=7"   # each thread count's workers on their own CPUs
    python bench/run.py --suite shop --sizes small         # the shop graph (bench/shop.py)

Suites: "social" (the default, below) and "shop": users, products and
PURCHASED relationships with properties, beside kuzu and ladybug
(bench/shop.py; the options after --suite shop are its own).

The peers come from bench/install-peers (into build/bench-peers); an engine
that cannot be imported is reported as unavailable. Every engine runs in a
process of its own per thread count: the worker (peers/worker.py) loads the
CSV files once, then runs workload calls as this runner asks. Every engine
of one thread count holds its graph at once, and each workload's runs take
turns between them (a warm-up each, then up to five rounds of one timed run
per engine), so that the machine's speed, which moves between minutes,
moves every engine's figures alike; the workloads that grow an engine far
past its graph (ALONE) then run engine by engine, each on a fresh load.
Answers are compared across engines; a differing answer is marked.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import queue
import shutil
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from peers import datagen  # noqa: E402
from peers.worker import WORKLOADS  # noqa: E402

REPEATS = 5  # timed runs of a workload per engine, after its warm-up
# Workloads that grow an engine far past the graph it loaded (a million new
# nodes a run): with every engine holding its graph at once they would not
# fit in memory together, so each engine runs them on a load of its own.
ALONE = ["create1m", "detach10"]
# The reads (every workload before the first write): an engine whose warm-up
# took less than REWARM_BELOW_S runs each timed run right after an untimed one
# of its own, so that it is timed on warm caches, not on what the other
# engines' turns left in them.
REWARMED = set(WORKLOADS[:WORKLOADS.index("merge100k")])
REWARM_BELOW_S = 0.2
# An engine's turn starts once the worker that ran before it has gone quiet:
# a multi-threaded engine's pool may keep its threads running for
# milliseconds after a call returns, on the CPUs the next engine runs on
# (tessel's 0.2 ms reach took 0.4-0.6 ms right after a peer's). Quiet: no CPU
# time used over QUIET_WINDOW_S, waited for at most QUIET_LIMIT_S.
QUIET_WINDOW_S = 0.02
QUIET_LIMIT_S = 1.0
# The workloads whose runs flush files to the disk. Before each of their
# runs, what earlier runs wrote and left to the system to write back (a
# pickle of several gigabytes, a database's pages) goes to the disk first,
# untimed: a run's own flush then waits for its own bytes only, not for the
# engine that ran before it.
FLUSHING = {"save_reopen", "checkpoint_reopen", "create1m", "detach10"}

ENGINES = ["tessel", "tessel-unoptimised", "tessel-fluent", "kuzu", "ladybug", "networkx"]
SINGLE_THREADED = {"networkx"}
LOAD_PATHS: dict[str, str] = {}  # how each engine loaded in this run
NOT_ASKED = "not asked for"  # a workload left out with --workloads

TITLES = {
    "load": "load CSVs (nodes + relationships)",
    "agg": "filtered aggregation by city",
    "lookup": "point lookup by id x10,000",
    "hop1": "1-hop neighbours from 1,000 starts",
    "hop2": "2-hop neighbours from 1,000 starts",
    "topk": "ORDER BY age LIMIT 10",
    "reach3": "reachable within 3 hops of one node",
    "optcount": "OPTIONAL MATCH + count per person",
    "chain2": "two-hop chain count",
    "anchored": "anchored edge count x1,000",
    "union": "UNION of two scans",
    "funcagg": "filtered aggregation with string and numeric functions",
    "countall": "count all nodes, persons and relationships",
    "exists": "EXISTS { } per person, counted",
    "countsub": "COUNT { } per person, filtered and counted",
    "merge100k": "UNWIND $rows MERGE of 100,000 nodes",
    "save_reopen": "save and reopen the graph",
    "checkpoint_reopen": "checkpoint, close and reopen the on-disk graph",
    "create1m": "UNWIND $rows CREATE of 1,000,000 nodes",
    "detach10": "DETACH DELETE of 10% of persons",
}

# Seconds: one load (nodes and relationships together), one workload's
# warm-up plus timed runs, and the longest single run.
SETTINGS = {
    "tiny": {"load_timeout": 120, "budget": 5, "run_timeout": 30},
    "small": {"load_timeout": 180, "budget": 15, "run_timeout": 60},
    "large": {"load_timeout": 300, "budget": 20, "run_timeout": 120},
}


class Cell:
    def __init__(self, status: str, times=None, answer=None, msg: str = "", partial: bool = False):
        self.status, self.times, self.answer, self.msg, self.partial = status, times or [], answer, msg, partial
        self.wrong = False
        self.limit: float | None = None  # seconds a timed-out run was given
        self.detail: dict = {}  # the load: median seconds for nodes and relationships, peak MiB; else what the engine noted

    @property
    def median(self) -> float | None:
        return statistics.median(self.times) if self.status == "ok" and self.times else None


def fmt_time(seconds: float) -> str:
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"


def show(cell: Cell | None) -> str:
    if cell is None:
        return "-"
    if cell.status == "ok":
        text = fmt_time(cell.median)
        if cell.msg == "load" and len(cell.times) > 1:
            text += f" (n={len(cell.times)})"
        elif len(cell.times) < 5 and cell.msg not in ("single", "load"):
            text += f" (n={len(cell.times)})"
        if cell.partial:
            text += " ‡"
        if cell.wrong:
            text += " ✗ wrong answer"
        return text
    if cell.status == "timeout" and cell.limit:
        return f"timed out at {fmt_time(cell.limit)}" + (f" ({cell.msg})" if cell.msg else "")
    return {"timeout": "timed out", "not_yet": f"not yet ({cell.msg})", "not_run": f"not run ({cell.msg})",
            "failed": f"failed ({cell.msg})", "unavailable": f"unavailable ({cell.msg})",
            "skipped": f"not run ({cell.msg})"}.get(cell.status, cell.status)


def cpu_list(text: str) -> set[int]:
    """"4-7" or "0,2,5-6" as a set of CPU numbers."""
    cpus: set[int] = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def parse_pins(text: str | None) -> dict[int, set[int]]:
    """"8=4-7;1=7": the CPUs each thread count's workers are pinned to."""
    pins: dict[int, set[int]] = {}
    for item in (text or "").split(";"):
        if item.strip():
            threads, _, cpus = item.partition("=")
            pins[int(threads)] = cpu_list(cpus)
    return pins


class Worker:
    """One engine's worker process (peers/worker.py) at one thread count: it
    loads the graph when started, then runs single workload calls when asked."""

    def __init__(self, engine: str, data: pathlib.Path, work: pathlib.Path, threads: int, settings: dict,
                 peers_dir: pathlib.Path, log, cpus: set[int] | None = None):
        self.engine, self.settings, self.log = engine, settings, log
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in [str(HERE), str(peers_dir), env.get("PYTHONPATH", "")] if p)
        env["TESSEL_QUERY_THREADS"] = str(threads)
        env["OMP_NUM_THREADS"] = str(threads)
        cmd = [sys.executable, "-m", "peers.worker", engine, str(data), str(work), str(threads), json.dumps(settings)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                     env=env, cwd=HERE, start_new_session=True,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.lines: queue.Queue = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(x) for x in self.proc.stdout] + [self.lines.put(None)],
                         daemon=True).start()
        self.cells: dict[str, Cell] = {}
        self.version = ""
        self.gone = ""  # why the worker no longer answers, once it does not

    def _kill(self, why: str) -> None:
        self.gone = self.gone or why
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass

    def next_event(self, timeout: float) -> dict | None:
        """The worker's next event; None once it has ended, or when it says
        nothing for `timeout` seconds (it is then stopped)."""
        deadline = time.monotonic() + timeout
        while not self.gone:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self._kill(f"stopped after {timeout:.0f} s without an answer")
                break
            if line is None:
                self.proc.wait()
                self.gone = f"worker exited with {self.proc.returncode}"
                break
            if not line.startswith("@@ "):
                self.log.write(line)
                continue
            ev = json.loads(line[3:])
            if ev["ev"] == "version":
                self.version = ev["version"]
            elif ev["ev"] == "load_path":
                LOAD_PATHS[self.engine] = ev["path"]
            elif ev["ev"] == "unavailable":
                self.cells = {w: Cell("unavailable", msg=ev["msg"]) for w in ["load", *WORKLOADS]}
            else:
                return ev
        return None

    def wait_loaded(self) -> None:
        """Reads the load's outcome, up to the worker's word that it waits for
        commands."""
        ceiling = self.settings["load_timeout"] * self.settings.get("load_repeats", 1) + 120
        while (ev := self.next_event(ceiling)) is not None:
            if ev["ev"] == "loaded":
                return
            if ev["ev"] == "result" and ev["w"] == "load":
                self.cells["load"] = cell = cell_of(ev)
                if ev["status"] == "ok":
                    cell.detail = {k: ev.get(k) for k in ("nodes_s", "rels_s", "peak_mib", "held_mib")}
                elif cell.status == "timeout":
                    cell.limit = self.settings["load_timeout"]
                print(f"    {'load':<12} {show(cell)}", flush=True)
        if "load" not in self.cells:
            self.cells["load"] = Cell("timeout" if self.proc.returncode in (-9, 0, None) else "failed", msg=self.gone)

    def ask(self, command: dict, timeout: float) -> dict | None:
        if self.gone:
            return None
        try:
            self.proc.stdin.write(json.dumps(command) + "\n")
            self.proc.stdin.flush()
        except OSError:
            self.proc.wait()
            self.gone = f"worker exited with {self.proc.returncode}"
            return None
        return self.next_event(timeout)

    def close(self) -> None:
        if not self.gone:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=120)
            except (OSError, subprocess.TimeoutExpired):
                self._kill("stopped at the end")
        self.proc.wait()
        for w in ["load", *WORKLOADS]:
            self.cells.setdefault(w, Cell("not_run", msg=self.gone or "worker ended"))


def cpu_ticks(pid: int) -> int | None:
    """The CPU time (user and system, in clock ticks) every thread of the
    process has used; None once it is gone."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])  # utime and stime, the stat line's fields 14 and 15


def wait_quiet(pid: int, window: float = QUIET_WINDOW_S, limit: float = QUIET_LIMIT_S) -> None:
    """Returns once the process has used no CPU time over `window` seconds,
    or after `limit` seconds."""
    end = time.perf_counter() + limit
    last = cpu_ticks(pid)
    while last is not None and time.perf_counter() < end:
        time.sleep(window)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now


def measure_side_by_side(w: str, workers: dict[str, Worker], settings: dict) -> None:
    """Times workload `w` on every engine in turn, so that machine speed,
    which moves between minutes, moves every engine's figures alike: each
    engine's warm-up, then rounds of one timed run per engine (the order
    turning each round), up to REPEATS runs, each engine until its time
    budget is spent; a short read runs once untimed before each timed run
    (REWARMED). A warm-up that alone takes more than half the budget is that
    engine's only sample. Each answer must repeat the warm-up's."""
    budget, run_timeout = settings["budget"], settings["run_timeout"]
    call_limit = 2 * run_timeout + 60  # a setup and a run that went to its deadline, with room
    active: dict[str, dict] = {}

    def finish(e: str, cell: Cell) -> None:
        workers[e].cells[w] = cell
        active.pop(e, None)
        if cell.msg != NOT_ASKED:
            print(f"    {w:<12} {e:<20} {show(cell)}", flush=True)

    for e, worker in workers.items():
        if w in worker.cells:  # unavailable
            continue
        ev = worker.ask({"cmd": "check", "w": w}, 60)
        if ev is None:
            worker.cells[w] = Cell("not_run", msg=worker.gone)
        elif ev["ev"] == "result":
            finish(e, cell_of(ev))
        else:
            active[e] = {"partial": ev["partial_graph"], "samples": [], "spent": 0.0, "answer": None, "rewarm": False}

    previous: str | None = None  # the engine that ran last

    def run(e: str, warm: bool = False) -> dict | None:
        """One call (after an untimed one in the worker when `warm`), once
        the engine that ran before it is quiet; None when it ended the
        engine's part in the workload."""
        nonlocal previous
        if previous is not None and previous != e:
            wait_quiet(workers[previous].proc.pid)
        previous = e
        if w in FLUSHING:
            os.sync()
        ev = workers[e].ask({"cmd": "call", "w": w, "warm": warm}, 2 * call_limit if warm else call_limit)
        if ev is None:
            cell = Cell("timeout", msg=workers[e].gone)
            cell.limit = run_timeout
            finish(e, cell)
            return None
        if ev["status"] != "ok":
            cell = Cell(ev["status"], msg=ev.get("msg", ""))
            if cell.status == "timeout":
                cell.limit = run_timeout
            finish(e, cell)
            return None
        return ev

    def done(e: str) -> None:
        state = active[e]
        cell = Cell("ok", state["samples"], state["answer"], partial=state["partial"])
        ev = workers[e].ask({"cmd": "detail", "w": w}, 60)
        if ev and ev.get("detail"):
            cell.detail = ev["detail"]
        finish(e, cell)

    for e in list(active):
        ev = run(e)
        if ev is not None:
            active[e].update(answer=ev["answer"], spent=ev["spent"],
                             rewarm=w in REWARMED and ev["t"] < REWARM_BELOW_S and len(active) > 1)
            if ev["t"] > budget / 2:
                active[e]["samples"] = [ev["t"]]
                done(e)
    for turn in range(REPEATS):
        if not active:
            break
        order = list(active)
        k = turn % len(order)
        for e in order[k:] + order[:k]:
            state = active[e]
            if state["samples"] and state["spent"] + state["samples"][-1] > budget:
                done(e)
                continue
            # Another engine ran since this one's last run: a short read
            # (rewarm) runs once untimed first, right before the timed run
            # in the same worker, so that it is timed on warm caches as when
            # its runs follow each other.
            ev = run(e, warm=state["rewarm"])
            if ev is None:
                continue
            if ev["answer"] != state["answer"]:
                finish(e, Cell("failed", msg=f"answer changed between runs: {state['answer']!r} then "
                                             f"{ev['answer']!r}"[:200]))
                continue
            state["samples"].append(ev["t"])
            state["spent"] += ev["spent"]
    for e in list(active):
        done(e)


def cell_of(ev: dict) -> Cell:
    status = ev["status"]
    if ev["w"] == "load":
        if status == "ok":
            return Cell("ok", ev["times"], ev["answer"], msg="load" if len(ev["times"]) > 1 else "single")
        if status == "timeout":
            done = (f"nodes in {fmt_time(ev['nodes_s'])}, then {ev['rels_done']:,} relationships"
                    if ev["have_nodes"] else "nodes incomplete")
            return Cell("timeout", msg=done)
        return Cell(status, msg=ev.get("msg", ""))
    return Cell(status, ev.get("times"), ev.get("answer"), ev.get("msg", ""), ev.get("partial_graph", False))


def validate(results: dict) -> list[str]:
    """Marks every answer that differs from the one most engines gave."""
    notes = []
    for w in ["load", *WORKLOADS]:
        cells = [(key, c) for key, by_w in results.items() for ww, c in by_w.items() if ww == w and c.status == "ok"]
        if not cells:
            continue
        votes = Counter(json.dumps(c.answer) for _, c in cells)
        agreed, _ = votes.most_common(1)[0]
        for (engine, threads), c in cells:
            if json.dumps(c.answer) != agreed:
                c.wrong = True
                notes.append(f"{engine} ({threads} threads), {TITLES[w]}: answered {json.dumps(c.answer)[:120]}, "
                             f"others {agreed[:120]}")
    return notes


def table(size: str, results: dict, engines: list[str], threads: int) -> list[str]:
    peers = [e for e in engines if e != "tessel"]
    head = ["workload", *engines] + ([f"tessel / {p}" for p in peers] if "tessel" in engines else [])
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for w in ["load", *WORKLOADS]:
        cells = {e: results.get((e, threads), {}).get(w) for e in engines}
        if all(c is not None and c.msg == NOT_ASKED for c in cells.values()):
            continue
        row = [TITLES[w]] + [show(cells[e]) for e in engines]
        if "tessel" in engines:
            base = cells["tessel"].median if cells["tessel"] else None
            for p in peers:
                m = cells[p].median if cells[p] else None
                t = cells["tessel"]
                if base and m and not t.wrong and not cells[p].wrong:
                    ratio = base / m
                    row.append(f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}")
                    row[-1] += " ‡" if t.partial else ""
                elif t and t.status == "timeout" and t.limit and m:
                    row.append(f"> {t.limit / m:.0f}")  # tessel ran past its limit
                else:
                    row.append("-")
        out.append("| " + " | ".join(row) + " |")
    return out


def load_table(size: str, results: dict, engines: list[str], thread_counts: list[int]) -> list[str]:
    """Nodes/s, relationships/s, peak resident memory of each load and the
    resident memory of the engine holding the graph."""
    n, m = datagen.SIZES[size]
    out = [f"### {size}: load detail (median of the loads; peak resident memory of the worker during its first "
           "load, CSV parse included; resident memory of the worker holding the loaded graph, once the load "
           "returned and gc.collect() ran)", "",
           "| engine | threads | nodes | nodes/s | relationships | relationships/s | peak memory | "
           "resident holding the graph |",
           "|---|---|---|---|---|---|---|---|"]
    for e in engines:
        for threads in thread_counts[:1] if e in SINGLE_THREADED else thread_counts:
            cell = results.get((e, threads), {}).get("load")
            if not cell or cell.status != "ok" or not cell.detail.get("nodes_s"):
                continue
            d = cell.detail
            out.append(f"| {e} | {1 if e in SINGLE_THREADED else threads} | {fmt_time(d['nodes_s'])} | {n / d['nodes_s']:,.0f} | "
                       f"{fmt_time(d['rels_s'])} | {m / d['rels_s']:,.0f} | {d['peak_mib']:,.0f} MiB | "
                       + (f"{d['held_mib']:,.0f} MiB |" if d.get("held_mib") else "- |"))
    return out + [""]


def rates_table(size: str, results: dict, thread_counts: list[int]) -> list[str]:
    """tessel's two absolute targets: the graph file's load in MB of file a
    second (the load inside save and reopen, timed apart) and the rows a
    second of UNWIND $rows CREATE."""
    out = [f"### {size}: tessel's graph file and UNWIND CREATE (medians of the timed runs)", "",
           "| threads | file size | save | load | load MB/s of file | UNWIND $rows CREATE of 1,000,000 nodes | rows/s |",
           "|---|---|---|---|---|---|---|"]
    for threads in thread_counts:
        cells = results.get(("tessel", threads), {})
        file, create = cells.get("save_reopen"), cells.get("create1m")
        d = getattr(file, "detail", None) or {}
        row = [str(threads)]
        if d.get("load_s"):
            row += [f"{d['file_bytes'] / 1e6:,.1f} MB", fmt_time(d["save_s"]), fmt_time(d["load_s"]),
                    f"{d['file_bytes'] / 1e6 / d['load_s']:,.0f}"]
        else:
            row += ["-"] * 4
        if create and create.status == "ok" and create.median:
            row += [show(create), f"{1_000_000 / create.median:,.0f}"]
        else:
            row += [show(create) if create else "-", "-"]
        out.append("| " + " | ".join(row) + " |")
    return out + [""]


def machine() -> str:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


SUITES = {"shop": "shop"}  # suite name: the bench/ module whose main() runs it


def main(argv: list[str]) -> int:
    if argv[:1] == ["--suite"] and len(argv) > 1 and argv[1] != "social":
        if argv[1] not in SUITES:
            print(f"unknown suite {argv[1]!r}; known: social, {', '.join(SUITES)}", file=sys.stderr)
            return 2
        import importlib

        return importlib.import_module(SUITES[argv[1]]).main(argv[2:])
    if argv[:2] == ["--suite", "social"]:
        argv = argv[2:]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=",".join(datagen.DEFAULT_SIZES),
                    help="comma-separated; tiny (10K persons) is for trying the harness")
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--threads", default=None,
                    help="comma-separated thread counts, first the widest (default: every core, then 1)")
    ap.add_argument("--workloads", default=None,
                    help=f"comma-separated, from {', '.join(WORKLOADS)} (default: all; the load always runs)")
    ap.add_argument("--pin", default=None,
                    help='CPUs per thread count, e.g. "8=4-7;1=7" (default: no pinning)')
    ap.add_argument("--load-repeats", type=int, default=3,
                    help="loads per engine and thread count (the first answers the workloads)")
    ap.add_argument("--repeat-mem-mib", type=float, default=4000,
                    help="no further loads when the first one's peak memory is above this (MiB)")
    ap.add_argument("--note", action="append", default=[], help="a line for the report's header")
    ap.add_argument("--peers-dir", default=str(ROOT / "build" / "bench-peers"))
    ap.add_argument("--out", default=None, help="markdown report (default: bench/results/latest.md "
                                                "for a run of both sizes, else bench/results/<sizes>.md)")
    args = ap.parse_args(argv)
    sizes = [s for s in args.sizes.split(",") if s]
    engines = [e for e in args.engines.split(",") if e]
    for s in sizes:
        if s not in datagen.SIZES:
            ap.error(f"unknown size {s!r}; known: {', '.join(datagen.SIZES)}")
    for e in engines:
        if e not in ENGINES:
            ap.error(f"unknown engine {e!r}; known: {', '.join(ENGINES)}")
    cores = os.cpu_count() or 1
    thread_counts = [cores, 1] if cores > 1 else [1]
    if args.threads:
        try:
            thread_counts = [int(t) for t in args.threads.split(",") if t]
        except ValueError:
            ap.error(f"--threads takes whole numbers: {args.threads!r}")
        if not thread_counts or min(thread_counts) < 1:
            ap.error("--threads needs at least one count of 1 or more")
    only = [w for w in (args.workloads or "").split(",") if w]
    for w in only:
        if w not in WORKLOADS:
            ap.error(f"unknown workload {w!r}; known: {', '.join(WORKLOADS)}")
    try:
        pins = parse_pins(args.pin)
    except ValueError:
        ap.error(f"--pin takes THREADS=CPUS items separated by ';': {args.pin!r}")
    out = pathlib.Path(args.out) if args.out else (
        HERE / "results" / ("latest.md" if set(sizes) == set(datagen.DEFAULT_SIZES) else f"{'-'.join(sizes)}.md"))
    work_root = ROOT / "build" / "bench-work"
    out.parent.mkdir(parents=True, exist_ok=True)
    work_root.mkdir(parents=True, exist_ok=True)
    log_path = work_root / "engines.log"
    started = time.monotonic()
    started_at = datetime.datetime.now()
    load_at_start = os.getloadavg()[0]
    versions: dict[str, str] = {}
    report = []
    all_notes = []

    with open(log_path, "w") as log:
        for size in sizes:
            t = time.monotonic()
            data = datagen.generate(size, HERE / "data")
            n, m = datagen.SIZES[size]
            print(f"== {size}: {n:,} persons, {m:,} KNOWS (data ready in {time.monotonic() - t:.1f} s)", flush=True)
            results: dict[tuple[str, int], dict[str, Cell]] = {}
            # Every engine of one thread count holds the graph at once, so each
            # workload's runs take turns between the engines; a single-threaded
            # engine runs beside each thread count's engines (from a load of
            # its own: some workloads change the graph).
            for threads in thread_counts:
                def start(engine: str, settings: dict) -> Worker:
                    single = engine in SINGLE_THREADED
                    work = work_root / f"{engine}-{size}-{threads}"
                    shutil.rmtree(work, ignore_errors=True)
                    cpus = pins.get(1, pins.get(threads)) if single else pins.get(threads)
                    worker = Worker(engine, data, work, 1 if single else threads, settings,
                                    pathlib.Path(args.peers_dir), log, cpus)
                    worker.wait_loaded()
                    return worker

                def stop(engine: str, worker: Worker) -> None:
                    worker.close()
                    shutil.rmtree(work_root / f"{engine}-{size}-{threads}", ignore_errors=True)
                    if worker.version:
                        versions[engine] = worker.version

                workers: dict[str, Worker] = {}
                settings_of: dict[str, dict] = {}
                for engine in engines:
                    settings = dict(SETTINGS[size], load_repeats=max(1, args.load_repeats),
                                    repeat_mem_mib=args.repeat_mem_mib, only=only)
                    # What timed out with every core is not tried again with
                    # one (the run would only spend its timeout once more);
                    # the nodes still load, so the node-only workloads get
                    # their single-thread figure.
                    first = results.get((engine, thread_counts[0]), {})
                    if threads != thread_counts[0]:
                        why = f"timed out with {thread_counts[0]} threads"
                        if first.get("load") and first["load"].status == "timeout":
                            settings["skip_rels"] = f"relationship load {why}"
                        settings["skip"] = {w: why for w, c in first.items() if w != "load" and c.status == "timeout"}
                    single = engine in SINGLE_THREADED
                    print(f"  {engine}, {1 if single else threads} thread(s)"
                          + (f", beside the {threads}-thread engines" if single and threads != 1 else ""), flush=True)
                    settings_of[engine] = settings
                    workers[engine] = start(engine, settings)
                print(f"  workloads, {threads} thread(s), each engine in turn", flush=True)
                for w in WORKLOADS:
                    if w not in ALONE:
                        measure_side_by_side(w, workers, SETTINGS[size])
                for engine, worker in workers.items():
                    stop(engine, worker)
                    results[(engine, threads)] = worker.cells
                # The workloads that grow an engine far past its loaded graph
                # run engine by engine, each on a load of its own with nothing
                # beside it.
                alone = [w for w in ALONE if not only or w in only]
                for engine in engines if alone else []:
                    print(f"  {', '.join(alone)}: {engine} alone", flush=True)
                    worker = start(engine, dict(settings_of[engine], load_repeats=1, only=alone))
                    for w in alone:
                        measure_side_by_side(w, {engine: worker}, SETTINGS[size])
                    stop(engine, worker)
                    for w in alone:
                        results[(engine, threads)][w] = worker.cells[w]
            notes = validate(results)
            all_notes += [f"{size}: {x}" for x in notes]
            for threads in thread_counts:
                lines = [f"### {size}: {n:,} persons / {m:,} KNOWS, {threads} thread{'s' if threads > 1 else ''}", ""]
                lines += table(size, results, engines, threads)
                report += lines + [""]
                print("\n".join(lines) + "\n", flush=True)
            lines = load_table(size, results, engines, thread_counts)
            if "tessel" in engines:
                lines += rates_table(size, results, thread_counts)
            report += lines
            print("\n".join(lines), flush=True)

    elapsed = time.monotonic() - started
    head = [
        "# tessel beside peer embedded graph engines",
        "",
        f"Run {started_at.strftime('%Y-%m-%d %H:%M')} on {machine()} ({platform.machine()}, {cores} cores; "
        f"load average {load_at_start:.1f} at start), Python {platform.python_version()}; "
        f"took {elapsed / 60:.1f} minutes. Engines: "
        + ", ".join(f"{e} {versions.get(e, '?')}" for e in engines) + ".",
        "",
        "Sizes: " + "; ".join(f"{s} {datagen.SIZES[s][0]:,} persons / {datagen.SIZES[s][1]:,} KNOWS" for s in sizes)
        + ". Thread counts: " + ", ".join(str(t) for t in thread_counts)
        + (" (workers pinned: " + ", ".join(f"{t} threads on CPUs {min(c)}-{max(c)}" if len(c) > 1
                                             else f"{t} thread on CPU {min(c)}" for t, c in pins.items()) + ")"
           if pins else "") + ".",
        "",
        *[line for note in args.note for line in (note, "")],
        "Each figure is the median of up to five timed runs after a warm-up; the engines of one table take turns "
        "run by run (each workload's warm-ups, then rounds of one timed run per engine), so that they are timed "
        "in the same minutes (a read whose warm-up took less than "
        f"{REWARM_BELOW_S * 1e3:.0f} ms runs once untimed right before each timed run, so that it is timed on warm "
        "caches as when its runs follow each other; each turn starts once the engine before it uses no CPU); " + " and ".join(TITLES[w] for w in ALONE) + ", which grow an engine far past its "
        "graph, ran engine by engine afterwards, each on a load of its own. `(n=k)` marks a median of fewer "
        "runs (the workload's time budget ran out; n=1 means the only run, without warm-up). Load is "
        + (f"the median of up to {args.load_repeats} loads into fresh engines (CSV parse included; `(n=k)`: k loads)."
           if args.load_repeats > 1 else "one load (CSV parse included).")
        + " Before each run of a workload that flushes files (save and reopen, checkpoint, the million-node CREATE, "
        "the DETACH DELETE), what earlier runs left unflushed is written to the disk first, untimed."
        + " The ratio is tessel / peer: below 1 tessel is faster. networkx is single-threaded: "
        "it runs beside each thread count's engines, from a load of its own. `> k`: tessel ran past its time limit, so the ratio is at least k. ‡: measured on a graph whose relationship load did not finish "
        "(the workload reads nodes only). ✗: answer differs from the other engines'.",
        "",
        "Loading, each engine's fastest path: the column-store peers COPY FROM the CSV files into their on-disk "
        "database; networkx and tessel parse the CSV files with pandas, then "
        + "; ".join(f"{e}: {LOAD_PATHS[e]}" for e in engines if e in LOAD_PATHS)
        + ". Save and reopen: "
        "tessel save() then tessel.load(); the column-store peers checkpoint, close and reopen their database; "
        "networkx pickles and unpickles the graph. Before each run of save and reopen and of the checkpoint, "
        "untimed, every engine edits about 1% of the persons and of the KNOWS relationships since its last save "
        "(property SETs, persons and relationships created and deleted: bench/peers/changes.py); after it, "
        "untimed, the reopened graph's counts and id-weighted sums of age and since are compared with what the "
        "edits leave (worked out from the CSV files, so nothing is read before the save), and join the answer; "
        "an on-disk graph is then closed and opened again, untimed, so that the next run starts from a graph "
        "only its edits touched.",
        "",
    ]
    tail = ["## Answers that differ", ""] + [f"- {x}" for x in all_notes] + [""] if all_notes else []
    out.write_text("\n".join(head + report + tail))
    print(f"wrote {out.relative_to(ROOT) if out.is_relative_to(ROOT) else out}; engine output in {log_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
