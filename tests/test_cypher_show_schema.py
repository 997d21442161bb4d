"""SHOW ONTOLOGY rows for store settings, classes and relationships, and the
freshness columns of a vector index row in SHOW INDEXES."""

import pytest

from tessel import KnowledgeGraph

STORE = {"kind": "store", "name": None, "is_a": None, "abstract": None, "domain": None, "range": None}


@pytest.mark.parametrize(
    "settings, store_text",
    [
        ({"closed_labels": True, "enforcement": "error"}, "closed_labels=true; enforcement=error"),
        ({"closed_labels": True}, "closed_labels=true"),
        ({"enforcement": "advisory"}, None),
    ],
)
def test_the_store_row_shows_the_store_settings(settings, store_text):
    g = KnowledgeGraph()
    g.define_ontology({**settings, "classes": {"A": {}}})
    rows = list(g.cypher("SHOW ONTOLOGY"))
    if store_text is None:
        assert [r["kind"] for r in rows] == ["class"]
    else:
        assert rows[0] == {
            **STORE,
            "required_properties": [],
            "property_types": {},
            "enforcement": store_text,
            "exempt": None,
            "description": None,
        }


def test_class_and_relationship_rows():
    g = KnowledgeGraph()
    g.define_ontology(
        {
            "classes": {
                "Animal": {"abstract": True, "description": "living"},
                "Dog": {
                    "is_a": "Animal",
                    "required_properties": ["name"],
                    "property_types": {"name": "str"},
                    "enforcement": "warn",
                    "enforcement_overrides": {"required_properties": "error", "property_types": "advisory"},
                },
            },
            "relationships": {
                "OWNS": {
                    "domain": "Animal",
                    "required_properties": ["since"],
                    "exempt": {"required_properties": ["Dog"]},
                },
                "SEES": {},
            },
        }
    )
    rows = {r["name"]: r for r in g.cypher("SHOW ONTOLOGY")}
    assert list(rows) == ["Animal", "Dog", "OWNS", "SEES"]
    assert (rows["Animal"]["is_a"], rows["Animal"]["abstract"], rows["Animal"]["exempt"]) == (None, True, None)
    assert rows["Animal"]["description"] == "living"
    assert rows["Dog"]["enforcement"] == "warn; property_types=advisory, required_properties=error"
    assert rows["Dog"]["property_types"] == {"name": "str"}
    assert rows["OWNS"]["exempt"] == "required_properties: [Dog]"
    assert (rows["OWNS"]["domain"], rows["OWNS"]["range"], rows["OWNS"]["is_a"]) == ("Animal", None, None)
    assert (rows["SEES"]["domain"], rows["SEES"]["abstract"], rows["SEES"]["exempt"]) == (None, None, None)


def test_an_empty_ontology_shows_no_rows():
    assert list(KnowledgeGraph().cypher("SHOW ONTOLOGY")) == []


def test_a_vector_index_row_tells_how_far_behind_it_is():
    import pandas as pd

    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["a", "b", "c"], "body": ["x", "y", "z"]}), "Doc", "id")
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0]})
    g.build_vector_index("Doc", "body")
    g.add_node_embeddings("Doc", "body", {2: [0.0, 1.0]})
    (row,) = [r for r in g.cypher("SHOW INDEXES") if r["type"] == "VECTOR"]
    assert row == {
        "name": "Doc.body",
        "type": "VECTOR",
        "entityType": "NODE",
        "labelsOrTypes": ["Doc"],
        "properties": ["body"],
        "state": "ONLINE",
        "stale": True,
        "delta": 1,
        "unembedded": 1,
    }
