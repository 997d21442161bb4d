"""Embedding models, text embedding and supplied vectors: what reaches the stores and what is refused."""
import math

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


class ToyModel:
    """A deterministic 3-d embedder that counts its calls."""

    dimension = 3
    model_id = "toy-3"

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def embed(self, texts):
        self.calls.append(list(texts))
        if self.answer is not None:
            return self.answer(texts)
        return [[float(len(t)), float(t.count("a")), 1.0] for t in texts]


def docs():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'alpha'}), (:Doc {id: 2, body: 'beta gamma'}), (:Doc {id: 3, body: ''})")
    return g


def test_set_embedder_checks_the_model_protocol():
    g = KnowledgeGraph()
    with pytest.raises(AttributeError, match=r"^model must have a 'dimension' attribute \(int\)$"):
        g.set_embedder(object())

    class NoEmbed:
        dimension = 3

    with pytest.raises(AttributeError, match=r"^model must have an 'embed' method$"):
        g.set_embedder(NoEmbed())

    class Textual(ToyModel):
        dimension = "3"

    with pytest.raises(TypeError):
        g.set_embedder(Textual())
    assert g.set_embedder(None) is None


def test_embed_texts_counts_and_skips_what_is_already_embedded():
    g = docs()
    model = ToyModel()
    g.set_embedder(model)
    report = g.embed_texts("Doc", "body", show_progress=False)
    assert report == {"embedded": 2, "skipped": 1, "skipped_existing": 0, "reembedded_changed": 0, "dimension": 3}
    assert list(report) == ["embedded", "skipped", "skipped_existing", "reembedded_changed", "dimension"]
    assert g.node_embedding("Doc", "body", 1) == [5.0, 2.0, 1.0]
    calls = len(model.calls)
    again = g.embed_texts("Doc", "body", show_progress=False)
    assert again["embedded"] == 0 and again["skipped_existing"] == 2
    assert len(model.calls) == calls  # the model was not asked to embed

    # Without a model, nothing left to embed still answers from the store.
    g.set_embedder(None)
    idle = g.embed_texts("Doc", "body", show_progress=False)
    assert idle == {"embedded": 0, "skipped": 1, "skipped_existing": 2, "reembedded_changed": 0, "dimension": 3}

    g.cypher("MATCH (d:Doc {id: 2}) SET d.body = 'beta delta aaa'")
    g.set_embedder(model)
    changed = g.embed_texts("Doc", "body", mode="changed", show_progress=False)
    assert (changed["embedded"], changed["reembedded_changed"], changed["skipped_existing"]) == (1, 1, 1)
    assert g.node_embedding("Doc", "body", 2) == [14.0, 5.0, 1.0]


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda texts: [[1.0, 2.0, 3.0]] * (len(texts) - 1), "the model returned 1 vectors for 2 texts"),
        (lambda texts: [[1.0, 2.0]] * len(texts), "the model returned a vector of dimension 2 (expected 3)"),
        (
            lambda texts: [[1.0, math.nan, 3.0]] * len(texts),
            "the model returned an invalid vector: vector coordinate 1 must be finite (got NaN)",
        ),
    ],
)
def test_a_bad_answer_of_the_model_changes_nothing(answer, message):
    g = docs()
    g.set_embedder(ToyModel(answer))
    with pytest.raises(ValueError) as caught:
        g.embed_texts("Doc", "body", show_progress=False)
    assert str(caught.value) == message
    assert g.node_embedding_dim("Doc", "body") is None


def test_two_vectors_for_three_texts_leaves_the_store_as_it_was():
    g = docs()
    g.cypher("CREATE (:Doc {id: 4, body: 'delta'})")
    g.set_embedder(ToyModel())
    g.embed_texts("Doc", "body", show_progress=False)
    before = g.node_embeddings("Doc", "body")
    g.cypher("CREATE (:Doc {id: 5, body: 'x'}), (:Doc {id: 6, body: 'y'}), (:Doc {id: 7, body: 'z'})")
    g.set_embedder(ToyModel(lambda texts: [[1.0, 1.0, 1.0]] * 2))
    with pytest.raises(ValueError, match=r"^the model returned 2 vectors for 3 texts$"):
        g.embed_texts("Doc", "body", show_progress=False)
    assert g.node_embeddings("Doc", "body") == before


def test_embedding_refusals_name_the_remedy():
    g = docs()
    with pytest.raises(ValueError) as caught:
        g.embed_texts("Doc", "body", mode="ALL", show_progress=False)
    assert str(caught.value) == (
        "embed_texts(mode=\"ALL\"): unknown mode. Use 'missing' (default), 'changed' (re-embed nodes whose text "
        "changed), or 'all'."
    )
    with pytest.raises(ValueError, match=r"^Node type 'Nope' does not exist in the graph$"):
        g.embed_texts("Nope", "body", show_progress=False)
    with pytest.raises(RuntimeError, match=r"^No embedding model registered\. Call g\.set_embedder\(model\) first"):
        g.embed_texts("Doc", "body", show_progress=False)
    with pytest.raises(ValueError, match=r"embed_texts\(entity='edge'\): entity must be 'node'"):
        g.embed_texts("Doc", "body", entity="edge")

    class Failing(ToyModel):
        def embed(self, texts):
            raise KeyError("boom")

    g.set_embedder(Failing())
    with pytest.raises(RuntimeError, match=r"^embedder\.embed\(\) failed: KeyError: 'boom'$"):
        g.embed_texts("Doc", "body", show_progress=False)

    g.set_embedder(ToyModel())
    g.embed_texts("Doc", "body", show_progress=False)

    class Wider(ToyModel):
        dimension = 4
        model_id = "toy-3"

    g.set_embedder(Wider())
    g.cypher("CREATE (:Doc {id: 9, body: 'new'})")
    with pytest.raises(ValueError, match=r"the model produces 4-d vectors but the existing 'Doc\.body_emb' store is 3-d"):
        g.embed_texts("Doc", "body", show_progress=False)

    class Other(ToyModel):
        model_id = "other"

    g.set_embedder(Other())
    with pytest.raises(ValueError, match=r"generated by model 'toy-3', but the current model is 'other'"):
        g.embed_texts("Doc", "body", show_progress=False)
    assert g.embed_texts("Doc", "body", mode="all", show_progress=False)["embedded"] == 3


def test_supplied_vectors_are_checked_whole():
    g = docs()
    assert g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0], 2: [0.0, 1.0], 99: [1.0, 1.0]}) == {
        "embeddings_stored": 2,
        "dimension": 2,
        "skipped": 1,
    }
    cases = [
        ({1: [1.0, math.inf]}, "Invalid embedding: vector coordinate 1 must be finite (got inf)"),
        ({1: [1.0, 2.0, 3.0]}, "Inconsistent embedding dimension: store has 2 but got 3"),
    ]
    for entries, message in cases:
        with pytest.raises(ValueError) as caught:
            g.add_node_embeddings("Doc", "body", entries)
        assert str(caught.value) == message
    for metric, message in [
        ("dot_product", "Store metric is 'cosine', but this batch requested 'dot_product'"),
        ("Cosine", "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
    ]:
        with pytest.raises(ValueError) as caught:
            g.add_node_embeddings("Doc", "body", {1: [3.0, 3.0]}, metric=metric)
        assert str(caught.value) == message
    with pytest.raises(ValueError, match=r"^Inconsistent embedding dimensions: expected 2 but got 3$"):
        g.set_node_embeddings("Doc", "body", {1: [1.0, 2.0], 2: [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match=r"^Source column 'body_emb' not found on any 'Doc' node\."):
        g.set_node_embeddings("Doc", "body_emb", {1: [1.0, 2.0]})
    assert g.embeddings("Doc", "body") == {1: [1.0, 0.0], 2: [0.0, 1.0]}

    added = g.add_embeddings("Doc", "body", {3: [0.5, 0.5], 1: [2.0, 0.0]})
    assert added == {"embeddings_stored": 3, "dimension": 2, "skipped": 0, "store_created": False}
    assert g.embedding("Doc", "body", 1) == [2.0, 0.0]
    assert g.embedding("Doc", "body", 42) is None
    assert g.embedding_dim("Doc", "body") == 2 and g.embedding_dim("Doc", "nope") is None
    with pytest.raises(TypeError, match=r"add_embeddings\(\): `relationship_keys` belongs to entity='relationship'"):
        g.add_embeddings("Doc", "body", {}, relationship_keys={})

    g.remove_embeddings("Doc", "body")
    with pytest.raises(ValueError, match=r"^No node embedding store 'Doc\.body'\."):
        g.node_embedding("Doc", "body", 1)
    with pytest.raises(ValueError, match=r"^No node embedding store 'Doc\.body'\."):
        g.remove_embeddings("Doc", "body")


def test_selection_form_of_embeddings_refuses_ids_shared_across_types():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "t": ["x"]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": [1], "t": ["y"]}), "B", "id")
    g.set_node_embeddings("A", "t", {1: [1.0]})
    assert g.embeddings("t") == {1: [1.0]}
    g.set_node_embeddings("B", "t", {1: [2.0]})
    with pytest.raises(Exception, match=r"ids are unique per type, not across types"):
        g.embeddings("t")


EMBED = ("MATCH (n:Doc) WITH n ORDER BY n.id WITH collect(n) AS ns "
         "CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', nodes: ns%s}) "
         "YIELD embedded, skipped, dimension, model RETURN embedded, skipped, dimension, model")


def test_the_embed_procedure_embeds_the_selected_nodes():
    g = docs()
    with pytest.raises(tessel.KgError, match="CALL db.node_embeddings.embed: node embedding generation requires a "
                                             "registered embedder"):
        g.cypher(EMBED % "")
    model = ToyModel()
    g.set_embedder(model)
    assert g.cypher(EMBED % "").to_list() == [{"embedded": 2, "skipped": 1, "dimension": 3, "model": "toy-3"}]
    assert g.node_embedding("Doc", "body", 1) == [5.0, 2.0, 1.0]
    calls = len(model.calls)
    assert g.cypher(EMBED % "").to_list()[0]["embedded"] == 0 and len(model.calls) == calls
    # Only the listed node whose text changed is embedded again.
    g.cypher("MATCH (d:Doc {id: 2}) SET d.body = 'beta delta aaa'")
    changed = g.cypher("MATCH (n:Doc {id: 2}) CALL db.embeddings.embed({type: 'Doc', text_column: 'body', "
                       "nodes: [n], mode: 'changed'}) YIELD embedded RETURN embedded").scalar()
    assert changed == 1 and g.node_embedding("Doc", "body", 2) == [14.0, 5.0, 1.0]
    # A failed statement leaves the store as it was.
    g.cypher("MATCH (d:Doc {id: 1}) SET d.body = 'alphabet'")
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', "
                 "nodes: [n], mode: 'changed'}) YIELD embedded RETURN embedded / 0")
    assert g.node_embedding("Doc", "body", 1) == [5.0, 2.0, 1.0]
    g.cypher("CREATE (:Note {id: 9, body: 'x'})")
    refusals = [
        (EMBED % ", mode: 'ALL'", "CALL db.node_embeddings.embed: unknown mode 'ALL'; use missing, changed, or all"),
        (EMBED % ", batch_size: 0", "CALL db.node_embeddings.embed: 'batch_size' must be a positive integer"),
        (EMBED % ", metric: 'euclidean', mode: 'all'",
         "CALL db.node_embeddings.embed: Store metric is 'cosine', but this pass requested 'euclidean'"),
        ((EMBED % "").replace("nodes: ns", "nodes: ns + ns"), "appears more than once"),
        ("MATCH (n:Note) CALL db.node_embeddings.embed({types: ['Doc', 'Memo'], text_column: 'body', nodes: [n]}) "
         "YIELD embedded RETURN embedded", "nodes[0] has type 'Note', expected one of Doc, Memo"),
    ]
    for query, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(query)
        assert message in str(info.value), query
    # A model of another width would leave 3-d vectors of unlisted nodes beside its own.
    class Narrow(ToyModel):
        dimension = 2

    g.set_embedder(Narrow(lambda texts: [[1.0, 1.0]] * len(texts)))
    g.cypher("CREATE (:Doc {id: 5, body: 'new'})")
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc {id: 5}) CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', "
                 "nodes: [n]}) YIELD embedded RETURN embedded")
    assert ("CALL db.node_embeddings.embed: the model produces 2-d vectors but the existing node store is 3-d and "
            "retained vectors would remain") in str(info.value)
    g.set_embedder(ToyModel(lambda texts: [[1.0, 1.0, 1.0]] * (len(texts) - 1)))
    with pytest.raises(tessel.KgError, match="the model returned 2 vectors for 3 texts"):
        g.cypher(EMBED % ", mode: 'all'")
    assert g.node_embedding_dim("Doc", "body") == 3 and g.node_embedding("Doc", "body", 5) is None
    # Two types in one call: counts summed, the shared dimension and model.
    g.set_embedder(model)
    both = g.cypher("MATCH (n) WHERE n:Doc OR n:Note WITH collect(n) AS ns "
                    "CALL db.node_embeddings.embed({types: ['Doc', 'Note'], text_column: 'body', nodes: ns}) "
                    "YIELD embedded, skipped, dimension, model RETURN embedded, skipped, dimension, model").to_list()
    assert both == [{"embedded": 2, "skipped": 1, "dimension": 3, "model": "toy-3"}]


def test_the_remove_procedure_names_a_repeated_node_and_a_missing_store():
    g = docs()
    g.add_embeddings("Doc", "body", {1: [1.0, 0.0, 0.0], 2: [0.0, 1.0, 0.0]})
    refusals = [
        ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.remove({type: 'Doc', text_column: 'body', nodes: [n, n]}) "
         "YIELD removed RETURN removed",
         "CALL db.node_embeddings.remove: node Doc:2 appears more than once (nodes[0] and nodes[1])"),
        ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.remove({type: 'Doc', text_column: 'title', nodes: [n]}) "
         "YIELD removed RETURN removed",
         "No embedding store 'Doc.title_emb'"),
    ]
    for query, message in refusals:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(query)
        assert str(info.value).endswith(message), query
    assert g.cypher("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.remove({type: 'Doc', text_column: 'body', "
                    "nodes: [n]}) YIELD removed RETURN removed").scalar() == 1
    assert g.embedding("Doc", "body", 2) is None and g.embedding("Doc", "body", 1) == [1.0, 0.0, 0.0]
