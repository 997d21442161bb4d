"""Presence rules of relationship types (a required relationship, a minimum
count) judged after each Cypher write and at a transaction's commit."""

import pytest

import tessel

REQUIRED = ("ontology violation (required_relationship): a 'Person' node holds no outgoing 'WORKS_AT' "
            "relationship, which the declaration requires (enforcement: error)")


def graph(level="error", minimum=None):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1})-[:WORKS_AT]->(:Org {id: 100})")
    rel = {"domain": "Person", "range": "Org", "required": True}
    if minimum is not None:
        rel["cardinality"] = {"min": minimum}
    g.define_ontology({"classes": {"Person": {}, "Org": {}}, "relationships": {"WORKS_AT": rel},
                       "enforcement": level})
    return g


def people(g):
    return g.cypher("MATCH (p:Person) RETURN p.id AS id ORDER BY id").to_list()


def test_a_write_that_breaks_an_error_rule_is_refused_and_taken_back():
    g = graph()
    for statement in ["CREATE (:Person {id: 9})",
                      "MATCH (p:Person {id: 1})-[r:WORKS_AT]->() DELETE r",
                      "MATCH (o:Org {id: 100}) DETACH DELETE o"]:
        with pytest.raises(tessel.OntologyViolationError) as err:
            g.cypher(statement)
        assert REQUIRED in str(err.value)
        assert people(g) == [{"id": 1}]
        assert g.cypher("MATCH ()-[r:WORKS_AT]->() RETURN count(r) AS c").scalar() == 1
    # A node and its required relationship in one statement pass, and so
    # does a statement that deletes the node itself.
    g.cypher("MATCH (o:Org {id: 100}) CREATE (:Person {id: 2})-[:WORKS_AT]->(o)")
    g.cypher("MATCH (p:Person {id: 2}) DETACH DELETE p")
    g.cypher("MERGE (p:Person {id: 3}) MERGE (o:Org {id: 101}) MERGE (p)-[:WORKS_AT]->(o)")
    assert people(g) == [{"id": 1}, {"id": 3}]


def test_warn_level_findings_come_back_as_warnings():
    g = graph(level="warn", minimum=2)
    result = g.cypher("CREATE (:Person {id: 9})")
    text = " ".join(str(w) for w in result.warnings)
    assert "required_relationship" in text and "min_cardinality" in text
    assert people(g) == [{"id": 1}, {"id": 9}]


def test_a_transaction_is_judged_at_its_commit():
    g = graph()
    tx = g.begin()
    tx.cypher("CREATE (:Person {id: 5})")
    tx.cypher("MATCH (p:Person {id: 5}), (o:Org {id: 100}) CREATE (p)-[:WORKS_AT]->(o)")
    tx.commit()
    assert people(g) == [{"id": 1}, {"id": 5}]

    tx = g.begin()
    tx.cypher("CREATE (:Person {id: 6})")
    with pytest.raises(tessel.OntologyViolationError) as err:
        tx.commit()
    assert REQUIRED in str(err.value)
    assert people(g) == [{"id": 1}, {"id": 5}]
