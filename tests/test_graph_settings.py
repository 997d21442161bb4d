"""Graph-wide switches and upkeep reached through KnowledgeGraph: the schema
lock, the data-model version, auto-vacuum, reindex, unspill and the node
count per type."""

import math
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

from tessel import KnowledgeGraph


def test_schema_lock_returns_the_same_object_and_stays_on_its_copy():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    other = g.select("A")  # shares the graph
    assert g.schema_locked is False
    assert g.lock_schema() is g and g.schema_locked is True
    assert other.schema_locked is False
    assert g.unlock_schema() is g and g.schema_locked is False


@pytest.mark.parametrize("bad", [-1, 4294967296, "1", None])
def test_schema_version_range(bad):
    g = KnowledgeGraph()
    with pytest.raises((TypeError, OverflowError, ValueError)):
        g.set_schema_version(bad)
    assert g.schema_version == 0


def test_schema_version_is_saved(tmp_path):
    import tessel

    g = KnowledgeGraph()
    assert g.set_schema_version(4294967295) is g and g.schema_version == 4294967295
    g.set_schema_version(7)
    g.save(str(tmp_path / "g.tqz"))
    assert tessel.load(str(tmp_path / "g.tqz")).schema_version == 7
    assert g.source_root is None and g.source_dialect is None


@pytest.mark.parametrize("value", [0, 1, 0.5, None])
def test_auto_vacuum_accepts(value):
    assert KnowledgeGraph().set_auto_vacuum(value) is None


@pytest.mark.parametrize("value", [1.5, -0.1, math.nan])
def test_auto_vacuum_refuses_out_of_range(value):
    with pytest.raises(ValueError, match=r"^threshold must be between 0\.0 and 1\.0, or None to disable$"):
        KnowledgeGraph().set_auto_vacuum(value)


def test_auto_vacuum_needs_a_number():
    with pytest.raises(TypeError):
        KnowledgeGraph().set_auto_vacuum("0.5")


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_counts_reindex_and_unspill_keep_the_answers(storage):
    g = KnowledgeGraph(storage=storage)
    g.cypher("UNWIND $ids AS i CREATE (:A {id: i, v: i * 2})", params={"ids": [1, 2, 3, 4, 5]})
    g.cypher("CREATE (:B {id: 1}), (:TesselRecipe {id: 1})")
    assert g.node_type_counts() == {"A": 5, "B": 1}
    assert g.reindex() is None and g.unspill() is None
    assert sorted(g.select("A").where({"v": {">": 4}}).ids()) == [3, 4, 5]
    assert g.select("A").where({"v": 8}).ids() == [4]


def test_label_pair_counts():
    g = KnowledgeGraph()
    assert g.label_pair_counts() == []
    g.cypher(
        "CREATE (a:P {id: 1}), (b:P {id: 2}), (c:C {id: 3}), (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a),"
        " (a)-[:LIVES]->(c)"
    )
    assert sorted(g.label_pair_counts()) == [("P", "KNOWS", "P", 2), ("P", "LIVES", "C", 1)]
    # The counts are kept for later calls; every relationship change drops them.
    g.cypher("MATCH (a:P {id: 2}), (c:C) CREATE (a)-[:LIVES]->(c)")
    assert sorted(g.label_pair_counts()) == [("P", "KNOWS", "P", 2), ("P", "LIVES", "C", 2)]
    g.cypher("MATCH (:P)-[r:KNOWS]->(:P {id: 2}) DELETE r")
    assert sorted(g.label_pair_counts()) == [("P", "KNOWS", "P", 1), ("P", "LIVES", "C", 2)]
    g.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "KNOWS", "P", "s", "P", "t")
    assert sorted(g.label_pair_counts()) == [("P", "KNOWS", "P", 2), ("P", "LIVES", "C", 2)]


def test_read_only_refuses_cypher_writes_on_its_own_copy():
    import tessel

    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    other = g.select("A")  # shares the graph
    assert g.read_only() is False and g.read_only(None) is False
    assert "<read-only>" not in g.describe()
    assert g.read_only(True) is True and g.read_only() is True
    assert "  <read-only>Cypher mutations are disabled</read-only>\n" in g.describe()
    with pytest.raises(tessel.ReadOnlyError, match=r"^Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, "
                                                    r"MERGE, and schema DDL"):
        g.cypher("CREATE (:A {id: 2})")
    assert g.cypher("MATCH (a:A) RETURN count(a) AS n").scalar() == 1  # reads still run
    other.cypher("CREATE (:A {id: 3})")  # the other handle kept its own flag
    with pytest.raises(TypeError):
        g.read_only("yes")
    assert g.read_only(False) is False
    g.cypher("CREATE (:A {id: 2})")
    assert g.cypher("MATCH (a:A) RETURN count(a) AS n").scalar() == 2


READ_ONLY_TEXT = ("Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema DDL (CREATE INDEX / "
                  "DROP INDEX) are disabled. Use kg.read_only(False) to re-enable mutations.")


def test_read_only_refuses_cypher_writes_on_every_road_and_changes_nothing():
    import tessel

    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, v: 1})-[:R]->(:B {id: 2})")
    g.read_only(True)
    session = g.session()

    def in_transaction():
        with g.begin() as tx:
            tx.cypher("MATCH (a:A) SET a.v = 2")

    roads = {
        "cypher": lambda: g.cypher("MATCH (a:A) SET a.v = 2"),
        "session": lambda: session.execute("CREATE (:A {id: 3})"),
        "session cursor": lambda: session.cursor().cypher("CREATE (:A {id: 3})"),
        "transaction": in_transaction,
    }
    for road, write in roads.items():
        with pytest.raises(tessel.ReadOnlyError) as refused:
            write()
        assert str(refused.value) == READ_ONLY_TEXT, road
    assert session.cypher("MATCH (n) RETURN count(n) AS n").scalar() == 2
    assert g.cypher("MATCH (a:A) RETURN a.v AS v").scalar() == 1
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS n").scalar() == 1
    # A transaction begun while writes were allowed cannot commit past the switch.
    g.read_only(False)
    tx = g.begin()
    tx.cypher("MATCH (a:A) SET a.v = 3")
    g.read_only(True)
    with pytest.raises(tessel.TransactionConflictError):
        tx.commit()
    assert g.cypher("MATCH (a:A) RETURN a.v AS v").scalar() == 1


def test_parent_type_hides_the_supporting_type_and_is_saved(tmp_path):
    import tessel

    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:Address {id: 2}), (:City {id: 3})")
    for args, text in [(("Ghost", "Person"), "Invalid argument: Node type 'Ghost' not found"),
                       (("Address", "Ghost"), "Invalid argument: Parent type 'Ghost' not found")]:
        with pytest.raises(tessel.ArgumentError) as raised:
            g.set_parent_type(*args)
        assert str(raised.value) == text
    def listed(graph):
        root = ET.fromstring(graph.describe())
        return {t.get("name"): t.findtext("supporting") for t in root.find("types")}

    assert set(listed(g)) == {"Person", "Address", "City"}
    assert g.set_parent_type("Address", "Person") is None
    assert listed(g) == {"Person": "Address[vs,vl]", "City": None}  # shown under its parent only
    g.save(str(tmp_path / "g.tqz"))
    assert listed(tessel.load(str(tmp_path / "g.tqz"))) == {"Person": "Address[vs,vl]", "City": None}

    path = str(tmp_path / "durable.tqz")
    d = tessel.open(path)
    d.cypher("CREATE (:Person {id: 1}), (:Address {id: 2})")
    d.set_parent_type("Address", "Person")
    del d  # only the log holds the parent type
    assert listed(tessel.open(path)) == {"Person": "Address[vs,vl]"}
