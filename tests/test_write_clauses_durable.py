"""DELETE, MERGE, FOREACH and labels on a durable graph: each acknowledged
commit survives a child that is killed while it still holds the graph, and a
DELETE that leaves many vacant slots compacts them."""

import pytest

import tessel

CHILD = r"""
import os, sys, tessel
g = tessel.open(sys.argv[1])
g.cypher("UNWIND [1, 2, 3, 4, 5, 6] AS i CREATE (:P {k: i})-[:R]->(:Q {k: i})")
g.cypher("MATCH (p:P) WHERE p.k > 4 DETACH DELETE p")
g.cypher("UNWIND [1, 1, 7] AS x MERGE (p:P {k: x}) ON CREATE SET p.fresh = true ON MATCH SET p.seen = true")
g.cypher("MATCH (p:P {k: 1}), (q:Q {k: 1}) MERGE (p)-[:LIKES {w: 2}]->(q)")
g.cypher("FOREACH (x IN [10, 11] | CREATE (:P:Tag {k: x}))")
g.cypher("MATCH (p:P {k: 2}) SET p:Gold REMOVE p:Tag")
g.cypher("MATCH (p:P {k: 10}) REMOVE p:Tag")
print("committed", flush=True)
sys.stdin.readline()  # killed here, graph still open
"""


def test_write_clause_commits_survive_a_kill_and_reopen(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(CHILD, path)
    g = tessel.open(path)
    rows = g.cypher("MATCH (p:P) RETURN p.k AS k, p.fresh AS fresh, p.seen AS seen ORDER BY k")
    assert [(r["k"], r["fresh"], r["seen"]) for r in rows] == [
        (1, None, True),
        (2, None, None),
        (3, None, None),
        (4, None, None),
        (7, True, None),
        (10, None, None),
        (11, None, None),
    ]
    assert g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS c").column("c") == [4]
    assert g.cypher("MATCH (:P)-[r:LIKES]->(:Q) RETURN r.w AS w").column("w") == [2]
    assert g.cypher("MATCH (n:Gold) RETURN n.k AS k").column("k") == [2]
    assert g.cypher("MATCH (n:Tag) RETURN n.k AS k").column("k") == [11]


def test_a_refused_delete_leaves_the_durable_graph_unchanged(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'Alice'})-[:R]->(:P {name: 'Bob'})")
    with pytest.raises(tessel.CypherExecutionError, match="Cannot delete node 'Alice' because it still has"):
        g.cypher("MATCH (n:P) DELETE n")
    del g
    g = tessel.open(path)
    assert sorted(g.cypher("MATCH (n:P) RETURN n.name AS n").column("n")) == ["Alice", "Bob"]


def test_a_large_delete_compacts_the_graph():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND $ks AS i CREATE (:P {k: i})", params={"ks": list(range(1, 401))})
    g.cypher("MATCH (p:P) WHERE p.k > 100 DELETE p")
    assert g.vacuum()["tombstones_removed"] == 0  # the DELETE compacted already
    assert g.cypher("MATCH (p:P) RETURN count(p) AS c").column("c") == [100]
