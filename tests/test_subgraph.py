"""Subgraphs of a selection: to_subgraph, save_subset and subgraph_stats,
checked against networkx on the same edge list."""

import os
import random

import networkx as nx
import pytest

import tessel
from tessel import KnowledgeGraph


def random_graph(seed, n=40, m=140, storage="memory"):
    """Nodes 0..n-1 of types A (even) and B (odd) with relationships of types
    R and S, parallel edges and self-loops included; the networkx twin."""
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice("RS"), rng.randrange(100)) for _ in range(m)]
    edges += [edges[0], (3, 3, "R", 7)]
    g = KnowledgeGraph(storage=storage)
    for t, parity in (("A", 0), ("B", 1)):
        g.cypher(f"UNWIND $ids AS i CREATE (:{t} {{id: i, k: i % 5}})", params={"ids": list(range(parity, n, 2))})
    for t in "RS":
        g.cypher(
            "UNWIND $edges AS e MATCH (a {id: e[0]}), (b {id: e[1]}) CREATE (a)-[:" + t + " {w: e[2]}]->(b)",
            params={"edges": [[a, b, w] for a, b, tt, w in edges if tt == t]},
        )
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from((i, {"type": "AB"[i % 2], "k": i % 5}) for i in range(n))
    oracle.add_edges_from((a, b, {"type": t, "w": w}) for a, b, t, w in edges)
    return g, oracle


def shape(g):
    """(node ids by type, sorted (source, type, weight, target) edges)."""
    nodes = sorted((r["t"], r["id"]) for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id"))
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.w AS w, b.id AS b")
    edges = sorted((r["a"], r["t"], r["w"], r["b"]) for r in rows)
    return nodes, edges


def oracle_shape(oracle, keep):
    sub = oracle.subgraph(keep)
    nodes = sorted((sub.nodes[i]["type"], i) for i in sub.nodes)
    edges = sorted((a, d["type"], d["w"], b) for a, b, d in sub.edges(data=True))
    return nodes, edges


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_subgraph_of_a_filter_matches_networkx_and_its_saved_file(tmp_path, storage):
    g, oracle = random_graph(5, storage=storage)
    picked = g.select("A").where({"k": {"<": 3}})
    keep = [i for i in oracle.nodes if oracle.nodes[i]["type"] == "A" and oracle.nodes[i]["k"] < 3]
    expected = oracle_shape(oracle, keep)

    sub = picked.to_subgraph()
    assert shape(sub) == expected
    path = str(tmp_path / "subset.tqz")
    picked.save_subset(path)
    assert shape(tessel.load(path)) == expected
    # Nothing but the file and its lease files, as save() leaves them.
    assert sorted(os.listdir(tmp_path)) == ["subset.tqz", "subset.tqz.lock", "subset.tqz.lock-owner"]

    # Degrees agree node by node, self-loops counting twice as in networkx.
    rows = sub.cypher("MATCH (n) RETURN n.id AS id, COUNT { (n)-->() } + COUNT { (n)<--() } AS d")
    degrees = {r["id"]: r["d"] for r in rows}
    nx_sub = oracle.subgraph(keep)
    assert degrees == {i: nx_sub.degree(i) for i in keep}

    stats = picked.subgraph_stats()
    assert stats["node_count"] == len(keep) and stats["edge_count"] == len(expected[1])
    assert stats["node_types"] == {"A": len(keep)}
    by_type = {}
    for _, t, _, _ in expected[1]:
        by_type[t] = by_type.get(t, 0) + 1
    assert stats["connection_types"] == by_type


def test_only_the_last_level_counts_and_a_node_reached_twice_is_copied_once():
    g, oracle = random_graph(11)
    chain = g.select("A").where({"id": {"<": 10}}).traverse("R", direction="outgoing")
    reached = {b for a, b, d in oracle.edges(data=True) if d["type"] == "R" and a % 2 == 0 and a < 10}
    sub = chain.to_subgraph()
    assert sorted(i for _, i in shape(sub)[0]) == sorted(reached)
    assert shape(sub) == oracle_shape(oracle, reached)
    # The counts take the level as it is: a node reached from two parents counts twice.
    listed = sum(1 for a, b, d in oracle.edges(data=True) if d["type"] == "R" and a % 2 == 0 and a < 10)
    distinct_parents = {(a, b) for a, b, d in oracle.edges(data=True) if d["type"] == "R" and a % 2 == 0 and a < 10}
    assert chain.subgraph_stats()["node_count"] == len(distinct_parents) <= listed


def test_a_subgraph_is_independent_and_keeps_labels_schema_and_only_its_types():
    g = KnowledgeGraph()
    g.define_schema({"nodes": {"P": {"required": ["name"]}}})
    g.cypher(
        "CREATE (a:P {id: 1, name: 'a'}), (b:P {id: 2, name: 'b'}), (c:Q {id: 3}), "
        "(a)-[:K]->(b), (b)-[:L]->(c)"
    )
    g.cypher("MATCH (n:P {id: 1}) SET n:Star")
    sub = g.select("P").to_subgraph()
    assert [r["l"] for r in sub.cypher("MATCH (n:Star) RETURN n.id AS l")] == [1]
    schema = sub.schema()
    assert "Q" not in str(schema) and "L" not in str(schema)
    with pytest.raises(Exception, match="name"):  # the declared schema still holds
        sub.cypher("CREATE (:P {id: 9})")
    sub.cypher("MATCH (n:P {id: 1}) SET n.name = 'changed'")
    g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    assert [r["n"] for r in g.cypher("MATCH (n:P) RETURN n.name AS n")] == ["a"]
    assert sorted(r["n"] for r in sub.cypher("MATCH (n:P) RETURN n.name AS n")) == ["b", "changed"]


def test_nothing_selected_gives_an_empty_graph_and_file(tmp_path):
    g, _ = random_graph(2, n=6, m=8)
    for handle in (g, g.select("A").where({"id": -1})):
        assert handle.subgraph_stats() == {"node_count": 0, "edge_count": 0, "node_types": {}, "connection_types": {}}
        assert handle.to_subgraph().cypher("MATCH (n) RETURN count(n) AS c")[0]["c"] == 0
    path = str(tmp_path / "empty.tqz")
    g.save_subset(path)
    assert tessel.load(path).cypher("MATCH (n) RETURN count(n) AS c")[0]["c"] == 0


def test_save_subset_refusals_write_nothing(tmp_path):
    g, _ = random_graph(3, n=6, m=8)
    picked = g.select("A")
    # A path another holder leases is refused, and the holder's file is untouched.
    held = str(tmp_path / "held.tqz")
    KnowledgeGraph().save(held)
    before = open(held, "rb").read()
    holder = tessel.open(held)
    with pytest.raises(tessel.WriterLeaseHeldError):
        picked.save_subset(held)
    assert open(held, "rb").read() == before
    del holder
    # A directory is no file to write.
    with pytest.raises(OSError, match="^save_subset: write_tqz failed: "):
        picked.save_subset(str(tmp_path))
    # Bytes that are not UTF-8 are named with replacement characters.
    bad = os.fsencode(str(tmp_path)) + b"/bad\xff.tqz"
    with pytest.raises(OSError, match="^save_subset: out_path is not valid UTF-8: .*bad\ufffd.tqz"):
        picked.save_subset(bad)
    assert not os.path.exists(bad)
    # A path-like object is accepted and an existing file is replaced whole.
    target = tmp_path / "again.tqz"
    picked.save_subset(target)
    g.select("B").save_subset(target)
    assert {r["t"] for r in tessel.load(str(target)).cypher("MATCH (n) RETURN labels(n)[0] AS t")} == {"B"}


def test_a_column_of_integers_and_a_float_is_copied_cell_by_cell(tmp_path):
    # Integers beside a float a later SET wrote: the copy and the saved
    # subset read each cell back in its kind.
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {i: 1, k: 1}), (:N {i: 2, k: 5})")
    g.cypher("MATCH (n:N {k: 5}) SET n.k = 1.5")
    q = "MATCH (n:N) RETURN n.i AS i, toString(n.k) AS k ORDER BY i"
    want = [{"i": 1, "k": "1"}, {"i": 2, "k": "1.5"}]
    assert g.cypher(q).to_list() == want
    assert g.select("N").sort("i", False).to_subgraph().cypher(q).to_list() == want
    g.select("N").save_subset(str(tmp_path / "sub.tqz"))
    assert tessel.load(str(tmp_path / "sub.tqz")).cypher(q).to_list() == want


@pytest.mark.parametrize("method, first_line", [
    ("to_subgraph", "Extract the currently selected nodes into a new independent subgraph."),
    ("expand", "Expand the current selection by N hops."),
    ("save_subset", "Save the current selection as an independent subgraph file."),
    ("subgraph_stats", "Get statistics about the subgraph that would be extracted."),
])
def test_subgraph_methods_open_their_docstring_with_their_purpose(method, first_line):
    assert getattr(KnowledgeGraph, method).__doc__.splitlines()[0] == first_line
