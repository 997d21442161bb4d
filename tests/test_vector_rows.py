"""Supplied vectors as an (ids, vectors) pair of arrays: the same store as the dict of rows, and the same refusals."""
import numpy as np
import pandas as pd
import pytest

from tessel import KnowledgeGraph


def graph(n=6):
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(1, n + 1), "body": ["x"] * n}), "Doc", "id")
    return g


def rows(n=6, dim=5, seed=3):
    return np.random.default_rng(seed).normal(size=(n, dim))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("ids", [np.arange(1, 7), np.arange(1, 7, dtype=np.int32), list(range(1, 7))],
                         ids=["int64 array", "int32 array", "list"])
def test_pair_writes_the_store_the_dict_writes(dtype, ids):
    data = rows().astype(dtype)
    by_pair, by_dict = graph(), graph()
    got = by_pair.set_node_embeddings("Doc", "body", (ids, data))
    want = by_dict.set_node_embeddings("Doc", "body", {i + 1: data[i] for i in range(6)})
    assert got == want == {"embeddings_stored": 6, "dimension": 5, "skipped": 0}
    assert by_pair.embeddings("Doc", "body") == by_dict.embeddings("Doc", "body")
    assert [by_pair.embedding("Doc", "body", i) for i in range(1, 7)] == [
        by_dict.embedding("Doc", "body", i) for i in range(1, 7)]
    q = rows(1, 5, seed=9)[0]
    assert by_pair.vector_search("body", q, top_k=3) == by_dict.vector_search("body", q, top_k=3)


def test_pair_reads_any_layout():
    data = rows(6, 10)
    g = graph()
    # Every other column (a strided view), and the transpose of a Fortran-order copy.
    g.set_node_embeddings("Doc", "body", (np.arange(1, 7), data[:, ::2]))
    assert g.embedding("Doc", "body", 2) == [float(np.float32(x)) for x in data[1, ::2]]
    g.set_node_embeddings("Doc", "body", (np.arange(6, 0, -1), np.asfortranarray(data).T.T[::-1]))
    assert g.embedding("Doc", "body", 2) == [float(np.float32(x)) for x in data[1]]


def test_pair_skips_unknown_ids_and_keeps_the_last_of_a_repeated_id():
    data = rows(4, 2)
    g = graph()
    got = g.set_node_embeddings("Doc", "body", (np.array([1, 99, 2, 1]), data))
    assert got == {"embeddings_stored": 2, "dimension": 2, "skipped": 1}
    assert g.embedding("Doc", "body", 1) == [float(np.float32(x)) for x in data[3]]
    assert g.embedding("Doc", "body", 2) == [float(np.float32(x)) for x in data[2]]
    added = g.add_node_embeddings("Doc", "body", (np.array([3]), data[:1]))
    assert added == {"embeddings_stored": 3, "dimension": 2, "skipped": 0, "store_created": False}


def test_pair_refusals_change_nothing():
    g = graph()
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0]})
    bad = rows(3, 2)
    bad[2, 1] = np.nan
    cases = [
        ((np.arange(1, 4), bad), ValueError, r"^Invalid embedding: vector coordinate 1 must be finite \(got NaN\)$"),
        ((np.arange(1, 4), rows(3, 2) * np.inf), ValueError, r"^Invalid embedding: vector coordinate 0 must be finite"),
        ((np.arange(1, 4), rows(3, 2)[0]), ValueError, r"must be two-dimensional \(one row per id\), got 1 dimensions"),
        ((np.arange(1, 4), np.zeros((3, 2, 2))), ValueError, r"got 3 dimensions"),
        ((np.arange(1, 3), rows(3, 2)), ValueError, r"^argument 'embeddings': 2 ids but 3 vector rows"),
        ((np.arange(1, 4), rows(3, 2).astype(np.float16)), TypeError, r"must be float32 or float64"),
        ((np.arange(1, 4), [[1.0, 2.0]] * 3), TypeError, r"must be a two-dimensional numpy array, got 'list'"),
        (("abc", rows(3, 2)), TypeError, r"the ids of an \(ids, vectors\) pair must be a sequence of ids, got 'str'"),
    ]
    for embeddings, error, message in cases:
        with pytest.raises(error, match=message):
            g.set_node_embeddings("Doc", "body", embeddings)
    assert g.embeddings("Doc", "body") == {1: [1.0, 0.0]}
    with pytest.raises(ValueError, match=r"^Node type 'Nope' does not exist in the graph$"):
        g.set_node_embeddings("Nope", "body", (np.arange(1, 4), rows(3, 2)))
    with pytest.raises(TypeError, match=r"is not an instance of 'dict'"):
        g.set_node_embeddings("Doc", "body", (np.arange(1, 4), rows(3, 2), None))
