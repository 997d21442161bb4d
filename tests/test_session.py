"""Transactions over a KnowledgeGraph and the thread-safe Session."""

import re
import threading
import time

import pytest

import tessel
from tessel import KnowledgeGraph

CONFLICT = re.compile(
    r"Transaction conflict: the graph was modified since begin\(\) \(began at version (\d+), now at version (\d+)\), "
    r"so this transaction's changes are based on a stale snapshot and were not applied\. Retry the transaction "
    r"\u2014 re-run the work against a fresh begin\(\)\.$"
)
FINISHED = "Invalid argument: Transaction already committed or rolled back"
TX_READ_ONLY = (
    "Read-only transaction does not support mutations (CREATE, SET, DELETE, REMOVE, MERGE). Use begin() for read-write."
)
SESSION_READ_ONLY = (
    "Session.cypher() is read-only \u2014 CREATE/SET/DELETE/REMOVE/MERGE are not allowed here. "
    "Use Session.execute() for serialized writes."
)


def count(g, label="P"):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").scalar()


@pytest.fixture
def graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    return g


# ---- Transactions ----


def test_second_commit_from_one_version_conflicts_and_applies_nothing(graph):
    first, second = graph.begin(), graph.begin()
    first.cypher("CREATE (:P {id: 2})")
    second.cypher("CREATE (:P {id: 3})")
    first.commit()
    with pytest.raises(tessel.TransactionConflictError) as info:
        second.commit()
    began, now = map(int, CONFLICT.match(str(info.value)).groups())
    assert now > began
    assert info.value.code == "TransactionConflict"
    assert sorted(graph.cypher("MATCH (n:P) RETURN n.id AS id").column("id")) == [1, 2]
    # A failed commit finishes the transaction.
    with pytest.raises(tessel.ArgumentError, match=re.escape(FINISHED)):
        second.cypher("RETURN 1")


def test_a_write_through_the_handle_after_begin_makes_the_commit_conflict(graph):
    tx = graph.begin()
    tx.cypher("CREATE (:P {id: 2})")
    graph.cypher("CREATE (:P {id: 9})")
    with pytest.raises(tessel.TransactionConflictError):
        tx.commit()
    assert count(graph) == 2


def test_reads_in_a_transaction_see_its_own_changes_and_the_handle_sees_them_after_commit(graph):
    before = graph.freeze()
    tx = graph.begin()
    tx.cypher("CREATE (:P {id: 2})")
    assert tx.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 2
    assert count(graph) == 1
    tx.commit()
    assert count(graph) == 2
    assert before.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 1


@pytest.mark.parametrize("finish", ["commit", "rollback"])
def test_use_after_finish_is_refused(graph, finish):
    tx = graph.begin()
    getattr(tx, finish)()
    for again in (tx.commit, tx.rollback, lambda: tx.cypher("RETURN 1")):
        with pytest.raises(tessel.ArgumentError, match=re.escape(FINISHED)):
            again()
    assert tx.__exit__(None, None, None) is False


def test_context_manager_commits_on_success_and_rolls_back_on_exception(graph):
    with graph.begin() as tx:
        tx.cypher("CREATE (:P {id: 2})")
    assert count(graph) == 2
    with pytest.raises(KeyError):
        with graph.begin() as tx:
            tx.cypher("CREATE (:P {id: 3})")
            raise KeyError("body failed")
    assert count(graph) == 2
    with graph.begin() as tx:
        tx.cypher("CREATE (:P {id: 4})")
        tx.commit()  # an explicit commit inside the block: the exit is quiet
    assert count(graph) == 3


def test_read_only_transaction_refuses_writes_and_commits_as_a_no_op(graph):
    with graph.begin_read() as tx:
        assert tx.is_read_only is True
        with pytest.raises(tessel.ReadOnlyError) as info:
            tx.cypher("CREATE (:P {id: 2})")
        assert str(info.value) == TX_READ_ONLY
        assert tx.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 1
        graph.cypher("CREATE (:P {id: 5})")  # the owner moves on meanwhile
    assert tx.is_read_only is False
    assert count(graph) == 2
    # A read-write transaction that only read commits as a no-op as well.
    tx = graph.begin()
    tx.cypher("MATCH (n) RETURN n")
    graph.cypher("CREATE (:P {id: 6})")
    tx.commit()
    assert count(graph) == 3


def test_commit_raises_the_version(graph):
    s = graph.session()
    before = s.version()
    with graph.begin() as tx:
        tx.cypher("CREATE (:P {id: 2})")
    assert graph.session().version() > before


def test_transaction_deadline_stops_a_late_statement(graph):
    tx = graph.begin(timeout_ms=20)
    time.sleep(0.05)
    with pytest.raises(tessel.CypherTimeoutError) as info:
        tx.cypher("RETURN 1")
    text = str(info.value)
    assert text.startswith(
        "Transaction deadline expired before the statement ran. Begin a new transaction, or raise timeout_ms on begin()."
    )
    elapsed, limit = map(int, re.search(r"\(elapsed (\d+)ms, limit (\d+)ms\)$", text).groups())
    assert elapsed >= 50 and limit == 20
    assert graph.begin(timeout_ms=0).cypher("RETURN 1 AS x").scalar() == 1


def test_transaction_results_hold_every_row_and_explain_stays_a_view(graph):
    with graph.begin() as tx:
        tx.cypher("UNWIND $xs AS i CREATE (:Q {i: i})", params={"xs": list(range(3000))})
        view = tx.cypher("MATCH (q:Q) RETURN q.i AS i")
        assert len(view) == 3000
        csv = tx.cypher("MATCH (q:Q) RETURN q.i AS i FORMAT CSV")
        assert csv.count("\n") == 3001
        assert isinstance(tx.cypher("EXPLAIN MATCH (q:Q) RETURN q", to_df=True), tessel.ResultView)


def test_retry_on_conflict_reruns_a_transaction_that_lost_its_race(graph):
    attempts = []

    @tessel.retry_on_conflict
    def add():
        tx = graph.begin()
        tx.cypher("CREATE (:P {id: 10})")
        if not attempts:
            graph.cypher("CREATE (:P {id: 11})")  # a competing writer wins the first race
        attempts.append(1)
        tx.commit()

    add()
    assert len(attempts) == 2
    assert count(graph) == 3


# ---- Sessions ----


def test_session_reads_refuse_writes_and_execute_writes(graph):
    s = graph.session()
    with pytest.raises(tessel.ReadOnlyError) as info:
        s.cypher("CREATE (:P {id: 2})")
    assert str(info.value) == SESSION_READ_ONLY
    v0 = s.version()
    s.execute("CREATE (:P {id: 2})")
    assert s.version() > v0
    assert s.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 2
    assert s.execute("MATCH (n:P) RETURN count(n) AS c").scalar() == 2
    assert count(graph) == 1  # the source handle is an independent owner
    assert s.node_count() == 2 and s.node_types == ["P"]
    assert repr(s) == f"Session(nodes=2, types=1, version={s.version()})"


def test_snapshots_and_cursors_keep_what_they_saw(graph):
    s = graph.session()
    frozen = s.snapshot()
    cursor = s.cursor()
    s.execute("CREATE (:P {id: 2})")
    assert frozen.node_count() == 1
    assert s.snapshot().node_count() == 2
    cursor.cypher("CREATE (:P {id: 3})")
    assert count(cursor) == 2
    assert s.node_count() == 2


def test_a_failed_session_write_leaves_the_graph_unchanged(graph):
    s = graph.session()
    v0 = s.version()
    with pytest.raises(tessel.KgError):
        s.execute("CREATE (:P {id: 2}) WITH 1 AS x RETURN 1 / 0 AS boom")
    assert s.node_count() == 1 and s.version() == v0


def test_eight_writer_threads_and_readers_on_one_session(graph):
    s = graph.session()
    v0 = s.version()
    per_thread, errors = 25, []
    stop = threading.Event()

    def writer(t):
        try:
            for i in range(per_thread):
                s.execute("CREATE (:W {t: $t, i: $i})", params={"t": t, "i": i})
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        last = 0
        try:
            while not stop.is_set():
                n = s.cypher("MATCH (w:W) RETURN count(w) AS c").scalar()
                assert n >= last  # committed writes never disappear
                last = n
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    writers = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []
    rows = s.cypher("MATCH (w:W) RETURN w.t AS t, w.i AS i")
    assert sorted((r["t"], r["i"]) for r in rows) == [(t, i) for t in range(8) for i in range(per_thread)]
    assert s.version() >= v0 + 8 * per_thread


def test_open_session_loads_a_file(tmp_path, graph):
    path = str(tmp_path / "g.tqz")
    graph.save(path)
    s = tessel.open_session(path)
    assert s.node_count() == 1
    s.execute("CREATE (:P {id: 2})")
    assert s.node_count() == 2
    with pytest.raises(tessel.FileError, match=re.escape("File not found: " + str(tmp_path / "nope.tqz"))):
        tessel.open_session(str(tmp_path / "nope.tqz"))


def test_session_backup_writes_the_committed_graph(tmp_path, graph):
    s = graph.session()
    s.execute("CREATE (:P {id: 2})")
    report = s.backup(tmp_path / "copy.tqz")
    assert report["nodes"] == 2 and report["path"].endswith("copy.tqz")
    assert count(tessel.load(str(tmp_path / "copy.tqz"))) == 2


def test_a_session_is_seeded_once_and_does_not_follow_later_commits(tmp_path):
    g = tessel.open(str(tmp_path / "g.tqz"))
    g.cypher("CREATE (:P)")
    s = g.session()
    g.cypher("CREATE (:P)")
    assert s.node_count() == 1  # the snapshot the session was seeded with
    assert g.session().node_count() == 2
    assert "The session is seeded once" in tessel.KnowledgeGraph.session.__doc__


def test_session_and_transaction_writes_honour_write_scope_and_provenance():
    g = tessel.KnowledgeGraph()
    g.define_schema({"nodes": {"Task": {"auto_timestamp": True}}})
    g.cypher("CREATE (:Task {id: 1, v: 0}), (:Person {id: 2, v: 0})")
    s = g.session()
    with g.begin() as tx:
        writes = [
            lambda q, **kw: s.execute(q, **kw),
            lambda q, **kw: tx.cypher(q, **kw),
        ]
        for write in writes:
            with pytest.raises(tessel.KgError, match=r"node type 'Person' is not in the allowed write set \(Plan, Task\)"):
                write("MATCH (n) SET n.v = 1", write_scope=["Task", "Plan"])
            with pytest.raises(tessel.KgError, match=r"node type 'Task' is not in the allowed write set \(\)$"):
                write("MATCH (n:Task) SET n.v = 1", write_scope=[])
            write("MATCH (n:Task) SET n.v = n.v + 1", write_scope=("Task",), git_sha="abc", modified_by="me")
            with pytest.raises(TypeError):
                write("MATCH (n:Task) SET n.v = 1", write_scope="Task")
            # A read passes whatever the scope.
            assert write("MATCH (n:Person) RETURN n.v AS v", write_scope=[]).scalar() == 0
        assert tx.cypher("MATCH (n:Task) RETURN n.v AS v, n.git_sha AS s").to_dicts() == [{"v": 1, "s": "abc"}]
    assert s.cypher("MATCH (n:Task) RETURN n.v AS v, n.git_sha AS s, n.modified_by AS m").to_dicts() == [
        {"v": 1, "s": "abc", "m": "me"}
    ]
    assert g.cypher("MATCH (n) RETURN n.v AS v ORDER BY n.id").column("v") == [1, 0]
