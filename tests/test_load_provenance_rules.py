"""A graph file whose tables constrain an engine-owned provenance key (written
by an older build) loads without those rules, and says so on standard error."""

import json
import struct

import tessel

LINE = "tessel: dropped a constraint on load ({}): provenance keys are engine-owned and cannot be constrained"


def rewrite_head(data, edit):
    """The container with its metadata head edited; the head seal is left off,
    as an older writer left it."""
    head_len = struct.unpack_from("<I", data, 9)[0]
    head = json.loads(data[13 : 13 + head_len])
    body = data[13 + head_len :]
    if body[-8:-4] == b"RGFH":
        body = body[:-8]
    edit(head)
    text = json.dumps(head, separators=(",", ":")).encode()
    return data[:9] + struct.pack("<I", len(text)) + text + body


def saved_graph():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, sku: 'a', Modified_By: 'x', updated_at2: 1})-[:R {w: 1}]->(:P {id: 2, sku: 'b', Modified_By: 'w'})")
    g.cypher("CREATE CONSTRAINT keep_sku FOR (n:P) REQUIRE n.sku IS NOT NULL")
    g.cypher("CREATE CONSTRAINT keep_odd FOR (n:P) REQUIRE n.Modified_By IS NOT NULL")
    g.cypher("CREATE CONSTRAINT keep_w FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
    return g.to_bytes()


def add_old_rules(head):
    node = head["schema_definition"]["node_schemas"]["P"]
    node["required_fields"].append("updated_at")
    node["field_types"]["git_sha"] = "string"
    node["unique"] = [["sku", "git_sha"]]
    head["ddl_not_null_constraints"].append(["P", "updated_at"])
    head["unique_constraint_keys"] = [["P", ["sku", "git_sha"]]]
    head["rel_ddl_not_null_constraints"] = head.get("rel_ddl_not_null_constraints", []) + [["R", "modified_by"]]
    head["ddl_property_type_constraints"] = {"P": {"updated_at": "Integer"}}
    head["constraint_names"]["old_stamp"] = {"kind": "NotNull", "node_type": "P", "properties": ["updated_at"]}
    head["constraint_names"]["old_key"] = {"kind": "Unique", "node_type": "P", "properties": ["sku", "git_sha"]}


def test_rules_on_provenance_keys_are_dropped_and_reported(capfd):
    data = rewrite_head(saved_graph(), add_old_rules)
    capfd.readouterr()
    g = tessel.from_bytes(data)
    err = capfd.readouterr().err.splitlines()
    # Sorted by text, the required field and the DDL NOT NULL collapsed into one.
    assert err == [
        LINE.format(text)
        for text in [
            "NOT NULL on P.updated_at",
            "NOT NULL on relationship R.modified_by",
            "UNIQUE on P(sku, git_sha)",
            "property type on P.updated_at",
            "schema type on P.git_sha",
        ]
    ]
    names = sorted(row["name"] for row in g.cypher("SHOW CONSTRAINTS"))
    assert names == ["keep_odd", "keep_sku", "keep_w"]
    schema = g.schema_definition()["nodes"]["P"]
    assert sorted(schema["required"]) == ["Modified_By", "sku"]
    assert "git_sha" not in schema["types"]
    # The dropped rules refuse nothing; the kept ones still do.
    g.cypher("CREATE (:P {id: 3, sku: 'a', Modified_By: 'y', git_sha: 7})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:R {w: 2}]->(b)")
    try:
        g.cypher("CREATE (:P {id: 4, Modified_By: 'z'})")
        raise AssertionError("NOT NULL on sku was dropped")
    except tessel.ConstraintViolationError:
        pass


def test_file_without_provenance_rules_prints_nothing(capfd):
    data = saved_graph()
    capfd.readouterr()
    g = tessel.from_bytes(data)
    assert capfd.readouterr().err == ""
    assert sorted(row["name"] for row in g.cypher("SHOW CONSTRAINTS")) == ["keep_odd", "keep_sku", "keep_w"]
