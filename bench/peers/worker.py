"""Holds one engine at one size and one thread count in a process of its
own: loads the CSV files, then runs single workload calls as the runner
asks, so that the runner can time every engine's runs of a workload in
turn, in the same minutes. Every event is a JSON line that starts with
"@@ " on standard output (anything else there is the engine's own).

    python -m peers.worker ENGINE DATA_DIR WORK_DIR THREADS SETTINGS_JSON

Commands, one JSON object per line on standard input:
    {"cmd": "check", "w": W}   {"ev": "ready", "w": W, ...}, or W's final
                               {"ev": "result", ...} when it cannot run here
    {"cmd": "call", "w": W}    one run of W (its setup first, off the clock):
                               {"ev": "call", "w": W, "status": ..., "t": ...,
                               "spent": ..., "answer": ...}; with "warm": true
                               an untimed run of W comes first
    {"cmd": "detail", "w": W}  {"ev": "detail", "w": W, "detail": ...}: what
                               the engine noted during W's runs
    {"cmd": "quit"}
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
             "funcagg", "countall", "exists", "countsub", "merge100k", "save_reopen", "checkpoint_reopen", "create1m",
             "detach10"]
NODE_ONLY = {"agg", "lookup", "topk", "union", "funcagg", "merge100k", "create1m"}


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


def one_call(engine, w: str, params: dict, run_timeout: float, warm: bool = False) -> dict:
    """One run of workload `w`: its setup (when the engine has one) off the
    clock, then the timed call against a deadline `run_timeout` away, then
    its check (when it has one) off the clock, which joins the answer. With
    `warm`, an untimed run (setup and call) comes right before, in this
    process: the timed run then finds the caches as its own run left them,
    with no wait on the runner in between, in which the core may idle or the
    thread move to another core."""
    from peers.engines import NotYet, TimedOut

    began = time.perf_counter()
    # The edits before a save and the check after it (a workload with a
    # check) are left out of the time the run spent of its budget: an engine
    # slow to edit still gets its timed runs.
    off_budget = 0.0
    try:
        for _ in range(2 if warm else 1):
            verify = getattr(engine, f"{w}_verify", None)
            setup = getattr(engine, f"{w}_setup", None)
            if setup:
                setup_began = time.perf_counter()
                setup(params)
                if verify:
                    off_budget += time.perf_counter() - setup_began
            start = time.perf_counter()
            answer = getattr(engine, w)(params, start + run_timeout)
            t = time.perf_counter() - start
            if verify:
                checked = time.perf_counter()
                answer = [answer, verify(params)]
                off_budget += time.perf_counter() - checked
        return {"status": "ok", "t": t, "spent": time.perf_counter() - began - off_budget, "answer": answer}
    except NotYet as exc:
        return {"status": "not_yet", "msg": str(exc)}
    except TimedOut:
        return {"status": "timeout"}
    except Exception as exc:  # reported, never dropped
        traceback.print_exc(file=sys.stderr)
        return {"status": "failed", "msg": failure(exc)}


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
    params["data_dir"] = str(data)

    from peers.engines import ENGINES, TimedOut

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
    emit(ev="loaded")

    def check(w: str) -> dict:
        reason = engine.missing(w)
        if reason:
            return {"status": "not_yet", "msg": reason}
        if not have_nodes or (w not in NODE_ONLY and not have_rels):
            return {"status": "not_run", "msg": "nodes not loaded" if not have_nodes else "relationships not loaded"}
        if settings.get("only") and w not in settings["only"]:
            return {"status": "skipped", "msg": "not asked for"}
        if w in settings.get("skip", {}):
            return {"status": "skipped", "msg": settings["skip"][w]}
        if w in getattr(engine, "skips", {}):
            return {"status": "skipped", "msg": engine.skips[w]}
        return {}

    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        cmd, w = command["cmd"], command.get("w")
        if cmd == "quit":
            break
        if cmd == "check":
            outcome = check(w)
            if outcome:
                emit(ev="result", w=w, **outcome)
            else:
                emit(ev="ready", w=w, partial_graph=not have_rels)
        elif cmd == "call":
            emit(ev="call", w=w, **one_call(engine, w, params, settings["run_timeout"], command.get("warm", False)))
        elif cmd == "detail":
            emit(ev="detail", w=w, detail=run_details(engine, w))
    close = getattr(engine, "_close", None)
    if close:
        close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
