"""Durable graphs: open() with its write-ahead log, the lease, replay, and the
refusals that keep unlogged state off the disk."""

import os
import re
import subprocess
import sys
import time

import pytest

import tessel

LEVELS = '["full", "normal", "off"]'
POISON_START = "this graph's write-ahead log refused an append (e.g. the disk filled)"
HEADER = 5  # "TWAL" and the version byte


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "g.tqz")


def names(g):
    return sorted(g.cypher("MATCH (n:P) RETURN n.name AS name").column("name"))


def log_size(path):
    return os.path.getsize(path + "-wal")


def checkpoint_threads():
    found = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                found += f.read().strip() == "tessel-checkpoint"
        except OSError:
            pass
    return found


def test_commits_survive_a_drop_without_save_and_replay_on_reopen(path):
    g = tessel.open(path)
    lsn = tessel._wal_next_lsn(g)
    g.cypher("CREATE (:P {name: 'a'})")
    with g.begin() as tx:
        tx.cypher("CREATE (:P {name: 'b'})")
    assert tessel._wal_next_lsn(g) == lsn + 2
    assert log_size(path) > HEADER
    del g, tx  # no save: the log alone holds both commits (the transaction held the graph too)
    g = tessel.open(path)
    assert names(g) == ["a", "b"]
    assert tessel._wal_next_lsn(g) >= lsn + 2  # sequence numbers continue
    g.cypher("CREATE (:P {name: 'c'})")
    del g
    assert names(tessel.open(path)) == ["a", "b", "c"]


def test_relationship_property_writes_replay_on_reopen(path):
    def rows(g):
        result = g.cypher("MATCH (:P)-[r:R]->(:P) RETURN r.w AS w, r.note AS note ORDER BY w")
        return list(zip(result.column("w"), result.column("note")))

    g = tessel.open(path)
    # Two parallel relationships with equal properties: each keeps its own change.
    g.cypher("CREATE (a:P {name: 'a'}), (b:P {name: 'b'}), (a)-[:R {w: 1}]->(b), (a)-[:R {w: 1}]->(b)")
    g.cypher("MATCH ()-[r:R]->() WITH r LIMIT 1 SET r.w = 2, r.note = 'x'")
    g.cypher("MATCH ()-[r:R {w: 1}]->() REMOVE r.w")
    assert rows(g) == [(2, "x"), (None, None)]
    assert log_size(path) > HEADER
    del g  # no save: the log alone holds the changes
    assert rows(tessel.open(path)) == [(2, "x"), (None, None)]


def test_properties_written_only_through_the_log_are_known_to_the_query_warnings_after_reopen(path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    g.save(path)
    g.cypher("MATCH (n:P) SET n.y = 5")
    g.cypher("CREATE (:P {name: 'b', z: 'w'})")
    del g  # no save: the log alone holds y and z
    g = tessel.open(path)
    result = g.cypher("MATCH (n:P) RETURN n.y AS y, n.z AS z ORDER BY n.name")
    assert list(result) == [{"y": 5, "z": None}, {"y": None, "z": "w"}]
    assert result.warnings == []
    assert g.cypher("MATCH (n:P) RETURN n.yy AS x").warnings == [
        "RETURN projects property 'yy' which no P node has \u2014 every value will be null. Did you mean 'y'?"]


def test_a_process_that_dies_without_closing_loses_no_acknowledged_commit(path):
    script = (
        "import os, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "for i in range(5):\n"
        "    g.cypher('CREATE (:P {name: $n})', params={'n': 'n%d' % i})\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", script, path], check=True, env=dict(os.environ), timeout=60)
    assert names(tessel.open(path)) == [f"n{i}" for i in range(5)]


def test_a_save_refuses_to_strand_commits_another_process_appended_to_its_log(path):
    g = tessel.open(path, lock=False)
    g.cypher("CREATE (:P {name: 'mine'})")
    g.save()
    # Another process, coordinating nothing (no lease), appends to the same log.
    script = (
        "import os, sys, tessel\n"
        "g = tessel.open(sys.argv[1], lock=False)\n"
        "g.cypher(\"CREATE (:P {name: 'theirs'})\")\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", script, path], check=True, env=dict(os.environ), timeout=60)
    with pytest.raises(ValueError) as refused:
        g.save()
    assert str(refused.value) == (
        f"the write-ahead log at '{path}-wal' holds commits the graph being saved does not contain, and saving here "
        "would strand them: they sit past this checkpoint's log-sequence stamp, so a later durable open would replay "
        "them back over the state this save is about to write. Open the graph through a durable entry point (a "
        "durable graph handle, or a Session, at level 'full' or 'normal') to replay them first, or move the sidecar "
        "aside first to deliberately discard those commits."
    )
    # Nothing was written: the other commit still replays; saved elsewhere the graph goes.
    with pytest.warns(UserWarning, match="holds 1 commit"):
        assert names(tessel.load(path)) == ["mine"]
    assert names(tessel.open(path, lock=False)) == ["mine", "theirs"]
    g.save(path + ".copy.tqz")
    assert names(tessel.load(path + ".copy.tqz")) == ["mine"]


def test_a_second_open_is_refused_by_the_lease(path, tmp_path):
    g = tessel.open(path)
    with pytest.raises(tessel.WriterLeaseHeldError) as info:
        tessel.open(path)
    assert str(info.value).endswith(
        "To read this graph while another process writes it, use tessel.load(path) or tessel.open_session(path), "
        "which take no lease. Pass tessel.open(..., lock=False) only if you are coordinating writers yourself."
    )
    assert info.value.holder["self"] is True and info.value.holder["pid"] == os.getpid()
    assert info.value.code == "WriterLeaseHeld"
    # Readers take no lease.
    g.cypher("CREATE (:P {name: 'a'})")
    g.save()
    assert tessel.open_session(path).node_count() == 1
    assert names(tessel.load(path)) == ["a"]
    other = str(tmp_path / "h.tqz")
    held = tessel.open(other)
    assert tessel.open(other, lock=False, durable="off") is not None
    del g, held


def test_backup_of_a_durable_graph_records_its_last_logged_commit(path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    report = g.backup(path + ".bak")
    assert report["lsn"] == tessel._wal_next_lsn(g) - 1
    assert names(tessel.load(path + ".bak")) == ["a"]


def test_save_checkpoints_and_cuts_the_log_back(path):
    g = tessel.open(path, durable="normal")
    g.cypher("CREATE (:P {name: 'a'})")
    g.sync()
    assert log_size(path) > HEADER
    with pytest.warns(UserWarning, match=re.escape("save(fsync=False) is ignored for durable graphs")):
        g.save(fsync=False)
    assert log_size(path) == HEADER
    lsn = tessel._wal_next_lsn(g)
    g.cypher("CREATE (:P {name: 'b'})")
    del g
    g = tessel.open(path)
    assert names(g) == ["a", "b"]
    assert tessel._wal_next_lsn(g) > lsn


def test_save_under_a_new_path_moves_the_log_and_the_lease(path, tmp_path):
    other = str(tmp_path / "moved.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    lsn = tessel._wal_next_lsn(g)
    g.save(other)
    old_log = log_size(path)
    g.cypher("CREATE (:P {name: 'b'})")
    assert log_size(path) == old_log and log_size(other) > HEADER
    assert tessel._wal_next_lsn(g) == lsn + 1
    assert names(tessel.open(path)) == ["a"]  # the old path's lease went; its log still replays what it had
    with pytest.raises(tessel.WriterLeaseHeldError):
        tessel.open(other)
    del g
    g = tessel.open(other)
    assert names(g) == ["a", "b"]
    assert tessel._wal_next_lsn(g) > lsn


def test_close_ends_ownership_and_keeps_the_data(path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    tx = g.begin()
    tx.cypher("CREATE (:P {name: 'late'})")
    s = g.session()
    g.close()
    assert names(g) == ["a"]  # still usable, detached
    with pytest.raises(ValueError, match=r"^save\(\) needs a path"):
        g.save()
    with pytest.raises(tessel.ArgumentError, match="persistence ownership has ended"):
        tx.commit()
    s.execute("CREATE (:P {name: 's'})")  # the session continues on a detached copy
    g2 = tessel.open(path)  # the lease went with close()
    assert names(g2) == ["a"]
    assert log_size(path) == HEADER


def test_context_exit_by_exception_writes_no_checkpoint_but_keeps_the_log(path):
    with pytest.raises(RuntimeError, match="body"):
        with tessel.open(path) as g:
            g.cypher("CREATE (:P {name: 'a'})")
            raise RuntimeError("body")
    assert not os.path.exists(path) or os.path.getsize(path) >= 0
    assert log_size(path) > HEADER
    with tessel.open(path) as g:
        assert names(g) == ["a"]
    assert log_size(path) == HEADER
    assert names(tessel.load(path)) == ["a"]


def test_a_refused_append_rolls_the_statement_back_and_keeps_the_handle(path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    lsn = tessel._wal_next_lsn(g)
    tessel._fail_wal_append(g, True)
    with pytest.raises(tessel.FileIoError) as info:
        g.cypher("MATCH (p:P) SET p.name = 'changed' CREATE (:P {name: 'lost'})")
    assert info.value.code == "FileIo"
    assert "write-ahead log append failed: injected write-ahead log append failure" in str(info.value)
    assert "rolled back; the log is intact" in str(info.value)
    tx = g.begin()
    tx.cypher("CREATE (:P {name: 'lost in a transaction'})")
    with pytest.raises(tessel.FileIoError):
        tx.commit()
    del tx
    assert names(g) == ["a"] and tessel._wal_next_lsn(g) == lsn
    tessel._fail_wal_append(g, False)
    g.cypher("CREATE (:P {name: 'b'})")
    assert names(g) == ["a", "b"]
    del g
    assert names(tessel.open(path)) == ["a", "b"]


def test_an_append_that_may_leave_part_of_a_frame_poisons_the_handle(path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    tessel._fail_wal_append(g, True, partial_frame=True)
    with pytest.raises(tessel.FileIoError) as info:
        g.cypher("CREATE (:P {name: 'lost'})")
    assert info.value.code == "DurabilityFailed" and tessel.FileIoError.code == "FileIo"
    assert str(info.value).startswith("commit was NOT applied")
    assert (
        "write-ahead log append failed: injected write-ahead log append failure (tessel._fail_wal_append). "
        + POISON_START
    ) in str(info.value)
    assert names(g) == ["a"]  # rolled back in memory too
    tessel._fail_wal_append(g, False)
    for refused in (
        lambda: g.cypher("CREATE (:P {name: 'b'})"),
        g.save,
        g.sync,
        lambda: g.backup(path + ".bak"),
        lambda: g.begin().commit() or g.cypher("CREATE (:P {name: 'c'})"),
    ):
        with pytest.raises(tessel.FileIoError) as info:
            refused()
        assert str(info.value).startswith(POISON_START) and info.value.code == "DurabilityFailed"
    del g
    assert names(tessel.open(path)) == ["a"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"durable": "FULL"}, ValueError, 'unknown durability level "FULL". Valid levels are ' + LEVELS),
        ({"durable": 1}, TypeError, "durable must be a bool or one of " + LEVELS + " (True is 'full', False is 'off')"),
        ({"storage": "Memory"}, tessel.ArgumentError, "Invalid argument: Unknown storage mode 'Memory'."),
        ({"storage": "disk", "durable": True}, ValueError, 'durable="full" is not supported for storage=\'disk\''),
        ({"auto_checkpoint_wal_mib": -1}, OverflowError, None),
    ],
)
def test_open_judges_every_argument_before_touching_the_path(tmp_path, kwargs, error, message):
    path = str(tmp_path / "sub" / "g.tqz")
    with pytest.raises(error) as info:
        tessel.open(path, **kwargs)
    if message:
        assert str(info.value).startswith(message)
    assert not os.path.exists(tmp_path / "sub")


def test_an_existing_disk_graph_refuses_a_log_asked_for_and_opens_without_one(tmp_path):
    path = str(tmp_path / "dg")
    tessel.open(path, storage="disk").close()
    # No storage= given: the disk graph is found at the path, and a log asked
    # for is refused, not left out; the lease goes with the refusal.
    for durable, name in ((True, "full"), ("full", "full"), ("normal", "normal")):
        with pytest.raises(ValueError, match=f"^durable=\"{name}\" is not supported for storage='disk'"):
            tessel.open(path, durable=durable)
    for durable in (None, False, "off"):
        g = tessel.open(path, durable=durable)
        with pytest.raises(ValueError, match="needs a graph opened with a write-ahead log"):
            tessel._wal_next_lsn(g)
        g.close()


def test_durable_refusals(path, tmp_path):
    plain = tessel.KnowledgeGraph()
    with pytest.raises(tessel.NotDurableError) as info:
        plain.sync()
    assert isinstance(info.value, ValueError) and info.value.code == "NotDurable"
    assert str(info.value).startswith("sync() needs a graph opened with a write-ahead log.")
    for hook, args in ((tessel._wal_next_lsn, (plain,)), (tessel._fail_wal_append, (plain, True))):
        with pytest.raises(ValueError, match=re.escape(hook.__name__ + " needs a graph opened with a write-ahead log")):
            hook(*args)
    off = tessel.open(str(tmp_path / "off.tqz"), durable="off")
    with pytest.raises(tessel.NotDurableError):
        off.sync()

    g = tessel.open(path)
    s = g.session()
    assert s.cypher("RETURN 1 AS x").scalar() == 1
    with pytest.raises(tessel.ArgumentError) as info:
        s.execute("CREATE (:P {name: 'x'})")
    assert str(info.value).startswith(
        "Invalid argument: A Session cannot execute write queries against a graph opened with durable=True"
    )
    cursor = s.cursor()
    with pytest.raises(ValueError, match="this handle was derived from a durable graph"):
        cursor.cypher("CREATE (:P {name: 'x'})")
    assert names(g) == []
    del g, cursor  # the durable owner is gone: its session writes on a detached copy
    s.execute("CREATE (:P {name: 'x'})")
    assert s.node_count() == 1
    assert names(tessel.open(path)) == []  # nothing unlogged reached the durable graph


def test_automatic_checkpoint_trims_the_log_and_close_joins_it(path):
    g = tessel.open(path, auto_checkpoint_wal_mib=1)
    blob = "x" * 200_000
    for i in range(7):  # about 1.4 MiB of frames: one checkpoint starts
        g.cypher("CREATE (:P {name: $n, blob: $b})", params={"n": f"n{i}", "b": blob})
    g.close()  # joins a checkpoint still running before the log and the lease go
    assert checkpoint_threads() == 0
    g = tessel.open(path, auto_checkpoint_wal_mib=1)
    assert len(names(g)) == 7
    g.cypher("CREATE (:T {k: 0})")
    for i in range(7, 14):
        g.cypher("CREATE (:P {name: $n, blob: $b})", params={"n": f"n{i}", "b": blob})
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:  # a later write collects the finished checkpoint and trims behind it
        g.cypher("MATCH (t:T) SET t.k = t.k + 1")
        if log_size(path) < 1 << 20:
            break
        time.sleep(0.005)
    assert log_size(path) < 1 << 20
    del g
    assert checkpoint_threads() == 0
    assert len(names(tessel.open(path))) == 14


@pytest.mark.parametrize("level", ["full", "normal"])
@pytest.mark.parametrize("log", [b"", b"TWA", b"\x00\x00\x00", b"TWAL"], ids=["empty", "magic-cut", "zeros", "no-version"])
def test_a_log_whose_header_is_cut_short_fails_the_open_and_stays_as_it_was(path, level, log):
    with open(path + "-wal", "wb") as f:
        f.write(log)
    with pytest.raises(OSError) as info:
        tessel.open(path, durable=level)
    assert str(info.value) == f"failed to read the write-ahead log at '{path}-wal': failed to fill whole buffer"
    with open(path + "-wal", "rb") as f:
        assert f.read() == log
    assert names(tessel.open(path, durable="off")) == []  # the lease went with the failed open
