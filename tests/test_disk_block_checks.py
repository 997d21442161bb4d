"""A disk graph's large mapped arrays are checked block by block as they are
first read, not whole at the open: a damaged block refuses the statement
that read it, naming its file, and every statement after it (a save too);
a graph whose damaged block is not read answers its other statements. A cut
file, or damage in what the open reads through itself, still refuses the
open."""

import json
import os
import shutil
import struct

import pandas as pd
import pytest

import tessel

N = 300_000
MIB = 1 << 20
BLOCK = 1 << 16  # what a save records a checksum of


def current_generation(root):
    with open(os.path.join(root, "CURRENT")) as f:
        return os.path.join(root, "generations", f.read().strip())


def flip(path, at, mask=0xFF):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ mask]))


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """Two relationships a node over 300,000 nodes: an endpoint file of ten
    1 MiB blocks, CSR targets and node slots of five."""
    root = str(tmp_path_factory.mktemp("blocks") / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": range(N)}), "P", "id")
    ids = pd.Series(range(N))
    edges = pd.DataFrame({"s": pd.concat([ids, ids]), "t": pd.concat([(ids + 1) % N, (ids * 7 + 3) % N])})
    g.add_connections(edges, "K", "P", "s", "P", "t")
    g.save()
    g.close()
    seg = os.path.join(current_generation(root), "seg_000")
    assert os.path.getsize(os.path.join(seg, "edge_endpoints.bin")) > 8 * MIB
    assert os.path.getsize(os.path.join(seg, "out_edges.bin")) > 4 * MIB
    return root


def copy_of(source, tmp_path):
    root = str(tmp_path / "g")
    shutil.copytree(source, root)
    return root


ONE_HOP = "MATCH (a:P {id: $i})-[:K]->(b) RETURN b.id AS b ORDER BY b"
WHOLE = "MATCH (a)-[:K]->(b) RETURN sum(b.id) AS s, count(*) AS c"


def refused_from_then_on(g, text, params, message):
    """Once a read met a damaged block, the next statement is refused with the same
    message, and so is the save."""
    with pytest.raises(tessel.KgError) as later:
        g.cypher(text, params=params).to_list()
    assert str(later.value) == message
    with pytest.raises(tessel.KgError):
        g.save()


def test_a_damaged_endpoint_block_is_refused_at_its_first_read_and_from_then_on(source, tmp_path):
    sound = tessel.load(source)
    want_hop = sound.cypher(ONE_HOP, params={"i": 5}).to_list()
    assert want_hop == [{"b": 6}, {"b": 38}]
    assert sound.cypher(WHOLE).to_list() == [{"s": 2 * (N * (N - 1) // 2), "c": 2 * N}]
    sound.close()

    root = copy_of(source, tmp_path)
    endpoints = os.path.join(current_generation(root), "seg_000", "edge_endpoints.bin")
    flip(endpoints, 7 * MIB + 100)
    g = tessel.open(root)  # the open does not read the block
    # Statements that read no damaged block answer as the sound graph does.
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == want_hop
    assert g.cypher("MATCH (p:P) RETURN count(p) AS c").to_list() == [{"c": N}]
    # The whole scan reads the block: refused, naming the file and its bytes.
    with pytest.raises(tessel.KgError) as first:
        g.cypher(WHOLE).to_list()
    message = str(first.value)
    assert "edge_endpoints.bin" in message and f"is damaged: bytes {7 * MIB} to {7 * MIB + BLOCK}" in message
    # Every later statement fails at its start with the same error, reads and
    # writes alike; so does a save, which would carry the damage on.
    for text in [ONE_HOP, "MATCH (p:P) RETURN count(p) AS c", "CREATE (:P {id: -1})"]:
        with pytest.raises(tessel.KgError) as later:
            g.cypher(text, params={"i": 5} if "$i" in text else None).to_list()
        assert str(later.value) == message
    with pytest.raises(tessel.KgError) as saved:
        g.save()
    assert "edge_endpoints.bin" in str(saved.value)
    # Closing saves to the graph's path: refused the same way.
    with pytest.raises(tessel.KgError):
        g.close()
    del g
    # Nothing of the refused write reached the files: a sound copy of the
    # block answers the whole scan as before.
    flip(endpoints, 7 * MIB + 100)
    again = tessel.load(root)
    assert again.cypher(WHOLE).to_list() == [{"s": 2 * (N * (N - 1) // 2), "c": 2 * N}]
    again.close()


def test_a_one_hop_that_reads_a_damaged_target_block_is_refused(source, tmp_path):
    root = copy_of(source, tmp_path)
    # The outgoing targets of the last nodes lie in the file's last blocks.
    out_edges = os.path.join(current_generation(root), "seg_000", "out_edges.bin")
    size = os.path.getsize(out_edges)
    flip(out_edges, size - 8)
    g = tessel.load(root)
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == [{"b": 6}, {"b": 38}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(ONE_HOP, params={"i": N - 1}).to_list()
    assert "out_edges.bin" in str(refused.value) and "is damaged" in str(refused.value)
    with pytest.raises(tessel.KgError):
        g.cypher(ONE_HOP, params={"i": 5}).to_list()


@pytest.mark.parametrize(
    "name, damage",
    [
        ("edge_endpoints.bin", "cut"),
        ("out_edges.bin", "missing"),
    ],
)
def test_what_the_open_can_see_still_refuses_the_open(source, tmp_path, name, damage):
    root = copy_of(source, tmp_path)
    path = os.path.join(current_generation(root), "seg_000", name)
    if damage == "cut":
        os.truncate(path, os.path.getsize(path) - 4096)
    elif damage == "missing":
        os.remove(path)
    else:
        flip(path, os.path.getsize(path) - 100)
    with pytest.raises(tessel.KgError) as refused:
        tessel.load(root)
    assert name in str(refused.value)


def test_damaged_node_slots_are_refused_by_their_first_read(source, tmp_path):
    """The open takes the live slots from the type index and reads no slot
    block: a damaged one is refused by the statement that reads it."""
    root = copy_of(source, tmp_path)
    path = os.path.join(current_generation(root), "seg_000", "node_slots.bin")
    flip(path, os.path.getsize(path) - 100)
    g = tessel.load(root)
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == [{"b": 6}, {"b": 38}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher("MATCH (p:P) RETURN sum(p.id) AS s").to_list()
    assert "node_slots.bin" in str(refused.value)
    del g


# Readers that answer without a Cypher statement: each reads both damaged
# blocks below (the last node's targets, the endpoints of the middle
# relationships) and fails with the recorded damage instead of answering.
READERS = {
    "fluent traversal": lambda g, out: g.select("P").where({"id": N - 1}).traverse("K", direction="outgoing").ids(),
    "pagerank": lambda g, out: g.pagerank(max_iterations=2).to_dicts(),
    "CSV tree export": lambda g, out: g.export_csv(str(out / "csv")),
    "string export": lambda g, out: len(g.export_string("d3")),
}


@pytest.fixture(scope="module")
def damaged(source, tmp_path_factory):
    root = copy_of(source, tmp_path_factory.mktemp("damaged"))
    seg = os.path.join(current_generation(root), "seg_000")
    out_edges = os.path.join(seg, "out_edges.bin")
    flip(out_edges, os.path.getsize(out_edges) - 8)
    flip(os.path.join(seg, "edge_endpoints.bin"), 7 * MIB + 100)
    return root


@pytest.mark.parametrize("reader", list(READERS))
def test_a_reader_outside_cypher_fails_with_the_damage_it_met(source, damaged, tmp_path, reader):
    sound = tessel.load(source)
    READERS[reader](sound, tmp_path / "sound")
    sound.close()
    g = tessel.load(damaged)
    with pytest.raises(tessel.KgError) as refused:
        READERS[reader](g, tmp_path / "damaged")
    message = str(refused.value)
    assert "is damaged: bytes" in message and (".bin" in message), message
    # The damage stays: the next statement is refused with the same message.
    with pytest.raises(tessel.KgError) as later:
        g.cypher("MATCH (p:P) RETURN count(p) AS c").to_list()
    assert str(later.value) == message


def test_damage_in_a_later_segment_is_refused_at_its_first_read(source, tmp_path):
    root = copy_of(source, tmp_path)
    # New nodes and relationships among them: the save seals them into a
    # second segment, whose arrays are checked as they are read too.
    g = tessel.load(root)
    more = 200_000
    g.cypher(f"UNWIND range({N}, {N + more - 1}) AS i CREATE (:Q {{id: i}})")
    g.cypher(f"MATCH (a:Q) WITH a, a.id + 1 AS j MATCH (b:Q {{id: CASE WHEN j = {N + more} THEN {N} ELSE j END}}) "
             "CREATE (a)-[:L]->(b), (a)-[:L]->(a)")
    g.save()
    g.close()
    gen = current_generation(root)
    later = os.path.join(gen, "seg_001", "edge_endpoints.bin")
    assert os.path.getsize(later) > 4 * MIB
    flip(later, 3 * MIB + 10)
    g = tessel.load(root)
    # The first segment's relationships and the later one's outside the
    # block answer.
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == [{"b": 6}, {"b": 38}]
    assert g.cypher("MATCH (a:Q {id: $i})-[:L]->(b) RETURN count(b) AS c", params={"i": N}).to_list() == [{"c": 2}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher("MATCH (a:Q)-[:L]->(b) RETURN sum(b.id) AS s, count(*) AS c").to_list()
    message = str(refused.value)
    assert os.path.join("seg_001", "edge_endpoints.bin") in message, message
    assert f"is damaged: bytes {3 * MIB} to {3 * MIB + BLOCK}" in message
    with pytest.raises(tessel.KgError) as after:
        g.cypher(ONE_HOP, params={"i": 5}).to_list()
    assert str(after.value) == message


def test_a_damaged_block_of_the_peer_counts_is_refused_when_they_are_read(tmp_path):
    # Two relationship types from every node: a peer-count histogram of five
    # blocks, read when the relationships are counted by type.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": range(N)}), "P", "id")
    ids = pd.Series(range(N))
    g.add_connections(pd.DataFrame({"s": ids, "t": (ids + 1) % N}), "K", "P", "s", "P", "t")
    g.add_connections(pd.DataFrame({"s": ids, "t": (ids * 7 + 3) % N}), "J", "P", "s", "P", "t")
    g.save()
    g.close()
    peers = os.path.join(current_generation(root), "seg_000", "peer_count_entries.bin")
    assert os.path.getsize(peers) > 4 * MIB
    sound = tessel.load(root)
    by_type = "MATCH ()-[r:J]->() RETURN count(r) AS c"
    assert sound.cypher(by_type).to_list() == [{"c": N}]
    sound.close()
    flip(peers, os.path.getsize(peers) - 10)
    g = tessel.load(root)
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == [{"b": 6}]
    # The counts kept beside the graph hold until a write changes them; then
    # they are counted again from the histogram.
    g.cypher("CREATE (:P {id: -1})-[:J]->(:P {id: -2})")
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(by_type).to_list()
    message = str(refused.value)
    assert "peer_count_entries.bin" in message and "is damaged: bytes" in message, message
    with pytest.raises(tessel.KgError) as later:
        g.cypher(ONE_HOP, params={"i": 5}).to_list()
    assert str(later.value) == message


def id_index_nodes(root, type_name):
    """Where the node array of a type's entry in "id_indices.bin" lies: the
    file, the array's offset and its number of nodes."""
    path = os.path.join(current_generation(root), "id_indices.bin")
    with open(path, "rb") as f:
        head = f.read(32)
        entries = int.from_bytes(head[12:16], "little")
        directory = f.read(48 * entries)
    want = 0xCBF29CE484222325
    for b in type_name.encode():
        want = ((want ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    for r in range(entries):
        rec = directory[48 * r:48 * (r + 1)]
        if int.from_bytes(rec[0:8], "little") == want:
            kind, count = rec[8], int.from_bytes(rec[16:24], "little")
            offset = int.from_bytes(rec[24:32], "little")
            return path, offset + (8 if kind == 2 else 4) * count, count
    raise AssertionError(f"no entry for {type_name}")


@pytest.fixture(scope="module")
def many_ids(tmp_path_factory):
    """700,000 ids: an id index of over 5 MiB, its node array in the
    last half."""
    root = str(tmp_path_factory.mktemp("ids") / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": range(700_000)}), "P", "id")
    g.save()
    g.close()
    assert os.path.getsize(os.path.join(current_generation(root), "id_indices.bin")) > 5 * MIB
    return root


def test_the_id_index_nodes_are_checked_on_first_read_and_its_keys_at_the_open(many_ids, tmp_path):
    root = copy_of(many_ids, tmp_path / "nodes")
    path, nodes, count = id_index_nodes(root, "P")
    # A block of the node array alone: the ids sort as their nodes, so the
    # id at a position is the node the array holds there.
    block = -(-nodes // BLOCK) + 1
    inner = (block * BLOCK + BLOCK // 2 - nodes) // 4
    assert inner < count
    flip(path, nodes + 4 * inner)
    g = tessel.load(root)  # the open reads no node of the array
    lookup = "MATCH (p:P {id: $i}) RETURN p.id AS i"
    for i in (3, count - 1):
        assert g.cypher(lookup, params={"i": i}).to_list() == [{"i": i}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(lookup, params={"i": inner}).to_list()
    message = str(refused.value)
    assert "id_indices.bin" in message and f"is damaged: bytes {block * BLOCK} to {(block + 1) * BLOCK}" in message
    refused_from_then_on(g, lookup, {"i": 3}, message)
    del g

    # The keys are read by the open, which checks their order: damage there
    # refuses the open, even when the order still holds.
    root = copy_of(many_ids, tmp_path / "keys")
    path, nodes, _ = id_index_nodes(root, "P")
    flip(path, nodes - 1, 0x01)  # the last key's highest byte: still the largest
    with pytest.raises(tessel.KgError) as refused:
        tessel.load(root)
    assert "id_indices.bin" in str(refused.value) and "is damaged: bytes" in str(refused.value)


def put_u64(path, entry, value):
    with open(path, "r+b") as f:
        f.seek(8 * entry)
        f.write(struct.pack("<Q", value))


OUT_HOP = "MATCH (a:P {id: $i})-[:K]->(b) RETURN count(b) AS c"
IN_HOP = "MATCH (b:P {id: $i})<-[:K]-(a) RETURN count(a) AS c"


@pytest.mark.parametrize("name, entry, value, reach, refusal", [
    # Past the entries, in a block far from node 5's.
    ("out_offsets", 200_003, "past", OUT_HOP, "out offsets are not ascending inside their array at entry 200003"),
    # Below the entry before it, the first entry of a block: checked against
    # the last of the block before.
    ("in_offsets", 4 * BLOCK // 8, 0, IN_HOP, f"in offsets are not ascending inside their array at entry {BLOCK // 2}"),
    # In the last block, which the open reads to see that the offsets end
    # the entries: refused at the open.
    ("out_offsets", N - 1, 0, None, f"out offsets are not ascending inside their array at entry {N - 1}"),
])
def test_offsets_that_do_not_rise_are_refused_by_the_first_read_of_their_block(source, tmp_path, rerecord, name, entry,
                                                                                 value, reach, refusal):
    root = copy_of(source, tmp_path)
    gen = current_generation(root)
    seg = os.path.join(gen, "seg_000")
    entries = json.load(open(os.path.join(gen, "disk_graph_meta.json")))["out_edges_len"]
    put_u64(os.path.join(seg, name + ".bin"), entry, entries + 1 if value == "past" else value)
    rerecord(gen)
    if reach is None:
        with pytest.raises(tessel.KgError, match=refusal):
            tessel.load(root)
        return
    g = tessel.load(root)  # the open reads no block of these offsets
    assert g.cypher(ONE_HOP, params={"i": 5}).to_list() == [{"b": 6}, {"b": 38}]
    with pytest.raises(tessel.KgError) as first:
        g.cypher(reach, params={"i": entry}).to_list()
    message = str(first.value)
    assert refusal in message, message
    # From then on every statement, and the save, is refused the same way.
    refused_from_then_on(g, ONE_HOP, {"i": 5}, message)
    del g


def test_offsets_of_a_later_segment_are_checked_as_their_blocks_are_read(source, tmp_path, rerecord):
    root = copy_of(source, tmp_path)
    g = tessel.load(root)
    more = 200_000
    g.cypher(f"UNWIND range({N}, {N + more - 1}) AS i CREATE (:Q {{id: i}})")
    g.cypher(f"MATCH (a:Q) WITH a, a.id + 1 AS j MATCH (b:Q {{id: CASE WHEN j = {N + more} THEN {N} ELSE j END}}) "
             "CREATE (a)-[:L]->(b), (a)-[:L]->(a)")
    g.save()
    g.close()
    gen = current_generation(root)
    seg = os.path.join(gen, "seg_001")
    offsets = os.path.join(seg, "out_offsets.bin")
    slots = os.path.getsize(os.path.join(seg, "node_slots.bin")) // 16
    node = N + 150_000
    # Indexed by the graph's node, or from the segment's first node.
    row = node if os.path.getsize(offsets) // 8 > slots + 1 else node - N
    put_u64(offsets, row, 0)
    rerecord(gen)
    g = tessel.load(root)
    hop = "MATCH (a:Q {id: $i})-[:L]->(b) RETURN count(b) AS c"
    assert g.cypher(hop, params={"i": N + 5}).to_list() == [{"c": 2}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(hop, params={"i": node}).to_list()
    assert f"out offsets are not ascending inside their array at entry {row}" in str(refused.value)
    with pytest.raises(tessel.KgError):
        g.cypher(ONE_HOP, params={"i": 5}).to_list()
    del g


@pytest.fixture(scope="module")
def with_properties(tmp_path_factory):
    """100,000 relationships with an integer property, node i's hundred
    numbered 100 i to 100 i + 99: property offsets of thirteen 64 KiB
    blocks and a heap of more than twenty, node 5's in the first block of
    each and node 900's far from it."""
    root = str(tmp_path_factory.mktemp("relprops") / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": range(1000)}), "P", "id")
    n = 100_000
    g.add_relationships(pd.DataFrame({"s": [i // 100 for i in range(n)], "t": [(i * 7) % 1000 for i in range(n)],
                                      "w": range(n)}), "R", "P", "s", "P", "t")
    g.save()
    g.close()
    gen = current_generation(root)
    header = json.load(open(os.path.join(gen, "disk_graph_meta.json")))
    assert header["edge_properties_node_refs"] is False
    assert header["edge_properties_meta"]["heap_len"] > 20 * BLOCK
    return root


def property_offset(root, entry):
    path = os.path.join(current_generation(root), "seg_000", "edge_prop_offsets.bin")
    with open(path, "rb") as f:
        f.seek(8 * entry)
        return struct.unpack("<Q", f.read(8))[0]


NODE_WEIGHTS = "MATCH (a:P {id: $i})-[r:R]->() RETURN sum(r.w) AS s"


def node_weights(i):
    return [{"s": sum(range(100 * i, 100 * i + 100))}]


@pytest.mark.parametrize("name", ["edge_prop_offsets.bin", "edge_prop_heap.bin"])
def test_a_damaged_relationship_property_block_is_refused_at_its_first_read(with_properties, tmp_path, name):
    root = copy_of(with_properties, tmp_path)
    path = os.path.join(current_generation(root), "seg_000", name)
    # A byte among node 900's relationships: of its offsets, or of its
    # properties' bytes.
    at = 8 * 90_050 if name == "edge_prop_offsets.bin" else property_offset(root, 90_050)
    flip(path, at)
    g = tessel.load(root)  # the open reads no block of either file
    assert g.cypher(NODE_WEIGHTS, params={"i": 5}).to_list() == node_weights(5)
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(NODE_WEIGHTS, params={"i": 900}).to_list()
    message = str(refused.value)
    block = at // BLOCK * BLOCK
    assert name in message and f"is damaged: bytes {block} to {block + BLOCK}" in message, message
    # From then on every statement, and the save, is refused the same way.
    refused_from_then_on(g, NODE_WEIGHTS, {"i": 5}, message)
    del g


def test_property_offsets_that_do_not_rise_are_refused_by_the_first_read_of_their_block(with_properties, tmp_path,
                                                                                         rerecord):
    root = copy_of(with_properties, tmp_path)
    gen = current_generation(root)
    put_u64(os.path.join(gen, "seg_000", "edge_prop_offsets.bin"), 90_050, 0)
    rerecord(gen)
    g = tessel.load(root)
    assert g.cypher(NODE_WEIGHTS, params={"i": 5}).to_list() == node_weights(5)
    with pytest.raises(tessel.KgError, match="edge property offsets are not ascending at entry 90050"):
        g.cypher(NODE_WEIGHTS, params={"i": 900}).to_list()
    with pytest.raises(tessel.KgError):
        g.save()
    del g


def test_a_graph_with_relationship_properties_reopens_and_saves_what_it_read(with_properties, tmp_path):
    """An edit and a save over the maps, then new nodes with relationships
    sealed into a segment of their own, copy the untouched property bytes
    (their blocks checked) and record that they hold no node reference."""
    root = copy_of(with_properties, tmp_path)
    total = sum(range(100_000)) - sum(range(300, 400)) - 100
    for step in ("edit", "seal"):
        g = tessel.load(root)
        if step == "edit":
            g.cypher("MATCH (a:P {id: 3})-[r:R]->() SET r.w = -1")
        else:
            g.cypher("UNWIND range(1000, 1099) AS i CREATE (:P {id: i})-[:R {w: 1}]->(:Q {id: i})")
            total += 100
        g.save()
        g.close()
        gen = current_generation(root)
        assert (step == "seal") == os.path.isdir(os.path.join(gen, "seg_001")), step
        header = json.load(open(os.path.join(gen, "disk_graph_meta.json")))
        assert header["edge_properties_node_refs"] is False, step
        g = tessel.load(root)
        assert g.cypher(NODE_WEIGHTS, params={"i": 3}).to_list() == [{"s": -100}], step
        assert g.cypher(NODE_WEIGHTS, params={"i": 900}).to_list() == node_weights(900), step
        assert g.cypher("MATCH ()-[r:R]->() RETURN sum(r.w) AS s").to_list() == [{"s": total}], step
        g.close()
