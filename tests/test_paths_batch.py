"""Batched hop distances: shortest_path_lengths_from (one source, many
targets) and shortest_path_lengths_batch (many pairs over one adjacency),
checked against networkx and on their bounds, filters and refusals."""

import random

import networkx as nx
import pytest

from tessel import KnowledgeGraph

from test_graph_paths import TIMEOUT_TEXT, build, random_edges


@pytest.fixture
def chain():
    """P 1 -E-> C 10 -E-> P 2 -E-> P 3, and P 9 alone."""
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, title: 'a'})-[:E]->(c:C {id: 10, title: 'c'})-[:E]->(b:P {id: 2, title: 'b'})"
        "-[:E]->(d:P {id: 3, title: 'd'}), (:P {id: 9, title: 'z'})"
    )
    return g


def test_lengths_from_modes_and_bounds(chain):
    assert chain.shortest_path_lengths_from("P", 1, max_hops=0) == {1: 0}
    assert chain.shortest_path_lengths_from("P", 1, target_type="P") == {1: 0, 2: 2, 3: 3}
    assert list(chain.shortest_path_lengths_from("P", 1, max_hops=2)) == [1, 10, 2]
    got = chain.shortest_path_lengths_from("P", 1, target_ids=[3, 9, 2, 3])
    assert list(got.items()) == [(3, 3), (9, None), (2, 2)]
    assert chain.shortest_path_lengths_from("P", 1, target_ids=[]) == {}
    # The C node is reported but not walked through.
    assert chain.shortest_path_lengths_from("P", 1, via_types=["P"], max_hops=5) == {1: 0, 10: 1}
    assert chain.shortest_path_lengths_from("P", 2, direction="incoming", max_hops=9) == {2: 0, 10: 1, 1: 2}
    assert chain.shortest_path_lengths_from("P", 1, max_hops=9, timeout_ms=0)[3] == 3


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"direction": "sideways"}, "ArgumentError", "will not walk to every node in the graph"),
        ({"max_hops": 1, "direction": "OUT"}, "ArgumentError", "Invalid direction 'OUT'"),
        ({"max_hops": 1, "source_id": 99}, "ArgumentError", "Source node with id Int64(99) not found in type 'P'"),
        ({"target_type": "Nope", "target_ids": [2]}, "ArgumentError", "Unknown target_type 'Nope'"),
        ({"target_ids": [2, 77]}, "ArgumentError", "Target node with id Int64(77) not found in type 'P'"),
        ({"target_ids": "2"}, "TypeError", "Can't extract `str` to `Vec`"),
    ],
)
def test_lengths_from_refusals(chain, kwargs, error, text):
    kwargs = {"source_id": 1, **kwargs}
    with pytest.raises(Exception) as raised:
        chain.shortest_path_lengths_from("P", **kwargs)
    assert type(raised.value).__name__ == error and text in str(raised.value)


def test_batch_answers_pairs_in_order(chain):
    pairs = [(1, 3), (3, 1), (1, 1), (1, 9), (2, 3)]
    assert chain.shortest_path_lengths_batch("P", pairs) == [3, 3, 0, None, 1]
    assert chain.shortest_path_lengths_batch("P", pairs, direction="outgoing") == [3, None, 0, None, 1]
    # Via P only: the path 1 -> C -> 2 is closed; 2 -> 3 stays direct.
    assert chain.shortest_path_lengths_batch("P", [(1, 3), (2, 3)], via_types=["P"]) == [None, 1]
    assert chain.shortest_path_lengths_batch("P", []) == []
    with pytest.raises(Exception, match=r"Node with id Int64\(5\) not found in type 'P'"):
        chain.shortest_path_lengths_batch("P", [(1, 2), (1, 5)])
    with pytest.raises(TypeError):
        chain.shortest_path_lengths_batch("P", [[1, 2]])


@pytest.mark.parametrize("seed", range(3))
def test_batched_lengths_agree_with_networkx(seed):
    n = 12
    edges = random_edges(seed, n)
    g = build(n, edges)
    ref = nx.MultiGraph()
    ref.add_nodes_from(range(n))
    ref.add_edges_from((a, b) for a, b, _ in edges)
    want = {s: nx.single_source_shortest_path_length(ref, s) for s in range(n)}
    pairs = [(s, t) for s in range(n) for t in range(n)]
    got = g.shortest_path_lengths_batch("N", pairs)
    assert got == [want[s].get(t) for s, t in pairs]
    for s in range(n):
        assert g.shortest_path_lengths_from("N", s, target_ids=list(range(n))) == {
            t: want[s].get(t) for t in range(n)}
        # A batch of few pairs on a fresh graph state searches the storage.
        g.cypher("CREATE (:Other {id: $i})", params={"i": s})
        assert g.shortest_path_lengths_batch("N", [(s, t) for t in range(n)]) == [want[s].get(t) for t in range(n)]


@pytest.mark.parametrize("seed", range(3))
def test_batched_lengths_by_direction_and_via_type_agree_with_networkx(seed):
    """Even ids are P, odd ids Q; pairs among the P nodes, searched from both
    ends: each direction, and through P nodes only."""
    rng = random.Random(seed)
    n = 16
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(34)]
    g = KnowledgeGraph()
    for label, ids in (("P", range(0, n, 2)), ("Q", range(1, n, 2))):
        g.cypher(f"UNWIND $ids AS i CREATE (:{label} {{id: i, title: 'n' + toString(i)}})", params={"ids": list(ids)})
    g.cypher("UNWIND $edges AS e MATCH (a {id: e[0]}), (b {id: e[1]}) CREATE (a)-[:E]->(b)",
             params={"edges": [list(e) for e in edges]})
    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(n))
    directed.add_edges_from(edges)
    through_p = directed.subgraph(range(0, n, 2))
    references = {
        "any": (directed.to_undirected(), {}),
        "outgoing": (directed, {"direction": "outgoing"}),
        "incoming": (directed.reverse(), {"direction": "incoming"}),
        "any through P": (through_p.to_undirected(), {"via_types": ["P"]}),
        "outgoing through P": (through_p, {"direction": "outgoing", "via_types": ["P"]}),
    }
    pairs = [(s, t) for s in range(0, n, 2) for t in range(0, n, 2)]
    for k, (name, (ref, kwargs)) in enumerate(references.items()):
        want = {s: nx.single_source_shortest_path_length(ref, s) for s in range(0, n, 2)}
        assert g.shortest_path_lengths_batch("P", pairs, **kwargs) == [want[s].get(t) for s, t in pairs], name
        # Few pairs on a fresh graph state (a node apart): the storage's search.
        g.cypher("CREATE (:Other {id: $k})", params={"k": k})
        few = pairs[-20:]
        assert g.shortest_path_lengths_batch("P", few, **kwargs) == [want[s].get(t) for s, t in few], name


def test_a_passed_deadline():
    n = 30_000
    g = build(n, [(i, (i + 1) % n, 1.0) for i in range(n)])
    # Over every type the search of 30,000 nodes ends within a millisecond;
    # a named type walks each node's own list and runs out of time.
    with pytest.raises(Exception) as raised:
        g.shortest_path_lengths_from("N", 0, max_hops=n, connection_types=["E"], timeout_ms=1)
    assert str(raised.value) == TIMEOUT_TEXT
    # A batch that runs out of time raises rather than answering part of
    # its pairs; one made only of one-node pairs needs no search.
    with pytest.raises(Exception) as raised:
        g.shortest_path_lengths_batch("N", [(0, n // 2)] * 200 + [(7, 7)], timeout_ms=1)
    assert type(raised.value).__name__ == "ArgumentError" and str(raised.value) == TIMEOUT_TEXT
    assert g.shortest_path_lengths_batch("N", [(7, 7)], timeout_ms=1) == [0]
    assert g.shortest_path_lengths_batch("N", [(0, 2)], timeout_ms=0) == [2]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_batch_sees_every_write_between_calls(storage, tmp_path):
    """The adjacency one batch built is reused by the next only while the
    graph is unchanged: each write below changes an answer."""
    import pandas as pd

    g = KnowledgeGraph(storage=storage, path=str(tmp_path / "g")) if storage == "disk" else KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(0, 5) AS i CREATE (:P {id: i, title: 'p' + toString(i)})")
    g.cypher("UNWIND range(0, 3) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:E]->(b)")
    pairs = [(0, 4), (4, 0), (0, 5)]

    def batch(**kwargs):
        """The three pairs' answers from a batch big enough to keep its lists."""
        got = g.shortest_path_lengths_batch("P", pairs * 20, **kwargs)
        assert got == got[:3] * 20
        return got[:3]

    assert batch() == [4, 4, None] and batch() == [4, 4, None]
    assert batch(direction="outgoing") == [4, None, None]
    g.cypher("MATCH (a:P {id: 4}), (b:P {id: 0}) CREATE (a)-[:E]->(b)")
    assert batch(direction="outgoing") == [4, 1, None]
    assert batch() == [1, 1, None]
    g.add_relationships(pd.DataFrame({"src": [4], "dst": [5]}), "F", "P", "src", "P", "dst")
    assert batch() == [1, 1, 2]
    assert batch(connection_types=["E"]) == [1, 1, None]
    g.cypher("MATCH (:P {id: 4})-[r:E]->(:P {id: 0}) DELETE r")
    assert batch() == [4, 4, 5]
    g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    assert batch() == [None, None, None]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_lengths_from_keep_the_visiting_order_whatever_the_ids(storage, tmp_path):
    """Ids held as whole numbers (unsigned or signed), as texts, or as
    integers in one type and texts in the other give the same entries in the
    same visiting order, the distances networkx finds: with and without
    target_type, when the search reaches most of the graph and when it
    reaches a few nodes."""
    import pandas as pd

    rng = random.Random(4)
    n = 240
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(520)]
    # Every fourth node is of type Q, the rest of type P.
    kind_of = ["Q" if i % 4 == 3 else "P" for i in range(n)]
    kinds = {
        "int": list(range(n)),
        "signed": [i - n // 2 for i in range(n)],
        "text": [f"n{i}" for i in range(n)],
        "mixed": [f"n{i}" if kind_of[i] == "Q" else i for i in range(n)],
    }
    ref = nx.Graph()
    ref.add_nodes_from(range(n))
    ref.add_edges_from(edges)
    want = nx.single_source_shortest_path_length(ref, 0)
    orders = {}
    for name, ids in kinds.items():
        path = tmp_path / name
        g = KnowledgeGraph(storage=storage, path=str(path)) if storage == "disk" else KnowledgeGraph(storage=storage)
        for t in ("P", "Q"):
            members = [i for i in range(n) if kind_of[i] == t]
            g.add_nodes(pd.DataFrame({"id": [ids[i] for i in members], "title": [f"t{i}" for i in members]}), t, "id")
        for a_type in ("P", "Q"):
            for b_type in ("P", "Q"):
                pairs = [(ids[a], ids[b]) for a, b in edges if kind_of[a] == a_type and kind_of[b] == b_type]
                links = pd.DataFrame({"src": [a for a, _ in pairs], "dst": [b for _, b in pairs]})
                g.add_relationships(links, "E", a_type, "src", b_type, "dst")
        index = {ids[i]: i for i in range(n)}
        answers = []
        for kwargs, keep in [
            ({"target_type": "P"}, lambda i, d: kind_of[i] == "P"),
            ({"max_hops": n}, lambda i, d: True),
            ({"max_hops": 1}, lambda i, d: d <= 1),
        ]:
            got = g.shortest_path_lengths_from("P", ids[0], **kwargs)
            assert {index[k]: v for k, v in got.items()} == {i: d for i, d in want.items() if keep(i, d)}, (name, kwargs)
            answers.append([index[k] for k in got])
        orders[name] = answers
    assert all(order == orders["int"] for order in orders.values())
