"""Vector search against numpy brute force: exact scores, the HNSW route's recall, refusals and row shapes."""
import numpy as np
import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


def graph_with_vectors(vectors, extra=None):
    g = KnowledgeGraph()
    n = len(vectors)
    frame = {"id": list(range(n)), "title": [f"t{i}" for i in range(n)], "body": ["x"] * n}
    frame.update(extra or {})
    g.add_nodes(pd.DataFrame(frame), "Doc", "id")
    g.set_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(n)})
    return g


def exact(vectors, query, metric):
    v = vectors.astype(np.float64)
    q = query.astype(np.float64)
    if metric == "cosine":
        return v @ q / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
    if metric == "dot_product":
        return v @ q
    return -np.linalg.norm(v - q, axis=1)


@pytest.mark.parametrize("metric", ["cosine", "dot_product", "euclidean"])
def test_exact_search_matches_brute_force(metric):
    rng = np.random.default_rng(7)
    vectors = rng.normal(size=(300, 16)).astype(np.float32)
    g = graph_with_vectors(vectors)
    for query in rng.normal(size=(5, 16)).astype(np.float32):
        hits = g.vector_search("body", query, top_k=10, metric=metric, exact=True)
        scores = exact(vectors, query, metric)
        expected = np.argsort(-scores, kind="stable")[:10]
        assert [h["id"] for h in hits] == expected.tolist()
        for h in hits:
            assert h["score"] == pytest.approx(scores[h["id"]], rel=1e-5, abs=1e-5)


def test_search_refusals_and_routing():
    g = graph_with_vectors(np.eye(3, dtype=np.float32))
    with pytest.raises(ValueError) as caught:
        g.vector_search("body", [1.0, float("nan"), 0.0])
    assert str(caught.value) == "Invalid query vector: vector coordinate 1 must be finite (got NaN)"
    with pytest.raises(ValueError) as caught:
        g.vector_search("body", [1.0, 0.0, 0.0], metric="COSINE")
    assert str(caught.value) == "Unknown metric 'COSINE'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."
    with pytest.raises(TypeError) as caught:
        g.vector_search("body", [1.0, 0.0, 0.0], returning=["title"], entity="relationship")
    assert str(caught.value) == (
        "vector_search(): `returning` belongs to entity='node'; this call routes to relationship_vector_search()"
    )
    with pytest.raises(TypeError, match=r"`types` belongs to entity='relationship'; this call routes to node_vector"):
        g.vector_search("body", [1.0, 0.0, 0.0], types=["R"])
    with pytest.raises(ValueError, match=r"^Query vector dimension 2 does not match embedding dimension 3 for 'Doc.body_emb'"):
        g.vector_search("body", [1.0, 0.0])
    with pytest.raises(ValueError) as caught:
        g.vector_search("summary", [1.0, 0.0, 0.0])
    assert str(caught.value).startswith("vector_search('summary'): no embedding store 'summary_emb' on node type 'Doc'.")
    with pytest.raises(ValueError, match=r"Did you mean 'body'\? vector_search\(\) takes the text column"):
        g.vector_search("body_emb", [1.0, 0.0, 0.0])
    assert g.vector_search("body", [1.0, 0.0, 0.0], top_k=0) == []
    assert g.vector_search("body", [1.0, 0.0, 0.0], top_k=0, to_df=True).empty


def test_rows_keep_their_fixed_keys_and_honour_returning():
    g = graph_with_vectors(np.eye(2, dtype=np.float32), extra={"score": [100, 200], "type": ["a", "b"], "w": [1, 2]})
    top = g.vector_search("body", [1.0, 0.0], top_k=1)[0]
    # A stored property named like a fixed key never replaces the hit's value.
    assert (top["id"], top["title"], top["type"], top["score"], top["w"]) == (0, "t0", "Doc", 1.0, 1)
    assert set(g.vector_search("body", [1.0, 0.0], top_k=1, returning=[])[0]) == {"id", "score"}
    assert list(g.vector_search("body", [1.0, 0.0], top_k=1, returning=["title", "w"])[0]) == ["id", "title", "score", "w"]
    with pytest.raises(TypeError):
        g.vector_search("body", [1.0, 0.0], returning="title")
    frame = g.vector_search("body", [1.0, 0.0], to_df=True)
    assert list(frame["id"]) == [0, 1]


def test_search_text_embeds_the_query_once():
    g = graph_with_vectors(np.eye(3, dtype=np.float32))

    class Model:
        dimension = 3

        def embed(self, texts):
            return [[0.0, 1.0, 0.0] for _ in texts]

    with pytest.raises(RuntimeError, match=r"^No embedding model registered"):
        g.search_text("body", "anything")
    g.set_embedder(Model())
    assert g.search_text("body", "anything", top_k=1)[0]["id"] == 1

    class Twice(Model):
        def embed(self, texts):
            return [[0.0, 1.0, 0.0]] * 2

    g.set_embedder(Twice())
    with pytest.raises(ValueError, match=r"^search_text: model.embed\(\) returned 2 vectors for 1 texts$"):
        g.search_text("body", "anything")


def recall(g, vectors, queries, k, metric="cosine", admitted=None):
    recalls = []
    for q in queries:
        scores = exact(vectors, q, metric)
        if admitted is not None:
            scores = np.where(admitted, scores, -np.inf)
        truth = set(np.argsort(-scores, kind="stable")[:k].tolist())
        hits = g.vector_search("body", q, top_k=k)
        for h in hits:
            assert h["score"] == pytest.approx(scores[h["id"]], abs=1e-6)
        recalls.append(len(truth & {h["id"] for h in hits}) / k)
    return np.array(recalls)


def clustered(rng, n, dim, middle):
    return (middle[rng.integers(0, len(middle), size=n)] + rng.normal(size=(n, dim))).astype(np.float32)


def test_hnsw_index_reaches_the_exact_answers():
    rng = np.random.default_rng(11)
    middle = rng.normal(size=(50, 32)) * 3
    vectors = clustered(rng, 5500, 32, middle)
    base = vectors[:5000]
    queries = clustered(rng, 200, 32, middle)  # held out, from the same distribution
    g = graph_with_vectors(vectors, extra={"half": [i % 2 for i in range(5500)]})
    # Start with the first 5,000 stored, index them, then add 500 more.
    g.set_node_embeddings("Doc", "body", {i: base[i].tolist() for i in range(5000)})
    built = g.build_vector_index("Doc", "body")
    assert built == {"indexed": 5000, "metric": "cosine", "m": 16}
    assert g.has_vector_index("Doc", "body")
    got = recall(g, base, queries, 10)
    assert got.mean() >= 0.95 and got.min() >= 0.6

    g.add_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(5000, 5500)})
    got = recall(g, vectors, queries, 10)
    assert got.mean() >= 0.95 and got.min() >= 0.6
    assert g.refresh_vector_index("Doc", "body") == 500
    assert recall(g, vectors, queries[:50], 10).mean() >= 0.95

    # A selection admits a subset: every hit stays inside it.
    half = g.select("Doc").where({"half": 0})
    admitted = np.arange(5500) % 2 == 0
    rec = []
    for q in queries[:100]:
        scores = np.where(admitted, exact(vectors, q, "cosine"), -np.inf)
        truth = set(np.argsort(-scores, kind="stable")[:10].tolist())
        hits = half.vector_search("body", q, top_k=10)
        assert all(h["id"] % 2 == 0 for h in hits)
        rec.append(len(truth & {h["id"] for h in hits}) / 10)
    assert np.mean(rec) >= 0.90

    assert g.drop_vector_index("Doc", "body") is True
    assert g.drop_vector_index("Doc", "body") is False
    assert not g.has_vector_index("Doc", "body")


def test_a_refresh_folds_changed_and_new_rows_into_the_index():
    rng = np.random.default_rng(5)
    middle = rng.normal(size=(40, 32)) * 3
    vectors = clustered(rng, 3000, 32, middle)
    g = graph_with_vectors(vectors[:2500])
    g.add_nodes(pd.DataFrame({"id": list(range(2500, 3000)), "title": ["t"] * 500, "body": ["x"] * 500}), "Doc", "id")
    g.build_vector_index("Doc", "body")
    # 300 rows move elsewhere and 500 arrive.
    moved = clustered(rng, 300, 32, middle)
    changed = rng.choice(2500, size=300, replace=False)
    vectors[changed] = moved
    g.add_node_embeddings("Doc", "body", {int(i): vectors[i].tolist() for i in changed})
    g.add_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(2500, 3000)})
    assert g.refresh_vector_index("Doc", "body") == 800
    assert g.refresh_vector_index("Doc", "body") == 0
    # With nothing outstanding the index alone answers: it finds each changed
    # or new row from its own vector, and keeps its recall.
    for i in list(changed[:40]) + list(range(2500, 3000, 25)):
        assert g.vector_search("body", vectors[i], top_k=1)[0]["id"] == i
    queries = clustered(rng, 100, 32, middle)
    got = recall(g, vectors, queries, 10)
    assert got.mean() >= 0.95 and got.min() >= 0.6
    loaded = tessel.from_bytes(g.to_bytes())
    assert [loaded.vector_search("body", q, top_k=10) for q in queries[:20]] == [
        g.vector_search("body", q, top_k=10) for q in queries[:20]]


@pytest.mark.parametrize("entity", ["node", "relationship"])
def test_a_read_only_graph_answers_a_refresh_with_0_and_its_index_stays_stale(entity):
    g = KnowledgeGraph()
    g.cypher("CREATE (a:Doc {id: 1, body: 'a'}), (b:Doc {id: 2, body: 'b'}), (c:Doc {id: 3, body: 'c'}), "
             "(a)-[:CITES {body: 'x'}]->(b), (b)-[:CITES {body: 'y'}]->(c)")
    if entity == "node":
        g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0], 2: [0.0, 1.0]})
        g.build_vector_index("Doc", "body")
        g.add_node_embeddings("Doc", "body", {3: [1.0, 1.0]})
        def refresh():
            return g.refresh_vector_index("Doc", "body")
    else:
        g.set_relationship_embeddings("CITES", "body", {(1, 2): [1.0, 0.0]})
        g.build_relationship_vector_index("CITES", "body")
        g.add_relationship_embeddings("CITES", "body", {(2, 3): [0.0, 1.0]})
        def refresh():
            return g.refresh_relationship_vector_index("CITES", "body")
    listing = f"CALL db.{entity}_embeddings.list() YIELD delta, index_state RETURN delta, index_state"
    g.read_only(True)
    assert refresh() == 0
    assert g.cypher(listing).to_list() == [{"delta": 1, "index_state": "stale"}]
    g.read_only(False)
    assert refresh() == 1
    assert g.cypher(listing).to_list() == [{"delta": 0, "index_state": "online"}]


def test_an_index_build_takes_the_store_metric_and_its_parameter_floors():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a'}), (:Doc {id: 2, body: 'b'}), (:Doc {id: 3, body: 'c'})")
    vectors = {1: [1.0, 0.0], 2: [0.0, 1.0], 3: [1.0, 1.0]}
    g.set_node_embeddings("Doc", "body", vectors)
    g.set_node_embeddings("Doc", "id", vectors, metric="poincare")

    def metric_of(column):
        return g.cypher("CALL db.node_embeddings.list() YIELD text_column, metric "
                        "WHERE text_column = $c RETURN metric", params={"c": column}).scalar()

    assert g.build_vector_index("Doc", "body", m=1, ef_search=0) == {"indexed": 3, "metric": "cosine", "m": 2}
    assert metric_of("body") == "cosine"
    # A store without a metric of its own takes the one a build names.
    assert g.build_vector_index("Doc", "body", metric="dot_product") == {"indexed": 3, "metric": "dot_product",
                                                                          "m": 16}
    assert metric_of("body") == "dot_product"
    refusals = [
        (("Doc", "body"), {"metric": "cosine"},
         "Embedding store 'Doc.body_emb' declares metric 'dot_product', but this build requested 'cosine'. Build "
         "with 'dot_product', or replace the store with set_embeddings(metric='cosine') first."),
        # The store's own metric is the build's when none is named.
        (("Doc", "id"), {},
         "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré search stays on the exact "
         "(brute-force) path."),
        # The metric is read before the store is looked up.
        (("Doc", "nope"), {"metric": "l2"}, "Unknown metric 'l2'. Use 'cosine', 'dot_product', or 'euclidean'."),
    ]
    for args, kwargs, message in refusals:
        with pytest.raises(ValueError) as caught:
            g.build_vector_index(*args, **kwargs)
        assert str(caught.value) == message
    assert g.has_vector_index("Doc", "body") and not g.has_vector_index("Doc", "id")


def test_a_vacuum_that_renumbers_nodes_leaves_the_stores_without_an_index():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Note {id: 0})")
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Doc {id: i, body: 'x'})")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}) "
             "CREATE (a)-[:CITES {body: 'p'}]->(b), (b)-[:CITES {body: 'q'}]->(c)")
    g.set_node_embeddings("Doc", "body", {i: [1.0, float(i)] for i in range(1, 7)})
    g.set_relationship_embeddings("CITES", "body", {(1, 2): [1.0, 0.0], (2, 3): [0.0, 1.0]})
    g.build_vector_index("Doc", "body")
    g.build_relationship_vector_index("CITES", "body")
    # A node without a vector leaves: the indexes stay until the slots are renumbered.
    g.cypher("MATCH (n:Note) DELETE n")
    assert g.has_vector_index("Doc", "body") and g.has_relationship_vector_index("CITES", "body")
    assert g.vacuum()["nodes_remapped"] > 0
    assert not g.has_vector_index("Doc", "body")
    assert not g.has_relationship_vector_index("CITES", "body")
    assert [h["id"] for h in g.vector_search("body", [1.0, 6.0], top_k=2)] == [6, 5]
    with pytest.raises(ValueError, match=r"^refresh_vector_index: no vector index on 'Doc\.body_emb'"):
        g.refresh_vector_index("Doc", "body")
    assert g.cypher("CALL db.node_embeddings.list() YIELD delta, index_state RETURN delta, index_state").to_list() == [
        {"delta": 6, "index_state": "none"}]


def test_past_its_auto_refresh_limit_an_index_waits_for_a_refresh_and_searches_stay_exact():
    rng = np.random.default_rng(11)
    vectors = rng.normal(size=(405, 8)).astype(np.float32)
    g = graph_with_vectors(vectors[:400])
    g.add_nodes(pd.DataFrame({"id": list(range(400, 405)), "title": ["t"] * 5, "body": ["x"] * 5}), "Doc", "id")
    g.build_vector_index("Doc", "body", auto_refresh_limit=3)
    g.add_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(400, 405)})
    query = ("CALL db.node_embeddings.query({text_column: 'body', vector: $q, top_k: 5}) "
             "YIELD node, search_method RETURN node.id AS id, search_method")

    def methods():
        return {r["search_method"] for q in vectors[398:403] for r in g.cypher(query, params={"q": q.tolist()})}

    assert methods() == {"exact"}
    for q in vectors[398:403]:
        assert g.vector_search("body", q, top_k=5) == g.vector_search("body", q, top_k=5, exact=True)
    assert g.refresh_vector_index("Doc", "body") == 5
    assert methods() == {"hnsw"}


def test_index_build_refusals():
    g = graph_with_vectors(np.eye(3, dtype=np.float32))
    with pytest.raises(ValueError) as caught:
        g.build_vector_index("Doc", "body", metric="poincare")
    assert str(caught.value) == (
        "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré search stays on the exact "
        "(brute-force) path."
    )
    with pytest.raises(ValueError, match=r"^No embedding store 'Doc\.nope_emb' to index\."):
        g.build_vector_index("Doc", "nope")
    with pytest.raises(ValueError, match=r"^refresh_vector_index: no vector index on 'Doc\.body_emb'"):
        g.refresh_vector_index("Doc", "body")
    assert g.build_vector_index("Doc", "body", m=1, ef_search=0)["m"] == 2


@pytest.mark.parametrize("via_procedure", [False, True])
def test_a_missing_store_or_index_names_the_remedy_in_the_callers_words(via_procedure):
    g = graph_with_vectors(np.eye(3, dtype=np.float32))

    def call(kind, column):
        if via_procedure:
            g.cypher(f"CALL db.node_embeddings.{kind}({{type: 'Doc', text_column: '{column}'}})").to_list()
        elif kind == "build_index":
            g.build_vector_index("Doc", column)
        else:
            g.refresh_vector_index("Doc", column)

    if via_procedure:
        write = "CALL db.node_embeddings.embed or db.node_embeddings.set with {type: 'Doc', text_column: '%s'}"
        build = "CALL db.node_embeddings.build_index({type: 'Doc', text_column: '%s'})"
        caller = "db.node_embeddings.build_index"
    else:
        write, build, caller = "embed_texts('Doc', '%s') or set_embeddings()", "build_vector_index('Doc', '%s')", \
            "build_vector_index()"
    cases = [
        ("build_index", "nope",
         f"No embedding store 'Doc.nope_emb' to index. Embedded text columns: body. Write one first with "
         f"{write % 'nope'}."),
        ("build_index", "body_emb",
         f"No embedding store 'Doc.body_emb_emb' to index. Did you mean 'body'? {caller} takes the text column; "
         f"'body_emb' is the embedding store's own name. Write one first with {write % 'body_emb'}."),
        ("refresh_index", "nope",
         f"refresh_vector_index: no embedding store 'Doc.nope_emb'. Embed 'Doc.nope' first ({write % 'nope'}), "
         f"then {build % 'nope'}."),
        ("refresh_index", "body",
         f"refresh_vector_index: no vector index on 'Doc.body_emb' to refresh — none was built, or a delete of an "
         f"embedded node (or a vacuum()) dropped it. Build one with {build % 'body'}."),
    ]
    for kind, column, text in cases:
        with pytest.raises((ValueError, tessel.KgError)) as caught:
            call(kind, column)
        assert str(caught.value).endswith(text), (kind, column)


def test_stores_of_several_types_rank_together():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "t": ["a", "b"]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": [3, 4], "t": ["c", "d"]}), "B", "id")
    g.add_nodes(pd.DataFrame({"id": [5], "t": ["e"]}), "C", "id")
    g.set_node_embeddings("A", "t", {1: [1.0, 0.0], 2: [0.6, 0.8]})
    g.set_node_embeddings("B", "t", {3: [0.8, 0.6], 4: [0.0, 1.0]})
    hits = g.vector_search("t", [1.0, 0.0], top_k=3)
    assert [(h["type"], h["id"]) for h in hits] == [("A", 1), ("B", 3), ("A", 2)]
    assert [h["score"] for h in hits] == pytest.approx([1.0, 0.8, 0.6])
    g.set_node_embeddings("B", "t", {3: [0.8, 0.6]}, metric="euclidean")
    with pytest.raises(ValueError, match=r"multiple stored metrics \(cosine, euclidean\); pass metric= explicitly"):
        g.vector_search("t", [1.0, 0.0])
    assert g.vector_search("t", [1.0, 0.0], top_k=1, metric="euclidean")[0]["id"] == 1
    with pytest.raises(ValueError, match=r"^vector_search\('t'\): no embedding store 't_emb' on node type 'C'"):
        g.select("C").vector_search("t", [1.0, 0.0])


def test_a_missing_store_is_named_with_the_hint_of_what_exists():
    g = KnowledgeGraph()
    no_store = "No node embedding store 'Paper.abstract'."
    g.cypher("CREATE (:Paper {id: 1, abstract: 'a'}), (:Paper {id: 2, abstract: 'b'})")
    g.cypher("MATCH (a:Paper {id: 1}), (b:Paper {id: 2}) CREATE (a)-[:CITES {context: 'c'}]->(b)")
    with pytest.raises(ValueError) as info:
        g.remove_embeddings("Paper", "abstract")
    assert str(info.value) == no_store
    g.add_embeddings("Paper", "abstract", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.set_relationship_embeddings("CITES", "context", {(1, 2): [1.0, 0.0]})
    cases = [
        (lambda: g.embedding("Paper", "abstract_emb", 1),
         "No node embedding store 'Paper.abstract_emb'. Did you mean 'abstract'? The text column is 'abstract'; "
         "'abstract_emb' is the embedding store's own name."),
        (lambda: g.remove_embeddings("CITES", "context"),
         "No node embedding store 'CITES.context'. 'CITES.context' is a relationship embedding store — pass "
         "entity='relationship' (or call the relationship_* method)."),
        (lambda: g.remove_embeddings("Paper", "abstrct"), "No node embedding store 'Paper.abstrct'. Did you mean "
                                                          "'abstract'?"),
        (lambda: g.remove_embeddings("Paper", "zzzzzzzz"),
         "No node embedding store 'Paper.zzzzzzzz'. Node embedding stores of 'Paper': abstract."),
        (lambda: g.remove_embeddings("Papr", "abstract"), "No node embedding store 'Papr.abstract'. Did you mean "
                                                          "'Paper'?"),
        (lambda: g.remove_embeddings("Zebra", "abstract"),
         "No node embedding store 'Zebra.abstract'. Node embedding stores: Paper.abstract."),
        (lambda: g.relationship_vector_search("abstract", [1.0, 0.0]),
         "No relationship embedding store for text column 'abstract'. 'abstract' is a node embedding store (on "
         "Paper) — pass entity='node' (or call the node_* method)."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(tessel.KgError) as info:
        g.cypher("CALL db.relationship_embeddings.query({text_column: 'abstract', vector: [1.0, 0.0]}) YIELD score "
                 "RETURN score")
    assert str(info.value).endswith(
        "CALL db.relationship_embeddings.query: no relationship embedding store for text_column 'abstract'. "
        "'abstract' is a node embedding store (on Paper) — use db.node_embeddings.*.")


def test_query_vectors_read_from_buffers_match_the_element_wise_read():
    import array
    rng = np.random.default_rng(31)
    vectors = rng.normal(size=(60, 6)).astype(np.float32)
    g = graph_with_vectors(vectors)
    q = rng.normal(size=6).astype(np.float32)
    want = [(h["id"], h["score"]) for h in g.vector_search("body", q.tolist(), top_k=5)]
    wide = np.zeros(12, dtype=np.float32)
    wide[::2] = q
    for given in (q, q.astype(np.float64), wide[::2], array.array("f", q.tolist()), memoryview(q),
                  q.astype(">f4")):
        assert [(h["id"], h["score"]) for h in g.vector_search("body", given, top_k=5)] == want
    # Rows of a dict load read the same way.
    h = graph_with_vectors(vectors)
    h.set_node_embeddings("Doc", "body", {i: vectors[i] for i in range(60)})
    assert [(r["id"], r["score"]) for r in h.vector_search("body", q, top_k=5)] == want
    with pytest.raises(TypeError):
        g.vector_search("body", b"\x00" * 24, top_k=5)
    with pytest.raises(TypeError):
        g.vector_search("body", q.reshape(2, 3), top_k=5)


def test_searches_from_several_threads_answer_as_one_thread_does_and_follow_a_deletion():
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(21)
    middle = rng.normal(size=(20, 16)) * 3
    vectors = clustered(rng, 1200, 16, middle)
    g = graph_with_vectors(vectors, extra={"w": [i * 0.5 for i in range(1200)]})
    g.build_vector_index("Doc", "body")
    queries = clustered(rng, 64, 16, middle)
    shapes = [None, [], ["title", "w"]]

    def answers(q):
        return [g.vector_search("body", q, top_k=8, returning=r) for r in shapes]

    alone = [answers(q) for q in queries]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(answers, queries)) == alone
    # Each thread has answered for this graph state; a deleted node must not
    # come back from any of them.
    gone = alone[0][0][0]["id"]
    g.cypher("MATCH (d:Doc {id: $id}) DETACH DELETE d", params={"id": gone})
    with ThreadPoolExecutor(8) as pool:
        after = list(pool.map(lambda q: g.vector_search("body", q, top_k=8), queries))
    assert all(gone not in {h["id"] for h in hits} for hits in after)
    assert after[0][0]["id"] != gone
