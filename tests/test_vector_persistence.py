"""Stores and their indexes after save/load, after a killed durable writer, and after a failed write."""
import os
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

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


def test_a_failed_statement_keeps_the_vectors_and_the_index():
    g, vectors = build(n=60)
    g.build_vector_index("Doc", "body")
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (d:Doc) WHERE d.id IN [20, 59] DETACH DELETE d RETURN 1/0")
    assert g.node_embedding("Doc", "body", 20) == pytest.approx(vectors[20].tolist())
    assert g.node_embeddings("Doc", "body") == build(n=60)[0].node_embeddings("Doc", "body")
    assert g.has_vector_index("Doc", "body")


def vector_index_section(data):
    """(offset, stored bytes) of the vector_index section of a graph file."""
    import json
    import struct

    head_len = struct.unpack_from("<I", data, 9)[0]
    head = json.loads(data[13 : 13 + head_len])
    at = 13 + head_len + head["topology_compressed_size"]
    at += sum(s["compressed_size"] for s in head["column_sections"])
    for key in ("embeddings", "edge_embeddings", "timeseries", "secondary_labels"):
        at += head.get(f"{key}_compressed_size", 0)
    return head, at, data[at : at + head["vector_index_compressed_size"]]


def zstd(args, data):
    return subprocess.run(["zstd", "-q", *args], input=data, capture_output=True, check=True).stdout


@pytest.mark.skipif(not __import__("shutil").which("zstd"), reason="needs the zstd command")
def test_the_vector_index_section_is_framed_and_another_version_is_passed_over(capfd):
    import json
    import struct
    import zlib

    g, vectors = build(n=60)
    g.build_vector_index("Doc", "body", m=8)
    data = g.to_bytes()
    head, at, stored = vector_index_section(data)
    payload = zstd(["-d", "-c"], stored)
    assert payload[:8] == b"TQZVIDX1" and payload[8:12] == struct.pack("<I", 3)

    # The same section with layout version 2 behind the magic: the graph loads
    # with its vectors and no index, and says nothing about it.
    other = zstd(["-1", "-c", "--check"], payload[:8] + struct.pack("<I", 2) + payload[12:])
    head["vector_index_compressed_size"] = len(other)
    head["section_digests"]["vector_index"] = zlib.crc32(other)
    text = json.dumps(head, separators=(",", ":")).encode()
    rest = data[at + len(stored) :]
    if rest[-8:-4] == b"RGFH":
        rest = rest[:-8]
    crafted = data[:9] + struct.pack("<I", len(text)) + text + data[13 + struct.unpack_from("<I", data, 9)[0] : at]
    crafted += other + rest
    capfd.readouterr()
    loaded = tessel.from_bytes(crafted)
    assert capfd.readouterr().err == ""
    assert not loaded.has_vector_index("Doc", "body")
    assert loaded.node_embeddings("Doc", "body") == g.node_embeddings("Doc", "body")
    assert loaded.vector_search("body", vectors[5], top_k=3) == g.vector_search("body", vectors[5], top_k=3, exact=True)


def test_every_index_drop_is_logged_even_when_there_was_nothing_to_drop(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:Doc {id: 1, body: 'a'}), (:Doc {id: 2, body: 'b'})")
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    for store, dropped in ((("Doc", "body"), False), (("Doc", "title"), False)):
        lsn = tessel._wal_next_lsn(g)
        assert g.drop_vector_index(*store) is dropped
        assert tessel._wal_next_lsn(g) == lsn + 1, store
    g.build_vector_index("Doc", "body")
    assert g.drop_vector_index("Doc", "body") is True
    del g
    reopened = tessel.open(path)
    assert not reopened.has_vector_index("Doc", "body")
    assert reopened.node_embeddings("Doc", "body") == {1: [1.0, 0.0], 2: [0.0, 1.0]}


@pytest.mark.parametrize("shape", ["in order", "set in reverse", "after a deletion"])
def test_a_store_answers_the_same_after_save_and_load_whatever_the_order_of_its_rows(tmp_path, shape):
    n = 500
    vectors = np.random.default_rng(9).normal(size=(n, 8)).astype(np.float32)
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n)), "body": ["x"] * n}), "Doc", "id")
    order = range(n - 1, -1, -1) if shape == "set in reverse" else range(n)
    g.set_node_embeddings("Doc", "body", {i: vectors[i].tolist() for i in order})
    if shape == "after a deletion":
        g.cypher("MATCH (d:Doc {id: 7}) DETACH DELETE d")  # the last row moves into its place
    g.build_vector_index("Doc", "body")
    queries = vectors[[3, 7, 250, 499]]
    before = [g.vector_search("body", q, top_k=10) for q in queries]
    stored = g.node_embeddings("Doc", "body")
    assert len(stored) == (n - 1 if shape == "after a deletion" else n)

    path = str(tmp_path / "g.tqz")
    g.save(path)
    back = tessel.load(path)
    assert back.has_vector_index("Doc", "body")
    assert back.node_embeddings("Doc", "body") == stored
    assert [back.vector_search("body", q, top_k=10) for q in queries] == before
    for q, hits in zip(queries, before):
        assert back.vector_search("body", q, top_k=10, exact=True)[0]["id"] == hits[0]["id"]
    # A deletion after the load moves rows of the loaded store.
    back.cypher("MATCH (d:Doc {id: 250}) DETACH DELETE d")
    assert 250 not in back.node_embeddings("Doc", "body")
    assert back.node_embeddings("Doc", "body")[499] == stored[499]
    assert all(h["id"] != 250 for h in back.vector_search("body", vectors[250], top_k=10))
