"""to_networkx(): the whole graph as a networkx MultiDiGraph."""

import networkx as nx
import pytest

import tessel
from tessel import KnowledgeGraph


def small():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, name: 'a', title: 'shadowed', node_type: 'shadowed'}), (b:P {id: 2}),"
        " (a)-[:R {w: 1}]->(b), (a)-[:R {w: 2}]->(b), (a)-[:R {w: 3}]->(b), (b)-[:S]->(a)"
    )
    return g


def test_nodes_edges_and_parallel_edge_keys():
    g = small()
    m = g.to_networkx()
    assert isinstance(m, nx.MultiDiGraph)
    assert (m.number_of_nodes(), m.number_of_edges()) == (2, 4)
    assert m.nodes[1]["node_type"] == "P" and m.nodes[1]["name"] == "a"
    assert m.nodes[2]["title"] is not None and "w" not in m.nodes[1]
    keys = sorted(m[1][2], key=str)
    assert keys[-1] == "R" and all(isinstance(k, tuple) and k[0] == "R" for k in keys[:-1])
    assert len({k[1] for k in keys[:-1]}) == 2
    assert sorted(d["w"] for d in m[1][2].values()) == [1, 2, 3]
    assert m[2][1]["S"] == {"connection_type": "S"}
    # Selections do not narrow the export.
    assert g.select("P").where({"id": 1}).to_networkx().number_of_nodes() == 2


def test_node_keys_by_id_or_by_type_and_id():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 7}), (:B {id: 7})")
    with pytest.raises(tessel.ArgumentError) as caught:
        g.to_networkx()
    assert str(caught.value) == (
        "Invalid argument: to_networkx() found two nodes sharing id 7; ids are unique per type, not across types, "
        "so give the colliding node types disjoint ids, or export with node_key='type_id' to key nodes by "
        "(node_type, id) - the export always covers the whole graph, so narrowing the selection cannot avoid this."
    )
    assert sorted(g.to_networkx(node_key="type_id").nodes) == [("A", 7), ("B", 7)]
    with pytest.raises(tessel.ArgumentError, match=r"^Invalid argument: to_networkx\(\) got node_key='x'; valid"):
        g.to_networkx(node_key="x")
    with pytest.raises(TypeError):
        g.to_networkx(node_key=1)
    assert KnowledgeGraph().to_networkx().number_of_nodes() == 0


def test_counts_and_degrees_match_networkx_reading_the_same_edges():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 49) AS i CREATE (:N {id: i})")
    g.cypher("MATCH (a:N), (b:N) WHERE (a.id * 7 + b.id) % 11 = 0 CREATE (a)-[:E]->(b)")
    m = g.to_networkx()
    rows = g.cypher("MATCH (a:N)-[:E]->(b:N) RETURN a.id AS s, b.id AS t").to_list()
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(range(50))
    ref.add_edges_from((r["s"], r["t"]) for r in rows)
    assert m.number_of_edges() == ref.number_of_edges()
    assert dict(m.out_degree()) == dict(ref.out_degree())


def test_the_graph_reads_and_changes_as_one_built_by_networkx():
    g = small()
    m = g.to_networkx()
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(m.nodes(data=True))
    ref.add_edges_from(m.edges(keys=True, data=True))
    assert nx.utils.graphs_equal(m, ref)
    assert m._pred[2][1] is m._succ[1][2], "both directions share one key dict"
    assert dict(m.in_degree()) == dict(ref.in_degree()) == {1: 1, 2: 3}
    assert list(m.predecessors(1)) == [2] and list(m.successors(1)) == [2]
    m.add_edge(2, 3, key="T")
    m.remove_edge(1, 2, key="R")
    assert m.number_of_edges() == 4 and 3 in m and "R" not in m[1][2]
    assert m.nodes[3] == {} and list(m.predecessors(3)) == [2]


def reference_from_cypher(g, node_key):
    """The graph networkx's own public calls build from what Cypher reads."""
    ref = nx.MultiDiGraph()
    nodes = g.cypher(
        "MATCH (n) RETURN n.id AS id, labels(n)[0] AS type, n.title AS title, properties(n) AS p ORDER BY id(n)"
    ).to_list()

    def key(row_type, row_id):
        return (row_type, row_id) if node_key == "type_id" else row_id

    for n in nodes:
        attributes = {k: v for k, v in n["p"].items() if k not in ("id", "type", "title")}
        ref.add_node(key(n["type"], n["id"]), **attributes, node_type=n["type"], title=n["title"])
    rels = g.cypher(
        "MATCH (a)-[r]->(b) RETURN id(r) AS e, type(r) AS t, labels(a)[0] AS sa, a.id AS s, labels(b)[0] AS sb,"
        " b.id AS d, properties(r) AS p ORDER BY e"
    ).to_list()
    seen = set()
    for r in rels:
        u, v = key(r["sa"], r["s"]), key(r["sb"], r["d"])
        edge_key = (r["t"], r["e"]) if (u, v, r["t"]) in seen else r["t"]
        seen.add((u, v, r["t"]))
        attributes = {k: x for k, x in r["p"].items() if k != "type"}
        ref.add_edges_from([(u, v, edge_key, {"connection_type": r["t"], **attributes})])
    return ref


@pytest.mark.parametrize("node_key", ["id", "type_id"])
def test_the_graph_equals_one_built_through_networkx_public_calls(node_key):
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, name: 'a', age: 3, tags: ['x', 'y']}), (b:P {id: 2}), (c:Q {id: 3, title: 'tc'}),"
        " (a)-[:R {w: 1}]->(b), (a)-[:R]->(b), (a)-[:R {w: 2.5}]->(b), (b)-[:R]->(b), (b)-[:R]->(b),"
        " (c)-[:S {x: 'y'}]->(a), (a)-[:S]->(b), (b)-[:R]->(a)"
    )
    # Enough nodes and repeated pairs to pass every hash table's first sizes.
    g.cypher("UNWIND range(10, 409) AS i CREATE (:N {id: i, half: i / 2})")
    g.cypher(
        "UNWIND range(0, 1999) AS i MATCH (a:N {id: 10 + i % 400}), (b:N {id: 10 + (i * 7) % 400})"
        " CREATE (a)-[:E {k: i}]->(b)"
    )
    m = g.to_networkx(node_key=node_key)
    ref = reference_from_cypher(g, node_key)
    assert type(m) is nx.MultiDiGraph and m.graph == ref.graph == {}
    assert list(m.nodes(data=True)) == list(ref.nodes(data=True))
    assert sorted(m.edges(keys=True, data=True), key=repr) == sorted(ref.edges(keys=True, data=True), key=repr)
    assert m.number_of_edges() > 1000 and any(isinstance(k, tuple) for _, _, k in m.edges(keys=True))
    assert nx.utils.graphs_equal(m, ref)
    for u in list(m)[:50]:
        assert list(m.predecessors(u)) == list(ref.predecessors(u))
        assert dict(m.succ[u]) == dict(ref.succ[u])
