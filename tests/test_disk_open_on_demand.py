"""A disk graph opens without reading every relationship: per-type counts
come from the peer-count histogram (or the endpoint records when it is
missing or does not add up), and a relationship array entry is followed only
when the endpoint record it names agrees with it."""

import gc
import json
import os
import shutil
import struct
import threading

import pandas as pd
import pytest

import tessel


def type_column_file(type_name):
    """The column file of a node type: "type_columns/" and the 64-bit FNV-1a of its name in hex."""
    h = 0xCBF29CE484222325
    for b in type_name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"type_columns/{h:016x}.bin"


def seg_dir(root):
    current = open(os.path.join(root, "CURRENT")).read().strip()
    return os.path.join(root, "generations", current, "seg_000")


def as_written_before_checksum_records(root):
    """The current generation as a writer before checksum records left it:
    damage made by hand then meets the readers' own checks, which stand
    behind the record (with it, every such file is refused as damaged)."""
    os.remove(os.path.join(os.path.dirname(seg_dir(root)), "checksums.txt"))


BUILD = [
    "UNWIND range(1, 30) AS i CREATE (:P {id: i})",
    "MATCH (a:P), (b:P) WHERE b.id = a.id % 30 + 1 CREATE (a)-[:R {w: a.id}]->(b)",
    "MATCH (a:P), (b:P) WHERE b.id = (a.id * 7) % 30 + 1 CREATE (a)-[:S]->(b)",
    "MATCH (a:P), (b:P) WHERE a.id <= 5 AND b.id = a.id + 10 CREATE (a)-[:T]->(b)",
]
# Removals only: the next save keeps the relationship arrays as built.
REMOVE = ["MATCH ()-[t:T]->() DELETE t", "MATCH (:P {id: 4})-[r:R]->() DELETE r"]
QUERIES = [
    "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c ORDER BY t",
    "MATCH ()-[r:T]->() RETURN count(r) AS c",
    "MATCH (a)-[:T]->(b) RETURN count(*) AS c",
    "MATCH (a:P)-[r:R]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a",
    "MATCH (a:P)<-[r:S]-(b) RETURN a.id AS a, b.id AS b ORDER BY a, b",
    "MATCH (a:P {id: 3})-[*1..2]->(b) RETURN DISTINCT b.id AS b ORDER BY b",
]


def rows(g):
    return [g.cypher(q).to_list() for q in QUERIES]


def built(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    for s in BUILD:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    g = tessel.load(root)
    for s in REMOVE:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    return root, memory


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """A private temporary base, so a test sees every scratch file a graph makes."""
    path = tmp_path / "scratch"
    path.mkdir()
    monkeypatch.setenv("TESSEL_TMPDIR", str(path))
    return path


def test_counts_by_type_after_removals_with_or_without_a_sound_histogram(tmp_path):
    root, memory = built(tmp_path)
    want = rows(memory)
    assert want[1] == [{"c": 0}] and want[2] == [{"c": 0}]
    assert rows(tessel.load(root)) == want

    # Without the histogram, or with one whose counts do not add up, the
    # counts are taken from the endpoint records.
    for damage in ("missing", "miscounted"):
        copy = str(tmp_path / damage)
        shutil.copytree(root, copy)
        as_written_before_checksum_records(copy)
        seg = seg_dir(copy)
        if damage == "missing":
            for name in ("peer_count_types.bin", "peer_count_offsets.bin", "peer_count_entries.bin"):
                os.remove(os.path.join(seg, name))
        else:
            path = os.path.join(seg, "peer_count_entries.bin")
            data = bytearray(open(path, "rb").read())
            node, count = struct.unpack_from("<II", data, 0)
            struct.pack_into("<II", data, 0, node, count + 5)
            open(path, "wb").write(bytes(data))
        assert rows(tessel.load(copy)) == want, damage


def test_damaged_relationship_entries_are_never_followed(tmp_path):
    root, memory = built(tmp_path)
    truth = {(r["a"], r["t"], r["b"]) for r in memory.cypher(
        "MATCH (a:P)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b").to_list()}
    header = json.load(open(os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip(),
                                         "disk_graph_meta.json")))
    # Every outgoing entry names the relationship of the next entry (or one
    # past the records): none agrees with its endpoint record any more.
    path = os.path.join(seg_dir(root), "out_edges.bin")
    data = bytearray(open(path, "rb").read())
    n = len(data) // 8
    edges = [struct.unpack_from("<II", data, 8 * i)[1] for i in range(n)]
    for i in range(n):
        peer = struct.unpack_from("<I", data, 8 * i)[0]
        struct.pack_into("<II", data, 8 * i, peer, edges[(i + 1) % n] if i + 1 < n else header["edge_endpoints_len"])
    os.chmod(path, 0o644)
    open(path, "wb").write(bytes(data))
    as_written_before_checksum_records(root)

    g = tessel.load(root)
    out = g.cypher("MATCH (a:P)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b").to_list()
    assert {(r["a"], r["t"], r["b"]) for r in out} <= truth
    # The incoming entries are intact and still give every relationship.
    back = [(r["a"], r["t"], i) for i in range(1, 31) for r in g.cypher(
        "MATCH (b:P {id: $i})<-[r]-(a) RETURN a.id AS a, type(r) AS t", params={"i": i}).to_list()]
    assert sorted(back) == sorted(truth)


def test_lookups_by_id_after_reopen_and_edits_match_memory(tmp_path):
    root = str(tmp_path / "ids")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    first = ["UNWIND range(1, 40) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
             "CREATE (:P {id: 7, name: 'second seven'})", "CREATE (:Q {id: 7, name: 'q seven'})"]
    for s in first:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    g = tessel.load(root)
    # Freed slots are reused, so the type's node list is no longer ascending.
    later = ["MATCH (p:P) WHERE p.id IN [3, 11, 29] DETACH DELETE p",
             "UNWIND [29, 41, 42, 3] AS i CREATE (:P {id: i, name: 'new' + toString(i)})"]
    for s in later:
        g.cypher(s)
        memory.cypher(s)
    query = "MATCH (p:P {id: $i}) RETURN p.name AS name ORDER BY name"

    def same(handle):
        for i in [1, 3, 7, 11, 29, 40, 41, 42, 43]:
            assert handle.cypher(query, params={"i": i}).to_list() == memory.cypher(query, params={"i": i}).to_list(), i

    same(g)
    g.save()
    same(tessel.load(root))


def test_an_endpoint_record_joining_a_vacant_slot_is_left_out_by_every_reader(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for s in ["UNWIND range(1, 10) AS i CREATE (:P {id: i})",
              "MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:R]->(b)",
              "MATCH (p:P {id: 10}) DETACH DELETE p"]:
        g.cypher(s)
    g.close()
    path = os.path.join(seg_dir(root), "edge_endpoints.bin")
    data = bytearray(open(path, "rb").read())
    live = [i for i in range(len(data) // 16) if struct.unpack_from("<II", data, 16 * i) != (0xFFFFFFFF, 0xFFFFFFFF)]
    vacant = json.load(open(os.path.join(os.path.dirname(seg_dir(root)), "disk_graph_meta.json")))["free_node_slots"]
    assert vacant and len(live) == 8
    # One record now ends at the vacant slot, another past every slot.
    struct.pack_into("<I", data, 16 * live[0] + 4, vacant[0])
    struct.pack_into("<I", data, 16 * live[1] + 4, 1_000_000)
    os.chmod(path, 0o644)
    open(path, "wb").write(bytes(data))
    as_written_before_checksum_records(root)

    back = tessel.load(root)
    pairs = sorted((r["a"], r["b"]) for r in back.cypher(
        "MATCH (a:P)-[:R]->(b) RETURN a.id AS a, b.id AS b").to_list())
    assert len(pairs) == 6 and all(b == a + 1 for a, b in pairs)
    assert back.cypher("MATCH p = shortestPath((a:P {id: 1})-[*]->(b:P {id: 9})) RETURN length(p) AS n").to_list() == []
    assert back.to_networkx().number_of_edges() == 6


def test_ids_served_from_the_mapped_sorted_ids_see_every_later_edit(tmp_path, scratch):
    # The integer ids of a reopened disk graph are served from a sorted
    # mapped copy made in a private scratch directory; edits made before or
    # after the first lookup must read as a memory graph reads them.
    build = ["UNWIND range(1, 60) AS i CREATE (:P {id: i * 3 - 90, name: 'p' + toString(i)})",
             "UNWIND range(1, 5) AS i CREATE (:Q {id: 10 - i, name: 'q' + toString(i)})"]
    # Ids cannot be set: a node takes another id by being removed and made
    # again, in a freed slot that the creations reuse.
    edits = ["MATCH (p:P) WHERE p.id IN [-87, -30, 90, 6, 9, 12] DETACH DELETE p",
             "UNWIND [1000, -30, 90, 2000, -87, 6] AS i CREATE (:P {id: i, name: 'new' + toString(i)})",
             "CREATE (:P {id: 'nine', name: 'text id'})",
             "MATCH (q:Q {id: 7}) DETACH DELETE q", "CREATE (:Q {id: 7, name: 'q again'})",
             "MATCH (r:R) WHERE r.id IN [3, 15] DETACH DELETE r", "CREATE (:R {id: 15, name: 'r again'})"]
    queries = ["MATCH (p:P {id: $i}) RETURN p.name AS name ORDER BY name", "MATCH (q:Q {id: $i}) RETURN q.name AS name",
               "MATCH (r:R {id: $i}) RETURN r.name AS name"]
    probes = [-90, -87, -30, 0, 3, 5, 6, 9, 12, 15, 90, 1000, 2000, 94, "nine", "9", 6.0, 12.5]

    for lookup_first in (True, False):
        root = str(tmp_path / f"g{lookup_first}")
        g = tessel.KnowledgeGraph(storage="disk", path=root)
        memory = tessel.KnowledgeGraph()
        for s in build:
            g.cypher(s)
            memory.cypher(s)
        # Ids loaded from a frame, stored as UniqueIds, in descending order.
        frame = pd.DataFrame({"id": list(range(20, 0, -1)), "name": [f"r{i}" for i in range(20, 0, -1)]})
        for handle in (g, memory):
            handle.add_nodes(frame, "R", "id")
        g.close()
        g = tessel.load(root)
        if lookup_first:
            assert g.cypher(queries[0], params={"i": 3}).to_list() == [{"name": "p31"}]
        for s in edits:
            g.cypher(s)
            memory.cypher(s)

        def same(handle, label):
            for query in queries:
                for i in probes:
                    got = handle.cypher(query, params={"i": i}).to_list()
                    assert got == memory.cypher(query, params={"i": i}).to_list(), (label, lookup_first, query, i)

        same(g, "edited")
        g.save()
        same(g, "saved")
        same(tessel.load(root), "reopened")
        g.close()
    assert [p.name for p in scratch.iterdir() if p.name.startswith("tessel_ids_")] == []


def test_first_lookups_by_id_from_many_threads_after_reopen(tmp_path, scratch):
    # The sorted ids are made by the first lookup by id, not by the open:
    # readers that race to it all get their answers, and nothing stays in the
    # scratch directory.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(1, 3000) AS i CREATE (:P {id: 3001 - i, name: 'p' + toString(3001 - i)})")
    g.add_nodes(pd.DataFrame({"id": list(range(500, 0, -1)), "name": [f"u{i}" for i in range(500, 0, -1)]}), "U", "id")
    g.close()
    for _ in range(3):
        back = tessel.load(root)
        wrong = []

        def look(offset):
            for i in range(offset, 3001, 97):
                for label, prefix in (("P", "p"), ("U", "u")):
                    got = back.cypher(f"MATCH (n:{label} {{id: $i}}) RETURN n.name AS name", params={"i": i}).to_list()
                    want = [{"name": f"{prefix}{i}"}] if label == "P" or i <= 500 else []
                    if got != want:
                        wrong.append((label, i, got))

        threads = [threading.Thread(target=look, args=(k + 1,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []
        back.close()
    assert [p.name for p in scratch.iterdir() if p.name.startswith("tessel_ids_")] == []


def test_columns_decoded_at_open_into_scratch_files_read_as_a_memory_graph(tmp_path, scratch):
    # The open decodes each column file beside the rest of the open, straight
    # into files of its private scratch directory: every kind of value, with
    # gaps, reads as a memory graph's, with edits made before the first read
    # and after it, from threads racing to the first reads; a damaged column
    # file is still refused at open, and the refused open leaves nothing.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    # Enough rows that the decompressed column file goes to a file of its own.
    build = [
        "UNWIND range(0, 39999) AS i CREATE (:P {id: i, "
        "n: CASE WHEN i % 5 = 0 THEN null ELSE i * 7919 - 1000000 END, "
        "f: CASE WHEN i % 3 = 0 THEN null ELSE i / 8.0 END, b: i % 4 = 1, "
        "d: CASE WHEN i % 6 = 2 THEN date('2020-01-01') ELSE null END, s: 'v' + toString(i % 11)})",
        "UNWIND range(0, 99) AS i CREATE (:Q {id: 'q' + toString(i), w: i * 3})",
        "MATCH (a:P), (q:Q {id: 'q' + toString(a.id % 100)}) WHERE a.id % 400 = 0 CREATE (a)-[:IN]->(q)",
    ]
    for s in build:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    queries = [
        "MATCH (p:P) RETURN sum(p.n) AS n, sum(p.f) AS f, count(p.d) AS d, count(p.n) AS c",
        "MATCH (p:P) WHERE p.b RETURN count(*) AS c",
        "MATCH (p:P) WHERE p.id % 997 = 3 RETURN p.id AS id, p.n AS n, p.f AS f, p.b AS b, p.d AS d, p.s AS s "
        "ORDER BY id",
        "MATCH (p:P {id: 1234}) RETURN p.n AS n, p.s AS s",
        "MATCH (p:P)-[:IN]->(q:Q) RETURN q.id AS q, q.w AS w, count(p) AS c ORDER BY q",
    ]

    def same(handle, label):
        for q in queries:
            assert handle.cypher(q).to_list() == memory.cypher(q).to_list(), (label, q)

    back = tessel.load(root)
    edits = ["MATCH (p:P) WHERE p.id % 1000 = 7 SET p.n = -1, p.f = null, p.s = 'changed'",
             "MATCH (p:P {id: 5}) DETACH DELETE p", "CREATE (:P {id: 40000, n: 1, b: true})"]
    for s in edits:
        back.cypher(s)
        memory.cypher(s)
    same(back, "edited before any read")
    back.close()

    again = tessel.load(root)
    wrong = []

    def read():
        for q in queries:
            if again.cypher(q).to_list() != memory.cypher(q).to_list():
                wrong.append(q)

    threads = [threading.Thread(target=read) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
    again.cypher("MATCH (p:P {id: 40000}) SET p.f = 2.5")
    memory.cypher("MATCH (p:P {id: 40000}) SET p.f = 2.5")
    same(again, "edited after the first reads")
    again.save()
    same(tessel.load(root), "saved and reopened")
    again.close()
    del back, again
    gc.collect()

    def scratch_dirs():
        return sorted(p.name for p in scratch.iterdir() if p.name.startswith("tessel_disk_"))

    before = scratch_dirs()
    column_file = os.path.join(seg_dir(root), type_column_file("P"))
    data = bytearray(open(column_file, "rb").read())
    data[len(data) // 2] ^= 0xFF
    os.remove(column_file)  # a new file: the old one may be linked into an older generation
    open(column_file, "wb").write(bytes(data))
    with pytest.raises(Exception, match=os.path.basename(column_file) + "' is damaged"):
        tessel.load(root)
    gc.collect()
    assert scratch_dirs() == before, "a refused open leaves nothing behind"


def test_node_slots_and_offsets_read_in_runs_side_by_side(tmp_path):
    # Enough nodes that the open reads the node slots and the offsets in
    # several runs side by side, two types meeting inside one run and a
    # removed node leaving a gap: answers are a memory graph's, and a fault
    # in any run is refused as a pass in slot order finds it first.
    root = str(tmp_path / "g")
    n = 140_000
    a = pd.DataFrame({"id": range(n // 2), "x": range(n // 2)})
    b = pd.DataFrame({"id": range(n // 2, n), "y": [i * 0.5 for i in range(n // 2)]})
    knows = pd.DataFrame({"src": range(0, 3000, 3), "dst": range(n // 2, n // 2 + 1000)})
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    for handle in (g, memory):
        handle.add_nodes(a, "A", "id")
        handle.add_nodes(b, "B", "id")
        handle.add_relationships(knows, "K", "A", "src", "B", "dst")
        handle.cypher("MATCH (p:A {id: 5}) DETACH DELETE p")
    g.compact()  # the relationships into the offsets and entries of the CSR
    g.close()
    queries = [
        "MATCH (p:A) RETURN count(p) AS c, sum(p.x) AS x",
        "MATCH (p:B) RETURN count(p) AS c, sum(p.y) AS y",
        "MATCH (p:A)-[:K]->(q:B) RETURN count(*) AS c, sum(q.y) AS y",
        "MATCH (p:B {id: 131072}) RETURN p.y AS y, keys(p) AS k",
        "MATCH (p:A {id: 69999}) RETURN p.x AS x, keys(p) AS k",
    ]
    back = tessel.load(root)
    assert [back.cypher(q).to_list() for q in queries] == [memory.cypher(q).to_list() for q in queries]
    back.cypher("MATCH (p:B {id: 100000}) SET p.z = 1")
    assert back.cypher("MATCH (p:B {id: 100000}) RETURN p.z AS z").to_list() == [{"z": 1}]
    del back
    gc.collect()

    seg = seg_dir(root)
    out_len = json.load(open(os.path.join(os.path.dirname(seg), "disk_graph_meta.json")))["out_edges_len"]

    def row_of(slot):
        with open(os.path.join(seg, "node_slots.bin"), "rb") as f:
            f.seek(16 * slot + 8)
            return struct.unpack("<I", f.read(4))[0]

    # (the patches: file, byte offset, struct form, new value), the refusal
    cases = []
    for slot in (65536, 100000, 131072):
        r = row_of(slot)
        cases.append(([("node_slots.bin", 16 * slot + 8, "<I", r + 1)],
                      f"node slot {slot} names row {r + 1} of its type, not {r}"))
    cases.append(([("node_slots.bin", 16 * 131072 + 8, "<I", row_of(131072) + 1),
                   ("node_slots.bin", 16 * 70001 + 8, "<I", row_of(70001) + 1)],
                  f"node slot 70001 names row {row_of(70001) + 1} of its type, not {row_of(70001)}"))
    cases.append(([("in_offsets.bin", 8 * 135000, "<Q", out_len + 1)],
                  "in offsets are not ascending inside their array at entry 135000"))
    cases.append(([("in_offsets.bin", 8 * 1000, "<Q", out_len + 1), ("out_offsets.bin", 8 * 139000, "<Q", 0)],
                  "out offsets are not ascending inside their array at entry 139000"))
    for k, (patches, refusal) in enumerate(cases):
        copy = str(tmp_path / f"damaged{k}")
        shutil.copytree(root, copy)
        as_written_before_checksum_records(copy)
        for name, at, form, value in patches:
            with open(os.path.join(seg_dir(copy), name), "r+b") as f:
                f.seek(at)
                f.write(struct.pack(form, value))
        with pytest.raises(Exception, match=refusal):
            tessel.load(copy)
