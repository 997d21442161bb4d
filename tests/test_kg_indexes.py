"""Index methods: equality, range and composite indexes created, measured,
listed and dropped; deferred declarations of a loaded graph; index, schema and
ontology declarations of a durable graph surviving a kill."""

import os
import signal
import subprocess
import sys

import pytest

import tessel
from tessel import KnowledgeGraph


def tens():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 10) AS i CREATE (:P {id: i, a: i % 3, b: i % 2, type: 'x'})")
    return g


def test_equality_index_reports_measures_and_drops():
    g = tens()
    first = g.create_index("P", "a")
    assert first == {
        "node_type": "P",
        "property": "a",
        "unique_values": 3,
        "persistent": False,
        "created": True,
        "serves_lookups": True,
        "not_serving": None,
        "node_type_known": True,
    }
    assert g.create_index("P", "a")["created"] is False
    assert g.has_index("P", "a") and not g.has_index("P", "b")
    assert g.index_stats("P", "a") == {
        "node_type": "P",
        "property": "a",
        "unique_values": 3,
        "total_entries": 10,
        "avg_entries_per_value": 10 / 3,
    }
    assert g.index_stats("P", "b") is None
    g.create_index("P", "missing")
    assert g.index_stats("P", "missing")["avg_entries_per_value"] == 0.0
    structural = g.create_index("P", "type")
    assert structural["serves_lookups"] is False and "resolved structurally on P" in structural["not_serving"]
    assert sorted((i["property"], i["state"], i["serves_lookups"]) for i in g.list_indexes()) == [
        ("a", "ONLINE", True),
        ("missing", "ONLINE", True),
        ("type", "ONLINE", False),
    ]
    assert g.rebuild_indexes() == 3
    # indexes(): the equality ones by (type, property), before any composite one.
    g.create_composite_index("P", ["b", "a"])
    assert g.indexes() == [
        {"node_type": "P", "property": p, "type": "equality"} for p in ("a", "missing", "type")
    ] + [{"node_type": "P", "properties": ["a", "b"], "type": "composite"}]
    assert g.drop_composite_index("P", ["b", "a"]) is True
    assert g.cypher("MATCH (n:P) WHERE n.a = 1 RETURN count(n) AS c").to_list() == [{"c": 4}]
    assert g.drop_index("P", "a") is True and g.drop_index("P", "a") is False
    assert g.cypher("MATCH (n:P) WHERE n.a = 1 RETURN count(n) AS c").to_list() == [{"c": 4}]
    assert KnowledgeGraph().rebuild_indexes() == 0


def test_range_and_composite_indexes_by_key():
    g = tens()
    assert g.create_range_index("P", "a") == {"node_type": "P", "property": "a", "unique_values": 3, "created": True}
    assert g.create_range_index("P", "a")["created"] is True
    assert g.drop_range_index("P", "a") is True and g.drop_range_index("P", "a") is False

    made = g.create_composite_index("P", ["b", "a"])
    assert made == {"node_type": "P", "properties": ["b", "a"], "unique_combinations": 6}
    assert g.has_composite_index("P", ["a", "b"])
    assert g.composite_index_stats("P", ["a", "b"])["total_entries"] == 10
    assert g.list_composite_indexes() == [{"node_type": "P", "properties": ["a", "b"], "state": "ONLINE"}]
    assert g.indexes() == [{"node_type": "P", "properties": ["a", "b"], "type": "composite"}]
    with pytest.raises(TypeError):
        g.create_composite_index("P", "ab")
    assert g.drop_composite_index("P", ["a", "b"]) is True
    assert g.drop_composite_index("P", ["a", "b"]) is False and g.composite_index_stats("P", ["a", "b"]) is None
    assert g.create_global_index("title") == {"property": "title", "unique_values": 0, "created": True}


def test_an_index_on_a_secondary_label_is_refused():
    g = tens()
    g.cypher("MATCH (n:P {id: 1}) SET n:Extra")
    for create in (g.create_index, g.create_range_index):
        with pytest.raises(ValueError, match="'Extra' is a secondary label, not a node type"):
            create("Extra", "a")
    with pytest.raises(ValueError, match="secondary label"):
        g.create_composite_index("Extra", ["a", "b"])
    assert g.indexes() == []


def test_a_loaded_graph_lists_deferred_indexes_until_a_write(tmp_path):
    g = tens()
    g.create_index("P", "a")
    g.create_composite_index("P", ["a", "b"])
    path = str(tmp_path / "g.tqz")
    g.save(path)
    loaded = tessel.load(path, defer_index_rebuild=True)
    assert [i["state"] for i in loaded.list_indexes()] == ["DEFERRED"]
    assert [i["state"] for i in loaded.list_composite_indexes()] == ["DEFERRED"]
    assert loaded.rebuild_indexes() == 1
    assert [i["state"] for i in loaded.list_indexes()] == ["ONLINE"]
    assert loaded.index_stats("P", "a")["total_entries"] == 10


@pytest.mark.parametrize("defer", [False, True])
def test_a_write_to_a_loaded_graph_builds_its_declared_indexes(tmp_path, defer):
    g = tens()
    g.create_index("P", "a")
    g.create_composite_index("P", ["a", "b"])
    g.create_range_index("P", "b")
    path = str(tmp_path / "g.tqz")
    g.save(path)
    loaded = tessel.load(path, defer_index_rebuild=defer)
    loaded.cypher("CREATE (:P {id: 100, a: 1, b: 2})")
    assert loaded.has_index("P", "a")
    assert [(i["node_type"], i["properties"], i["state"]) for i in loaded.list_composite_indexes()] == [
        ("P", ["a", "b"], "ONLINE")
    ]
    shown = {(r["name"], r["state"]) for r in loaded.cypher("SHOW INDEXES").to_list()}
    assert {s for _, s in shown} == {"ONLINE"} and len(shown) == 3
    assert loaded.index_stats("P", "a")["total_entries"] == 11


def test_a_killed_durable_writer_keeps_its_schema_ontology_and_indexes(tmp_path):
    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher('UNWIND range(1, 5) AS i CREATE (:P {id: i, a: i % 2, name: \"n\"})')\n"
        "g.define_schema({'nodes': {'P': {'required': ['name']}}})\n"
        "g.define_ontology({'classes': {'P': {}}})\n"
        "g.create_index('P', 'a')\n"
        "g.create_range_index('P', 'id')\n"
        "g.create_composite_index('P', ['name', 'a'])\n"
        "g.create_index('P', 'gone')\n"
        "g.drop_index('P', 'gone')\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    g = tessel.open(path)
    assert g.schema_definition()["nodes"]["P"]["required"] == ["name"]
    assert g.ontology() is not None
    assert [(i["node_type"], i["property"]) for i in g.list_indexes()] == [("P", "a")]
    assert g.index_stats("P", "a")["unique_values"] == 2
    assert g.has_composite_index("P", ["a", "name"])
    with pytest.raises(tessel.ConstraintViolationError):
        g.cypher("CREATE (:P {id: 9})")
