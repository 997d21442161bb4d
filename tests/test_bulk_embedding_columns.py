"""The "embedding" columns of add_nodes: vectors stored per node, never as
properties, checked with the rest of the frame before anything is written."""

import numpy as np
import pandas as pd
import pytest

import tessel


def test_embedding_columns_become_stores_keyed_by_the_column():
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({
        "id": [1, 2, 3, 4],
        "text_emb": [[1, 0, 0], [0, 1, 0], [0, 0, 1, 5], np.array([0.5, 0.5, 0.0])],  # row 3 has another length
        "doc": [[1.0, 2.0]] * 4,
    })
    g.add_nodes(df, "D", "id", column_types={"text_emb": "embedding", "doc": "Embedding"})
    assert g.node_embeddings("D", "text") == {1: [1.0, 0.0, 0.0], 2: [0.0, 1.0, 0.0], 4: [0.5, 0.5, 0.0]}
    assert g.node_embedding_dim("D", "doc") == 2
    props = g.cypher("MATCH (n:D {id: 1}) RETURN keys(n) AS k").column("k")[0]
    assert "text_emb" not in props and "doc" not in props
    # A second load replaces the store whole.
    g.add_nodes(pd.DataFrame({"id": [2], "text_emb": [[9, 9, 9]]}), "D", "id", column_types={"text_emb": "embedding"})
    assert g.node_embeddings("D", "text") == {2: [9.0, 9.0, 9.0]}


def test_the_last_row_of_a_repeated_id_leaves_its_vector_with_timeseries():
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({"id": [1, 1], "t": ["2020", "2021"], "v": [1.0, 2.0], "e": [[1, 0], [0, 1]]})
    g.add_nodes(df, "P", "id", column_types={"e": "embedding"}, timeseries={"time": "t", "channels": ["v"]})
    assert g.node_embeddings("P", "e") == {1: [0.0, 1.0]}


@pytest.mark.parametrize("cell", [None, "1,2", [1.0, float("nan")], [1, None]])
def test_an_unreadable_vector_fails_the_call_before_any_write(cell):
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({"id": [1, 2], "e": [[1.0, 2.0], cell]})
    with pytest.raises(TypeError, match="embedding column 'e' row 1"):
        g.add_nodes(df, "P", "id", column_types={"e": "embedding"})
    assert g.cypher("MATCH (n) RETURN count(n) AS c").column("c") == [0]


def test_no_first_vector_or_no_node_installs_no_store():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "e": [[]]}), "P", "id", column_types={"e": "embedding"})
    assert g.node_embedding_dim("P", "e") is None


EMBEDDING_WRITER = r"""
import sys
import pandas as pd
import tessel
g = tessel.open(sys.argv[1], durable="full")
g.add_nodes(pd.DataFrame({"id": [1, 2], "e": [[1.0, 2.0], [3.0, 4.0]]}), "P", "id", column_types={"e": "embedding"})
print("committed", flush=True)
sys.stdin.read()
"""


def test_embedding_columns_are_logged_with_their_nodes(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(EMBEDDING_WRITER, path)
    g = tessel.open(path, durable="full")
    assert g.node_embeddings("P", "e") == {1: [1.0, 2.0], 2: [3.0, 4.0]}
