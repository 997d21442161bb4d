"""has_schema, schema_definition, validate_schema and verify_unique_constraints."""

import pytest

from tessel import KnowledgeGraph

SCHEMA = {
    "nodes": {
        "Person": {
            "required": ["name"],
            "types": {"age": "string", "score": "float", "code": "decimal"},
            "primary_key": "id",
            "layer": "managed",
        }
    },
    "connections": {"OWNS": {"source": "Person", "target": "Robot", "required_properties": ["since"]}},
}


def owners():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'Al', age: 42, score: 3, code: [1]}), (:Person {id: 2, name: null}),"
        " (r:Robot {id: 3, name: 'R2'}), (a)-[:OWNS {since: 2001}]->(r), (r)-[:OWNS]->(a), (a)-[:X]->(r)"
    )
    return g


def test_a_graph_without_schema_says_so():
    g = KnowledgeGraph()
    assert g.has_schema() is False and g.schema_definition() is None
    with pytest.raises(RuntimeError, match=r"^No schema defined\. Call define_schema\(\) first\.$"):
        g.validate_schema()
    g.define_schema({})
    assert g.has_schema() is True
    assert g.schema_definition() == {"nodes": {}, "connections": {}}
    g.clear_schema()
    assert g.has_schema() is False and g.schema_definition() is None


def test_a_node_type_outside_the_nodes_wrapper_is_refused_and_nothing_is_declared():
    g = KnowledgeGraph()
    with pytest.raises(KeyError) as refused:
        g.define_schema({"Person": {"required": ["name"]}})
    assert refused.value.args[0].startswith(
        "Schema key 'Person' is not a top-level schema key. Node types go inside a 'nodes' wrapper: "
    )
    assert g.has_schema() is False


def test_schema_definition_reads_the_declaration_back_in_its_key_order():
    g = KnowledgeGraph()
    g.define_schema({**SCHEMA, "nodes": {"Person": {**SCHEMA["nodes"]["Person"], "unique": ["email"]}}})
    person = g.schema_definition()["nodes"]["Person"]
    assert list(person) == ["required", "optional", "types", "primary_key", "layer"]
    assert person["types"] == {"age": "string", "score": "float", "code": "decimal"}
    assert g.schema_definition()["connections"] == {
        "OWNS": {"source": "Person", "target": "Robot", "required_properties": ["since"]}
    }


def test_validate_schema_reports_each_finding_with_its_fields():
    g = owners()
    g.define_schema(SCHEMA)
    findings = g.validate_schema()
    assert findings == [
        {
            "error_type": "type_mismatch",
            "node_type": "Person",
            "node_title": "Al",
            "field": "age",
            "expected_type": "string",
            "actual_type": "integer",
            "message": "Type mismatch on Person node 'Al': field 'age' expected string, got integer",
        },
        {
            "error_type": "missing_required_field",
            "node_type": "Person",
            "node_title": "Null",
            "field": "name",
            "message": "Missing required field 'name' on Person node 'Null'",
        },
        {
            "error_type": "invalid_connection_endpoint",
            "connection_type": "OWNS",
            "expected_source": "Person",
            "expected_target": "Robot",
            "actual_source": "Robot",
            "actual_target": "Person",
            "message": "Invalid connection 'OWNS': expected Person->Robot  but found Robot->Person",
        },
        {
            "error_type": "missing_connection_property",
            "connection_type": "OWNS",
            "source_title": "R2",
            "target_title": "Al",
            "property": "since",
            "message": "Missing required property 'since' on OWNS connection from 'R2' to 'Al'",
        },
    ]
    strict = g.validate_schema(strict=True)
    extra = [f for f in strict if f["error_type"].startswith("undefined")]
    assert extra == [
        {
            "error_type": "undefined_node_type",
            "node_type": "Robot",
            "count": 1,
            "message": "Node type 'Robot' (1 nodes) exists in graph but not defined in schema",
        },
        {
            "error_type": "undefined_connection_type",
            "connection_type": "X",
            "count": 1,
            "message": "Connection type 'X' (1 connections) exists in graph but not defined in schema",
        },
    ]
    assert g.validate_schema(strict=None) == findings
    with pytest.raises(TypeError):
        g.validate_schema(strict=1)


def test_validate_schema_names_a_node_by_its_title_and_never_misses_its_type():
    g = KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 7}), (:T {id: 2, title: 'b', zip: 1})")
    g.define_schema({"nodes": {"T": {"required": ["type", "title", "zip"]}}})
    assert [f["message"] for f in g.validate_schema()] == ["Missing required field 'zip' on T node 'Int64(7)'"]


def test_validate_schema_reports_relationships_in_storage_order():
    g = KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 1}), (b:P {id: 2}), (a)-[:B]->(b), (a)-[:A]->(b), (b)-[:B]->(a)")
    g.define_schema({"connections": {"A": {"source": "P", "target": "P", "required_properties": ["w"]},
                                     "B": {"source": "P", "target": "P", "required_properties": ["w"]}}})
    assert [(f["connection_type"], f["source_title"]) for f in g.validate_schema()] == [
        ("B", "P_1"), ("A", "P_1"), ("B", "P_2")]


@pytest.mark.parametrize(
    "word, value, mismatch",
    [
        ("INTEGER", "1", False),
        ("integer", "'1'", True),
        ("float", "1", False),
        ("number", "1.5", False),
        ("bool", "true", False),
        ("str", "true", True),
        ("list", "[1]", False),
        ("array", "{a: 1}", True),
        ("decimal", "'anything'", False),
        ("datetime", "date('2024-01-02')", False),
        ("timestamp", "date('2024-01-02')", True),
    ],
)
def test_type_words_match_value_kinds(word, value, mismatch):
    g = KnowledgeGraph()
    g.cypher(f"CREATE (:T {{id: 1, f: {value}}})")
    g.define_schema({"nodes": {"T": {"types": {"f": word}}}})
    assert [f["error_type"] for f in g.validate_schema()] == (["type_mismatch"] if mismatch else [])


def test_a_clean_graph_has_no_unique_violations():
    g = KnowledgeGraph()
    g.define_schema({"nodes": {"Person": {"unique": "email", "primary_key": "id"}}})
    g.cypher("CREATE (:Person {id: 1, email: 'x'}), (:Person {id: 2, email: 'y'})")
    assert g.verify_unique_constraints() == []
