"""Path queries between two nodes: shortest_path and its lightweight forms,
all_paths and are_connected, checked against networkx on random graphs with
parallel edges and self-loops, plus the exact answers and refusals."""

import random

import networkx as nx
import pytest

from tessel import KnowledgeGraph

TIMEOUT_TEXT = (
    "Invalid argument: CALL procedure timed out. To extend the deadline, pass timeout_ms=N in Python or in the MCP "
    "cypher_query tool, or --timeout-ms N on the CLI; 0 means no deadline. Scope to a subgraph with "
    "{node_type: '...', where: '...'} to run on fewer nodes."
)


def build(n, edges, node_type="N", rel="E"):
    """A graph of nodes 0..n-1 of one type and one relationship per edge (a, b, w)."""
    g = KnowledgeGraph()
    g.cypher(
        f"UNWIND $nodes AS r CREATE (:{node_type} {{id: r[0], title: r[1]}})",
        params={"nodes": [[i, f"n{i}"] for i in range(n)]},
    )
    if edges:
        g.cypher(
            f"UNWIND $edges AS e MATCH (a:{node_type} {{id: e[0]}}), (b:{node_type} {{id: e[1]}}) "
            f"CREATE (a)-[:{rel} {{w: e[2]}}]->(b)",
            params={"edges": [list(e) for e in edges]},
        )
    return g


def random_edges(seed, n=12, m=26):
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n), round(rng.uniform(0.1, 5.0), 3)) for _ in range(m)]
    edges += [edges[0], (edges[1][0], edges[1][0], 1.0)]  # a parallel edge and a self-loop
    return edges


@pytest.fixture
def ab():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 'a', title: 'a'})-[:E]->(:N {id: 'b', title: 'b'})")
    return g


def test_shortest_path_answers_the_path_dict(ab):
    assert ab.shortest_path("N", "a", "N", "b") == {
        "path": [{"type": "N", "title": "a", "id": "a"}, {"type": "N", "title": "b", "id": "b"}],
        "connections": ["E"],
        "length": 1,
    }
    assert ab.shortest_path("N", "a", "N", "b", weight_property="missing")["weight"] == 1.0
    assert ab.shortest_path("N", "b", "N", "a", direction="outgoing") is None
    assert ab.shortest_path("N", "b", "N", "a", direction="in")["length"] == 1


def test_source_equal_to_target_is_the_one_node_path(ab):
    one = {"path": [{"type": "N", "title": "a", "id": "a"}], "connections": [], "length": 0}
    assert ab.shortest_path("N", "a", "N", "a", connection_types=[]) == one
    assert ab.shortest_path("N", "a", "N", "a", weight_property="w") == one | {"weight": 0.0}
    assert ab.shortest_path_length("N", "a", "N", "a") == 0
    assert ab.shortest_path_length("N", "a", "N", "a", weight_property="w") == 0.0
    assert ab.shortest_path_ids("N", "a", "N", "a") == ["a"]
    assert len(ab.shortest_path_indices("N", "a", "N", "a")) == 1
    assert ab.are_connected("N", "a", "N", "a", connection_types=[])
    assert ab.all_paths("N", "a", "N", "a", max_hops=0) == [one]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.shortest_path("N", "a", "N", "b", direction="OUT"), "ArgumentError",
         "Invalid argument: Invalid direction 'OUT'. Use 'outgoing', 'incoming', or 'any'"),
        (lambda g: g.shortest_path("P", 1, "P", 99), "ArgumentError",
         "Invalid argument: Source node with id Int64(1) not found in type 'P'"),
        (lambda g: g.shortest_path_length("N", "a", "P", 99), "ArgumentError",
         "Invalid argument: Target node with id Int64(99) not found in type 'P'"),
        (lambda g: g.shortest_path("", "a", "N", "b"), "ArgumentError", "Invalid argument: Node type cannot be empty"),
        (lambda g: g.shortest_path_ids("", "a", "N", "b"), "ArgumentError",
         "Invalid argument: Source node with id String(\"a\") not found in type ''"),
        (lambda g: g.shortest_path("N", "a", "N", "b", connection_types="KNOWS"), "TypeError",
         "Can't extract `str` to `Vec`"),
        (lambda g: g.all_paths("N", "a", "N", "b", via_types="N"), "TypeError", "Can't extract `str` to `Vec`"),
    ],
)
def test_refusals(ab, call, error, text):
    with pytest.raises(Exception) as raised:
        call(ab)
    assert type(raised.value).__name__ == error
    assert str(raised.value) == text


def test_direction_words_and_numeric_id_forms():
    g = build(3, [(0, 1, 1.0), (1, 2, 1.0)])
    for word in ["any", "both", "out", "outgoing"]:
        assert g.shortest_path_length("N", 0, "N", 2, direction=word) == 2
    for word in ["in", "incoming"]:
        assert g.shortest_path_length("N", 0, "N", 2, direction=word) is None
    # the scanning lookups try the exact numeric forms of an id
    assert g.shortest_path("N", 0.0, "N", 2)["length"] == 2
    assert g.are_connected("N", 2.0, "N", 0)


def test_filters_on_types_and_intermediate_nodes():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (s:A {id: 's'})-[:ROAD]->(m:Hub {id: 'm'})-[:ROAD]->(t:B {id: 't'}), "
        "(s)-[:RAIL]->(t), (s)-[:ROAD]->(x:A {id: 'x'})-[:ROAD]->(y:A {id: 'y'})-[:ROAD]->(t)"
    )
    assert g.shortest_path_length("A", "s", "B", "t") == 1
    assert g.shortest_path_length("A", "s", "B", "t", connection_types=["ROAD"]) == 2
    assert g.shortest_path_length("A", "s", "B", "t", connection_types=["ROAD"], via_types=["A"]) == 3
    assert g.shortest_path_length("A", "s", "B", "t", connection_types=["ROAD"], via_types=[]) is None
    assert g.shortest_path_length("A", "s", "B", "t", via_types=[]) == 1  # the direct relationship
    assert g.shortest_path_length("A", "s", "B", "t", connection_types=[]) is None
    assert not g.are_connected("A", "s", "B", "t", connection_types=["NONE"])
    assert g.all_paths("A", "s", "B", "t", connection_types=[]) == []
    # the connections listing reports the first relationship between a pair, whatever the filter
    path = g.shortest_path("A", "s", "B", "t", connection_types=["RAIL"])
    assert path["connections"] == ["RAIL"] and path["length"] == 1


def test_negative_weight_met_by_the_search_answers_no_path():
    g = build(4, [(0, 1, -2.0), (1, 2, 1.0), (0, 2, 5.0), (3, 2, 2.0)], rel="ROAD")
    # node 0's own relationships hold the negative weight: no path, though one exists
    assert g.shortest_path("N", 0, "N", 2, weight_property="w") is None
    # the target settles before the search reaches a negative weight: the path
    path = g.shortest_path("N", 3, "N", 2, weight_property="w")
    assert [n["id"] for n in path["path"]] == [3, 2] and path["weight"] == 2.0
    # node 1 settles before node 3 and holds the negative weight: no path
    assert g.shortest_path("N", 2, "N", 3, weight_property="w") is None
    assert g.shortest_path("N", 0, "N", 0, weight_property="w")["weight"] == 0.0
    # hop searches do not read the weights
    assert g.shortest_path_length("N", 0, "N", 2) == 1


def test_all_paths_limits_and_parallel_edges():
    g = build(3, [(0, 1, 1.0), (0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)])
    ids = lambda paths: [[n["id"] for n in p["path"]] for p in paths]  # noqa: E731
    # outgoing walks follow each relationship, so the parallel pair repeats a path
    assert sorted(ids(g.all_paths("N", 0, "N", 2, direction="out"))) == [[0, 1, 2], [0, 1, 2], [0, 2]]
    assert sorted(ids(g.all_paths("N", 0, "N", 2))) == [[0, 1, 2], [0, 2]]
    assert ids(g.all_paths("N", 0, "N", 2, max_hops=1)) == [[0, 2]]
    assert len(g.all_paths("N", 0, "N", 2, max_results=1)) == 1
    assert g.all_paths("N", 0, "N", 2, max_hops=0) == []
    assert g.all_paths("N", 0, "N", 2, max_results=0) == []


@pytest.mark.parametrize("seed", range(6))
def test_paths_agree_with_networkx(seed):
    n = 12
    edges = random_edges(seed, n)
    g = build(n, edges)
    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(n))
    directed.add_weighted_edges_from(edges)
    undirected = nx.Graph(directed.to_undirected())
    undirected_multi = nx.MultiGraph()  # to_undirected() would merge u->v with v->u
    undirected_multi.add_nodes_from(range(n))
    undirected_multi.add_weighted_edges_from(edges)
    for s in range(n):
        out_hops = nx.single_source_shortest_path_length(directed, s)
        any_hops = nx.single_source_shortest_path_length(undirected, s)
        out_weights = nx.single_source_dijkstra_path_length(directed, s)
        any_weights = nx.single_source_dijkstra_path_length(undirected_multi, s)
        for t in range(n):
            assert g.shortest_path_length("N", s, "N", t, direction="out") == out_hops.get(t)
            assert g.shortest_path_length("N", s, "N", t) == any_hops.get(t)
            assert g.are_connected("N", s, "N", t) == (t in any_hops)
            path = g.shortest_path("N", s, "N", t, direction="out")
            if t in out_hops:
                nodes = [e["id"] for e in path["path"]]
                assert nodes[0] == s and nodes[-1] == t and len(nodes) == out_hops[t] + 1
                assert all(directed.has_edge(a, b) for a, b in zip(nodes, nodes[1:]))
                assert g.shortest_path_ids("N", s, "N", t, direction="out") == nodes
            for direction, expected in (("out", out_weights), ("any", any_weights)):
                got = g.shortest_path_length("N", s, "N", t, weight_property="w", direction=direction)
                if t in expected:
                    assert got == pytest.approx(expected[t], rel=1e-12)
                else:
                    assert got is None
    for s, t in [(0, 5), (3, 7), (edges[0][0], edges[0][1])]:
        if s == t:
            continue
        got = sorted(tuple(e["id"] for e in p["path"]) for p in g.all_paths("N", s, "N", t, max_hops=4, direction="out"))
        assert got == sorted(tuple(p) for p in nx.all_simple_paths(directed, s, t, cutoff=4))
        got = sorted(tuple(e["id"] for e in p["path"]) for p in g.all_paths("N", s, "N", t, max_hops=4))
        assert got == sorted(tuple(p) for p in nx.all_simple_paths(undirected, s, t, cutoff=4))


def test_a_passed_deadline_raises_on_every_path_method():
    n = 60_000
    g = build(n, [(i, i + 1, 1.0) for i in range(n - 1)], node_type="C", rel="NEXT")
    end = n - 1
    calls = [
        lambda: g.shortest_path("C", 0, "C", end, timeout_ms=1),
        lambda: g.shortest_path("C", 0, "C", end, weight_property="w", timeout_ms=1),
        lambda: g.shortest_path_length("C", 0, "C", end, timeout_ms=1),
        lambda: g.shortest_path_ids("C", 0, "C", end, timeout_ms=1),
        lambda: g.shortest_path_indices("C", 0, "C", end, timeout_ms=1),
        lambda: g.are_connected("C", 0, "C", end, timeout_ms=1),
        lambda: g.all_paths("C", 0, "C", end, max_hops=n, timeout_ms=1),
    ]
    for call in calls:
        with pytest.raises(Exception) as raised:
            call()
        assert type(raised.value).__name__ == "ArgumentError"
        assert str(raised.value) == TIMEOUT_TEXT
    # 0 means no deadline; the long chain is walked without exhausting the stack
    assert g.shortest_path_length("C", 0, "C", end, timeout_ms=0) == end
    assert len(g.all_paths("C", 0, "C", end, max_hops=n, timeout_ms=0)[0]["path"]) == n


WEIGHT_KINDS = {
    "small whole": lambda rng: rng.randrange(0, 6),
    "large whole": lambda rng: rng.choice([0, 3, 5000, 70000]),
    "quarters": lambda rng: rng.randrange(0, 12) / 4,
}


@pytest.mark.parametrize("kind", WEIGHT_KINDS)
@pytest.mark.parametrize("seed", range(4))
def test_least_weight_lengths_agree_with_networkx(seed, kind):
    # Small whole-number weights (zeros included), heavy ones and quarters,
    # with parallel edges and self-loops. Once the lists are made, whole
    # weights grow the lengths from both ends, and small ones keep the
    # unsettled nodes in cost buckets.
    rng = random.Random(seed)
    n = 40
    weight = WEIGHT_KINDS[kind]
    edges = [(rng.randrange(n), rng.randrange(n), weight(rng)) for _ in range(90)]
    edges += [edges[0], (edges[1][0], edges[1][0], 2)]
    g = build(n, edges)
    undirected = nx.MultiGraph()
    undirected.add_nodes_from(range(n))
    undirected.add_weighted_edges_from(edges)
    for s in range(0, n, 3):
        expected = nx.single_source_dijkstra_path_length(undirected, s)
        for t in range(n):
            got = g.shortest_path_length("N", s, "N", t, weight_property="w")
            assert got == expected.get(t), (s, t)
            if t % 7 == 0:
                path = g.shortest_path("N", s, "N", t, weight_property="w")
                assert (path["weight"] if path else None) == expected.get(t), (s, t)
