"""An independent copy of a graph: its own identity, so cached plans and
results of its source never answer for it."""

from tessel import KnowledgeGraph

COUNT = "MATCH (n:P) RETURN count(n) AS c"


def count(g):
    return g.cypher(COUNT).scalar()


def test_copies_written_alike_never_share_cached_answers():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    assert count(g) == 1
    a, b = g.copy(), g.copy()
    # Each copy makes one write, so both stand at the same version number.
    a.cypher("CREATE (:P {id: 2})")
    b.cypher("CREATE (:Q {id: 2})")
    assert (count(g), count(a), count(b)) == (1, 2, 1)
    g.cypher("CREATE (:P {id: 3}), (:P {id: 4})")
    assert (count(g), count(a), count(b)) == (3, 2, 1)


def test_embedding_stores_travel_with_whole_copies_only():
    import copy
    import warnings

    import pytest

    g = KnowledgeGraph()
    g.cypher("CREATE (a:Doc {id: 1, text: 'x'})-[:R {note: 'n'}]->(b:Doc {id: 2, text: 'y'})")
    g.set_embeddings("Doc", "text", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.set_embeddings("R", "note", {(1, 2): [0.5, 0.5]}, entity="relationship")
    g.build_vector_index("Doc", "text")
    # A copy is the whole graph: its stores and vector index come along, and
    # stay its own.
    for whole in (g.copy(), copy.copy(g), copy.deepcopy(g)):
        assert len(whole.embeddings("Doc", "text")) == 2 and whole.has_vector_index("Doc", "text")
        assert whole.embeddings("R", "note", entity="relationship")[0]["vector"] == [0.5, 0.5]
        whole.remove_embeddings("Doc", "text")
        assert len(g.embeddings("Doc", "text")) == 2
    # A subgraph starts as a new graph holding the selected nodes.
    sub = g.select("Doc").to_subgraph()
    assert count(sub) == 0 and sub.cypher("MATCH (n:Doc) RETURN count(n)").scalar() == 2
    with pytest.raises(Exception, match="No node embedding store 'Doc.text'"):
        sub.embeddings("Doc", "text")
    # A merge leaves the source's stores behind and says so.
    target = KnowledgeGraph()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        target.extend(g)
    assert [str(w.message) for w in caught] == [
        "extend: the source graph has 1 embedding store(s) which are NOT merged. Re-run "
        "set_embeddings()/add_embeddings() on the merged graph to rebuild them."
    ]
    with pytest.raises(Exception, match="No node embedding store 'Doc.text'"):
        target.embeddings("Doc", "text")
