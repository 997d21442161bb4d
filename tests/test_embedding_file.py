"""Embedding stores carried between graphs: the standalone .tqze file (export/import) and copy_embeddings_from."""
import gzip
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tessel
from tessel import KnowledgeGraph


def people(extra=""):
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, bio: 'a'}), (b:Person {id: 2, bio: 'b'}), (c:Person {id: 3, bio: 'c'}), "
        "(x:Company {id: 1, bio: 'x'}), "
        "(a)-[:KNOWS {context: 'school'}]->(b), (b)-[:KNOWS {context: 'work'}]->(c), "
        "(a)-[:WORKS_AT {context: 'engineer', since: 2020}]->(x), "
        "(a)-[:WORKS_AT {context: 'advisor', since: 2023}]->(x)" + extra
    )
    return g


def with_stores(g):
    g.set_embeddings("Person", "bio", {1: [1.0, 0.0, 0.0], 2: [0.0, 1.0, 0.0], 3: [0.0, 0.0, 1.0]},
                     metric="euclidean")
    g.set_embeddings("Company", "bio", {1: [0.5, 0.5]})
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 2.0], (2, 3): [3.0, 4.0]})
    g.set_relationship_embeddings("WORKS_AT", "context", {(1, 1, 2020): [1.0], (1, 1, 2023): [2.0]},
                                  relationship_keys={"WORKS_AT": "since"})
    return g


KEYS = {"WORKS_AT": "since"}


def snapshot(g):
    return {
        "person": g.node_embeddings("Person", "bio"),
        "company": g.node_embeddings("Company", "bio"),
        "knows": g.relationship_embeddings("KNOWS", "context"),
        "works": g.relationship_embeddings("WORKS_AT", "context", relationship_keys=KEYS),
    }


def store_rows(g):
    return g.cypher("CALL db.node_embeddings.list() YIELD * RETURN type, text_column, dimension, count, metric, "
                    "model ORDER BY type, text_column").to_list()


def header(path):
    raw = open(path, "rb").read()
    return raw[:4], struct.unpack("<I", raw[4:8])[0], raw[8], raw[9:]


def test_export_then_import_into_a_fresh_graph_puts_every_vector_back(tmp_path):
    path = str(tmp_path / "e.tqze")
    g = with_stores(people())
    out = g.export_embeddings(path, relationship_keys=KEYS)
    assert out == {"stores": 2, "embeddings": 4, "relationship_stores": 2, "relationship_embeddings": 4}
    magic, version, codec, member = header(path)
    assert (magic, version, codec) == (b"TQZE", 4, 2)
    # The payload is one plain gzip member: mtime 0, OS 255.
    assert member[:4] == b"\x1f\x8b\x08\x00" and member[4:8] == b"\0\0\0\0" and member[9] == 255
    assert gzip.decompress(member)[0] == 2  # two node stores

    fresh = people()
    counts = fresh.import_embeddings(path)
    assert counts == {"stores": 2, "imported": 4, "skipped": 0, "dropped_stores": 0, "relationship_stores": 2,
                      "relationship_imported": 4, "relationship_skipped": 0, "relationship_dropped_stores": 0}
    assert snapshot(fresh) == snapshot(g)
    assert store_rows(fresh) == store_rows(g)
    assert store_rows(fresh)[1]["metric"] == "euclidean"
    q = [0.9, 0.1, 0.0]
    assert (fresh.select("Person").vector_search("bio", q, top_k=3)
            == g.select("Person").vector_search("bio", q, top_k=3))
    assert (fresh.relationship_vector_search("context", [3.0, 4.0], top_k=1, types=["KNOWS"])
            == g.relationship_vector_search("context", [3.0, 4.0], top_k=1, types=["KNOWS"]))

    # Into the same graph: every store as it was.
    same = g.import_embeddings(path)
    assert same["imported"] == 4 and same["relationship_imported"] == 4
    assert snapshot(g) == snapshot(fresh)


def test_embedded_texts_keep_their_model_and_hashes(tmp_path):
    class Toy:
        dimension = 3
        model_name = "toy-1"

        def embed(self, texts):
            return [[float(len(t)), 1.0, 0.5] for t in texts]

    path = str(tmp_path / "e.tqze")
    g = people()
    g.set_embedder(Toy())
    g.embed_texts("Person", "bio", show_progress=False)
    g.export_embeddings(path)
    fresh = people()
    fresh.set_embedder(Toy())
    fresh.import_embeddings(path)
    assert store_rows(fresh) == store_rows(g) and store_rows(g)[0]["model"] == "toy-1"
    # The text hashes came along: nothing needs embedding again.
    assert fresh.embed_texts("Person", "bio", show_progress=False, mode="changed")["embedded"] == 0


def test_import_into_a_graph_missing_nodes_skips_and_warns(tmp_path):
    path = str(tmp_path / "e.tqze")
    g = with_stores(people())
    g.export_embeddings(path, relationship_keys=KEYS)

    partial = KnowledgeGraph()
    partial.cypher("CREATE (:Person {id: 1, bio: 'a'}), (:Person {id: 3, bio: 'c'}), (:Person {id: 2, bio: 'b'})")
    partial.set_embeddings("Person", "bio", {1: [9.0, 9.0]})
    with pytest.warns(UserWarning) as caught:
        counts = partial.import_embeddings(path)
    assert counts["stores"] == 1 and counts["imported"] == 3 and counts["skipped"] == 1
    assert counts["dropped_stores"] == 1  # Company: no node of the file's ids
    assert counts["relationship_imported"] == 0 and counts["relationship_skipped"] == 4
    assert counts["relationship_dropped_stores"] == 2
    texts = [str(w.message) for w in caught]
    assert texts == [
        f"import_embeddings('{path}'): 1 embedding store(s) had zero matches and were dropped (imported=3, "
        "skipped=1, stores_kept=1). Some types in the file don't exist in the current graph, or their node IDs "
        "don't match.",
        f"import_embeddings('{path}'): imported 0 relationship embeddings, skipped 4 — no relationship in the file "
        "connects nodes of this graph by the same type and endpoint ids.",
    ]
    # The file's store replaced the old one, at the file's dimension.
    assert partial.node_embedding("Person", "bio", 3) == [0.0, 0.0, 1.0]

    stranger = KnowledgeGraph()
    stranger.cypher("CREATE (:Person {id: 99})")
    with pytest.warns(UserWarning) as caught:
        assert stranger.import_embeddings(path)["imported"] == 0
    assert "imported 0 embeddings, skipped 4 — no node IDs in the file match" in str(caught[0].message)
    assert "imported 0 relationship embeddings, skipped 4" in str(caught[1].message)
    assert stranger.node_embedding_dim("Person", "bio") is None


def test_filters_choose_node_stores_and_leave_relationships_out(tmp_path):
    g = with_stores(people())
    g.set_embeddings("Person", "name", {1: [1.0]})
    cases = [
        (["Person"], 2, 4),
        ({"Person": []}, 2, 4),
        ({"Person": ["bio"]}, 1, 3),
        ({"Company": ["nope"]}, 0, 0),
        ([], 0, 0),
    ]
    for i, (node_types, stores, vectors) in enumerate(cases):
        path = str(tmp_path / f"f{i}.tqze")
        out = g.export_embeddings(path, node_types, relationship_keys=KEYS)
        assert out == {"stores": stores, "embeddings": vectors, "relationship_stores": 0,
                       "relationship_embeddings": 0}, node_types
        assert header(path)[1] == 3
    for bad in [("Person",), "Person", {"Person"}, {"Person": "bio"}, [1]]:
        with pytest.raises(TypeError):
            g.export_embeddings(str(tmp_path / "bad.tqze"), bad)
    with pytest.raises(TypeError, match=r"^node_types must be a list of strings or a dict of \{str: list\[str\]\}$"):
        g.export_embeddings(str(tmp_path / "bad.tqze"), ("Person",))

    # A graph without stores writes a valid version-3 file holding one zero byte.
    empty = str(tmp_path / "empty.tqze")
    assert KnowledgeGraph().export_embeddings(empty)["stores"] == 0
    magic, version, codec, member = header(empty)
    assert (version, gzip.decompress(member)) == (3, b"\x00")
    assert KnowledgeGraph().import_embeddings(empty)["stores"] == 0


def test_a_parallel_group_needs_a_key_to_leave_or_enter(tmp_path):
    g = with_stores(people())
    path = str(tmp_path / "e.tqze")
    with pytest.raises(tessel.ArgumentError) as info:
        g.export_embeddings(path)
    assert str(info.value) == (
        "Relationship embedding store 'WORKS_AT.context' cannot be carried: 2 'WORKS_AT' relationships connect "
        "(Person id=1) to (Company id=1), and relationship_keys names no key for 'WORKS_AT'. A parallel group is "
        "carried only under a key property whose value is unique within the group: pass "
        "relationship_keys={'WORKS_AT': '<property>'}.")
    assert not os.path.exists(path)
    with pytest.raises(tessel.ArgumentError, match=r"and a member has no 'nope' value\."):
        g.export_embeddings(path, relationship_keys={"WORKS_AT": "nope"})
    g.cypher("MATCH ()-[r:WORKS_AT]->() SET r.tag = 'same'")
    with pytest.raises(tessel.ArgumentError, match=r"and 'tag' repeats the value same within the group\."):
        g.export_embeddings(path, relationship_keys={"WORKS_AT": "tag"})

    # Listing the store as rows refuses a key that cannot tell the group apart.
    with pytest.raises(ValueError) as info:
        g.relationship_embeddings("WORKS_AT", "context", relationship_keys={"WORKS_AT": "nope"})
    assert str(info.value) == (
        "Relationship embedding store 'WORKS_AT.context': 2 'WORKS_AT' relationships connect (Person id=1) to "
        "(Company id=1), and a member has no 'nope' value; the key named in relationship_keys must be unique within "
        "each group")

    # The file records the key property; the target's group is told apart by it.
    g.export_embeddings(path, relationship_keys=KEYS)
    target = people()
    assert target.import_embeddings(path)["relationship_imported"] == 4
    assert target.relationship_embedding("WORKS_AT", "context", (1, 1, 2023), relationship_keys=KEYS) == [2.0]
    # A single relationship is matched unless it holds a different key value.
    single = KnowledgeGraph()
    single.cypher("CREATE (a:Person {id: 1}), (x:Company {id: 1}), (a)-[:WORKS_AT {since: 2020}]->(x)")
    counts = single.import_embeddings(path)
    assert (counts["relationship_stores"], counts["relationship_imported"], counts["relationship_skipped"],
            counts["relationship_dropped_stores"]) == (1, 1, 3, 1)
    assert single.relationship_embeddings("WORKS_AT", "context", relationship_keys=KEYS)[0]["vector"] == [1.0]
    unkeyed = KnowledgeGraph()
    unkeyed.cypher("CREATE (a:Person {id: 1}), (x:Company {id: 1}), (a)-[:WORKS_AT]->(x)")
    with pytest.raises(tessel.ArgumentError, match=r"^Relationship embedding store 'WORKS_AT.context' cannot be "
                                                   r"carried: two carried vectors resolve to the same relationship"):
        unkeyed.import_embeddings(path)
    # A caller's key that the target's group repeats is refused before anything changes.
    target.cypher("MATCH ()-[r:WORKS_AT]->() SET r.tag = 'same'")
    before = snapshot(target)
    with pytest.raises(tessel.ArgumentError, match=r"'tag' repeats the value same"):
        target.import_embeddings(path, relationship_keys={"WORKS_AT": "tag"})
    assert snapshot(target) == before


HEADER_CASES = [
    (b"TQZE\x04\0\0", "File is too small to be a valid .tqze file."),
    (b"TQZF\x04\0\0\0\x02", "Not a valid .tqze file (bad magic bytes)."),
    (b"TQZE\x05\0\0\0\x02", "Embedding file version 5 is newer than supported version 4. Please upgrade tessel."),
    (b"TQZE\x02\0\0\0\x02", "Unsupported pre-0.14 bincode persistence: .tqze embedding file v2. This build reads "
                            "Postcard persistence only. Open the artifact with tessel 0.13.4 and re-save or re-export "
                            "it, then retry; alternatively rebuild it from the original source."),
    (b"TQZE\x03\0\0\0", "Embedding file v3 is truncated before its codec tag."),
    (b"TQZE\x03\0\0\0\x01", "Invalid .tqze codec tag: unknown binary codec version 1"),
    (b"TQZE\x03\0\0\0\x02" + gzip.compress(b"\x00\x01\x00", mtime=0),
     "Failed to deserialize embedding data: binary deserialization failed: payload has 2 trailing bytes"),
    (b"TQZE\x04\0\0\0\x02" + gzip.compress(b"\x00", mtime=0),
     "Failed to deserialize embedding data: binary deserialization failed: postcard-v1 decode failed: Hit the end "
     "of buffer, expected more data"),
    # A count of a billion entries, with the input ending after none of them.
    (b"TQZE\x03\0\0\0\x02" + gzip.compress(b"\x01\x06Person\x03bio\x02\x00\x00\x80\x94\xeb\xdc\x03", mtime=0),
     "Failed to deserialize embedding data: binary deserialization failed: postcard-v1 decode failed: Hit the end "
     "of buffer, expected more data"),
    (b"TQZE\x03\0\0\0\x02" + gzip.compress(b"\x00", mtime=0)[:-3], None),
    (b"TQZE\x03\0\0\0\x02not gzip at all", None),
]


@pytest.mark.parametrize("content,message", HEADER_CASES)
def test_header_and_payload_refusals(tmp_path, content, message):
    path = tmp_path / "bad.tqze"
    path.write_bytes(content)
    g = with_stores(people())
    before = snapshot(g)
    with pytest.raises(OSError) as info:
        g.import_embeddings(str(path))
    if message is None:
        assert str(info.value).startswith("Failed to deserialize embedding data: ")
    else:
        assert str(info.value) == message
    assert snapshot(g) == before


def payload_file(tmp_path, payload, version=3):
    path = tmp_path / "p.tqze"
    path.write_bytes(b"TQZE" + struct.pack("<I", version) + b"\x02" + gzip.compress(payload, mtime=0))
    return str(path)


def node_store_payload(vectors, dimension=2):
    # One store Person.bio, no metric or model; each vector (UniqueId id, floats, no hash).
    out = b"\x01" + b"\x06Person" + b"\x03bio" + bytes([dimension]) + b"\x00\x00" + bytes([len(vectors)])
    for node_id, floats in vectors:
        out += b"\x01" + bytes([node_id * 2]) + bytes([len(floats)]) + b"".join(struct.pack("<f", f) for f in floats)
        out += b"\x00"
    return out


def test_entry_checks_and_a_repeated_node(tmp_path):
    g = with_stores(people())
    before = snapshot(g)
    bad = [
        (node_store_payload([(1, [1.0, 2.0]), (2, [float("nan"), 0.0])]),
         "Invalid embedding in store 'Person.bio' at entry 1: vector coordinate 0 must be finite (got NaN)"),
        (node_store_payload([(1, [1.0])]), "Invalid embedding in store 'Person.bio' at entry 0: expected width 2, got 1"),
    ]
    for payload, message in bad:
        with pytest.raises(OSError) as info:
            g.import_embeddings(payload_file(tmp_path, payload))
        assert str(info.value) == message
    assert snapshot(g) == before
    # Two vectors for one node: the later one stays, both count.
    counts = g.import_embeddings(payload_file(tmp_path, node_store_payload([(1, [1.0, 2.0]), (1, [3.0, 4.0])])))
    assert counts["imported"] == 2 and counts["stores"] == 1
    assert g.node_embeddings("Person", "bio") == {1: [3.0, 4.0]}


def test_a_failed_export_leaves_the_previous_file(tmp_path):
    path = str(tmp_path / "e.tqze")
    g = with_stores(people())
    g.export_embeddings(path, relationship_keys=KEYS)
    kept = open(path, "rb").read()
    with pytest.raises(tessel.ArgumentError):
        g.export_embeddings(path)
    assert open(path, "rb").read() == kept
    with pytest.raises(OSError):
        g.export_embeddings(str(tmp_path / "missing" / "e.tqze"), relationship_keys=KEYS)
    assert os.listdir(tmp_path) == ["e.tqze"]


def test_an_import_survives_a_killed_durable_writer(tmp_path):
    path = str(tmp_path / "e.tqze")
    source = with_stores(people())
    source.export_embeddings(path, relationship_keys=KEYS)
    graph_path = str(tmp_path / "g.tqz")
    people().save(graph_path)
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.import_embeddings(sys.argv[2])\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, graph_path, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    assert snapshot(tessel.open(graph_path)) == snapshot(source)


def test_copy_embeddings_from_another_graph():
    source = with_stores(people())
    target = KnowledgeGraph()
    target.cypher(
        "CREATE (a:Person {id: 1}), (b:Person {id: 2}), (x:Company {id: 1}), (a)-[:KNOWS]->(b), "
        "(a)-[:WORKS_AT {since: 2020}]->(x), (a)-[:WORKS_AT {since: 2023}]->(x)")
    out = target.copy_embeddings_from(source, relationship_keys=KEYS)
    # Person 3 and its KNOWS relationship are not in the target.
    assert out == {"stores_copied": 2, "vectors_copied": 3, "vectors_skipped": 1, "relationship_stores_copied": 2,
                   "relationship_vectors_copied": 3, "relationship_vectors_skipped": 1}
    assert target.node_embeddings("Person", "bio") == {1: [1.0, 0.0, 0.0], 2: [0.0, 1.0, 0.0]}
    assert target.relationship_embedding("KNOWS", "context", (1, 2)) == [1.0, 2.0]
    # A refusal changes nothing.
    with pytest.raises(tessel.ArgumentError, match=r"cannot be carried"):
        people().copy_embeddings_from(source)
    with pytest.raises(TypeError):
        target.copy_embeddings_from(object())
    # The handle itself as the source leaves every store as it was.
    before = snapshot(source)
    assert source.copy_embeddings_from(source, relationship_keys=KEYS)["vectors_copied"] == 4
    assert snapshot(source) == before


def test_copy_matches_a_renamed_node_by_its_unique_title():
    source = KnowledgeGraph()
    source.cypher("CREATE (:Doc {id: 1, title: 'alpha'}), (:Doc {id: 2, title: 'beta'}), (:Doc {id: 3, title: 'beta'})")
    source.set_embeddings("Doc", "title", {1: [1.0], 2: [2.0], 3: [3.0]})
    target = KnowledgeGraph()
    target.cypher("CREATE (:Doc {id: 10, title: 'alpha'}), (:Doc {id: 20, title: 'beta'})")
    out = target.copy_embeddings_from(source)
    assert (out["vectors_copied"], out["vectors_skipped"]) == (1, 2)
    assert target.node_embeddings("Doc", "title") == {10: [1.0]}


def test_carried_stores_replace_whole_stores_and_replay_from_the_log(tmp_path):
    source = KnowledgeGraph()
    source.cypher("CREATE (:Doc {id: 1, title: 'alpha'}), (:Doc {id: 2, title: 'beta'}), (:Ghost {id: 1})")
    source.set_embeddings("Doc", "title", {1: [1.0], 2: [2.0]})
    source.set_embeddings("Ghost", "id", {1: [9.0]})
    path = str(tmp_path / "target.tsl")
    target = tessel.open(path)
    # Doc 2 is renamed, and two target nodes share its title: it is skipped.
    target.cypher("CREATE (:Doc {id: 1, title: 'alpha'}), (:Doc {id: 20, title: 'beta'}), "
                  "(:Doc {id: 21, title: 'beta'})")
    target.set_embeddings("Doc", "title", {21: [5.0]})
    out = target.copy_embeddings_from(source)
    # The Ghost store carries empty: the target has no such type.
    assert (out["stores_copied"], out["vectors_copied"], out["vectors_skipped"]) == (2, 1, 2)
    assert target.node_embeddings("Doc", "title") == {1: [1.0]}, "the target's store is replaced whole"
    del target
    back = tessel.open(path)
    assert back.node_embeddings("Doc", "title") == {1: [1.0]}


def current_generation(root):
    return os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())


def test_a_required_relationship_sidecar_that_is_missing_refuses_the_load(tmp_path):
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (a)-[:KNOWS {context: 'x'}]->(b)")
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [5.0]})
    g.save()
    g.close()
    gen = current_generation(root)
    # Without a checksum record, as older generations were written.
    os.remove(os.path.join(gen, "checksums.txt"))
    edge_path = os.path.join(gen, "edge_embeddings.bin.zst")
    header_path = os.path.join(gen, "disk_graph_meta.json")
    header = json.load(open(header_path))
    meta_path = os.path.join(gen, "metadata.json")
    meta = json.load(open(meta_path))
    intact = open(edge_path, "rb").read()
    missing = ("disk graph sidecar 'edge_embeddings.bin.zst' exists but is corrupt (required relationship-embedding "
               "sidecar is missing)")

    def expect_missing():
        with pytest.raises(tessel.KgError) as refused:
            tessel.load(root)
        assert missing in str(refused.value)

    # Recorded in the metadata, then gone or a directory in its place.
    os.remove(edge_path)
    expect_missing()
    os.mkdir(edge_path)
    expect_missing()
    os.rmdir(edge_path)
    # Edge property format 3 requires it even where the metadata recorded no size.
    meta.pop("edge_embeddings_compressed_size", None)
    json.dump(meta, open(meta_path, "w"))
    json.dump(dict(header, edge_properties_format=3), open(header_path, "w"))
    expect_missing()
    open(edge_path, "wb").write(intact)
    assert tessel.load(root).relationship_embedding("KNOWS", "context", (1, 2)) == [5.0]
    # Format 2 with no size recorded never looks at the file.
    json.dump(dict(header, edge_properties_format=2), open(header_path, "w"))
    open(edge_path, "wb").write(b"not zstd")
    assert tessel.load(root).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 2}]


@pytest.mark.skipif(shutil.which("zstd") is None, reason="needs the zstd command")
def test_disk_sidecars_are_framed_and_unframed_ones_are_refused(tmp_path):
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (a:Person {id: 1, bio: 'a'}), (b:Person {id: 2, bio: 'b'}), (a)-[:KNOWS {context: 'x'}]->(b)")
    g.set_embeddings("Person", "bio", {1: [1.0, 2.0], 2: [3.0, 4.0]})
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [5.0]})
    g.save()
    gen = current_generation(root)
    # Written the way directories were before the frame, and before checksum
    # records: no record.
    os.remove(os.path.join(gen, "checksums.txt"))
    meta_path = os.path.join(gen, "metadata.json")
    meta = json.load(open(meta_path))
    for name, size_key in [("embeddings.bin.zst", "embeddings_compressed_size"),
                           ("edge_embeddings.bin.zst", "edge_embeddings_compressed_size"),
                           ("interner.bin.zst", None)]:
        path = os.path.join(gen, name)
        intact = open(path, "rb").read()
        content = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
        assert content[:9] == b"TQZDSC1\x00\x02"
        # The bare payload, without the frame: the retired format, refused by name.
        bare = subprocess.run(["zstd", "-3", "-c"], input=content[9:], check=True, capture_output=True).stdout
        open(path, "wb").write(bare)
        if size_key:
            meta[size_key] = len(bare)
        json.dump(meta, open(meta_path, "w"))
        with pytest.raises(tessel.KgError) as refused:
            tessel.load(root)
        text = str(refused.value)
        assert name in text
        assert ("Unsupported pre-0.14 bincode persistence: unframed disk sidecar. This build reads Postcard "
                "persistence only. Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; "
                "alternatively rebuild it from the original source.") in text
        open(path, "wb").write(intact)
        if size_key:
            meta[size_key] = len(intact)
    json.dump(meta, open(meta_path, "w"))
    back = tessel.load(root)
    assert back.node_embeddings("Person", "bio") == {1: [1.0, 2.0], 2: [3.0, 4.0]}
    assert back.relationship_embedding("KNOWS", "context", (1, 2)) == [5.0]

    # A relationship sidecar that does not decode refuses the load, naming the file.
    edge_path = os.path.join(gen, "edge_embeddings.bin.zst")
    broken = subprocess.run(["zstd", "-3", "-c"], input=b"TQZDSC1\x00\x02\x05", check=True,
                            capture_output=True).stdout
    intact = open(edge_path, "rb").read()
    open(edge_path, "wb").write(broken)
    meta["edge_embeddings_compressed_size"] = len(broken)
    json.dump(meta, open(meta_path, "w"))
    with pytest.raises(Exception, match=r"disk graph sidecar 'edge_embeddings.bin.zst' exists but is corrupt \("):
        tessel.load(root)
    open(edge_path, "wb").write(intact)
    meta["edge_embeddings_compressed_size"] = len(intact)
    json.dump(meta, open(meta_path, "w"))

    # A frame with another codec tag is refused, naming the file.
    path = os.path.join(gen, "embeddings.bin.zst")
    content_framed = open(path, "rb").read()
    content = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    tagged = subprocess.run(["zstd", "-3", "-c"], input=b"TQZDSC1\x00\x01" + content, check=True,
                            capture_output=True).stdout
    open(path, "wb").write(tagged)
    meta["embeddings_compressed_size"] = len(tagged)
    json.dump(meta, open(meta_path, "w"))
    with pytest.raises(Exception, match=r"disk sidecar has an invalid codec tag: unknown binary codec version 1"):
        tessel.load(root)
    # Every sidecar's failure names the file twice, with what went wrong.
    foreign = subprocess.run(["zstd", "-3", "-c"], input=b"NOTLABEL" + bytes(8), check=True,
                             capture_output=True).stdout
    open(os.path.join(gen, "secondary_labels.bin.zst"), "wb").write(foreign)
    meta["secondary_labels_compressed_size"] = len(foreign)
    for name, inner in [("embeddings.bin.zst", "invalid codec tag"),
                        ("secondary_labels.bin.zst",
                         "secondary_labels.bin.zst decompressed but its header is unrecognised")]:
        json.dump(meta, open(meta_path, "w"))
        with pytest.raises(tessel.KgError) as refused:
            tessel.load(root)
        text = str(refused.value)
        assert f"disk graph sidecar '{name}' exists but is corrupt (" in text and inner in text, text
        assert f"Restore '{name}' from a backup, rebuild the graph, or delete the file to load without it." in text
        open(path, "wb").write(content_framed)
        meta["embeddings_compressed_size"] = len(content_framed)


def test_embedding_info_and_list_embeddings_read_the_stores():
    g = with_stores(people())
    assert g.embedding_info("Person", "bio") == {
        "node_type": "Person", "text_column": "bio", "dimension": 3, "count": 3, "model": None,
        "metric": "euclidean", "hashed": 0,
    }
    assert g.embedding_info("KNOWS", "context", entity="relationship") == {
        "relationship_type": "KNOWS", "text_column": "context", "dimension": 2, "count": 2, "model": None,
        "metric": "cosine", "hashed": 0,
    }
    # No store under the pair: None; the store name is not the text column.
    assert g.embedding_info("Person", "bio_emb") is None
    assert g.embedding_info("KNOWS", "context") is None
    with pytest.raises(tessel.ArgumentError) as info:
        g.embedding_info("Person", "bio", entity="Node")
    assert str(info.value) == "entity must be 'node' or 'relationship', got 'Node'"
    rows = g.list_embeddings()
    assert [list(r) for r in rows[:1]] == [
        ["entity", "node_type", "text_column", "store_name", "dimension", "count", "metric"]]
    assert sorted((r["entity"], r.get("node_type") or r["relationship_type"], r["text_column"], r["store_name"],
                   r["dimension"], r["count"], r["metric"]) for r in rows) == [
        ("node", "Company", "bio", "bio_emb", 2, 1, "cosine"),
        ("node", "Person", "bio", "bio_emb", 3, 3, "euclidean"),
        ("relationship", "KNOWS", "context", "context_emb", 2, 2, "cosine"),
        ("relationship", "WORKS_AT", "context", "context_emb", 1, 2, "cosine"),
    ]
    assert [r["entity"] for r in rows] == ["node", "node", "relationship", "relationship"]
    assert KnowledgeGraph().list_embeddings() == []
    assert KnowledgeGraph.list_embeddings.__doc__.split("\n")[0] == (
        "List every embedding store: node stores, then relationship stores.")


def test_embedding_diagnostics_counts_texts_against_the_stores():
    g = people()
    g.cypher("MATCH (p:Person {id: 3}) SET p.bio = 'ée', p.age = 4")
    g.set_embeddings("Person", "bio", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.set_embeddings("Person", "title", {1: [1.0, 0.0]})
    g.set_embeddings("Company", "bio", {1: [0.5, 0.5]})
    g.cypher("MATCH (c:Company) REMOVE c.bio")  # the store outlives its text
    g.set_embeddings("Person", "age", {3: [0.5, 0.5]})  # an integer column: no holders
    g.set_relationship_embeddings("KNOWS", "context", {(1, 2): [1.0, 2.0]})
    rows = g.embedding_diagnostics()
    assert list(rows[0]) == ["entity", "node_type", "text_column", "embedding_key", "nodes_with_property",
                             "nodes_embedded", "status", "dimension", "metric", "length_stats"]
    short = [(r["entity"], r.get("node_type") or r["relationship_type"], r["text_column"], r["status"],
              r.get("nodes_with_property", r.get("relationships_with_property")),
              r.get("nodes_embedded", r.get("relationships_embedded"))) for r in rows]
    assert short == [
        ("node", "Company", "bio", "store_orphan", 0, 1),
        ("node", "Person", "age", "store_orphan", 0, 1),
        ("node", "Person", "bio", "embedded", 3, 2),
        ("node", "Person", "title", "embedded", 3, 1),  # the nodes' own titles
        ("relationship", "KNOWS", "context", "embedded", 2, 1),
        ("relationship", "WORKS_AT", "context", "embeddable", 2, 0),
    ]
    person_bio = rows[2]
    # Lengths count bytes: 'a', 'b' and 'ée' (3 bytes).
    assert person_bio["length_stats"] == {"mean_length": 5 / 3, "max_length": 3, "distinct_count": 3,
                                          "distinct_ratio": 1.0}
    assert (person_bio["embedding_key"], person_bio["dimension"], person_bio["metric"]) == ("bio_emb", 2, "cosine")
    orphan = rows[0]
    assert orphan["length_stats"] == {"mean_length": 0.0, "max_length": 0, "distinct_count": 0, "distinct_ratio": 0.0}
    works_at = rows[-1]
    assert works_at["dimension"] is None and works_at["metric"] is None
    # The scope follows the names given.
    assert {r["entity"] for r in g.embedding_diagnostics("Person")} == {"node"}
    assert [r["relationship_type"] for r in g.embedding_diagnostics(relationship_type="KNOWS")] == ["KNOWS"]
    with pytest.raises(ValueError, match=r"^Relationship type 'NOPE' does not exist in the graph$"):
        g.embedding_diagnostics("Person", relationship_type="NOPE")
    with pytest.raises(ValueError, match=r"^Node type 'Ghost' does not exist in the graph$"):
        g.embedding_diagnostics("Ghost", relationship_type="NOPE")
