"""Times tessel's query workloads at several thread counts side by side and
checks that no count is slower than one thread by more than a tenth.

    python bench/thread_sweep.py                       # small graph, 1, 2, 4, 8 and every usable core
    python bench/thread_sweep.py --sizes tiny,small --threads 1,2,4,13
    python bench/thread_sweep.py --workloads merge100k,union --out bench/results/thread-sweep-x.md
    python bench/thread_sweep.py --suite shop --sizes small,large --repeats 9   # the shop graph's workloads
    python bench/thread_sweep.py --pin nested           # count t's worker on the first t usable CPUs
    python bench/thread_sweep.py --pin "1=0;2=0-1;4=0-3"   # each count's worker on the CPUs given

Every thread count runs in a worker process of its own (peers/worker.py,
TESSEL_QUERY_THREADS set to the count; one thread runs its statements with
`parallel` off, as an application that never asks for threads does), and
all of them hold the graph at once: each workload's runs take turns between
the counts, as the side-by-side runner's take turns between engines, so that
the machine's speed moves every count's figures alike. The first call of
each workload (right after the load, before any warm-up) is shown beside the
warm median. A count whose median is more than SLOWER_THAN times the
one-thread median is marked; the exit status is 1 when any is.

With --pin each worker is bound to its CPUs from its start (the affinity
taskset sets), so that the scheduler does not move its threads between
cores, nor onto cores where another count's worker last ran.

Build the optimised module first (`make bench` builds it into build/release).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import shutil
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import run as runner  # noqa: E402
import shop  # noqa: E402
from peers import datagen  # noqa: E402

# The workloads of bench/run.py whose statements may run in parallel: the
# reads, the MERGE and the DETACH DELETE (the saves, loads and bulk writes have their own).
SWEPT = ["merge100k", "union", "anchored", "detach10", "countall", "agg", "funcagg", "hop1", "hop2", "topk", "optcount", "chain2",
         "exists", "countsub", "reach3"]
SLOWER_THAN = 1.10



def ratio_cells(base, timed, label, slow):
    """Each (threads, median) of `timed` against one thread's `base`, marked
    where it is slower than allowed; the marked ones are added to `slow`."""
    ratios = []
    for t, median in timed:
        if base and median:
            r = median / base
            mark = " ✗" if r > SLOWER_THAN else ""
            if mark:
                slow.append(f"{label}: {t} threads {r:.2f}× one thread")
            ratios.append(f"{r:.2f}{mark}")
        else:
            ratios.append("-")
    return ratios

def usable_cores() -> int:
    return len(os.sched_getaffinity(0)) or 1


def default_counts() -> list[int]:
    cores = usable_cores()
    return sorted({c for c in (1, 2, 4, 8) if c <= cores} | {cores})


def pinned_cpus(text: str | None, counts: list[int]) -> dict[int, set[int]]:
    """The CPUs of each count's worker: none without --pin; "nested": count
    t on the first t usable CPUs; else run.py's "THREADS=CPUS;..." items."""
    if not text:
        return {}
    if text == "nested":
        usable = sorted(os.sched_getaffinity(0))
        return {t: set(usable[:t]) for t in counts}
    return runner.parse_pins(text)


def cpu_text(cpus: set[int]) -> str:
    """{0, 1, 2, 5}: "0-2,5"."""
    runs: list[list[int]] = []
    for c in sorted(cpus):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(f"{a}-{b}" if a != b else f"{a}" for a, b in runs)


def first_calls(workers: dict[str, runner.Worker], w: str, timeout: float) -> dict[str, float | None]:
    """One call of `w` on every worker, before any warm-up: the first call a
    user makes."""
    out: dict[str, float | None] = {}
    for label, worker in workers.items():
        ev = worker.ask({"cmd": "check", "w": w}, 60)
        if ev is None or ev["ev"] != "ready":
            out[label] = None
            continue
        runner.wait_quiet(worker.proc.pid)
        ev = worker.ask({"cmd": "call", "w": w, "warm": False}, timeout)
        out[label] = ev["t"] if ev and ev.get("status") == "ok" else None
    return out


def sweep(size: str, counts: list[int], workloads: list[str], peers_dir: pathlib.Path, log,
          pins: dict[int, set[int]]) -> list[str]:
    data = datagen.generate(size, HERE / "data")
    n, m = datagen.SIZES[size]
    work_root = ROOT / "build" / "bench-work"
    settings = dict(runner.SETTINGS[size], load_repeats=1, repeat_mem_mib=0, only=workloads)
    workers: dict[str, runner.Worker] = {}
    for t in counts:
        label = f"{t}"
        work = work_root / f"sweep-{size}-{t}"
        shutil.rmtree(work, ignore_errors=True)
        print(f"  loading with {t} thread(s)", flush=True)
        worker = runner.Worker("tessel", data, work, t, settings, peers_dir, log, pins.get(t))
        worker.wait_loaded()
        workers[label] = worker
    firsts: dict[str, dict[str, float | None]] = {}
    try:
        for w in workloads:
            firsts[w] = first_calls(workers, w, 2 * settings["run_timeout"] + 60)
            runner.measure_side_by_side(w, workers, settings)
    finally:
        for t, worker in zip(counts, workers.values()):
            worker.close()
            shutil.rmtree(work_root / f"sweep-{size}-{t}", ignore_errors=True)

    lines = [f"### {size}: {n:,} persons / {m:,} KNOWS", "",
             "Warm median per thread count, its ratio to one thread, and the first call (before any warm-up).", "",
             "| workload | " + " | ".join(f"{t} thr" for t in counts) + " | " +
             " | ".join(f"{t} / 1" for t in counts[1:]) + " | first call: " +
             " / ".join(f"{t}" for t in counts) + " |",
             "|---" * (1 + len(counts) + len(counts) - 1 + 1) + "|"]
    slow = []
    for w in workloads:
        cells = [workers[str(t)].cells.get(w) for t in counts]
        base = cells[0].median if cells[0] else None
        ratios = ratio_cells(base, [(t, c.median if c else None) for t, c in zip(counts[1:], cells[1:])],
                             runner.TITLES[w], slow)
        answers = {repr(c.answer) for c in cells if c and c.status == "ok"}
        wrong = " (answers differ)" if len(answers) > 1 else ""
        first = " / ".join(runner.fmt_time(v) if v is not None else "-" for v in firsts[w].values())
        lines.append(f"| {runner.TITLES[w]}{wrong} | " + " | ".join(runner.show(c) for c in cells) + " | " +
                     " | ".join(ratios) + f" | {first} |")
    lines.append("")
    if slow:
        lines += ["Slower than one thread by more than a tenth:", ""] + [f"- {s}" for s in slow] + [""]
    else:
        lines += [f"No thread count is slower than one thread by more than {round((SLOWER_THAN - 1) * 100)}%.", ""]
    return lines


def shop_sweep(size: str, counts: list[int], workloads: list[str], repeats: int, module: str | None) -> list[str]:
    """The shop graph's workloads (bench/shop.py's tessel worker, one process
    per thread count, all holding the graph at once), the counts taking turns
    round by round as in `sweep`."""
    shop.generate(size)
    procs = {t: shop.start_worker("tessel", size, t, module) for t in counts}
    for t, p in procs.items():
        line = p.stdout.readline()
        ready = json.loads(line) if line else {"unavailable": "worker stopped while loading"}
        if "ready" not in ready:
            raise SystemExit(f"shop worker with {t} thread(s): {ready}")
        print(f"  loaded with {t} thread(s) in {ready['load_s']:.2f} s", flush=True)
    n_users, n_products, n_rels = shop.SIZES[size]
    lines = [f"### shop {size}: {n_users:,} users, {n_products:,} products, {n_rels:,} PURCHASED", "",
             f"Median of {repeats} runs per thread count after a warm-up, the counts taking turns; "
             "its ratio to one thread.", "",
             "| workload | " + " | ".join(f"{t} thr" for t in counts) + " | " +
             " | ".join(f"{t} / 1" for t in counts[1:]) + " |",
             "|---" * (1 + 2 * len(counts) - 1) + "|"]
    slow = []
    try:
        for w in workloads:
            samples: dict[int, list[float]] = {t: [] for t in counts}
            answers = set()
            failed = {}
            for t in counts:
                ev = shop.ask(procs[t], w)
                if "failed" in ev:
                    failed[t] = ev["failed"]
                else:
                    answers.add(json.dumps(ev["answer"]))
            previous = None  # the count that ran last: quiet before the next one starts
            for turn in range(repeats):
                order = [t for t in counts if t not in failed]
                k = turn % max(1, len(order))
                for t in order[k:] + order[:k]:
                    if previous is not None and previous != t:
                        runner.wait_quiet(procs[previous].pid)
                    previous = t
                    ev = shop.ask(procs[t], w)
                    if "failed" in ev:
                        failed[t] = ev["failed"]
                    else:
                        samples[t].append(ev["t"])
            med = {t: statistics.median(samples[t]) if samples[t] and t not in failed else None for t in counts}
            base = med[counts[0]]
            ratios = ratio_cells(base, [(t, med[t]) for t in counts[1:]], f"shop {shop.TITLES[w]}", slow)
            cells = [f"failed ({failed[t][:60]})" if t in failed else shop.fmt(med[t]) for t in counts]
            wrong = " (answers differ)" if len(answers) > 1 else ""
            lines.append(f"| {shop.TITLES[w]}{wrong} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
            print(lines[-1], flush=True)
    finally:
        for p in procs.values():
            p.stdin.close()
            p.wait()
    lines.append("")
    if slow:
        lines += ["Slower than one thread by more than a tenth:", ""] + [f"- {s}" for s in slow] + [""]
    else:
        lines += [f"No thread count is slower than one thread by more than {round((SLOWER_THAN - 1) * 100)}%.", ""]
    return lines


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--suite", default="run", choices=["run", "shop"],
                    help="run: bench/run.py's query workloads; shop: bench/shop.py's")
    ap.add_argument("--sizes", default="small", help="comma-separated sizes of the suite's graph")
    ap.add_argument("--threads", default=None,
                    help="comma-separated thread counts (default: 1, 2, 4, 8 and every usable core); 1 is added")
    ap.add_argument("--workloads", default=None,
                    help="comma-separated, from " + ", ".join(SWEPT) + " (run) or " + ", ".join(shop.WORKLOADS) +
                    " (shop); default: all of the suite's")
    ap.add_argument("--repeats", type=int, default=runner.REPEATS, help="timed runs per thread count and workload")
    ap.add_argument("--module", default=None, help="shop suite: a directory holding the tessel module to time")
    ap.add_argument("--pin", default=None,
                    help='run suite: "nested" (count t on the first t usable CPUs) or CPUs per count, '
                         'e.g. "1=0;2=0-1" (default: no pinning)')
    ap.add_argument("--peers-dir", default=str(ROOT / "build" / "bench-peers"))
    ap.add_argument("--note", action="append", default=[], help="a line for the report's header")
    ap.add_argument("--out", default=str(HERE / "results" / "thread-sweep.md"))
    args = ap.parse_args(argv)
    sizes = [s for s in args.sizes.split(",") if s]
    known_sizes = shop.SIZES if args.suite == "shop" else datagen.SIZES
    for s in sizes:
        if s not in known_sizes:
            ap.error(f"unknown size {s!r}; known: {', '.join(known_sizes)}")
    known = shop.WORKLOADS if args.suite == "shop" else SWEPT
    workloads = [w for w in (args.workloads or ",".join(known)).split(",") if w]
    for w in workloads:
        if w not in known:
            ap.error(f"unknown workload {w!r}; known: {', '.join(known)}")
    if args.repeats < 1:
        ap.error("--repeats is 1 or more")
    runner.REPEATS = args.repeats
    try:
        counts = sorted({1, *(int(t) for t in args.threads.split(",") if t)}) if args.threads else default_counts()
    except ValueError:
        ap.error(f"--threads takes whole numbers: {args.threads!r}")
    if min(counts) < 1:
        ap.error("thread counts are 1 or more")
    try:
        pins = pinned_cpus(args.pin, counts)
    except ValueError:
        ap.error(f"--pin takes \"nested\" or THREADS=CPUS items separated by ';': {args.pin!r}")
    if args.pin and args.suite == "shop":
        ap.error("--pin is for the run suite")
    for t, cpus in pins.items():
        if len(cpus) < t:
            ap.error(f"--pin gives {t} threads {len(cpus)} CPU(s)")
    work_root = ROOT / "build" / "bench-work"
    work_root.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    load = os.getloadavg()[0]
    report = [f"# Thread sweep ({datetime.datetime.now():%Y-%m-%d %H:%M})", "",
              f"Thread counts {', '.join(map(str, counts))} on {usable_cores()} usable cores "
              f"(load average {load:.1f} at the start); " +
              ("workers pinned: " + ", ".join(f"{t} on CPUs {cpu_text(c)}" for t, c in sorted(pins.items()))
               if pins else "workers not pinned") + ".", ""]
    report += [f"{note}" for note in args.note] + ([""] if args.note else [])
    with open(work_root / "thread-sweep.log", "w") as log:
        for size in sizes:
            print(f"== {size}", flush=True)
            if args.suite == "shop":
                report += shop_sweep(size, counts, workloads, args.repeats, args.module)
            else:
                report += sweep(size, counts, workloads, pathlib.Path(args.peers_dir), log, pins)
    report.append(f"Took {time.monotonic() - started:.0f} s.")
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(report) + "\n")
    print("\n".join(report))
    return 1 if any("✗" in line for line in report) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
