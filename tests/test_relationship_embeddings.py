"""Relationship embedding stores: writes by endpoint address, reads, search, text embedding, procedures, persistence."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tessel
from tessel import KnowledgeGraph


def people():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}), (x:Company {id: 1}), "
        "(a)-[:KNOWS {context: 'school friends'}]->(b), (b)-[:KNOWS {context: 'work'}]->(c), "
        "(a)-[:WORKS_AT {context: 'engineer', since: 2020}]->(x), (a)-[:WORKS_AT {context: 'advisor', since: 2023}]->(x)"
    )
    return g


def test_writes_by_address_and_rows_read_back():
    g = people()
    out = g.add_embeddings("KNOWS", "context", {(1, 2): [1.0, 0.0], ("Person", 2, "Person", 3): [0.0, 1.0]},
                           entity="relationship")
    assert out == {"embeddings_stored": 2, "dimension": 2, "changed": 2, "store_created": True}
    # The same vectors again change nothing; -0.0 equals 0.0.
    again = g.add_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, -0.0]})
    assert again == {"embeddings_stored": 2, "dimension": 2, "changed": 0, "store_created": False}
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [1.0, 0.0]
    assert g.embedding("KNOWS", "context", (2, 3), entity="relationship") == [0.0, 1.0]
    assert g.embedding_dim("KNOWS", "context", entity="relationship") == 2
    assert g.relationship_embedding_dim("KNOWS", "nope") is None
    rows = g.relationship_embeddings("KNOWS", "context")
    assert rows == [
        {"source": 1, "target": 2, "source_type": "Person", "target_type": "Person", "key": None, "vector": [1.0, 0.0]},
        {"source": 2, "target": 3, "source_type": "Person", "target_type": "Person", "key": None, "vector": [0.0, 1.0]},
    ]
    # Rows written back reproduce the store.
    h = people()
    assert h.set_relationship_embeddings("KNOWS", "context", rows)["embeddings_stored"] == 2
    assert h.relationship_embeddings("KNOWS", "context") == rows
    # A replace starts the store afresh, at the new dimension.
    assert g.set_embeddings("KNOWS", "context", {(1, 2): [1.0, 2.0, 3.0]}, entity="relationship")["dimension"] == 3
    assert g.relationship_embedding("KNOWS", "context", (2, 3)) is None
    assert g.set_relationship_embeddings("KNOWS", "context", []) == {
        "embeddings_stored": 0, "dimension": 0, "changed": 0, "store_created": False}
    g.remove_embeddings("KNOWS", "context", entity="relationship")
    assert g.relationship_embedding_dim("KNOWS", "context") is None
    with pytest.raises(ValueError, match=r"^No relationship embedding store 'KNOWS.context'\."):
        g.remove_relationship_embeddings("KNOWS", "context")


def test_parallel_groups_are_told_apart_by_their_key():
    g = people()
    with pytest.raises(ValueError) as info:
        g.add_relationship_embeddings("WORKS_AT", "context", {(1, 1): [1.0]})
    assert str(info.value).startswith(
        "rows[0] (Person id=1)-[:WORKS_AT]->(Company id=1) is ambiguous: 2 'WORKS_AT' relationships connect "
        "(Person id=1) to (Company id=1), and relationship_keys names no key property for 'WORKS_AT'.")
    keys = {"WORKS_AT": "since"}
    out = g.add_relationship_embeddings("WORKS_AT", "context", {(1, 1, 2020): [1.0], (1, 1, 2023): [2.0]},
                                        relationship_keys=keys)
    assert out["embeddings_stored"] == 2
    assert g.relationship_embedding("WORKS_AT", "context", (1, 1, 2023), relationship_keys=keys) == [2.0]
    rows = g.relationship_embeddings("WORKS_AT", "context", relationship_keys=keys)
    assert [(r["key"], r["vector"]) for r in rows] == [(2020, [1.0]), (2023, [2.0])]
    refusals = [
        ({(1, 1, 1999): [1.0]}, keys, "and none has since=1999"),
        ({(1, 1): [1.0]}, keys, "and the row gives no key value."),
        ({(9, 1): [1.0]}, {}, "rows[0] (Person id=9)-[:WORKS_AT]->(Company id=1): no 'Person' node has id 9"),
        ({(2, 1): [1.0]}, {}, ": no 'WORKS_AT' relationship connects those nodes"),
        ({(1, 1, 2020): [1.0], ("Person", 1, "Company", 1, 2020): [3.0]}, keys,
         "rows[0] and rows[1] both name relationship"),
        ({(1, 1, 2020): [float("nan")]}, keys, "(rows[0]): vector coordinate 0 must be finite (got NaN)"),
        ({(1, 1, 2020): [1.0, 2.0]}, keys, "has dimension 2, expected 1"),
    ]
    for rows_in, given, message in refusals:
        with pytest.raises(ValueError) as info:
            g.add_relationship_embeddings("WORKS_AT", "context", rows_in, relationship_keys=given)
        assert message in str(info.value), rows_in
    assert [r["vector"] for r in g.relationship_embeddings("WORKS_AT", "context", relationship_keys=keys)] == [
        [1.0], [2.0]]
    with pytest.raises(ValueError, match=r"gives key 5, but relationship_keys names no key property for 'KNOWS'"):
        g.add_relationship_embeddings("KNOWS", "context", {(1, 2, 5): [1.0]})
    with pytest.raises(ValueError, match=r"the 'WORKS_AT' relationship between those nodes has since=no value, not 7"):
        g.cypher("MATCH (:Person {id: 2})-[:KNOWS]->(c:Person) MATCH (x:Company) CREATE (c)-[:WORKS_AT]->(x)")
        g.add_relationship_embeddings("WORKS_AT", "context", {(3, 1, 7): [1.0]}, relationship_keys=keys)
    with pytest.raises(ValueError, match=r"Text column 'summary' not found on any 'KNOWS' relationship\..*"
                                         r" 'KNOWS' relationships carry: context\."):
        g.add_relationship_embeddings("KNOWS", "summary", {(1, 2): [1.0]})
    with pytest.raises(ValueError, match=r"Store metric is 'cosine', but this batch requested 'euclidean'"):
        g.add_relationship_embeddings("WORKS_AT", "context", {(1, 1, 2020): [1.0]}, relationship_keys=keys,
                                      metric="euclidean")
    with pytest.raises(ValueError, match=r"^Unknown distance metric 'COSINE'\."):
        g.add_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0]}, metric="COSINE")


def test_address_and_row_shapes_are_checked():
    g = people()
    with pytest.raises(TypeError, match=r"^add_relationship_embeddings\(\): a dict key must be \(source_id, target_id\)"):
        g.add_relationship_embeddings("KNOWS", "context", {(1, 2, 3, 4, 5, 6): [1.0]})
    with pytest.raises(TypeError, match=r"^relationship_embedding\(\): address must be"):
        g.embedding("KNOWS", "context", "1-2", entity="relationship")
    with pytest.raises(TypeError, match=r"embeddings\[0\] has unknown key 'weight'\. Accepted: source, target"):
        g.add_relationship_embeddings("KNOWS", "context", [{"source": 1, "target": 2, "vector": [1.0], "weight": 1}])
    with pytest.raises(TypeError, match=r"embeddings\[0\] is missing 'source'"):
        g.add_relationship_embeddings("KNOWS", "context", [{"source": None, "target": 2, "vector": [1.0]}])
    with pytest.raises(TypeError, match=r"embeddings must be a dict keyed by endpoint tuples or a list of row dicts"):
        g.add_relationship_embeddings("KNOWS", "context", "nope")
    with pytest.raises(TypeError, match=r"embeddings\(entity='relationship'\) takes \(relationship_type, text_column\)"):
        g.embeddings("KNOWS", entity="relationship")


def test_relationship_search_matches_brute_force_exact_and_hnsw():
    rng = np.random.default_rng(7)
    n, dim = 1200, 16
    g = KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {n}) AS i CREATE (:N {{id: i}})")
    g.cypher(f"UNWIND range(0, {n - 1}) AS i MATCH (a:N {{id: i}}), (b:N {{id: i + 1}}) "
             "CREATE (a)-[:NEXT {context: 'hop ' + toString(i)}]->(b)")
    vectors = rng.normal(size=(n, dim)).astype(np.float32)
    g.set_relationship_embeddings("NEXT", "context", {(i, i + 1): vectors[i].tolist() for i in range(n)})
    queries = rng.normal(size=(20, dim)).astype(np.float32)
    norms = np.linalg.norm(vectors, axis=1)
    recalls = []
    for build in (False, True):
        if build:
            assert g.build_vector_index("NEXT", "context", entity="relationship") == {
                "indexed": n, "metric": "cosine", "m": 16}
            assert g.has_relationship_vector_index("NEXT", "context")
        for q in queries:
            exact = vectors @ q / (norms * np.linalg.norm(q))
            expected = set(np.argsort(-exact)[:10].tolist())
            hits = g.vector_search("context", q.tolist(), entity="relationship")
            assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
            for h in hits:
                assert h["relationship_type"] == "NEXT" and h["target"] == h["source"] + 1
                assert h["score"] == pytest.approx(float(exact[h["source"]]), abs=1e-5)
            recalls.append(len({h["source"] for h in hits} & expected) / 10)
            if not build:
                assert recalls[-1] == 1.0
    assert np.mean(recalls[20:]) >= 0.9
    rows = g.cypher("CALL db.relationship_embeddings.query({text_column: 'context', vector: $q, top_k: 3}) "
                    "YIELD relationship, score, search_method RETURN relationship.context AS c, score, search_method",
                    params={"q": queries[0].tolist()}).to_list()
    assert len(rows) == 3 and {r["search_method"] for r in rows} == {"hnsw"}
    assert rows[0]["c"].startswith("hop ")
    frame = g.relationship_vector_search("context", queries[0].tolist(), top_k=2, to_df=True, exact=True)
    assert list(frame.columns) == ["source", "target", "source_type", "target_type", "key", "relationship_type", "score"]
    with pytest.raises(ValueError, match=r"^Query dimension 2 does not match store dimension 16 of 'NEXT.context'"):
        g.relationship_vector_search("context", [1.0, 0.0])
    with pytest.raises(ValueError, match=r"^Invalid relationship embedding query: vector coordinate 0 must be finite"):
        g.relationship_vector_search("context", [float("inf")] * dim)
    with pytest.raises(ValueError, match=r"^No relationship embedding store for text column 'body'\."):
        g.relationship_vector_search("body", [1.0] * dim)
    with pytest.raises(ValueError, match=r"^types is empty"):
        g.relationship_vector_search("context", [1.0] * dim, types=[])
    with pytest.raises(TypeError, match=r"types must be a relationship type name or a list of them"):
        g.relationship_vector_search("context", [1.0] * dim, types=5)
    with pytest.raises(TypeError):
        g.relationship_vector_search("context", [1.0] * dim, top_k=None)
    assert len(g.vector_search("context", [1.0] * dim, top_k=None, entity="relationship")) == 10
    assert g.drop_relationship_vector_index("NEXT", "context") is True
    assert g.drop_vector_index("NEXT", "context", entity="relationship") is False


class ToyModel:
    dimension = 2
    model_id = "toy-2"

    def embed(self, texts):
        return [[float(len(t)), 1.0] for t in texts]


def test_the_embed_procedure_stops_a_relationship_pass_at_the_statement_deadline():
    g = people()
    calls = []

    class SlowModel(ToyModel):
        def embed(self, texts):
            calls.append(list(texts))
            time.sleep(0.6)
            return super().embed(texts)

    g.set_embedder(SlowModel())
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH ()-[r:KNOWS]->() WITH collect(r) AS rs CALL db.relationship_embeddings.embed({type: 'KNOWS', "
                 "text_column: 'context', relationships: rs, batch_size: 1}) YIELD embedded RETURN embedded",
                 timeout_ms=200)
    assert "relationship embedding generation exceeded its deadline" in str(info.value)
    # The pass stops after the batch that overran; nothing of it is stored.
    assert len(calls) == 1
    assert g.relationship_embedding_dim("KNOWS", "context") is None


def test_embed_relationship_texts_and_search_text():
    g = people()
    g.set_embedder(ToyModel())
    out = g.embed_texts("KNOWS", "context", show_progress=False, entity="relationship")
    assert out == {"embedded": 2, "skipped": 0, "skipped_existing": 0, "reembedded_changed": 0, "dimension": 2}
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [14.0, 1.0]
    assert g.embed_relationship_texts("KNOWS", "context", show_progress=False)["embedded"] == 0
    g.cypher("MATCH (:Person {id: 2})-[r:KNOWS]->() SET r.context = 'colleagues'")
    changed = g.embed_relationship_texts("KNOWS", "context", show_progress=False, mode="changed")
    assert changed["embedded"] == 1 and changed["reembedded_changed"] == 1
    hits = g.search_text("context", "work", top_k=1, metric="euclidean", entity="relationship")
    assert (hits[0]["source"], hits[0]["target"]) == (2, 3)
    with pytest.raises(ValueError, match=r'embed_relationship_texts\(mode="ALL"\): unknown mode'):
        g.embed_relationship_texts("KNOWS", "context", mode="ALL")
    with pytest.raises(TypeError):
        g.embed_relationship_texts("KNOWS", "context", batch_size=None)


def test_relationship_procedures_and_statement_rollback():
    g = people()
    row = g.cypher("MATCH ()-[r:KNOWS]->() WITH collect({relationship: r, vector: [1.0, 2.0]}) AS es "
                   "CALL db.relationship_embeddings.set({type: 'KNOWS', text_column: 'context', entries: es}) "
                   "YIELD stored, dimension RETURN stored, dimension").to_list()[0]
    assert row == {"stored": 2, "dimension": 2}
    listed = g.cypher("CALL db.relationship_embeddings.list() YIELD type, store, count, index_state "
                      "RETURN type, store, count, index_state").to_list()
    assert listed == [{"type": "KNOWS", "store": "context_emb", "count": 2, "index_state": "none"}]
    with pytest.raises(tessel.KgError, match="has type 'WORKS_AT', expected 'KNOWS'"):
        g.cypher("MATCH ()-[r:WORKS_AT]->() WITH collect(r) AS rs "
                 "CALL db.relationship_embeddings.remove({type: 'KNOWS', text_column: 'context', relationships: rs}) "
                 "YIELD removed RETURN removed")
    # A failed statement takes its store writes back.
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->() "
                 "CALL db.relationship_embeddings.remove({type: 'KNOWS', text_column: 'context', relationships: [r]}) "
                 "YIELD removed RETURN removed / 0")
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [1.0, 2.0]
    removed = g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->() "
                       "CALL db.relationship_embeddings.remove({type: 'KNOWS', text_column: 'context', "
                       "relationships: [r]}) YIELD removed RETURN removed").scalar()
    assert removed == 1 and g.relationship_embedding("KNOWS", "context", (1, 2)) is None
    # The router reaches the relationship form.
    assert g.cypher("CALL db.embeddings.drop({entity: 'relationship', type: 'KNOWS', text_column: 'context'}) "
                    "YIELD dropped RETURN dropped").scalar() is True
    # Deleting a relationship takes its vector with it, and a rollback puts it back.
    g.add_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 0.0], (2, 3): [0.0, 1.0]})
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->() DELETE r RETURN 1/0")
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [1.0, 0.0]
    g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->() DELETE r")
    assert len(g.relationship_embeddings("KNOWS", "context")) == 1


def test_relationship_stores_and_indexes_survive_save_load_and_a_killed_writer(tmp_path):
    g = people()
    g.add_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 0.0], (2, 3): [0.0, 1.0]}, metric="euclidean")
    g.build_relationship_vector_index("KNOWS", "context")
    h = tessel.from_bytes(g.to_bytes())
    assert h.relationship_embeddings("KNOWS", "context") == g.relationship_embeddings("KNOWS", "context")
    assert h.has_relationship_vector_index("KNOWS", "context")

    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher(\"CREATE (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}), (a)-[:R {t: 'x', k: 1}]->(b), "
        "(a)-[:R {t: 'y', k: 2}]->(b), (b)-[:R {t: 'z', k: 1}]->(c)\")\n"
        "keys = {'R': 'k'}\n"
        "g.add_relationship_embeddings('R', 't', {(1, 2, 1): [1.0], (1, 2, 2): [2.0], (2, 3): [3.0]}, "
        "relationship_keys=keys)\n"
        "g.build_relationship_vector_index('R', 't')\n"
        "g.add_relationship_embeddings('R', 't', {(1, 2, 2): [5.0]}, relationship_keys=keys)\n"
        "g.set_relationship_embeddings('R', 'k', {(2, 3): [7.0]})\n"
        "g.remove_relationship_embeddings('R', 'k')\n"
        "g.cypher('MATCH (:P {id: 2})-[r:R]->(:P {id: 3}) DELETE r')\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    g = tessel.open(path)
    rows = g.relationship_embeddings("R", "t", relationship_keys={"R": "k"})
    assert [(r["source"], r["target"], r["key"], r["vector"]) for r in rows] == [(1, 2, 1, [1.0]), (1, 2, 2, [5.0])]
    assert g.has_relationship_vector_index("R", "t")
    assert g.relationship_embedding_dim("R", "k") is None


def test_the_embed_procedure_embeds_the_selected_relationships():
    g = people()
    query = ("MATCH ()-[r:KNOWS]->() WITH r ORDER BY r.context WITH collect(r) AS rs "
             "CALL db.relationship_embeddings.embed({type: 'KNOWS', text_column: 'context', relationships: rs%s}) "
             "YIELD embedded, skipped, dimension, model RETURN embedded, skipped, dimension, model")
    with pytest.raises(tessel.KgError, match="CALL db.relationship_embeddings.embed: relationship embedding "
                                             "generation requires a registered embedder"):
        g.cypher(query % "")
    # An empty selection needs no model.
    assert g.cypher("CALL db.relationship_embeddings.embed({type: 'KNOWS', text_column: 'context', "
                    "relationships: []}) YIELD embedded, dimension RETURN embedded, dimension").to_list() == [
        {"embedded": 0, "dimension": 0}]
    g.set_embedder(ToyModel())
    assert g.cypher(query % "").to_list() == [{"embedded": 2, "skipped": 0, "dimension": 2, "model": "toy-2"}]
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [14.0, 1.0]
    assert g.cypher(query % "").to_list() == [{"embedded": 0, "skipped": 2, "dimension": 2, "model": "toy-2"}]
    # Mode 'all' takes the vector of a relationship whose text was cleared.
    g.cypher("MATCH (:Person {id: 2})-[r:KNOWS]->() SET r.context = ''")
    assert g.cypher(query % ", mode: 'all'").scalar() == 1
    assert g.relationship_embedding("KNOWS", "context", (2, 3)) is None
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [14.0, 1.0]
    refusals = [
        ((query % "").replace("relationships: rs", "relationships: rs + rs"), "appears more than once (relationships[0] and relationships[2])"),
        (query % ", metric: 'euclidean'", "Store metric is 'cosine', but this call requested 'euclidean'; embed with "
         "mode='all' to rebuild the store under 'euclidean'"),
        (query % ", metric: 'manhattan'", "unknown distance metric 'manhattan'; use cosine, dot_product, euclidean, "
         "or poincare"),
        ("MATCH ()-[r:WORKS_AT]->() WITH collect(r) AS rs CALL db.embeddings.embed({entity: 'relationship', "
         "type: 'KNOWS', text_column: 'context', relationships: rs}) YIELD embedded RETURN embedded",
         "has type 'WORKS_AT', expected 'KNOWS'"),
    ]
    for q, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(q)
        assert message in str(info.value), q


def test_the_relationship_procedures_refuse_what_is_no_relationship_or_listed_twice():
    g = people()
    one = "MATCH (:Person {id: 1})-[r:KNOWS]->() MATCH (n:Person {id: 1}) "
    refusals = [
        (one + "CALL db.relationship_embeddings.set({type: 'KNOWS', text_column: 'context', "
         "entries: [{relationship: n, vector: [1.0, 2.0]}]}) YIELD stored RETURN stored",
         "CALL db.relationship_embeddings.set: expected a relationship value"),
        (one + "CALL db.relationship_embeddings.remove({type: 'KNOWS', text_column: 'context', relationships: [n]}) "
         "YIELD removed RETURN removed",
         "CALL db.relationship_embeddings.remove: expected a relationship value"),
        (one + "CALL db.relationship_embeddings.embed({type: 'KNOWS', text_column: 'context', relationships: [n]}) "
         "YIELD embedded RETURN embedded",
         "CALL db.relationship_embeddings.embed: 'relationships' must contain relationships"),
        (one + "CALL db.relationship_embeddings.set({type: 'KNOWS', text_column: 'context', "
         "entries: [{relationship: r, vector: [1.0, 2.0]}, {relationship: r, vector: [2.0, 1.0]}]}) "
         "YIELD stored RETURN stored",
         "CALL db.relationship_embeddings.set: relationship (Person id=1)-[:KNOWS]->(Person id=2) appears more than "
         "once (entries[0] and entries[1])"),
        (one + "CALL db.relationship_embeddings.remove({type: 'KNOWS', text_column: 'context', "
         "relationships: [r, r]}) YIELD removed RETURN removed",
         "CALL db.relationship_embeddings.remove: relationship (Person id=1)-[:KNOWS]->(Person id=2) appears more "
         "than once (relationships[0] and relationships[1])"),
    ]
    for q, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(q)
        assert str(info.value).endswith(message), q
    assert g.relationship_embedding_dim("KNOWS", "context") is None


def test_the_relationship_embed_procedure_takes_several_types():
    g = people()
    g.set_embedder(ToyModel())
    query = ("MATCH ()-[r]->() WITH collect(r) AS rs CALL db.relationship_embeddings.embed({types: %s, "
             "text_column: 'context', relationships: rs}) YIELD embedded, skipped, dimension, model "
             "RETURN embedded, skipped, dimension, model")
    with pytest.raises(tessel.KgError, match=r"relationships\[\d\] has type 'WORKS_AT', expected one of KNOWS, "
                                             r"LIKES$"):
        g.cypher(query % "['LIKES', 'KNOWS']")
    assert g.cypher(query % "['WORKS_AT', 'KNOWS']").to_list() == [
        {"embedded": 4, "skipped": 0, "dimension": 2, "model": "toy-2"}]
    assert g.relationship_embedding("KNOWS", "context", (1, 2)) == [14.0, 1.0]
    assert len(g.relationship_embeddings("WORKS_AT", "context")) == 2
    # A model of another width: the engine's own words, without the CALL prefix.
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 2.0, 3.0]})

    class Wide(ToyModel):
        dimension = 2
        model_id = None

    g.set_embedder(Wide())
    with pytest.raises(tessel.KgError) as info:
        g.cypher((query % "['KNOWS']").replace("()-[r]->()", "()-[r:KNOWS]->()"))
    assert str(info.value).endswith(": the model produces 2-d vectors but the existing relationship store is 3-d "
                                    "and retained vectors would remain")
    assert "CALL db.relationship_embeddings.embed" not in str(info.value)


# ---- several query vectors of one statement over the same stores -----------------------------------------------

def cites_graph(n, dim, seed=3):
    rng = np.random.default_rng(seed)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i})", params={"n": n})
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:CITES {w: a.id, note: 'cites'}]->(b)")
    vectors = rng.normal(size=(n - 1, dim)).astype(np.float32)
    g.cypher("MATCH ()-[r:CITES]->() WITH collect({relationship: r, vector: $vs[r.w - 1]}) AS es "
             "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'note', entries: es}) YIELD stored "
             "RETURN stored", params={"vs": vectors.tolist()})
    return g, vectors


SEVERAL = ("UNWIND range(0, size($qs) - 1) AS i "
           "CALL db.relationship_embeddings.query({text_column: 'note', type: 'CITES', vector: $qs[i], top_k: $k{extra}}) "
           "YIELD relationship, score, search_method RETURN i, relationship.w AS w, score, search_method")


@pytest.mark.parametrize("indexed,extra,method", [(False, "", "exact"), (True, "", "hnsw"),
                                                  (True, ", exact: true", "exact")])
def test_query_vectors_of_one_statement_are_searched_together(indexed, extra, method):
    g, vectors = cites_graph(600, 8)
    if indexed:
        g.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'note'})")
    queries = np.random.default_rng(9).normal(size=(6, 8)).astype(np.float32)
    rows = g.cypher(SEVERAL.replace("{extra}", extra), params={"qs": queries.tolist(), "k": 5}).to_list()
    assert [r["i"] for r in rows] == [i for i in range(6) for _ in range(5)]
    assert {r["search_method"] for r in rows} == {method}
    exact = (vectors @ queries.T) / np.outer(np.linalg.norm(vectors, axis=1), np.linalg.norm(queries, axis=1))
    recall = []
    for i in range(6):
        got = [r for r in rows if r["i"] == i]
        assert [r["score"] for r in got] == sorted((r["score"] for r in got), reverse=True)
        for r in got:
            assert r["score"] == pytest.approx(float(exact[r["w"] - 1, i]), rel=1e-5)
        truth = (np.argsort(-exact[:, i], kind="stable")[:5] + 1).tolist()
        if method == "exact":
            assert [r["w"] for r in got] == truth
        recall.append(len(set(truth) & {r["w"] for r in got}) / 5)
        # The same hits as the query searched alone.
        alone = g.cypher(SEVERAL.replace("{extra}", extra), params={"qs": [queries[i].tolist()], "k": 5}).to_list()
        assert [(r["w"], r["score"], r["search_method"]) for r in alone] == \
            [(r["w"], r["score"], r["search_method"]) for r in got]
    assert np.mean(recall) >= 0.9


def test_calls_over_other_stores_or_refused_ones_read_as_one_by_one():
    g, vectors = cites_graph(40, 4)
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 2 CREATE (a)-[:LINKS {w: a.id, note: 'links'}]->(b)")
    g.cypher("MATCH ()-[r:LINKS]->() WITH collect({relationship: r, vector: [1.0, 0.0, 0.0, toFloat(r.w)]}) AS es "
             "CALL db.relationship_embeddings.set({type: 'LINKS', text_column: 'note', entries: es}) YIELD stored "
             "RETURN stored")
    q = [0.5, -1.0, 0.25, 2.0]
    mixed = ("UNWIND $calls AS c CALL db.relationship_embeddings.query({text_column: 'note', types: c.types, "
             "vector: c.v, top_k: c.k}) YIELD relationship, score RETURN c.n AS n, type(relationship) AS t, "
             "relationship.w AS w, score")
    calls = [{"n": 0, "types": ["CITES"], "v": q, "k": 3}, {"n": 1, "types": ["LINKS"], "v": q, "k": 2},
             {"n": 2, "types": ["CITES", "LINKS"], "v": q, "k": 4}, {"n": 3, "types": ["CITES"], "v": q, "k": 0},
             {"n": 4, "types": ["CITES"], "v": [-x for x in q], "k": 1}]
    rows = g.cypher(mixed, params={"calls": calls}).to_list()
    one_by_one = [r for c in calls for r in g.cypher(mixed, params={"calls": [c]}).to_list()]
    assert rows == one_by_one
    assert [r["n"] for r in rows] == [0, 0, 0, 1, 1, 2, 2, 2, 2, 4]
    # Through db.embeddings.query: relationship calls searched together, node calls answered in their place.
    g.cypher("MATCH (p:P) SET p.note = 'p'")
    g.set_node_embeddings("P", "note", {i: [1.0, float(i), 0.0, 0.5] for i in range(1, 41)})
    for entity, kind in (("relationship", "CITES"), ("node", "P")):
        routed = ("UNWIND $qs AS q CALL db.embeddings.query({entity: '%s', text_column: 'note', type: '%s', "
                  "vector: q, top_k: 2}) YIELD score RETURN q, score" % (entity, kind))
        qs = [q, [-x for x in q], [1.0, 0.0, 0.0, 0.0]]
        rows = g.cypher(routed, params={"qs": qs}).to_list()
        assert len(rows) == 6
        assert rows == [r for v in qs for r in g.cypher(routed, params={"qs": [v]}).to_list()]
    # The first refusal in row order is the statement's, as calls one by one meet it.
    for bad, message in [({"n": 1, "types": ["CITES"], "v": [1.0, 0.0], "k": 3},
                          "Query dimension 2 does not match store dimension 4 of 'CITES.note'"),
                         ({"n": 1, "types": ["NOPE"], "v": q, "k": 3}, "No relationship embedding store 'NOPE.note'"),
                         ({"n": 1, "types": [], "v": q, "k": 3}, "'types' is empty")]:
        later = {"n": 2, "types": ["CITES"], "v": [float("nan")] * 4, "k": 3}
        with pytest.raises(tessel.KgError, match=message):
            g.cypher(mixed, params={"calls": [calls[0], bad, later]})


def test_refreshing_a_relationship_store_without_an_index_names_the_build_call():
    g = people()
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 0.0]})
    with pytest.raises(ValueError) as info:
        g.refresh_relationship_vector_index("KNOWS", "context")
    assert str(info.value) == (
        "no vector index on relationship store 'KNOWS.context_emb' to refresh — none was built, or a delete of an "
        "embedded relationship or an endpoint (or a vacuum()) dropped it. Build one with "
        "build_relationship_vector_index('KNOWS', 'context').")
    with pytest.raises(tessel.KgError) as info:
        g.cypher("CALL db.relationship_embeddings.refresh_index({type: 'KNOWS', text_column: 'context'}) "
                 "YIELD refreshed RETURN refreshed")
    assert str(info.value).endswith(
        "Build one with CALL db.relationship_embeddings.build_index({type: 'KNOWS', text_column: 'context'}).")
    with pytest.raises(ValueError) as info:
        g.refresh_relationship_vector_index("KNOWS", "context_emb")
    assert str(info.value) == ("No relationship embedding store 'KNOWS.context_emb'. Did you mean 'context'? The text "
                               "column is 'context'; 'context_emb' is the embedding store's own name.")


def test_a_merged_query_checks_every_store_dimension_then_one_metric():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, note: 'a'})-[:R {note: 'x'}]->(:B {id: 2, note: 'b'})-[:S {note: 'y'}]->"
             "(:A {id: 3, note: 'c'})")
    for entity, kind, pattern in [("node", "A", "(n:A)"), ("node", "B", "(n:B)"),
                                  ("relationship", "R", "()-[n:R]->()"), ("relationship", "S", "()-[n:S]->()")]:
        metric = "dot_product" if kind in ("B", "S") else "cosine"
        g.cypher(f"MATCH {pattern} WITH collect({{{entity}: n, vector: [1.0, 0.0]}}) AS es "
                 f"CALL db.{entity}_embeddings.set({{type: '{kind}', text_column: 'note', entries: es, "
                 f"metric: '{metric}'}}) YIELD stored RETURN stored")
    cases = [
        ("db.node_embeddings.query", "[1.0, 0.0]",
         "CALL db.node_embeddings.query: Node embedding stores 'A.note' (metric 'cosine') and 'B.note' (metric "
         "'dot_product') score under different metrics, so one merged ranking would compare scores on different "
         "scales. Query the types separately, or pass metric to score every store under one."),
        ("db.node_embeddings.query", "[1.0, 0.0, 0.0]",
         "CALL db.node_embeddings.query: Query dimension 3 does not match store dimension 2 of 'A.note'"),
        ("db.relationship_embeddings.query", "[1.0, 0.0]",
         "Relationship embedding stores 'R.note' (metric 'cosine') and 'S.note' (metric 'dot_product') score under "
         "different metrics, so one merged ranking would compare scores on different scales. Query the types "
         "separately, or pass metric to score every store under one."),
        ("db.relationship_embeddings.query", "[1.0, 0.0, 0.0]",
         "Query dimension 3 does not match store dimension 2 of 'R.note'"),
    ]
    for procedure, vector, message in cases:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(f"CALL {procedure}({{text_column: 'note', vector: {vector}}}) YIELD score RETURN score")
        assert message in str(err.value), (procedure, vector)
    rows = g.cypher("CALL db.relationship_embeddings.query({text_column: 'note', vector: [1.0, 0.0], "
                    "metric: 'cosine'}) YIELD score RETURN score").to_list()
    assert len(rows) == 2
