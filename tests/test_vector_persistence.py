"""Stores and their indexes after save/load, after a killed durable writer, and after a failed write."""
import os
import signal
import subprocess
import sys

import numpy as np
import pandas as pd

import tessel
from tessel import KnowledgeGraph


def build(n=600, dim=8, seed=3):
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(n, dim)).astype(np.float32)
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n)), "body": [f"doc {i}" for i in range(n)]}), "Doc", "id")
    g.set_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in range(n)}, metric="dot_product")
    return g, vectors


def test_stores_and_indexes_survive_save_and_load(tmp_path):
    g, vectors = build()
    g.build_vector_index("Doc", "body", m=8)
    query = vectors[5]
    before = g.vector_search("body", query, top_k=5)
    for loaded in (tessel.from_bytes(g.to_bytes()),):
        assert loaded.has_vector_index("Doc", "body")
        assert loaded.node_embeddings("Doc", "body") == g.node_embeddings("Doc", "body")
        assert loaded.vector_search("body", query, top_k=5) == before
        assert loaded.vector_search("body", query, top_k=5, exact=True)[0]["id"] == before[0]["id"]


def test_a_killed_durable_writer_keeps_its_vectors_and_index(tmp_path):
    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher(\"UNWIND range(0, 4) AS i CREATE (:Doc {id: i, body: 'text ' + toString(i)})\")\n"
        "class M:\n"
        "    dimension = 2\n"
        "    def embed(self, texts):\n"
        "        return [[float(t[-1]), 1.0] for t in texts]\n"
        "g.set_embedder(M())\n"
        "g.embed_texts('Doc', 'body', show_progress=False)\n"
        "g.add_node_embeddings('Doc', 'body', {4: [9.0, 9.0]})\n"
        "g.build_vector_index('Doc', 'body', metric='euclidean')\n"
        "g.set_node_embeddings('Doc', 'id', {1: [1.0]})\n"
        "g.remove_embeddings('Doc', 'id')\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    g = tessel.open(path)
    assert g.node_embeddings("Doc", "body") == {0: [0.0, 1.0], 1: [1.0, 1.0], 2: [2.0, 1.0], 3: [3.0, 1.0], 4: [9.0, 9.0]}
    assert g.has_vector_index("Doc", "body")
    assert g.embedding_dim("Doc", "id") is None
    assert g.vector_search("body", [2.1, 1.0], top_k=1, metric="euclidean")[0]["id"] == 2
    # The model is the caller's: nothing left to embed needs none.
    assert g.embed_texts("Doc", "body", show_progress=False)["embedded"] == 0


def test_a_failed_log_append_leaves_the_stores_as_they_were(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:Doc {id: 1, body: 'a'}), (:Doc {id: 2, body: 'b'})")
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0]})
    tessel._fail_wal_append(g, True)
    try:
        g.add_node_embeddings("Doc", "body", {2: [0.0, 1.0]})
    except Exception:
        pass
    else:
        raise AssertionError("the append was meant to fail")
    finally:
        tessel._fail_wal_append(g, False)
    assert g.node_embeddings("Doc", "body") == {1: [1.0, 0.0]}
