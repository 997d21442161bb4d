"""KnowledgeGraph.vacuum(): compaction of deletion tombstones."""

import pytest

import tessel
from tessel import KnowledgeGraph

KEYS = ["nodes_remapped", "tombstones_removed", "edge_tombstones_removed", "columnar_rebuilt"]


def names(g):
    return sorted(g.cypher("MATCH (n:P) RETURN n.name AS name").column("name"))


def test_vacuum_without_deletions_changes_nothing():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'a'})-[:KNOWS]->(:P {name: 'b'})")
    report = g.vacuum()
    assert list(report) == KEYS
    assert report == dict.fromkeys(KEYS, 0) | {"columnar_rebuilt": False}
    assert g.shape == (2, 1)
    assert names(g) == ["a", "b"]


def test_durable_vacuum_logs_what_came_before_and_refuses_poisoned_or_derived_handles(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    g.vacuum()
    g.cypher("CREATE (:P {name: 'b'})")
    del g
    g = tessel.open(path)
    assert names(g) == ["a", "b"]

    cursor = g.session().cursor()
    with pytest.raises(ValueError, match="this handle was derived from a durable graph"):
        cursor.vacuum()

    tessel._fail_wal_append(g, True, partial_frame=True)
    with pytest.raises(tessel.FileIoError):
        g.cypher("CREATE (:P {name: 'lost'})")
    tessel._fail_wal_append(g, False)
    with pytest.raises(tessel.FileIoError) as info:
        g.vacuum()
    assert info.value.code == "DurabilityFailed"


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_a_deleting_statement_compacts_only_past_the_threshold(tmp_path, storage):
    """300 nodes in a chain of 299 relationships, threshold 0.5. Dead slots
    count below the high-water mark only: removing the top slots leaves
    nothing to compact; relationships alone can trigger the check."""
    if storage == "disk":
        g = KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:P {id: i, name: 'n' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:NEXT]->(b)")
    g.set_auto_vacuum(0.5)
    if storage == "disk":
        g.save()
        g = tessel.load(str(tmp_path / "g"))
    runs = lambda: g.graph_info()["auto_vacuums_run"]  # noqa: E731
    steps = [
        ("MATCH (n:P) WHERE n.id >= 200 DETACH DELETE n", 0),  # the top third: below the mark nothing is dead
        ("MATCH (:P)-[r:NEXT]->(b:P) WHERE b.id <= 60 DELETE r", 0),  # 60 of 199 relationships
        ("MATCH (:P)-[r:NEXT]->(b:P) WHERE b.id <= 120 DELETE r", 1),  # 120 of 199
    ]
    for statement, want in steps:
        g.cypher(statement)
        assert runs() == want, statement
    assert g.shape == (200, 79)
    assert g.cypher("MATCH (a:P)-[:NEXT]->(b:P) RETURN min(a.id) AS lo, max(b.id) AS hi").to_list() == [
        {"lo": 120, "hi": 199}
    ]


def test_vacuum_keeps_a_store_already_in_order_and_rebuilds_the_others(tmp_path):
    # A's rows are its live nodes in order (kept as they are) though every A
    # node is renumbered past B's deleted slots; B lost nodes and C was
    # edited after its load (both rebuilt). Reads, writes and a file of the
    # graph agree with the graph before the compaction.
    import pandas as pd

    g = KnowledgeGraph()
    g.set_auto_vacuum(None)
    g.add_nodes(pd.DataFrame({"id": range(3000), "v": [f"b{i}" for i in range(3000)]}), "B", "id")
    g.add_nodes(pd.DataFrame({"id": range(5000), "x": range(5000), "s": [f"a{i}" for i in range(5000)],
                              "f": [i / 2 for i in range(5000)]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": range(2000), "w": range(2000)}), "C", "id")
    g.cypher("MATCH (c:C) WHERE c.id % 5 = 0 SET c.w = -c.w, c.extra = 'e'")
    g.add_relationships(pd.DataFrame({"s": range(5000), "d": [i % 3000 for i in range(5000)]}), "TO", "A", "s", "B", "d")
    g.cypher("MATCH (b:B) WHERE b.id % 3 = 0 DETACH DELETE b")

    def dump(h):
        nodes = sorted(repr((r["l"], r["p"])) for r in h.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p"))
        rels = sorted(repr((r["a"], r["b"])) for r in h.cypher("MATCH (a:A)-[:TO]->(b:B) RETURN a.id AS a, b.id AS b"))
        return nodes, rels

    expected = dump(g)
    info = g.graph_info()
    assert info["columnar_total_rows"] == info["columnar_live_rows"] + 1000
    report = g.vacuum()
    assert report["tombstones_removed"] == 1000 and report["columnar_rebuilt"]
    info = g.graph_info()
    assert info["columnar_total_rows"] == info["columnar_live_rows"] == 9000
    assert dump(g) == expected
    assert g.cypher("MATCH (a:A) WHERE a.x >= 4998 RETURN a.s AS s ORDER BY s").column("s") == ["a4998", "a4999"]
    g.cypher("MATCH (a:A {id: 7}) SET a.s = 'seven'")
    g.cypher("CREATE (:A {id: 9000, x: -1})")
    assert g.cypher("MATCH (a:A) WHERE a.id IN [7, 9000] RETURN a.id AS i, a.s AS s, a.x AS x ORDER BY i").to_list() \
        == [{"i": 7, "s": "seven", "x": 7}, {"i": 9000, "s": None, "x": -1}]
    g.save(str(tmp_path / "g.tqz"))
    assert dump(tessel.load(str(tmp_path / "g.tqz"))) == dump(g)


def test_vacuum_of_many_slots_keeps_every_list_in_the_order_a_reload_gives(tmp_path):
    # Enough slots that the compaction moves them in runs side by side: a few
    # persons deleted at the front renumber every node above them, and new
    # relationships taking the freed slots sit first in lists whose other
    # relationships have higher slots. After the vacuum every list reads as
    # in the same graph saved and loaded again, both ways, with the same
    # properties; writes and a second vacuum go on from there.
    import pandas as pd

    n = 70_000
    g = KnowledgeGraph()
    g.set_auto_vacuum(None)
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [i % 90 for i in range(n)]}), "P", "id")
    src = [i % n for i in range(3 * n)]
    dst = [(i * 7919 + 13) % n for i in range(3 * n)]
    g.add_relationships(pd.DataFrame({"s": src, "d": dst, "w": range(3 * n)}), "K", "P", "s", "P", "d")
    g.cypher("UNWIND range(0, 69999) AS i CREATE (:T {id: i, name: 'tag' + toString(i)})")
    g.cypher("MATCH (p:P) WHERE p.id < 300 DETACH DELETE p")
    g.cypher("MATCH (a:P), (b:P) WHERE a.id IN [300, 301, 5000, 69999] AND b.id IN [302, 40000] "
             "CREATE (a)-[:K {w: -1}]->(b)")

    def dump(h):
        out = h.cypher("MATCH (a:P)-[r]->(b) RETURN a.id AS a, r.w AS w, b.id AS b").to_list()
        into = h.cypher("MATCH (b:P)<-[r]-(a) RETURN b.id AS b, r.w AS w, a.id AS a").to_list()
        tags = h.cypher("MATCH (t:T) WHERE t.id % 9999 = 0 RETURN t.id AS i, t.name AS s").to_list()
        return out, into, tags, h.shape

    g.save(str(tmp_path / "before.tqz"))
    expected = dump(tessel.load(str(tmp_path / "before.tqz")))
    report = g.vacuum()
    assert report["tombstones_removed"] == 300
    assert report["nodes_remapped"] == 2 * n - 300
    assert dump(g) == expected
    g.cypher("MATCH (a:P {id: 300}), (t:T {id: 5}) CREATE (a)-[:K {w: -2}]->(t)")
    g.cypher("MATCH (p:P) WHERE p.id >= 300 AND p.id < 310 DETACH DELETE p")
    g.save(str(tmp_path / "after.tqz"))
    expected = dump(tessel.load(str(tmp_path / "after.tqz")))
    g.vacuum()
    assert dump(g) == expected
