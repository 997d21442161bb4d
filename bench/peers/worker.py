"""Runs every workload on one engine at one size and one thread count, in a
process of its own, and reports each outcome as a JSON line that starts
with "@@ " on standard output (anything else there is the engine's own).

    python -m peers.worker ENGINE DATA_DIR WORK_DIR THREADS SETTINGS_JSON
"""

from __future__ import annotations

import gc
import json
import pathlib
import resource
import shutil
import statistics
import sys
import time
import traceback

# detach10 deletes persons: it runs last.
WORKLOADS = ["agg", "lookup", "hop1", "hop2", "topk", "reach3", "optcount", "chain2", "anchored", "union",
             "funcagg", "countall", "exists", "countsub", "merge100k", "save_reopen", "create1m", "detach10"]
NODE_ONLY = {"agg", "lookup", "topk", "union", "funcagg", "merge100k", "create1m"}
REPEATS = 5


def emit(**event) -> None:
    sys.stdout.write("@@ " + json.dumps(event) + "\n")
    sys.stdout.flush()


def resident_mib() -> float:
    """The worker's resident memory now (VmRSS), in MiB."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def failure(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0] if text else ''}"[:200]


def measure(fn, budget: float, run_timeout: float, setup=None) -> tuple[list[float], object]:
    """A warm-up run, then up to REPEATS timed runs while the workload's time
    budget lasts. A warm-up that alone takes more than half the budget is the
    only sample (the report marks medians of fewer than REPEATS runs).
    `setup`, when given, runs before each run, off the clock."""
    began = time.perf_counter()

    def once():
        if setup:
            setup()
        start = time.perf_counter()
        answer = fn(start + run_timeout)
        return time.perf_counter() - start, answer

    warm, answer = once()
    if warm > budget / 2:
        return [warm], answer
    samples: list[float] = []
    while len(samples) < REPEATS:
        if samples and time.perf_counter() - began + samples[-1] > budget:
            break
        t, again = once()
        if again != answer:
            raise RuntimeError(f"answer changed between runs: {answer!r} then {again!r}")
        samples.append(t)
    return samples, answer


def extra_load(make_engine, threads: int, work: pathlib.Path, data: pathlib.Path,
               deadline: float) -> tuple[float, float]:
    """Seconds for the nodes and for the relationships of one more load into
    a fresh engine, which is dropped (with its files) afterwards."""
    work.mkdir(parents=True, exist_ok=True)
    engine = make_engine(threads, work)
    start = time.perf_counter()
    engine.load_nodes(data, deadline, lambda done: None)
    nodes = time.perf_counter() - start
    engine.load_rels(data, deadline, lambda done: None)
    rels = time.perf_counter() - start - nodes
    close = getattr(engine, "_close", None)
    if close:
        close()
    del engine
    gc.collect()
    shutil.rmtree(work, ignore_errors=True)
    return nodes, rels


def run_details(engine, workload: str) -> dict | None:
    """The median of each figure an engine noted during the workload's timed
    runs (the warm-up's left out when there were more)."""
    runs = getattr(engine, "details", {}).pop(workload, None)
    if not runs:
        return None
    runs = runs[1:] if len(runs) > 1 else runs
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def main(argv: list[str]) -> int:
    engine_name, data, work, threads, settings = argv
    data, work, threads, settings = pathlib.Path(data), pathlib.Path(work), int(threads), json.loads(settings)
    work.mkdir(parents=True, exist_ok=True)
    params = json.loads((data / "params.json").read_text())
    params["persons"] = json.loads((data / "meta.json").read_text())["persons"]

    from peers.engines import ENGINES, NotYet, TimedOut

    try:
        engine = ENGINES[engine_name](threads, work)
    except ImportError as exc:
        emit(ev="unavailable", msg=failure(exc))
        return 0
    emit(ev="version", version=str(engine.version()))

    # Load: nodes, then relationships, against one deadline. The first
    # load's engine answers the workloads; further loads (each into a fresh
    # engine, settings["load_repeats"] in all) only add load timings while
    # the load budget lasts. Peak memory and the resident memory holding the
    # graph are read after the first load.
    load_deadline = time.perf_counter() + settings["load_timeout"]
    loaded = {"nodes": 0, "rels": 0}

    def progress(key):
        def report(done):
            loaded[key] = done
        return report

    have_nodes = have_rels = False
    nodes_time = None
    start = time.perf_counter()
    try:
        engine.load_nodes(data, load_deadline, progress("nodes"))
        have_nodes = True
        nodes_time = time.perf_counter() - start
        if settings.get("skip_rels"):
            emit(ev="result", w="load", status="skipped", msg=settings["skip_rels"], nodes_s=nodes_time)
        else:
            engine.load_rels(data, load_deadline, progress("rels"))
            have_rels = True
            total = time.perf_counter() - start
            peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            # What the engine holds once the load's frames and buffers are gone.
            gc.collect()
            held_mib = resident_mib()
            counts = engine.counts(time.perf_counter() + settings["run_timeout"])
            totals, nodes_s, rels_s = [total], [nodes_time], [total - nodes_time]
            # A second engine beside the first doubles the footprint: no
            # repeats past the memory bound.
            repeats = settings.get("load_repeats", 1) if peak_mib <= settings.get("repeat_mem_mib", 1e12) else 1
            for k in range(1, repeats):
                if time.perf_counter() + total > load_deadline:
                    break
                again = extra_load(ENGINES[engine_name], threads, work / f"load-{k}", data, load_deadline)
                totals.append(again[0] + again[1])
                nodes_s.append(again[0])
                rels_s.append(again[1])
            emit(ev="result", w="load", status="ok", times=totals, answer=counts,
                 nodes_s=statistics.median(nodes_s), rels_s=statistics.median(rels_s), peak_mib=peak_mib,
                 held_mib=held_mib)
    except TimedOut:
        emit(ev="result", w="load", status="timeout", elapsed=time.perf_counter() - start,
             have_nodes=have_nodes, nodes_s=nodes_time, rels_done=loaded["rels"])
    except Exception as exc:  # reported, never dropped
        emit(ev="result", w="load", status="failed", msg=failure(exc))
        traceback.print_exc(file=sys.stderr)

    emit(ev="load_path", path=getattr(engine, "load_path", ""))
    for w in WORKLOADS:
        reason = engine.missing(w)
        if reason:
            emit(ev="result", w=w, status="not_yet", msg=reason)
            continue
        if not have_nodes or (w not in NODE_ONLY and not have_rels):
            emit(ev="result", w=w, status="not_run",
                 msg="nodes not loaded" if not have_nodes else "relationships not loaded")
            continue
        if settings.get("only") and w not in settings["only"]:
            emit(ev="result", w=w, status="skipped", msg="not asked for")
            continue
        if w in settings.get("skip", {}):
            emit(ev="result", w=w, status="skipped", msg=settings["skip"][w])
            continue
        emit(ev="start", w=w)
        try:
            setup = getattr(engine, f"{w}_setup", None)
            samples, answer = measure(lambda deadline: getattr(engine, w)(params, deadline),
                                      settings["budget"], settings["run_timeout"],
                                      (lambda: setup(params)) if setup else None)
            emit(ev="result", w=w, status="ok", times=samples, median=statistics.median(samples),
                 answer=answer, partial_graph=not have_rels, detail=run_details(engine, w))
        except NotYet as exc:
            emit(ev="result", w=w, status="not_yet", msg=str(exc))
        except TimedOut:
            emit(ev="result", w=w, status="timeout")
        except Exception as exc:
            emit(ev="result", w=w, status="failed", msg=failure(exc))
            traceback.print_exc(file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
