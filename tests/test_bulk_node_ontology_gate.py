"""add_nodes is judged by the ontology's node rules before it writes: closed
labels, and the required properties and property types of the row's class and
its ancestors. An error-level finding refuses the whole call; warn-level
findings come back as warnings."""

import warnings

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

PEOPLE = {
    "classes": {
        "Agent": {"abstract": True, "required_properties": ["name"]},
        "Person": {"is_a": "Agent", "property_types": {"age": "integer"}},
    }
}


def people(enforcement="error", **extra):
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["Ada"], "age": [36]}), "Person", "id")
    g.define_ontology({**PEOPLE, "enforcement": enforcement, **extra})
    return g


def count(g, label="Person"):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").scalar()


def test_an_error_finding_refuses_the_whole_load():
    cases = [
        # A required property of an ancestor class, missing or null.
        (
            pd.DataFrame({"id": [2, 3], "name": ["Bo", None]}),
            "Person",
            "ontology violation (required_property): node type 'Person' requires property 'name' "
            "(declared on class 'Agent', enforcement: error)",
        ),
        # A declared property type.
        (
            pd.DataFrame({"id": [2], "name": ["Bo"], "age": ["old"]}),
            "Person",
            "ontology violation (property_type): node type 'Person' property 'age' must be of type 'integer' "
            "(declared on class 'Person', enforcement: error)",
        ),
    ]
    for frame, node_type, message in cases:
        g = people()
        with pytest.raises(tessel.OntologyViolationError) as info:
            g.add_nodes(frame, node_type, "id")
        assert str(info.value) == message
        assert count(g) == 1


def test_closed_labels_refuse_an_undeclared_type_and_warn_at_warn():
    g = people(closed_labels=True)
    with pytest.raises(tessel.OntologyViolationError) as info:
        g.add_nodes(pd.DataFrame({"id": [7]}), "Robot", "id")
    assert str(info.value) == (
        "ontology violation (closed_labels): node type 'Robot' is not a declared ontology class, "
        "and the ontology closes labels (enforcement: error)"
    )
    assert count(g, "Robot") == 0

    g = people("warn", closed_labels=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = g.add_nodes(pd.DataFrame({"id": [7, 8]}), "Robot", "id")
    assert report["nodes_created"] == 2
    assert any("closed_labels" in str(w.message) and "2 nodes on 'Robot'" in str(w.message) for w in caught)


def test_warn_findings_pass_with_one_counted_warning():
    g = people("warn")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = g.add_nodes(pd.DataFrame({"id": [2, 3]}), "Person", "id")
    assert report["nodes_created"] == 2
    assert [str(w.message) for w in caught if "ontology" in str(w.message)] == [
        "ontology warning (required_property): 2 nodes on 'Person' property 'name' break(s) the declaration "
        "(enforcement: warn)"
    ]


def test_a_row_is_judged_on_what_the_write_leaves_its_node_with():
    # The stored node 1 holds a name; the rows carry none.
    row = pd.DataFrame({"id": [1], "age": [37]})
    for mode, refused in [("update", False), ("sum", False), ("preserve", False), ("skip", False), ("replace", True)]:
        g = people()
        if refused:
            with pytest.raises(tessel.OntologyViolationError):
                g.add_nodes(row, "Person", "id", conflict_handling=mode)
            assert g.cypher("MATCH (n:Person {id: 1}) RETURN n.name AS v").scalar() == "Ada"
        else:
            g.add_nodes(row, "Person", "id", conflict_handling=mode)
    # Skip leaves an existing node unjudged even when its stored state breaks a rule.
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [4]}), "Person", "id")
    g.define_ontology({**PEOPLE, "enforcement": "warn"})
    for mode, judged in [("skip", False), ("update", True)]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g.add_nodes(pd.DataFrame({"id": [4], "age": [1]}), "Person", "id", conflict_handling=mode)
        assert any("required_property" in str(w.message) for w in caught) == judged, mode
    # A provisional row escapes the property rules.
    g = people()
    g.add_nodes(pd.DataFrame({"id": [5], "_provisional": [True]}), "Person", "id")
    assert count(g) == 2


def test_title_and_type_requirements_read_the_row_as_the_node_will_hold_it():
    rules = {"enforcement": "error", "classes": {"Doc": {"required_properties": ["title", "type"]}}}
    g = KnowledgeGraph()
    g.define_ontology(rules)
    # The title left to default to the id counts as missing; the type is the node type.
    with pytest.raises(tessel.OntologyViolationError) as info:
        g.add_nodes(pd.DataFrame({"id": [1]}), "Doc", "id")
    assert "requires property 'title'" in str(info.value)
    g.add_nodes(pd.DataFrame({"id": [1], "title": ["Intro"]}), "Doc", "id")
    assert g.cypher("MATCH (n:Doc) RETURN n.title AS t").scalar() == "Intro"
