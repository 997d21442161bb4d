"""Cypher's scores over stored embeddings: vector_score, embedding_norm, embedding and text_score."""
import math

import numpy as np
import pytest

import tessel
from tessel import KnowledgeGraph


def vector_graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a'}), (:Doc {id: 2, body: 'b'}), (:Doc {id: 3, body: 'c'})")
    g.set_node_embeddings("Doc", "body", {1: [3.0, 4.0, 0.0], 2: [0.0, 1.0, 0.0]})
    return g


def scores(g, query, **params):
    return {r["id"]: r["s"] for r in g.cypher(query, params=params or None).to_list()}


def test_vector_score_scores_like_numpy_and_null_without_a_vector():
    g = vector_graph()
    q = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    stored = {1: np.array([3, 4, 0], np.float32), 2: np.array([0, 1, 0], np.float32)}
    got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'body_emb', [1, 2, 3]) AS s")
    assert got[3] is None
    for i, v in stored.items():
        assert got[i] == pytest.approx(float(v @ q / (np.linalg.norm(v) * np.linalg.norm(q))), rel=1e-6)
    dot = scores(g, "MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'body_emb', $q, 'dot_product') AS s", q=[1, 2, 3])
    assert dot[1] == 11.0 and dot[2] == 2.0
    euc = scores(g, "MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'body_emb', '[0, 1, 0]', 'euclidean') AS s")
    assert euc[2] == 0.0 and euc[1] == pytest.approx(-math.sqrt(9 + 9), rel=1e-6)
    zero = scores(g, "MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'body_emb', [0, 0, 0]) AS s")
    assert zero[1] == 0.0
    own = scores(g, "MATCH (n:Doc) WHERE n.id = 1 RETURN n.id AS id, vector_score(n, 'body_emb', embedding(n, 'body_emb')) AS s")
    assert own[1] == pytest.approx(1.0, abs=1e-6)
    # The hits rank through ORDER BY, the vectorless node last.
    rows = g.cypher(
        "MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'body_emb', [0, 1, 0]) DESC"
    ).to_list()
    assert [r["id"] for r in rows if r["id"] != 3] == [2, 1]
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', $q) AS s", params={"q": [1.0, float("nan"), 0.0]})
    assert "vector_score(): invalid query vector: vector coordinate 1 must be finite (got NaN)" in str(info.value)


def test_embedding_and_its_norm():
    g = vector_graph()
    rows = {r["id"]: r for r in g.cypher(
        "MATCH (n:Doc) RETURN n.id AS id, embedding(n, 'body_emb') AS e, embedding_norm(n, 'body_emb') AS norm"
    ).to_list()}
    assert rows[1]["e"] == [3.0, 4.0, 0.0] and rows[1]["norm"] == 5.0
    assert rows[3]["e"] is None and rows[3]["norm"] is None
    # A Node value kept in a list still names its node.
    assert g.cypher("MATCH (n:Doc {id: 2}) WITH collect(n) AS ns RETURN embedding(ns[0], 'body_emb') AS e").scalar() == [0.0, 1.0, 0.0]
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0, 0.0]})
    pc = g.cypher("MATCH (n:Doc {id: 1}) RETURN vector_score(n, 'body_emb', [0.5, 0, 0], 'poincare') AS s").scalar()
    assert pc < 0


REFUSALS = [
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb') AS s",
     "vector_score() requires 3-5 arguments: (entity, property, query_vector [, metric] [, options])"),
    ("MATCH p = (n:Doc) RETURN vector_score(p, 'body_emb', [1, 0, 0]) AS s",
     "vector_score(): first argument must be a node or relationship variable"),
    ("MATCH (n:Doc) RETURN vector_score(n, 1, [1, 0, 0]) AS s",
     "vector_score(): second argument must be a string property name"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', '[0.5, x, 1]') AS s",
     "vector_score(): cannot parse 'x' as a number"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', '0.5, 1, 1') AS s",
     "vector_score(): query vector must be a list like [1.0, 2.0, ...]"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 'a', 0]) AS s",
     "vector_score(): query vector elements must be numeric, got"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0]) AS s",
     "vector_score(): query vector dimension 2 does not match embedding dimension 3"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0, 0], 'l2') AS s",
     "vector_score(): unknown metric 'l2'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0, 0], {exact: 1}) AS s",
     "vector_score(): options 'exact' must be a boolean"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0, 0], {fast: true}) AS s",
     "vector_score(): unknown options key 'fast'; use 'exact'"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0, 0], {}, {}) AS s",
     "vector_score(): expected (node, property, query [, metric] [, options])"),
    ("MATCH (n:Doc) RETURN vector_score(n, 'body', [1, 0, 0]) AS s",
     "vector_score(): no embedding 'body' found for node type 'Doc'. Did you mean 'body_emb'? vector_score() takes "
     "the embedding store name; text_score(n, 'body', <query text>) takes the text column."),
    ("MATCH (n:Doc) RETURN embedding_norm(n, 'nope_emb') AS s",
     "embedding_norm(): no embedding 'nope_emb' found for node type 'Doc'"),
    ("MATCH (n:Doc) RETURN embedding(n, 'body') AS s",
     "embedding(): no embedding 'body' found for node type 'Doc'. Did you mean 'body_emb'? embedding() takes the "
     "embedding store name, as vector_score() does."),
    ("MATCH (n:Doc) RETURN embedding(n) AS s",
     "embedding() requires 2 arguments: (entity, store), e.g. embedding(n, 'summary_emb')"),
    ("MATCH (n:Doc) RETURN embedding(1, 'body_emb') AS s",
     "embedding(): first argument must be a node or a relationship, got"),
    ("MATCH (n:Doc) WHERE n.id = 3 RETURN vector_score(n, 'body_emb', embedding(n, 'body_emb')) AS s",
     "vector_score(): query vector must be a list of numbers"),
]


@pytest.mark.parametrize("query,message", REFUSALS)
def test_retrieval_refusals(query, message):
    g = vector_graph()
    with pytest.raises(tessel.KgError) as info:
        g.cypher(query).to_list()
    assert message in str(info.value)


def test_a_null_metric_means_cosine_not_the_stored_metric():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a'})")
    g.set_node_embeddings("Doc", "body", {1: [2.0, 0.0]}, metric="dot_product")
    assert g.cypher("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0]) AS s").scalar() == 2.0
    assert g.cypher("MATCH (n:Doc) RETURN vector_score(n, 'body_emb', [1, 0], null) AS s").scalar() == 1.0


class ToyModel:
    dimension = 3
    model_id = "toy-3"

    def embed(self, texts):
        return [[float(len(t)), float(t.count("a")), 1.0] for t in texts]


def test_text_score_runs_through_the_bound_model():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'banana'}), (:Doc {id: 2, body: 'kiwi'})")
    g.set_embedder(ToyModel())
    g.embed_texts("Doc", "body", show_progress=False)
    got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_score(n, 'body', 'banana') AS s")
    assert got[1] == pytest.approx(1.0, abs=1e-6) and got[2] < got[1]
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc) RETURN text_score(n, 'title', 'banana') AS s").to_list()
    assert "text_score(): no embedding for property 'title' on node type 'Doc'. Embed it first with " \
           "embed_texts('Doc', 'title')." in str(info.value)


def oracle_score(stored, query, metric):
    s = np.asarray(stored, np.float32)
    q = np.asarray(query, np.float32)
    if metric == "dot_product":
        return float(s @ q)
    if metric == "euclidean":
        return float(-np.sqrt(np.sum((q - s) ** 2)))
    return float(s @ q / (np.linalg.norm(s) * np.linalg.norm(q)))


def test_one_call_over_many_node_types_scores_each_with_its_own_store():
    # Five types behind one call fill the query's four prepared plans and
    # score the fifth without one; each keeps its own store and metric.
    g = KnowledgeGraph()
    metrics = ["cosine", "dot_product", "euclidean", "dot_product", "euclidean"]
    rng = np.random.default_rng(7)
    stored = {}
    for t, metric in enumerate(metrics):
        ids = [10 * t + i for i in range(6)]
        g.cypher("UNWIND $ids AS i CREATE (:T%d {id: i, body: 'x', title: 'y'})" % t, params={"ids": ids})
        vectors = {i: rng.normal(size=3).round(3).tolist() for i in ids[:5]}
        titles = {i: rng.normal(size=3).round(3).tolist() for i in ids}
        g.set_node_embeddings("T%d" % t, "body", vectors, metric=metric)
        g.set_node_embeddings("T%d" % t, "title", titles)
        for i in ids:
            stored[i] = (metric, vectors.get(i), titles[i])
    q1, q2 = [0.5, -1.0, 2.0], [-0.25, 0.75, 0.1]
    query = ("MATCH (n) RETURN n.id AS id, vector_score(n, 'body_emb', [0.5, -1.0, 2.0]) AS a, "
             "vector_score(n, 'body_emb', $q) AS b, vector_score(n, 'body_emb', $q, 'dot_product') AS c, "
             "vector_score(n, 'title_emb', [0.5, -1.0, 2.0]) AS d, "
             "vector_score(n, 'body_emb', embedding(n, 'title_emb')) AS e")
    for disabled in (False, True):
        rows = g.cypher(query, params={"q": q2}, disable_optimizer=disabled).to_list()
        assert len(rows) == 30
        for r in rows:
            metric, body, title = stored[r["id"]]
            if body is None:
                assert r["a"] is r["b"] is r["c"] is r["e"] is None
            else:
                assert r["a"] == pytest.approx(oracle_score(body, q1, metric), rel=1e-5, abs=1e-6)
                assert r["b"] == pytest.approx(oracle_score(body, q2, metric), rel=1e-5, abs=1e-6)
                assert r["c"] == pytest.approx(oracle_score(body, q2, "dot_product"), rel=1e-5, abs=1e-6)
                assert r["e"] == pytest.approx(oracle_score(body, title, metric), rel=1e-5, abs=1e-6)
            assert r["d"] == pytest.approx(oracle_score(title, q1, "cosine"), rel=1e-5, abs=1e-6)
    # A filter and an aggregate over the scores read the same values.
    want = sum(1 for i, (m, body, _) in stored.items()
               if 10 <= i < 20 and body is not None and oracle_score(body, q2, m) > 0.0)
    got = g.cypher("MATCH (n:T1) WHERE vector_score(n, 'body_emb', $q) > 0.0 RETURN count(n) AS c",
                   params={"q": q2}).scalar()
    assert got == want
    # A type without the store fails with its own message however many
    # plans the query holds.
    g.cypher("CREATE (:Bare {id: 99})")
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n) RETURN vector_score(n, 'body_emb', [1, 0, 0]) AS s").to_list()
    assert "vector_score(): no embedding 'body_emb' found for node type 'Bare'" in str(info.value)
