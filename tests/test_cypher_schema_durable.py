"""Index and constraint statements on a durable graph: each survives a child
killed while it still holds the graph, and SHOW INDEXES / SHOW CONSTRAINTS
answer the same after the reopen."""

import pytest

import tessel

CHILD = r"""
import sys, tessel
g = tessel.open(sys.argv[1])
g.cypher("CREATE (a:P {k: 1, name: 'a'})-[:R {w: 1.5}]->(b:P {k: 2, name: 'b'})")
g.cypher("CREATE INDEX FOR (n:P) ON (n.k)")
g.cypher("CREATE INDEX FOR (n:P) ON (n.k, n.name)")
g.cypher("CREATE RANGE INDEX FOR (n:P) ON (n.name)")
g.cypher("DROP INDEX FOR (n:P) ON (n.k, n.name)")
g.cypher("CREATE CONSTRAINT p_name FOR (n:P) REQUIRE n.name IS UNIQUE")
g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS :: INTEGER")
g.cypher("CREATE CONSTRAINT r_w FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS :: FLOAT")
g.cypher("CREATE CONSTRAINT gone FOR (n:P) REQUIRE n.k IS NOT NULL")
g.cypher("DROP CONSTRAINT gone")
print("committed", flush=True)
sys.stdin.readline()  # killed here, graph still open
"""


def test_schema_statements_survive_a_kill_and_reopen(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(CHILD, path)
    g = tessel.open(path)
    constraints = [(r["name"], r["type"], r["propertyType"]) for r in g.cypher("SHOW CONSTRAINTS")]
    # A row takes the registered name of any constraint on the same target.
    assert constraints == [
        ("P.k", "NODE_PROPERTY_TYPE", "INTEGER"),
        ("p_name", "UNIQUENESS", None),
        ("r_w", "RELATIONSHIP_PROPERTY_EXISTENCE", None),
        ("r_w", "RELATIONSHIP_PROPERTY_TYPE", "FLOAT"),
    ]
    assert [(r["name"], r["type"]) for r in g.cypher("SHOW INDEXES")] == [
        ("P.k", "PROPERTY"),
        ("P.name", "PROPERTY"),
        ("P.name", "RANGE"),
    ]
    # The replayed declarations are enforced.
    with pytest.raises(tessel.ConstraintViolationError):
        g.cypher("CREATE (:P {k: 3, name: 'a'})")
    with pytest.raises(tessel.ConstraintViolationError):
        g.cypher("CREATE (:P {k: 'three', name: 'c'})")
    with pytest.raises(tessel.ConstraintViolationError):
        g.cypher("MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:R]->(b)")
    g.cypher("CREATE (:P {name: 'no k'})")  # the dropped NOT NULL stays dropped


STUB_CHILD = r"""
import sys, tessel
g = tessel.open(sys.argv[1])
g.cypher("CREATE (:S {id: 1, x: 1}), (:S {id: 2, _provisional: true})")
g.cypher("CREATE CONSTRAINT FOR (n:S) REQUIRE n.x IS NOT NULL")
print("committed", flush=True)
sys.stdin.readline()  # killed here, graph still open
"""


def test_a_not_null_over_a_stub_is_declared_again_by_the_replay(tmp_path, killed_writer):
    # The provisional node is exempt both when the constraint is declared and
    # when the log's replay declares it again over the replayed nodes.
    path = str(tmp_path / "g.tqz")
    killed_writer(STUB_CHILD, path)
    g = tessel.open(path)
    assert [(r["name"], r["type"]) for r in g.cypher("SHOW CONSTRAINTS")] == [("S.x", "NODE_PROPERTY_EXISTENCE")]
    assert g.cypher("MATCH (n:S) RETURN count(n) AS c").scalar() == 2
