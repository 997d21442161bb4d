"""The side-by-side benchmark's data and answers: the generated graph is
deterministic and well formed, and tessel answers every workload as the
plain-Python reference does on a small graph."""

import json
import pathlib
import sys

import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))

from peers import datagen, engines  # noqa: E402

FAR = float("inf")


@pytest.fixture(scope="module")
def mini(tmp_path_factory):
    saved = dict(datagen.SIZES), datagen.LOOKUPS
    datagen.SIZES["mini"] = (400, 3_000)
    datagen.LOOKUPS = 300
    try:
        yield datagen.generate("mini", tmp_path_factory.mktemp("data"))
    finally:
        datagen.SIZES.clear()
        datagen.SIZES.update(saved[0])
        datagen.LOOKUPS = saved[1]


def test_generated_graph_is_well_formed_and_cached(mini):
    persons = pd.read_csv(mini / "persons.csv")
    knows = pd.read_csv(mini / "knows.csv")
    assert list(persons.columns) == ["id", "name", "age", "city"]
    assert list(knows.columns) == ["src", "dst", "since"]
    assert persons["id"].tolist() == list(range(400))
    assert persons["age"].between(18, 80).all()
    assert len(knows) == 3_000
    assert not (knows["src"] == knows["dst"]).any()
    assert not knows.duplicated(["src", "dst"]).any()
    assert knows["src"].between(0, 399).all() and knows["dst"].between(0, 399).all()
    params = json.loads((mini / "params.json").read_text())
    assert len(params["lookup_ids"]) == 300 and len(set(params["start_ids"])) == len(params["start_ids"])

    stamp = (mini / "knows.csv").stat().st_mtime_ns
    assert datagen.generate("mini", mini.parent) == mini
    assert (mini / "knows.csv").stat().st_mtime_ns == stamp  # served from the cache


def test_same_seed_gives_the_same_files(mini, tmp_path):
    again = datagen.generate("mini", tmp_path)
    for name in ["persons.csv", "knows.csv", "params.json"]:
        assert (again / name).read_bytes() == (mini / name).read_bytes()


def reference_answers(data, params):
    """Every workload's answer computed directly from the CSV files."""
    persons = pd.read_csv(data / "persons.csv")
    knows = pd.read_csv(data / "knows.csv")
    succ = {i: set() for i in persons["id"]}
    for s, d in zip(knows["src"], knows["dst"]):
        succ[s].add(d)
    older = persons[persons["age"] > 30].groupby("city")["age"]
    frontier, seen = {params["reach_id"]}, set()
    for _ in range(3):
        frontier = {d for s in frontier for d in succ[s]} - seen
        seen |= frontier
    names = dict(zip(persons["id"], persons["name"]))
    reopened = [[len(persons), len(knows)],
                [len(persons), int(persons["age"].sum()), len(knows), int(knows["since"].sum()), True]]
    return {
        "counts": [len(persons), len(knows)],
        "agg": engines.agg_answer(zip(older.count().index, older.count(), older.mean())),
        "lookup": engines.names_digest(names.get(i) for i in params["lookup_ids"]),
        "hop1": sum(len(succ[i]) for i in params["start_ids"]),
        "hop2": sum(len(set().union(*(succ[m] for m in succ[i]))) for i in params["start_ids"]),
        "topk": persons.sort_values(["age", "id"], ascending=[False, True])["id"].head(10).tolist(),
        "reach3": len(seen - {params["reach_id"]}),
        # Reopened after edits that keep the counts and the sums, and equal to
        # the graph before the save.
        "save_reopen": reopened,
        "checkpoint_reopen": reopened,
    }


@pytest.mark.parametrize("engine_class", [engines.Tessel, engines.TesselFluent])
def test_tessel_answers_every_workload_like_the_reference(mini, tmp_path, engine_class):
    params = json.loads((mini / "params.json").read_text())
    params["data_dir"] = str(mini)
    reference = reference_answers(mini, params)
    assert reference["hop2"] > reference["hop1"] > 0 and reference["reach3"] > 0

    engine = engine_class(1, tmp_path)
    engine.load_nodes(mini, FAR, lambda n: None)
    engine.load_rels(mini, FAR, lambda n: None)
    assert engine.counts(FAR) == reference["counts"]
    for w, expected in reference.items():
        if w == "counts":
            continue
        try:
            if setup := getattr(engine, f"{w}_setup", None):
                setup(params)
            got = getattr(engine, w)(params, FAR)
            if verify := getattr(engine, f"{w}_verify", None):
                got = [got, verify(params)]
        except engines.NotYet:
            assert w == "save_reopen"  # until the module can save
            continue
        assert got == expected, w


def test_engines_take_turns_run_by_run(mini, tmp_path):
    """Two engines' workers hold the graph at once; each workload gets a
    warm-up and five timed runs per engine, with one answer, and what a
    worker cannot run (a workload not asked for) is reported, not timed."""
    import run

    settings = {"load_timeout": 60, "budget": 30, "run_timeout": 30, "load_repeats": 1, "only": ["hop1", "reach3"]}
    with open(tmp_path / "engines.log", "w") as log:
        workers = {e: run.Worker(e, mini, tmp_path / e, 1, settings, tmp_path, log) for e in ["tessel", "tessel-fluent"]}
        try:
            for worker in workers.values():
                worker.wait_loaded()
            for w in ["hop1", "reach3", "agg"]:
                run.measure_side_by_side(w, workers, settings)
        finally:
            for worker in workers.values():
                worker.close()
    params = json.loads((mini / "params.json").read_text())
    expected = reference_answers(mini, params)
    for e, worker in workers.items():
        assert worker.cells["load"].status == "ok", e
        for w in ["hop1", "reach3"]:
            cell = worker.cells[w]
            assert (cell.status, len(cell.times), cell.answer) == ("ok", run.REPEATS, expected[w]), (e, w)
        assert (worker.cells["agg"].status, worker.cells["agg"].msg) == ("skipped", "not asked for")
        assert worker.cells["topk"].status == "not_run"  # never asked: filled in at close


def test_warm_call_runs_once_untimed_in_the_worker_before_the_timed_run():
    """A warm call makes the untimed run and the timed one back to back (each
    after its setup), times the second alone and counts both as spent."""
    from peers import worker

    class Counting:
        def __init__(self):
            self.log = []

        def reach3_setup(self, params):
            self.log.append("setup")

        def reach3(self, params, deadline):
            self.log.append("run")
            return len(self.log)

    for warm, log in [(False, ["setup", "run"]), (True, ["setup", "run", "setup", "run"])]:
        engine = Counting()
        out = worker.one_call(engine, "reach3", {}, 30, warm)
        assert engine.log == log
        assert (out["status"], out["answer"]) == ("ok", len(log))
        assert out["spent"] >= out["t"]


def test_wait_quiet_returns_for_an_idle_process_and_waits_out_a_busy_one():
    import subprocess
    import time

    import run

    idle = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.3)  # past the interpreters' start
        began = time.perf_counter()
        run.wait_quiet(idle.pid, window=0.05, limit=5)
        assert time.perf_counter() - began < 2
        # A window long enough that the spinning process is given CPU time
        # in each one even on a machine busy with other work.
        began = time.perf_counter()
        run.wait_quiet(busy.pid, window=0.25, limit=0.75)
        assert time.perf_counter() - began >= 0.75
    finally:
        idle.kill()
        busy.kill()
        idle.wait()
        busy.wait()
    began = time.perf_counter()
    run.wait_quiet(busy.pid, window=0.05, limit=5)  # gone: nothing to wait for
    assert time.perf_counter() - began < 1
