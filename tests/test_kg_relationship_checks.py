"""Every writer of nodes and relationships is judged by the ontology: Cypher
CREATE, MERGE, SET and REMOVE per statement, the bulk relationship writes per
batch; a refused statement or batch leaves the graph as it was."""

import warnings

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

INT64_MAX = 2**63 - 1


def staffed(level):
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:Company {id: 2})")
    g.define_ontology(
        {
            "classes": {"Person": {"property_types": {"age": "integer"}}, "Company": {}},
            "relationships": {
                "WORKS_AT": {
                    "domain": "Person",
                    "range": "Company",
                    "property_types": {"since": "integer"},
                    "cardinality": {"max": 1},
                }
            },
            "closed_labels": True,
            "enforcement": level,
        }
    )
    return g


def edge_count(g):
    return g.cypher("MATCH ()-[r]->() RETURN count(r) AS n").to_list()[0]["n"]


REFUSED_STATEMENTS = [
    (
        "CREATE (:Robot {id: 9})",
        "ontology violation (closed_labels): node type 'Robot' is not a declared ontology class",
    ),
    (
        "MATCH (a:Company), (b:Person) CREATE (a)-[:WORKS_AT]->(b)",
        "ontology violation (domain): relationship 'WORKS_AT' has a source of type 'Company', outside the "
        "declared domain 'Person' (enforcement: error)",
    ),
    (
        "MATCH (a:Person), (b:Company) MERGE (a)-[:WORKS_AT {since: 'long ago'}]->(b)",
        "ontology violation (property_type): ",
    ),
    (
        "MATCH (a:Person), (b:Company) CREATE (a)-[:WORKS_AT]->(b), (a)-[:WORKS_AT]->(b)",
        "ontology violation (cardinality): ",
    ),
    ("MATCH (p:Person) SET p.age = 'old'", "ontology violation (property_type): node type 'Person' property 'age'"),
    ("CREATE (:Person {id: 3, age: 'x'})", "ontology violation (property_type): "),
]


@pytest.mark.parametrize("statement,message", REFUSED_STATEMENTS)
def test_an_error_level_rule_refuses_the_whole_statement(statement, message):
    g = staffed("error")
    before = g.cypher("MATCH (n) RETURN n.id AS id, n.age AS age ORDER BY id").to_list()
    with pytest.raises(tessel.OntologyViolationError) as caught:
        g.cypher(statement)
    assert str(caught.value).startswith(message)
    assert g.cypher("MATCH (n) RETURN n.id AS id, n.age AS age ORDER BY id").to_list() == before
    assert edge_count(g) == 0


def test_relationship_property_changes_are_judged_too():
    g = staffed("error")
    g.cypher("MATCH (a:Person), (b:Company) CREATE (a)-[:WORKS_AT {since: 2001}]->(b)")
    with pytest.raises(tessel.OntologyViolationError, match=r"property 'since'"):
        g.cypher("MATCH ()-[r:WORKS_AT]->() SET r.since = 'then'")
    assert g.cypher("MATCH ()-[r:WORKS_AT]->() RETURN r.since AS s").to_list() == [{"s": 2001}]


def test_a_warn_level_rule_lets_the_statement_pass_with_its_warnings():
    g = staffed("warn")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = g.cypher("MATCH (a:Company), (b:Person) CREATE (a)-[:WORKS_AT {since: 'x'}]->(b)")
    assert edge_count(g) == 1
    rules = sorted(w.split(")")[0] for w in result.warnings)
    assert rules == ["ontology warning (domain", "ontology warning (property_type", "ontology warning (range"]
    assert all(w.endswith("(enforcement: warn)") for w in result.warnings)


def test_a_graph_without_an_ontology_judges_nothing():
    g = KnowledgeGraph()
    result = g.cypher("CREATE (:Robot {id: 1})-[:R]->(:Robot {id: 2})")
    assert result.warnings == [] and edge_count(g) == 1


def bulk_pairs(n):
    g = KnowledgeGraph()
    ids = pd.DataFrame({"id": list(range(n))})
    g.add_nodes(ids, "A", "id")
    g.add_nodes(ids, "B", "id")
    return g


@pytest.mark.parametrize("constrained", [False, True])
def test_a_sum_that_overflows_refuses_the_whole_batch(constrained):
    # The overflowing row sits past the first chunk of 1000 rows.
    n = 1500
    g = bulk_pairs(n)
    frame = pd.DataFrame({"s": list(range(n)), "t": list(range(n)), "w": [1] * (n - 1) + [INT64_MAX]})
    g.add_connections(frame, "S", "A", "s", "B", "t")
    if constrained:
        g.define_ontology({"relationships": {"S": {"property_types": {"w": "integer"}, "enforcement": "error"}}})
    more = pd.DataFrame({"s": list(range(n)), "t": list(range(n)), "w": [5] * n})
    with pytest.raises(tessel.ArgumentError, match="overflows a 64-bit integer"):
        g.add_connections(more, "S", "A", "s", "B", "t", conflict_handling="sum")
    rows = g.cypher("MATCH ()-[r:S]->() WHERE r.w = 1 RETURN count(r) AS n").to_list()
    assert rows == [{"n": n - 1}]
