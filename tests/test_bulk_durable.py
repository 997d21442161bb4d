"""Bulk loads into durable graphs: a load is acknowledged only once its
changes are in the log, a refused append poisons the handle, and a process
killed in the middle of a load leaves whole loads only."""

import os
import random
import signal
import subprocess
import sys

import pandas as pd
import pytest

import tessel

BATCH = 40

LOADER = r"""
import sys
import pandas as pd
import tessel
BATCH = %d
g = tessel.open(sys.argv[1], durable="full")
for i in range(1000):
    ids = list(range(i * BATCH, (i + 1) * BATCH))
    g.add_nodes(pd.DataFrame({"id": ids, "batch": [i] * BATCH}), "N", "id")
    print("n", i, flush=True)
    g.add_relationships(pd.DataFrame({"s": ids, "t": [x + 1 for x in ids], "batch": [i] * BATCH}),
                        "NEXT", "N", "s", "N", "t", on_invalid="skip")
    print("r", i, flush=True)
""" % BATCH


def batches(g, query):
    result = g.cypher(query)
    return dict(zip(result.column("b"), result.column("c")))


def test_killed_loads_leave_only_whole_loads(tmp_path):
    rng = random.Random(21)
    # TESSEL_KILL_RUNS raises the number of killed loaders for a longer soak.
    for run in range(int(os.environ.get("TESSEL_KILL_RUNS", "8"))):
        path = str(tmp_path / f"g{run}.tqz")
        proc = subprocess.Popen([sys.executable, "-c", LOADER, path], stdout=subprocess.PIPE, text=True)
        acked = []
        wanted = rng.randint(1, 12)
        while len(acked) < wanted:
            line = proc.stdout.readline()
            if not line:
                break
            acked.append(tuple(line.split()))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()

        g = tessel.open(path, durable="full")
        nodes = batches(g, "MATCH (n:N) WHERE n._provisional IS NULL RETURN n.batch AS b, count(*) AS c")
        edges = batches(g, "MATCH ()-[r:NEXT]->() RETURN r.batch AS b, count(*) AS c")
        # Every batch present is present whole; every acknowledged one is present.
        assert all(c == BATCH for c in nodes.values()) and all(c == BATCH for c in edges.values())
        assert {int(i) for k, i in acked if k == "n"} <= set(nodes)
        assert {int(i) for k, i in acked if k == "r"} <= set(edges)
        assert set(edges) <= set(nodes)
        g.close()


def test_a_refused_append_raises_and_poisons_the_handle(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path, durable="full")
    g.add_nodes(pd.DataFrame({"id": [1]}), "N", "id")
    tessel._fail_wal_append(g, True)
    with pytest.raises(tessel.FileIoError) as info:
        g.add_nodes(pd.DataFrame({"id": [2]}), "N", "id")
    assert info.value.code == "DurabilityFailed"
    tessel._fail_wal_append(g, False)
    with pytest.raises(tessel.FileIoError):
        g.add_relationships(pd.DataFrame({"s": [1], "t": [1]}), "R", "N", "s", "N", "t")
    del g
    reopened = tessel.open(path, durable="full")
    assert reopened.cypher("MATCH (n:N) RETURN n.id AS id").column("id") == [1]


def test_failed_load_logs_nothing(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path, durable="full")
    g.add_nodes(pd.DataFrame({"id": [1], "v": [1]}), "N", "id")
    lsn = tessel._wal_next_lsn(g)
    with pytest.raises(tessel.ArgumentError):
        g.add_nodes(pd.DataFrame({"id": [1]}), "N", "id", conflict_handling="nope")
    assert tessel._wal_next_lsn(g) == lsn
    g.add_nodes(pd.DataFrame({"code": ["x"]}), "M", "code")
    del g
    reopened = tessel.open(path, durable="full")
    assert reopened.cypher("MATCH (n:M) RETURN n.code AS c, n.id AS i").column("c") == ["x"]
