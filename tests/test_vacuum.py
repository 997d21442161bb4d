"""KnowledgeGraph.vacuum(): compaction of deletion tombstones."""

import pytest

import tessel
from tessel import KnowledgeGraph

KEYS = ["nodes_remapped", "tombstones_removed", "edge_tombstones_removed", "columnar_rebuilt"]


def names(g):
    return sorted(g.cypher("MATCH (n:P) RETURN n.name AS name").column("name"))


def test_vacuum_without_deletions_changes_nothing():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'a'})-[:KNOWS]->(:P {name: 'b'})")
    report = g.vacuum()
    assert list(report) == KEYS
    assert report == dict.fromkeys(KEYS, 0) | {"columnar_rebuilt": False}
    assert g.shape == (2, 1)
    assert names(g) == ["a", "b"]


def test_durable_vacuum_logs_what_came_before_and_refuses_poisoned_or_derived_handles(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    g.vacuum()
    g.cypher("CREATE (:P {name: 'b'})")
    del g
    g = tessel.open(path)
    assert names(g) == ["a", "b"]

    cursor = g.session().cursor()
    with pytest.raises(ValueError, match="this handle was derived from a durable graph"):
        cursor.vacuum()

    tessel._fail_wal_append(g, True, partial_frame=True)
    with pytest.raises(tessel.FileIoError):
        g.cypher("CREATE (:P {name: 'lost'})")
    tessel._fail_wal_append(g, False)
    with pytest.raises(tessel.FileIoError) as info:
        g.vacuum()
    assert info.value.code == "DurabilityFailed"
