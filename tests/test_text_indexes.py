"""BM25 text indexes of nodes and relationships, and the node embedding procedures."""
import os
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


def scores(g, query, **params):
    return {r["id"]: r["s"] for r in g.cypher(query, params=params or None).to_list()}



def bm25_graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a b'}), (:Doc {id: 2, body: 'a'}), (:Doc {id: 3, n: 5})")
    return g


def test_text_bm25_scores_and_catches_up():
    g = bm25_graph()
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc) RETURN text_bm25(n, 'body', 'b') AS s").to_list()
    assert (
        "text_bm25(): no text index on 'Doc.body'. BM25 ranking is opt-in — build one with "
        "build_text_index('Doc', 'body'); every binding reaches it (Python, C++, and the C ABI's "
        "tessel_session_build_text_index).") in str(info.value)
    assert g.build_text_index("Doc", "body") == {"indexed": 2, "skipped": 1, "terms": 2}
    assert g.has_text_index("Doc", "body")
    got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    assert got == {1: 0.6099695188927519, 2: 0.0, 3: None}
    # Unknown terms score 0.0, a repeated term counts once.
    assert scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'zzz') AS s")[1] == 0.0
    assert scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b B b') AS s")[1] == got[1]
    # A new document is folded in by the next query.
    g.cypher("CREATE (:Doc {id: 4, body: 'b b c'})")
    got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    assert got[4] is not None and got[4] > 0 and got[2] == 0.0
    g.cypher("MATCH (n:Doc {id: 4}) DETACH DELETE n")
    assert scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")[1] == 0.6099695188927519
    assert g.drop_text_index("Doc", "body") and not g.drop_text_index("Doc", "body")
    assert not g.has_text_index("Doc", "body")


def zipf_corpus(rng, documents, vocabulary=400):
    """Documents of lowercase words of two letters or more, drawn with Zipf
    frequencies, so a plain whitespace split is every analyser's tokens."""
    words = [f"w{i}x" for i in range(vocabulary)]
    weights = 1.0 / np.arange(1, vocabulary + 1)
    weights /= weights.sum()
    return words, [" ".join(rng.choice(words, size=rng.integers(1, 40), p=weights)) for _ in range(documents)]


def test_text_bm25_scores_equal_bm25s_on_a_corpus():
    bm25s = pytest.importorskip("bm25s")
    rng = np.random.default_rng(7)
    words, bodies = zipf_corpus(rng, 2000)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, size($b) - 1) AS i CREATE (:Doc {id: i, body: $b[i]})", params={"b": bodies})
    g.build_text_index("Doc", "body")
    peer = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    peer.index([body.split() for body in bodies], show_progress=False)
    queries = [list(rng.choice(words, size=n, replace=False)) for n in (1, 1, 2, 2, 3, 3, 5)]
    queries += [[words[0]], [words[-1]], [words[0], words[-1]]]  # the commonest and a rare word
    for terms in queries:
        # The peer's Lucene variant leaves out the (k1 + 1) factor of the
        # term weight: a constant that changes no ranking.
        expected = peer.get_scores(terms) * 2.2
        got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', $q) AS s", q=" ".join(terms))
        ours = np.array([got[i] for i in range(len(bodies))])
        assert np.allclose(ours, expected, rtol=1e-5, atol=0.0), terms
        top = g.cypher("MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', $q) AS s ORDER BY s DESC LIMIT 10",
                       params={"q": " ".join(terms)}).to_list()
        peer_order = np.argsort(-expected, kind="stable")[:10]
        for row, want in zip(top, peer_order):
            # Equal scores may come in either order.
            assert row["id"] == want or np.isclose(expected[row["id"]], expected[want], rtol=1e-12), terms


def test_text_bm25_over_its_refresh_limit_warns_and_scores_the_old_index():
    g = bm25_graph()
    g.build_text_index("Doc", "body", auto_refresh_limit=1)
    g.cypher("CREATE (:Doc {id: 5, body: 'b'}), (:Doc {id: 6, body: 'b'})")
    result = g.cypher("MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    got = {r["id"]: r["s"] for r in result.to_list()}
    assert got[5] is None and got[1] == 0.6099695188927519
    assert any("text index 'Doc.body' is stale: up to 2 documents are unindexed, over its auto_refresh_limit of 1"
               in w for w in result.warnings)


def test_a_text_index_built_without_a_limit_folds_in_1000_changes_or_keeps_the_limit_it_replaces():
    g = bm25_graph()
    g.cypher("CREATE (:Note {id: 1, t: 'x'})-[:R {body: 'a'}]->(:Note {id: 2, t: 'y'})")
    listing = ("CALL db.text_index.list({{entity: '{}'}}) YIELD type, text_column, auto_refresh_limit "
               "RETURN type, text_column, auto_refresh_limit")

    def limits(entity, graph=g):
        return {(r["type"], r["text_column"]): r["auto_refresh_limit"]
                for r in graph.cypher(listing.format(entity)).to_list()}

    g.build_text_index("Doc", "body")
    g.build_text_index("Note", "t", auto_refresh_limit=3)
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    assert limits("node") == {("Doc", "body"): 1000, ("Note", "t"): 3}
    assert limits("relationship") == {("R", "body"): 1000}
    # A rebuild without a limit keeps the one it replaces, on either entity.
    g.build_text_index("Note", "t")
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', auto_refresh_limit: 7})")
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})")
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body', auto_refresh_limit: 2})")
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    assert limits("node") == {("Doc", "body"): 7, ("Note", "t"): 3}
    assert limits("relationship") == {("R", "body"): 2}
    # A load keeps the limit the build settled on.
    assert limits("node", tessel.from_bytes(g.to_bytes())) == {("Doc", "body"): 7, ("Note", "t"): 3}


def test_a_text_index_over_the_id_or_title_field_reads_the_built_in_field():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"uid": ["red fox", "blue"], "label_text": ["quick fox", "slow"]}), "Doc", "uid",
                "label_text")
    # The id and title columns are kept as the built-in fields, under the names the load gave them.
    for column, documents in [("uid", 2), ("label_text", 2), ("id", 2), ("title", 2)]:
        assert g.build_text_index("Doc", column) == {"indexed": documents, "skipped": 0, "terms": 3}, column
    query = "MATCH (n:Doc) RETURN n.title AS id, text_bm25(n, 'label_text', 'fox') AS s"
    assert scores(g, query) == {"quick fox": pytest.approx(0.6099695188927519), "slow": 0.0}
    # A later edit of the title is caught up through the alias too.
    g.cypher("MATCH (n:Doc) WHERE n.title = 'slow' SET n.title = 'fox den'")
    assert scores(g, query)["fox den"] > 0
    assert [r["text_column"] for r in g.cypher("CALL db.text_index.list() YIELD text_column RETURN text_column")
            .to_list()] == ["id", "label_text", "title", "uid"]


def test_build_text_index_refusals():
    g = bm25_graph()
    with pytest.raises(ValueError, match=r"^Unknown node type 'Nope'\. build_text_index\(\) indexes"):
        g.build_text_index("Nope", "body")
    with pytest.raises(ValueError, match=r"^No 'Doc' node carries text or a string/null list for 'n' — all 3 were"):
        g.build_text_index("Doc", "n")
    with pytest.raises(OverflowError):
        g.build_text_index("Doc", "body", auto_refresh_limit=-1)
    assert not g.has_text_index("Doc", "n")
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc) RETURN text_bm25(n, 'body') AS s").to_list()
    assert "text_bm25() requires 3 arguments: (node, property, query_text)" in str(info.value)


def test_text_indexes_survive_save_and_load_with_their_pending_changes():
    g = bm25_graph()
    g.build_text_index("Doc", "body", auto_refresh_limit=0)
    g.cypher("CREATE (:Doc {id: 7, body: 'b c'})")
    h = tessel.from_bytes(g.to_bytes())
    assert h.has_text_index("Doc", "body")
    result = h.cypher("MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    got = {r["id"]: r["s"] for r in result.to_list()}
    # The saved index still lacks the node made after it; the limit of 0 keeps it so.
    assert got[1] == 0.6099695188927519 and got[7] is None
    assert any("up to 1 documents are unindexed" in w for w in result.warnings)
    h.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    got = scores(h, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    assert got[7] is not None and got[7] > 0


def test_text_index_procedures():
    g = bm25_graph()
    row = g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'}) YIELD indexed, skipped, terms "
                   "RETURN indexed, skipped, terms").to_list()[0]
    assert row == {"indexed": 2, "skipped": 1, "terms": 2}
    rows = g.cypher("CALL db.text_index.list() YIELD type, text_column, documents, index_state, delta "
                    "RETURN type, text_column, documents, index_state, delta").to_list()
    assert rows == [{"type": "Doc", "text_column": "body", "documents": 2, "index_state": "online", "delta": 0}]
    shown = [r for r in g.cypher("SHOW INDEXES").to_list() if r["type"] == "FULLTEXT"]
    assert [(r["name"], r["state"], r["stale"], r["delta"]) for r in shown] == [("Doc.body", "ONLINE", False, 0)]
    with pytest.raises(tessel.KgError) as info:
        g.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'title'})")
    assert ("CALL db.node_text_index.refresh: no node text index on 'Doc.title'. Build one with CALL "
            "db.node_text_index.build({type: 'Doc', text_column: 'title'}).") in str(info.value)
    with pytest.raises(tessel.KgError, match="'auto_refresh_limit' must be a non-negative integer"):
        g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', auto_refresh_limit: -1})")
    assert g.cypher("CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'}) YIELD dropped "
                    "RETURN dropped").scalar() is True
    assert g.cypher("CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'}) YIELD dropped "
                    "RETURN dropped").scalar() is False


def test_node_embedding_procedures_match_brute_force():
    rng = np.random.default_rng(3)
    vectors = rng.normal(size=(600, 8)).astype(np.float32)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 599) AS i CREATE (:Doc {id: i, body: 'x'})")
    g.set_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(600)})
    q = rng.normal(size=8).astype(np.float32)
    exact = vectors @ q / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(q))
    expected = np.argsort(-exact, kind="stable")[:10].tolist()
    query = ("CALL db.node_embeddings.query({text_column: 'body', vector: $q, top_k: 10}) "
             "YIELD node, score, search_method RETURN node.id AS id, score, search_method")
    rows = g.cypher(query, params={"q": q.tolist()}).to_list()
    assert {r["id"] for r in rows} == set(expected) and {r["search_method"] for r in rows} == {"exact"}
    assert [r["score"] for r in rows] == sorted((r["score"] for r in rows), reverse=True)
    built = g.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body'}) YIELD indexed, metric, m "
                     "RETURN indexed, metric, m").to_list()[0]
    assert built == {"indexed": 600, "metric": "cosine", "m": 16}
    rows = g.cypher(query, params={"q": q.tolist()}).to_list()
    assert {r["search_method"] for r in rows} == {"hnsw"}
    assert len(set(r["id"] for r in rows) & set(expected)) >= 9
    for r in rows:
        assert r["score"] == pytest.approx(float(exact[r["id"]]), abs=1e-6)
    listed = g.cypher("CALL db.node_embeddings.list() YIELD type, store, count, index_state "
                      "RETURN type, store, count, index_state").to_list()
    assert listed == [{"type": "Doc", "store": "body_emb", "count": 600, "index_state": "online"}]
    assert g.cypher("CALL db.node_embeddings.drop_index({type: 'Doc', text_column: 'body'}) YIELD dropped "
                    "RETURN dropped").scalar() is True
    with pytest.raises(tessel.KgError, match="no node embedding store for text_column 'nope'"):
        g.cypher("CALL db.node_embeddings.query({text_column: 'nope', vector: [1.0]})")
    assert g.cypher("CALL db.node_embeddings.query({text_column: 'body', vector: $q, top_k: 0}) YIELD node "
                    "RETURN count(node) AS c", params={"q": q.tolist()}).scalar() == 0


def test_node_embeddings_set_procedure_writes_checked_vectors():
    g = bm25_graph()
    row = g.cypher(
        "MATCH (n:Doc) WITH collect({node: n, vector: [toFloat(n.id), 1.0]}) AS es "
        "CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', entries: es}) YIELD stored, dimension "
        "RETURN stored, dimension").to_list()[0]
    assert row == {"stored": 3, "dimension": 2}
    assert g.cypher("MATCH (n:Doc {id: 2}) RETURN embedding(n, 'body_emb') AS e").scalar() == [2.0, 1.0]
    refusals = [
        ("MATCH (n:Doc) WITH collect({node: n, vector: [1.0, 1.0]}) AS es "
         "CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', entries: es + es}) YIELD stored RETURN stored",
         "appears more than once"),
        ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
         "entries: [{node: n, vector: [1.0, 1.0], weight: 2}]}) YIELD stored RETURN stored",
         "CALL db.node_embeddings.set: entry: unknown parameter 'weight'. Accepted: node, vector."),
        ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
         "entries: [{node: n, vector: [1.0, 1.0]}], metric: 'euclidean'}) YIELD stored RETURN stored",
         "Store metric is 'cosine', but this batch requested 'euclidean'"),
        ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.set({type: 'Other', text_column: 'body', "
         "entries: [{node: n, vector: [1.0, 1.0]}]}) YIELD stored RETURN stored",
         "entries[0] has type 'Doc', expected 'Other'"),
        # No entries still name a type the graph must hold.
        ("CALL db.node_embeddings.set({type: 'Nope', text_column: 'body', entries: []}) YIELD stored RETURN stored",
         "Node type 'Nope' does not exist in the graph"),
    ]
    for query, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(query)
        assert message in str(info.value), query
    assert g.cypher("MATCH (n:Doc {id: 2}) RETURN embedding(n, 'body_emb') AS e").scalar() == [2.0, 1.0]


def test_a_vacuum_moves_the_documents_with_their_nodes():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: CASE WHEN i % 2 = 0 THEN 'apple pie' ELSE 'pear' END})")
    # The limit of 0 keeps the index from catching up, so the scores below are
    # the moved documents' own.
    g.build_text_index("Doc", "body", auto_refresh_limit=0)
    g.cypher("MATCH (d:Doc) WHERE d.id < 3 DETACH DELETE d")
    assert g.vacuum()["nodes_remapped"] > 0
    got = g.cypher("MATCH (d:Doc) RETURN d.body AS body, text_bm25(d, 'body', 'apple') AS s").to_list()
    assert len(got) == 7
    for row in got:
        assert (row["s"] > 0) == (row["body"] == "apple pie"), row


def rel_bm25_graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (x:P {id: 1}), (y:P {id: 2}), (z:P {id: 3}), (x)-[:R {k: 1, body: 'a b'}]->(y), "
             "(y)-[:R {k: 2, body: 'a'}]->(z), (x)-[:R {k: 3, n: 5}]->(z), (x)-[:S {body: 7}]->(y)")
    return g


REL_SCORES = "MATCH ()-[r:R]->() RETURN r.k AS id, text_bm25(r, 'body', $q) AS s"


def test_relationship_text_indexes_score_catch_up_and_refuse():
    g = rel_bm25_graph()
    with pytest.raises(tessel.KgError) as info:
        g.cypher(REL_SCORES, params={"q": "b"}).to_list()
    assert ("text_bm25(): no text index on 'R.body' (relationship). BM25 ranking is opt-in — build one with CALL "
            "db.relationship_text_index.build({type: 'R', property: 'body'}).") in str(info.value)
    build = ("CALL db.relationship_text_index.build({type: $t, text_column: $c}) YIELD indexed, skipped, terms "
             "RETURN indexed, skipped, terms")
    assert g.cypher(build, params={"t": "R", "c": "body"}).to_list() == [{"indexed": 2, "skipped": 1, "terms": 2}]
    # The same documents score as the node index scores them.
    assert scores(g, REL_SCORES, q="b") == {1: 0.6099695188927519, 2: 0.0, 3: None}
    refusals = [
        ({"t": "Nope", "c": "body"}, "CALL db.relationship_text_index.build: Unknown relationship type 'Nope'. "
         "db.relationship_text_index.build indexes one relationship type's property; CALL db.relationshipTypes() "
         "lists the types that exist."),
        ({"t": "S", "c": "body"}, "CALL db.relationship_text_index.build: No 'S' relationship carries text or a "
         "string/null list for 'body' — all 1 were absent or not text documents"),
    ]
    for params, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(build, params=params)
        assert message in str(info.value)
    # A new relationship is folded in by the next query; a list of texts and nulls is one document.
    g.cypher("MATCH (x:P {id: 1}), (y:P {id: 2}) CREATE (x)-[:R {k: 4, body: ['b', null, 'b c']}]->(y)")
    got = scores(g, REL_SCORES, q="b")
    assert got[4] > got[1] > 0 and got[2] == 0.0
    # Over its limit the index scores as it stands and says so; refresh folds the rest in.
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body', auto_refresh_limit: 0})")
    g.cypher("MATCH ()-[r:R {k: 2}]->() SET r.body = 'b'")
    result = g.cypher(REL_SCORES, params={"q": "b"})
    assert {r["id"]: r["s"] for r in result.to_list()}[2] == 0.0
    assert any("relationship text index 'R.body' is stale: up to 1 documents are unindexed, over its "
               "auto_refresh_limit of 0" in w and "CALL db.relationship_text_index.refresh({type: 'R', "
               "text_column: 'body'})" in w for w in result.warnings)
    assert g.cypher("CALL db.relationship_text_index.refresh({type: 'R', text_column: 'body'}) YIELD refreshed "
                    "RETURN refreshed").scalar() == 1
    assert scores(g, REL_SCORES, q="b")[2] > 0
    with pytest.raises(tessel.KgError) as info:
        g.cypher("CALL db.relationship_text_index.refresh({type: 'R', text_column: 'title'})")
    assert ("CALL db.relationship_text_index.refresh: no relationship text index on 'R.title'. Build one with CALL "
            "db.relationship_text_index.build({type: 'R', text_column: 'title'}).") in str(info.value)
    # Listing, through the router too, and SHOW INDEXES.
    listed = ("CALL db.text_index.list({entity: 'relationship'}) YIELD entity, type, text_column, documents, "
              "skipped, index_state, auto_refresh_limit RETURN *")
    assert g.cypher(listed).to_list() == [{"entity": "relationship", "type": "R", "text_column": "body",
                                           "documents": 3, "skipped": 1, "index_state": "online",
                                           "auto_refresh_limit": 0}]
    assert g.cypher("CALL db.node_text_index.list() YIELD type RETURN type").to_list() == []
    shown = [(r["name"], r["entityType"]) for r in g.cypher("SHOW INDEXES").to_list() if r["type"] == "FULLTEXT"]
    assert shown == [("relationship:R.body", "RELATIONSHIP")]
    # A failed statement takes its drop back; the router drops.
    with pytest.raises(tessel.KgError):
        g.cypher("CALL db.relationship_text_index.drop({type: 'R', text_column: 'body'}) YIELD dropped "
                 "RETURN 1 / 0")
    assert scores(g, REL_SCORES, q="b")[1] > 0
    assert g.cypher("CALL db.text_index.drop({entity: 'relationship', type: 'R', text_column: 'body'}) "
                    "YIELD dropped RETURN dropped").scalar() is True
    assert g.cypher("CALL db.relationship_text_index.drop({type: 'R', text_column: 'body'}) YIELD dropped "
                    "RETURN dropped").scalar() is False


def test_drop_index_by_name_removes_what_show_indexes_lists():
    g = rel_bm25_graph()
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    g.cypher("CREATE (:Doc {id: 1, body: 'apple pie'}), (:Doc {id: 2, body: 'plum'})")
    g.build_text_index("Doc", "body")
    g.cypher("CREATE INDEX FOR (n:Doc) ON (n.body)")
    names = [r["name"] for r in g.cypher("SHOW INDEXES").to_list()]
    assert "relationship:R.body" in names and "Doc.body" in names

    g.cypher("DROP INDEX relationship:R.body")
    assert g.last_mutation_stats["indexes_removed"] == 1
    with pytest.raises(tessel.KgError) as info:
        g.cypher(REL_SCORES, params={"q": "b"}).to_list()
    assert "no text index on 'R.body' (relationship)" in str(info.value)
    # One name drops every index of the node property: equality and text.
    g.cypher("DROP INDEX Doc.body")
    assert g.last_mutation_stats["indexes_removed"] == 2
    assert g.cypher("SHOW INDEXES").to_list() == []

    g.cypher("DROP INDEX relationship:R.body IF EXISTS")
    with pytest.raises(tessel.KgError) as info:
        g.cypher("DROP INDEX relationship:R.body")
    assert ("no index named 'relationship:R.body' exists: no relationship vector or text index is installed on "
            "'R.body'.") in str(info.value)
    assert "no indexes are installed." in str(info.value)
    # A scope that leaves out both ends of the relationship type refuses.
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    g.cypher("CREATE (:Other)")
    with pytest.raises(tessel.KgError):
        g.cypher("DROP INDEX relationship:R.body", write_scope=["Other"])
    assert [r["name"] for r in g.cypher("SHOW INDEXES").to_list()] == ["relationship:R.body"]


def test_relationship_text_indexes_survive_save_load_and_a_vacuum():
    g = rel_bm25_graph()
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body', auto_refresh_limit: 0})")
    g.cypher("MATCH (x:P {id: 1}), (z:P {id: 3}) CREATE (x)-[:R {k: 5, body: 'b c'}]->(z)")
    h = tessel.from_bytes(g.to_bytes())
    result = h.cypher(REL_SCORES, params={"q": "b"})
    got = {r["id"]: r["s"] for r in result.to_list()}
    # The saved index still lacks the relationship made after it; the limit of 0 keeps it so.
    assert got[1] == 0.6099695188927519 and got[5] is None
    assert any("up to 1 documents are unindexed" in w for w in result.warnings)
    h.cypher("CALL db.relationship_text_index.refresh({type: 'R', text_column: 'body'})")
    assert scores(h, REL_SCORES, q="b")[5] > 0
    # A vacuum renumbers relationship slots; the documents move with them.
    h.cypher("MATCH ()-[r:R]->() WHERE r.k IN [1, 3] DELETE r")
    h.cypher("CALL db.relationship_text_index.refresh({type: 'R', text_column: 'body'})")
    before = scores(h, REL_SCORES, q="b c")
    assert h.vacuum()["edge_tombstones_removed"] > 0
    assert scores(h, REL_SCORES, q="b c") == before


def test_text_index_builds_and_drops_survive_a_killed_durable_writer(tmp_path):
    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher(\"CREATE (x:Doc {id: 1, body: 'a b'}), (y:Doc {id: 2, body: 'a'}), (z:Note {id: 3, t: 'c'}), "
        "(x)-[:R {body: 'a b'}]->(y), (y)-[:R {body: 'a'}]->(x)\")\n"
        "g.build_text_index('Doc', 'body', auto_refresh_limit=5)\n"
        "g.build_text_index('Note', 't')\n"
        "g.cypher(\"CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})\")\n"
        "g.drop_text_index('Note', 't')\n"
        "g.cypher(\"CREATE (:Doc {id: 4, body: 'b'})\")\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    g = tessel.open(path)
    assert g.has_text_index("Doc", "body") and not g.has_text_index("Note", "t")
    got = scores(g, "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', 'b') AS s")
    assert got[2] == 0.0 and got[1] > 0 and got[4] > 0
    listed = g.cypher("CALL db.text_index.list({entity: 'relationship'}) YIELD type, documents, auto_refresh_limit "
                      "RETURN type, documents, auto_refresh_limit").to_list()
    assert listed == [{"type": "R", "documents": 2, "auto_refresh_limit": 1000}]
    assert g.cypher("CALL db.text_index.list() YIELD type, auto_refresh_limit RETURN type, auto_refresh_limit"
                    ).to_list() == [{"type": "Doc", "auto_refresh_limit": 5}]
    assert sorted(scores(g, "MATCH ()-[r:R]->() RETURN r.body AS id, text_bm25(r, 'body', 'b') AS s").values()) == [
        0.0, 0.6099695188927519]


def test_a_writing_procedure_without_yield_answers_its_one_row():
    g = bm25_graph()
    assert g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})").to_list() == [
        {"indexed": 2, "skipped": 1, "terms": 2}]
    assert g.cypher("CALL db.text_index.drop({type: 'Doc', text_column: 'body'})").to_list() == [{"dropped": True}]
    assert g.cypher("CALL db.node_embeddings.drop({type: 'Doc', text_column: 'body'})").to_list() == [
        {"dropped": False}]
