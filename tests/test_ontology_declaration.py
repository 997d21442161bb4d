"""define_ontology: the declaration checked against stored data, its warnings
and refusals, and what saving, loading and the write-ahead log keep of it."""

import os
import signal
import subprocess
import sys

import pytest

import tessel
from tessel import KnowledgeGraph

REFUSED = "ontology declaration refused \u2014 stored data already violates {} error-level rule(s):\n  {}\n"
TAIL = "Fix the data, or declare the rule at 'warn' or 'advisory'; nothing was changed."


def people():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'}), (:P {id: 2}), (:Q {id: 3})")
    return g


def person_rule(level):
    return {"classes": {"P": {"required_properties": ["name"], "enforcement": level}, "Q": {}}}


def test_a_rule_at_error_that_stored_data_breaks_refuses_and_changes_nothing():
    g = people()
    g.define_ontology(person_rule("warn"))
    before = g.ontology()
    with pytest.raises(tessel.OntologyViolationError) as caught:
        g.define_ontology(person_rule("error"))
    line = "node P.required_properties [name]: 1/2 (50.0%) violations"
    assert str(caught.value) == REFUSED.format(1, line) + TAIL
    err = caught.value
    assert (err.rule, err.entity, err.entity_type, err.property) == ("required_property", "node", "P", "name")
    assert err.report == [
        {"rule": "required_property", "entity": "node", "entity_type": "P", "property": "name", "count": 1}
    ]
    assert g.ontology() == before, "the previous declaration stays in force"


def test_rules_at_warn_come_back_as_lines_and_advisory_rules_are_not_read():
    g = people()
    assert g.define_ontology(person_rule("warn")) == [
        "ontology: node P.required_properties [name]: 1/2 (50.0%) violations"
    ]
    assert g.ontology()["classes"]["P"]["required_properties"] == ["name"]
    assert g.define_ontology(person_rule("advisory")) == []


@pytest.mark.parametrize(
    "ontology, lines, first",
    [
        # Closed labels: one line per undeclared live type, with its node count.
        (
            {"classes": {"P": {}}, "closed_labels": True, "enforcement": "error"},
            ["node closed_labels on 'Q': 1 node(s)"],
            ("closed_labels", "node", "Q", None),
        ),
        # A minimum broken by a node without the relationship is a presence
        # rule, not a scorecard line.
        (
            {"classes": {"P": {}, "Q": {}},
             "relationships": {"R": {"domain": "P", "cardinality": {"min": 1},
                                     "enforcement_overrides": {"domain": "advisory"}}},
             "enforcement": "error"},
            ["edge R.min_cardinality: 1 violation(s)"],
            ("min_cardinality", "relationship", "R", None),
        ),
        # Two findings on one relationship type: the one without a property first.
        (
            {"classes": {"P": {}, "Q": {}},
             "relationships": {"R": {"domain": "Q", "required_properties": ["w"], "cardinality": {"max": 0}}},
             "enforcement": "error"},
            ["edge R.domain: 1/2 (50.0%) violations", "edge R.required_properties [w]: 1/2 (50.0%) violations",
             "edge R.cardinality: 1/1 (100.0%) violations"],
            ("domain", "relationship", "R", None),
        ),
    ],
)
def test_refusal_lines_and_their_first_finding(ontology, lines, first):
    g = people()
    g.cypher("MATCH (a:P {id: 1}), (q:Q) CREATE (a)-[:R]->(q), (q)-[:R {w: 1}]->(q)")
    with pytest.raises(tessel.OntologyViolationError) as caught:
        g.define_ontology(ontology)
    assert str(caught.value) == REFUSED.format(len(lines), "\n  ".join(lines)) + TAIL
    err = caught.value
    assert (err.rule, err.entity, err.entity_type, err.property) == first
    assert g.ontology() is None


@pytest.mark.parametrize(
    "document, text",
    [
        ({"version": 4294967296, "classes": {"P": {}}}, "ontology 'version' must be a positive integer"),
        ({"clases": {}}, "clases"),
        ({"classes": {"Person": {"is_a": "Agent"}}}, "Agent"),
        (
            {"classes": {"P": {"abstract": True}}},
            "ontology class 'P' is declared abstract, but 'P' is a live node type",
        ),
    ],
)
def test_unsound_declarations_are_refused_with_value_error(document, text):
    g = people()
    with pytest.raises(ValueError, match=None) as caught:
        g.define_ontology(document)
    assert text in str(caught.value)
    assert g.ontology() is None


DECLARED = {
    "version": 4294967295,
    "enforcement": "warn",
    "classes": {"Animal": {"abstract": True}, "P": {"is_a": "Animal", "property_types": {"name": "str"}}, "Q": {}},
    "relationships": {"R": {"domain": "P", "range": "Q", "cardinality": {"min": 0, "max": 3}}},
}


def test_the_declaration_survives_save_load_and_a_killed_durable_writer(tmp_path):
    g = people()
    g.define_ontology(DECLARED)
    declared = g.ontology()
    assert declared["version"] == 4294967295
    assert tessel.from_bytes(g.to_bytes()).ontology() == declared

    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher(\"CREATE (:P {id: 1, name: 'a'}), (:Q {id: 3})\")\n"
        f"g.define_ontology({DECLARED!r})\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    assert tessel.open(path).ontology() == declared


def test_a_bulk_load_refuses_an_abstract_class_as_create_does():
    pd = pytest.importorskip("pandas")
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1})")
    g.cypher("CALL db.ontology.declare({classes: {Animal: {abstract: true}, Dog: {is_a: 'Animal'}, Pet: {abstract: true}}})")
    for node_type, text in [
        ("Animal", "'Animal' is an abstract ontology class \u2014 create one of: Dog"),
        ("Pet", "'Pet' is an abstract ontology class and cannot hold nodes"),
    ]:
        with pytest.raises(tessel.ArgumentError) as err:
            g.add_nodes(pd.DataFrame({"id": [5]}), node_type, "id")
        assert str(err.value) == "Invalid argument: add_nodes: " + text
    assert g.cypher("MATCH (n) RETURN count(n) AS c").scalar() == 1


def test_a_node_type_the_schema_declares_shares_the_class_namespace_without_nodes():
    g = KnowledgeGraph()
    g.define_schema({"nodes": {"Planned": {"required": ["name"]}}})
    with pytest.raises(ValueError) as caught:
        g.define_ontology({"classes": {"Planned": {"abstract": True}}})
    assert str(caught.value) == (
        "ontology class 'Planned' is declared abstract, but 'Planned' is a live node type \u2014 a class name and a "
        "node type share one namespace, and an abstract class may not shadow a concrete type"
    )
    row = g.cypher(
        "CALL db.ontology.declare({ontology: '{\"classes\": {\"Planned\": {}, \"Other\": {}}}'}) "
        "YIELD warnings RETURN warnings"
    ).to_list()[0]
    assert [w for w in row["warnings"] if "is concrete but" in w] == [
        "ontology class 'Other' is concrete but no node type of that name exists (declare it abstract, or load its "
        "nodes)"
    ]


def test_a_relationship_type_is_no_live_node_type_of_the_class_namespace():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})-[:KNOWS]->(:P {id: 2})")
    g.define_ontology({"classes": {"KNOWS": {"abstract": True}}})  # no node type of that name
    warned = g.cypher(
        "CALL db.ontology.declare({ontology: '{\"closed_labels\": true, \"classes\": {\"P\": {}}}'}) "
        "YIELD warnings RETURN warnings"
    ).to_list()[0]["warnings"]
    assert not any("closes labels" in w for w in warned), warned
    g.cypher("CREATE (:Q {id: 3})")
    warned = g.cypher(
        "CALL db.ontology.declare({ontology: '{\"closed_labels\": true, \"classes\": {\"P\": {}}}'}) "
        "YIELD warnings RETURN warnings"
    ).to_list()[0]["warnings"]
    assert [w for w in warned if "closes labels" in w] == [
        "ontology closes labels but live node types ['Q'] are not declared classes; ontology_audit() reports them "
        "under 'closed_labels'"
    ]
