"""Centralities over the whole graph: exact fixtures, networkx oracles on
random graphs with parallel edges and self-loops, the row answers and the
timeout."""

import random

import networkx as nx
import pytest

from tessel import KnowledgeGraph

from test_graph_paths import TIMEOUT_TEXT, build


def scores(view):
    return {row["id"]: row["score"] for row in view.to_dicts()}


def test_pagerank_one_iteration_on_a_single_edge():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 'a'})-[:E]->(:N {id: 'b'})")
    rows = g.pagerank(max_iterations=1).to_dicts()
    assert [r["id"] for r in rows] == ["b", "a"]
    assert rows[0]["score"] == pytest.approx(0.7125, abs=1e-15)
    assert rows[1]["score"] == pytest.approx(0.2875, abs=1e-15)
    assert scores(g.pagerank(max_iterations=0)) == {"a": 0.5, "b": 0.5}


def test_degree_on_a_path_and_the_row_answers():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 'u', title: 'U'})-[:E]->(:N {id: 'v', title: 'V'})-[:E]->(:N {id: 'w', title: 'W'})")
    view = g.degree_centrality()
    assert view.to_dicts()[0] == {"type": "N", "title": "V", "id": "v", "score": 1.0}
    assert scores(view) == {"u": 0.5, "v": 1.0, "w": 0.5}
    assert scores(g.degree_centrality(normalized=False)) == {"u": 1.0, "v": 2.0, "w": 1.0}
    assert scores(g.degree_centrality(connection_types="OTHER")) == {"u": 0.0, "v": 0.0, "w": 0.0}
    assert g.degree_centrality(top_k=0).to_dicts() == []
    assert len(g.degree_centrality(top_k=10).to_dicts()) == 3
    frame = g.degree_centrality(to_df=True)
    assert list(frame.columns) == ["type", "title", "id", "score"] and len(frame) == 3


def test_closeness_and_betweenness_fixtures():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 'u'})-[:E]->(:N {id: 'v'})-[:E]->(:N {id: 'w'})")
    assert scores(g.closeness_centrality()) == pytest.approx({"u": 0.0, "v": 0.5, "w": 2 / 3})
    star = KnowledgeGraph()
    star.cypher("CREATE (x:N {id: 'x'}), (x)-[:E]->(:N {id: 1}), (x)-[:E]->(:N {id: 2}), (:N {id: 3})-[:E]->(x)")
    assert scores(star.betweenness_centrality()) == {"x": 1.0, 1: 0.0, 2: 0.0, 3: 0.0}


def test_empty_graph_and_argument_refusals():
    g = KnowledgeGraph()
    for method in (g.pagerank, g.degree_centrality, g.closeness_centrality, g.betweenness_centrality):
        assert method().to_dicts() == []
    for method in (g.closeness_centrality, g.betweenness_centrality):
        with pytest.raises(Exception, match="^Invalid argument: sample_size must be greater than 0$"):
            method(sample_size=0)
    with pytest.raises(TypeError):
        g.degree_centrality(normalized=1)
    with pytest.raises(OverflowError):
        g.pagerank(top_k=-1)
    with pytest.raises(Exception, match="connection_types must be a string or list of strings"):
        g.pagerank(connection_types=3)


@pytest.mark.parametrize("seed", range(5))
def test_centralities_agree_with_networkx(seed):
    rng = random.Random(seed)
    n = 14
    edges = [(rng.randrange(n), rng.randrange(n), 1.0) for _ in range(30)]
    edges += [edges[0], edges[0], (edges[2][1], edges[2][1], 1.0)]  # parallel edges and a self-loop
    g = build(n, edges)
    multi = nx.MultiDiGraph()
    multi.add_nodes_from(range(n))
    multi.add_edges_from((a, b) for a, b, _ in edges)

    got = scores(g.degree_centrality())
    undirected = nx.MultiGraph()  # to_undirected() would merge u->v with v->u
    undirected.add_nodes_from(range(n))
    undirected.add_edges_from((a, b) for a, b, _ in edges)
    want = nx.degree_centrality(undirected)
    assert all(abs(got[v] - want[v]) <= 1e-12 for v in range(n))

    got = scores(g.closeness_centrality())
    want = nx.closeness_centrality(multi, wf_improved=True)
    assert all(abs(got[v] - want[v]) <= 1e-12 for v in range(n))

    got = scores(g.betweenness_centrality())
    want = nx.betweenness_centrality(nx.Graph(undirected), normalized=True)
    assert all(abs(got[v] - want[v]) <= 1e-9 for v in range(n))

    pytest.importorskip("scipy")
    got = scores(g.pagerank(tolerance=1e-12, max_iterations=1000))
    want = nx.pagerank(multi, alpha=0.85, tol=1e-12, max_iter=1000)
    assert all(abs(got[v] - want[v]) <= 1e-9 for v in range(n))
    assert sum(got.values()) == pytest.approx(1.0, abs=1e-12)


def test_a_passed_deadline_raises_and_leaves_the_graph_unchanged():
    n = 30_000
    g = build(n, [(i, (i * 7 + 1) % n, 1.0) for i in range(n)])
    before = g.shape
    for method in (g.closeness_centrality, g.betweenness_centrality):
        with pytest.raises(Exception) as raised:
            method(timeout_ms=1)
        assert type(raised.value).__name__ == "ArgumentError" and str(raised.value) == TIMEOUT_TEXT
    assert g.shape == before
