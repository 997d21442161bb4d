import datetime
import threading

import pytest

import tessel
from tessel import KnowledgeGraph


def test_snapshot_keeps_its_data():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {v: 1}), (:Q {v: 2})")
    f = g.freeze()
    assert isinstance(f, tessel.FrozenGraph)
    assert repr(f) == "FrozenGraph(nodes=2, types=2)"
    assert sorted(f.node_types) == ["P", "Q"]
    g.cypher("CREATE (:P {v: 3})")
    assert f.node_count() == 2
    assert g.freeze().node_count() == 3
    assert f.cypher("MATCH (n:P) RETURN n.v AS v").column("v") == [1]


@pytest.mark.parametrize("query", ["CREATE (:X)", "MATCH (n) SET n.v = 0", "MERGE (:P {v: 1})", "MATCH (n) DETACH DELETE n"])
def test_writes_are_refused(query):
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {v: 1})")
    f = g.freeze()
    with pytest.raises(tessel.ReadOnlyError) as info:
        f.cypher(query)
    assert str(info.value) == (
        "FrozenGraph is an immutable snapshot \u2014 CREATE/SET/DELETE/REMOVE/MERGE are not allowed. "
        "Mutate the source KnowledgeGraph, then take a fresh freeze()."
    )
    assert f.cypher("MATCH (n) RETURN n.v AS v").to_list() == [{"v": 1}]


def test_cypher_forms_and_defaults():
    g = KnowledgeGraph()
    g.set_default_timeout(0)
    f = g.freeze()
    r = f.cypher("UNWIND $xs AS x RETURN x", params={"xs": [1, 2]})
    assert r.column("x") == [1, 2]
    assert r.diagnostics["timeout_ms"] is None  # the handle's default came along
    assert f.cypher("RETURN 1 AS a", False, None, 50).diagnostics["timeout_ms"] == 50  # all positional
    assert f.cypher("RETURN 'a,b' AS t FORMAT CSV") == 't\n"a,b"\n'
    assert f.cypher("UNWIND [1, 2] AS x RETURN x", to_df=True)["x"].tolist() == [1, 2]
    with pytest.raises(TypeError):
        f.cypher("RETURN 1", streaming=True)


def test_valid_time_refusals():
    g = KnowledgeGraph()
    with pytest.raises(ValueError, match="needs a validity declaration"):
        g.freeze(valid_at=datetime.date(2020, 1, 1))
    with pytest.raises(ValueError) as info:
        g.freeze()._valid_time_slice()
    assert str(info.value) == "this FrozenGraph has no valid_at"
    with pytest.raises(TypeError):
        g.freeze(datetime.date(2020, 1, 1))  # keyword-only


def test_many_threads_read_one_snapshot():
    g = KnowledgeGraph()
    g.cypher("UNWIND $xs AS i CREATE (:N {i: i})", params={"xs": list(range(1, 101))})
    f = g.freeze()
    errors = []

    def work():
        try:
            for _ in range(20):
                assert f.cypher("MATCH (n:N) RETURN sum(n.i) AS s").scalar() == 5050
        except Exception as e:  # noqa: BLE001 - collected for the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_writes_under_a_live_snapshot_fork_and_agree_with_a_plain_graph():
    # Each write while a snapshot shares the data takes the copy-on-write
    # overlay (never a whole copy); the graph then answers as a twin written
    # without a snapshot, and the snapshot keeps what it saw.
    writes = [
        "CREATE (:P {id: 100, v: 7}), (:Fresh {id: 1})",
        "MATCH (p:P {id: 2}) SET p.new_key = 'x'",
        "MATCH (p:P {id: 3}) DETACH DELETE p",
        "MATCH (a:P {id: 4}), (b:P {id: 100}) CREATE (a)-[:K {w: 2}]->(b)",
        "MERGE (:P {id: 101})",
        "MATCH (p:P {id: 5}) REMOVE p.v",
        "MATCH (p:P {id: 7}) SET p.v = 2",
        "CREATE (:P {id: 102, v: 1})",
    ]
    reads = [
        "MATCH (p:P) RETURN p.id AS id, p.v AS v, p.new_key AS k ORDER BY id",
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.w AS w, b.id AS b ORDER BY a, b",
        "MATCH (n) RETURN labels(n) AS l, count(*) AS c ORDER BY c, l",
        "MATCH (p:P) WHERE p.v = 2 RETURN count(*) AS c, sum(p.id) AS s",
        "MATCH (n) WHERE n.v = 2 RETURN count(*) AS c, sum(n.id) AS s",
        "MATCH (n) RETURN n.id AS id ORDER BY id DESC LIMIT 3",
        "MATCH (a)-[r]-(b) RETURN a.id AS a, b.id AS b ORDER BY a, b",
    ]

    def build():
        g = KnowledgeGraph()
        # Long enough for a scan to read the type's columns by rows.
        g.cypher("UNWIND range(1, 6000) AS i CREATE (:P {id: i, v: i % 5})")
        g.cypher("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:K {w: 1}]->(b)")
        return g

    shared, plain = build(), build()
    before = [shared.cypher(q).to_list() for q in reads]
    snapshot = shared.freeze()
    for w in writes:
        shared.cypher(w)
        plain.cypher(w)
        # Every read between the writes, typed or not, goes through the
        # base and the overlay: none builds a whole copy for the next write
        # to take over, so each write above still found the fork.
        assert tessel._backend_is_forked(shared), w
        assert [shared.cypher(q).to_list() for q in reads] == [plain.cypher(q).to_list() for q in reads], w
    assert [snapshot.cypher(q).to_list() for q in reads] == before
    del snapshot
    shared.cypher("MATCH (p:P {id: 6}) SET p.v = 0")
    plain.cypher("MATCH (p:P {id: 6}) SET p.v = 0")
    assert not tessel._backend_is_forked(shared)
    assert [shared.cypher(q).to_list() for q in reads] == [plain.cypher(q).to_list() for q in reads]
