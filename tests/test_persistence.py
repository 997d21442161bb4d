import datetime
import math
import os
import pathlib
import struct
import subprocess
import sys
import time
import zlib

import pytest

import tessel
from tessel import KnowledgeGraph

VALUES = {
    "i": 7,
    "neg": -(2**63),
    "f": 2.5,
    "negzero": -0.0,
    "nan": float("nan"),
    "pinf": float("inf"),
    "ninf": float("-inf"),
    "s": "grüße, 東京 🌍",
    "b": True,
    "d": datetime.date(1999, 12, 31),
    "lst": [1, "two", [3.0, [None, False]]],
    "m": {"k": {"deep": [1, {"x": "y"}]}, "e": {}},
    "ts": datetime.datetime(2024, 2, 29, 23, 59, 58, 123456, tzinfo=datetime.timezone.utc),
}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def build_graph(storage="memory"):
    g = KnowledgeGraph(storage=storage)
    # Column values: every node of a type carries the same kinds.
    for i in range(3):
        g.cypher("CREATE (:Col {id: $i, name: $n, score: $f, ok: $b})", params={"i": i, "n": f"n{i}", "f": i / 3, "b": i % 2 == 0})
    # Mixed kinds under one key, and every value kind on a node and a relationship.
    g.cypher("CREATE (:Mix {id: 1, v: 1}), (:Mix {id: 2, v: 'text'}), (:Mix {id: 3, v: [1, 2]})")
    g.cypher("CREATE (a:All {id: 'a'})-[:REL]->(b:All {id: 'b'})")
    g.cypher(
        "MATCH (a:All {id: 'a'})-[r:REL]->() SET a += $props, r += $props",
        params={"props": VALUES},
    )
    return g


def snapshot(g):
    nodes = g.cypher("MATCH (n) RETURN n").to_list()
    rels = g.cypher("MATCH ()-[r]->() RETURN r").to_list()
    return nodes, rels


def assert_same_graph(a, b):
    sa, sb = snapshot(a), snapshot(b)
    assert same(sa[0], sb[0]) and same(sa[1], sb[1]), (sa, sb)
    assert a.shape == b.shape


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_round_trip_of_every_value_kind(tmp_path, storage):
    g = build_graph(storage)
    path = str(tmp_path / "g.tqz")
    g.save(path)
    data = g.to_bytes()
    with open(path, "rb") as f:
        assert f.read() == data
    loaded = tessel.load(path)
    assert_same_graph(g, loaded)
    assert_same_graph(g, tessel.from_bytes(data))
    # The loaded graph remembers its path: a bare save writes there again.
    loaded.save()
    with open(path, "rb") as f:
        assert f.read() == data


def test_header_bytes(tmp_path):
    data = build_graph().to_bytes()
    assert data[:3] == b"RGF"
    assert data[3] == 7 and data[4] == 2
    core, head_len = struct.unpack_from("<II", data, 5)
    assert core == 3
    head = data[13 : 13 + head_len]
    assert head.startswith(b"{") and head.endswith(b"}")
    assert b'"library_version":"0.19.6"' in head


@pytest.mark.parametrize(
    "version, start",
    [
        (3, "tessel .tqz file format v3 is not supported by this binary."),
        (4, "Unsupported pre-0.14 bincode persistence: .tqz container v4. This build reads Postcard persistence only."),
        (2, "Unrecognized .tqz container version 2 in the byte buffer."),
        (11, "File uses .tqz container version 11, but this library only supports up to version 10. Please upgrade tessel."),
    ],
)
def test_version_gate_refusals(version, start):
    data = bytearray(build_graph().to_bytes())
    data[3] = version
    with pytest.raises(tessel.FileFormatError) as info:
        tessel.from_bytes(bytes(data))
    assert start in str(info.value)


def test_short_truncated_and_foreign_input(tmp_path):
    data = build_graph().to_bytes()
    with pytest.raises(tessel.FileFormatError, match=r"\(\)"):
        tessel.from_bytes(b"")
    with pytest.raises(tessel.FileFormatError, match="Byte buffer is too small to be a valid tessel graph."):
        tessel.from_bytes(b"RGF")
    with pytest.raises(tessel.FileFormatError, match="v7 file is truncated — header incomplete"):
        tessel.from_bytes(data[:12])
    with pytest.raises(tessel.FileFormatError, match="v7 file is truncated — metadata incomplete"):
        tessel.from_bytes(data[:20])
    with pytest.raises(tessel.FileFormatError, match="file is truncated"):
        tessel.from_bytes(data[:-1])
    with pytest.raises(tessel.FileFormatError, match=r'first bytes: 50 4b 03 04\)'):
        tessel.from_bytes(b"PK\x03\x04rest")
    small = tmp_path / "small.tqz"
    small.write_bytes(b"RGF")
    with pytest.raises(tessel.FileFormatError, match="File is too small to be a valid tessel file."):
        tessel.load(str(small))
    with pytest.raises(tessel.FileError, match="File not found: "):
        tessel.load(str(tmp_path / "missing.tqz"))
    with pytest.raises(TypeError):
        tessel.from_bytes(bytearray(data))


def test_metadata_keys_the_reader_does_not_know_are_skipped(tmp_path):
    # A generation's metadata is the pretty document. A key of a newer writer,
    # and one that differs from a known key only in letter case, are skipped;
    # the graph loads in its recorded mode.
    root = tmp_path / "g"
    g = KnowledgeGraph(storage="disk", path=str(root))
    g.cypher("CREATE (:P {id: 1, title: 'a'})")
    g.save()
    meta_path = root / "generations" / (root / "CURRENT").read_text().strip() / "metadata.json"
    text = meta_path.read_text()
    assert text.startswith('{\n  "core_data_version": 3,\n  "library_version": "')
    # Edited by hand, as a generation written before checksum records.
    (meta_path.parent / "checksums.txt").unlink()
    meta_path.write_text('{\n  "Storage_mode": "mapped",\n  "zz_future": {"deep": [[1], {"x": null}]},' + text[1:])
    back = tessel.load(str(root))
    assert back.cypher("MATCH (p:P) RETURN p.title AS t").to_list() == [{"t": "a"}]
    assert back.graph_info()["storage_mode"] == "disk"


def test_flipped_byte_is_caught_by_its_section_digest():
    data = bytearray(build_graph().to_bytes())
    head_len = struct.unpack_from("<I", data, 9)[0]
    topo = 13 + head_len
    import json

    head = json.loads(bytes(data[13:topo]))
    size = head["topology_compressed_size"]
    recorded = head["section_digests"]["topology"]
    data[topo + size // 2] ^= 0xFF
    computed = zlib.crc32(bytes(data[topo : topo + size]))
    with pytest.raises(tessel.FileFormatError) as info:
        tessel.from_bytes(bytes(data))
    assert (
        f"the 'topology' section of this .tqz file is corrupt — it does not match the CRC32 digest recorded when the "
        f"file was written (recorded 0x{recorded:08x}, computed 0x{computed:08x}). Restore the file from a backup or "
        f"rebuild the graph from its source." in str(info.value)
    )


def test_load_options_and_memory_ceiling(tmp_path):
    path = str(tmp_path / "g.tqz")
    build_graph().save(path)
    est = tessel.estimate_load_memory(path)
    assert list(est) == [
        "index_rebuild_bytes",
        "section_heap_bytes",
        "transient_peak_bytes",
        "total_settled_bytes",
        "total_peak_bytes",
        "node_rows",
        "declared_indexes",
    ]
    assert est["node_rows"] == 8
    assert est["total_settled_bytes"] == est["section_heap_bytes"] + est["index_rebuild_bytes"]
    assert est["total_peak_bytes"] == est["total_settled_bytes"] + est["transient_peak_bytes"]
    with pytest.raises(tessel.LoadMemoryLimitError) as info:
        tessel.load(path, max_load_mb=0)
    assert "loading this .tqz is estimated to peak at " in str(info.value)
    assert "over the 0 B ceiling" in str(info.value)
    assert tessel.load(path, max_load_mb=2**44).shape == (8, 1)
    assert tessel.load(path, storage="default").shape == (8, 1)
    with pytest.raises(tessel.ArgumentError, match="Unknown storage mode 'Memory'"):
        tessel.load(path, storage="Memory")
    with pytest.raises(tessel.ArgumentError, match="cannot be converted to disk mode in place"):
        tessel.load(path, storage="disk")
    # The estimate reads the head only: damaged sections do not matter.
    data = bytearray(open(path, "rb").read())
    data[-5:] = b"\0" * 5
    damaged = tmp_path / "damaged.tqz"
    damaged.write_bytes(bytes(data))
    assert tessel.estimate_load_memory(str(damaged)) == est
    with pytest.raises(tessel.ArgumentError, match="is a disk-mode graph directory"):
        tessel.estimate_load_memory(str(tmp_path))


def test_save_needs_a_path_and_then_remembers_it(tmp_path):
    g = build_graph()
    with pytest.raises(ValueError, match=r"save\(\) needs a path"):
        g.save()
    path = tmp_path / "g.tqz"
    g.save(str(path), fsync=False)
    g.cypher("CREATE (:Extra {id: 99})")
    g.save()
    assert tessel.load(str(path)).shape == (9, 1)
    # A trailing separator names a directory: the file inside is graph.tqz.
    g.save(str(tmp_path) + "/")
    assert (tmp_path / "graph.tqz").exists()


def test_replaced_file_keeps_its_permission_bits(tmp_path):
    path = tmp_path / "g.tqz"
    g = build_graph()
    g.save(str(path))
    os.chmod(path, 0o600)
    g.save(str(path))
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_backup_writes_an_independent_copy_and_refuses_the_live_file(tmp_path):
    path = tmp_path / "g.tqz"
    g = tessel.open(str(path), durable="off")
    g.cypher("CREATE (:A {id: 1})-[:R]->(:A {id: 2})")
    g.save()
    before = path.read_bytes()
    os.symlink(path, tmp_path / "sym.tqz")
    os.link(path, tmp_path / "hard.tqz")
    tail = "the live graph's checkpoint; a backup is an independent copy, so choose another path"
    for dest, how in [
        (str(path), ""),
        (os.path.relpath(path), ""),
        (str(tmp_path / "sym.tqz"), "a symlink to "),
        (str(tmp_path / "hard.tqz"), "a hardlink to "),
    ]:
        with pytest.raises(ValueError) as info:
            g.backup(dest)
        assert str(info.value) == f"backup destination '{dest}' is {how}{tail}"
    assert path.read_bytes() == before

    report = g.backup(tmp_path / "copy.tqz")
    assert list(report) == [
        "path", "bytes", "nodes", "relationships", "graph_version", "lsn", "lock_hold_ms", "elapsed_ms", "prepared_copy",
    ]
    assert report["path"] == str(tmp_path / "copy.tqz")
    assert report["bytes"] == os.path.getsize(tmp_path / "copy.tqz")
    assert (report["nodes"], report["relationships"], report["lsn"], report["lock_hold_ms"]) == (2, 1, None, 0.0)
    assert tessel.load(str(tmp_path / "copy.tqz")).shape == (2, 1)
    # The save target did not move.
    g.cypher("CREATE (:A {id: 3})")
    g.save()
    assert tessel.load(str(path)).shape == (3, 1)


@pytest.mark.parametrize("durable", ["full", "off"])
def test_backup_to_a_link_to_a_checkpoint_not_written_yet_is_refused(tmp_path, durable):
    path = tmp_path / "g.tqz"
    g = tessel.open(str(path), durable=durable)
    g.cypher("CREATE (:A {id: 1})")
    os.symlink(path, tmp_path / "sym.tqz")
    os.symlink("sym.tqz", tmp_path / "chain.tqz")
    for dest in (tmp_path / "sym.tqz", tmp_path / "chain.tqz"):
        with pytest.raises(ValueError) as info:
            g.backup(str(dest))
        assert str(info.value) == (
            f"backup destination '{dest}' is a symlink to the live graph's checkpoint; a backup is an independent "
            "copy, so choose another path"
        )
        assert os.path.islink(dest)
    assert not path.exists()


BACKUP_FOREVER = """
import sys, tessel
g = tessel.load(sys.argv[1])
print("ready", flush=True)
while True:
    g.backup(sys.argv[2])
"""


def test_a_killed_backup_leaves_no_temporary_copy_behind(tmp_path):
    source = tmp_path / "g.tqz"
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 200000) AS i CREATE (:N {id: i, text: 'some words ' + toString(i)})")
    g.save(str(source))
    dest = tmp_path / "backup.tqz"
    leftovers = lambda: sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("backup.tqz.tmp."))
    for delay in (0.05, 0.15, 0.3, 0.5):
        child = subprocess.Popen([sys.executable, "-c", BACKUP_FOREVER, str(source), str(dest)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        child.kill()
        child.wait()
        # The next backup sweeps what the killed one left: at most its own
        # file stays, never one per kill.
        assert len(leftovers()) <= 1, leftovers()
    g.backup(str(dest))
    assert leftovers() == []
    assert tessel.load(str(dest)).shape == g.shape


HOLD_LEASE = """
import sys, time, tessel
g = tessel.open(sys.argv[1], durable="off")
print("ready", flush=True)
sys.stdin.readline()
"""


def test_open_takes_the_lease_and_save_respects_it(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path, durable="off")
    assert g.shape == (0, 0)
    with pytest.raises(tessel.WriterLeaseHeldError) as info:
        tessel.open(path, durable="off")
    assert str(info.value).endswith(
        "Pass tessel.open(..., lock=False) only if you are coordinating writers yourself."
    )
    other = tessel.open(path, durable="off", lock=False)
    # A handle without the lease may not write a path whose lease is held.
    with pytest.raises(tessel.WriterLeaseHeldError):
        other.save()
    g.cypher("CREATE (:A {id: 1})")
    g.save()
    del g
    other.save()  # the lease is free again
    assert tessel.load(path).shape == (0, 0)

    # Another process holding the lease refuses a plain save to that path.
    held = str(tmp_path / "held.tqz")
    child = subprocess.Popen([sys.executable, "-c", HOLD_LEASE, held], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        with pytest.raises(tessel.WriterLeaseHeldError):
            build_graph().save(held)
        assert not os.path.exists(held)
    finally:
        child.stdin.write("\n")
        child.stdin.flush()
        child.wait()


def test_open_arguments(tmp_path):
    path = str(tmp_path / "g.tqz")
    with pytest.raises(ValueError) as info:
        tessel.open(path, durable="FULL", lock=False)
    assert str(info.value).startswith('unknown durability level "FULL". Valid levels are ["full", "normal", "off"]')
    with pytest.raises(TypeError, match=r"durable must be a bool or one of"):
        tessel.open(path, durable=1, lock=False)
    with pytest.raises(tessel.ArgumentError, match="Unknown storage mode"):
        tessel.open(path, storage="nope", lock=False)
    g = tessel.open(path, storage="mapped", durable=False, lock=False)
    g.cypher("CREATE (:A {id: 1})")
    g.save()
    assert tessel.open(path, durable="off", lock=False).shape == (1, 0)
    with pytest.raises(tessel.ArgumentError, match='cannot open existing graph ".*" with storage="disk"'):
        tessel.open(path, storage="disk", durable="off", lock=False)


def test_relationship_properties_of_a_loaded_graph_read_change_and_save_as_before(tmp_path):
    # A loaded graph holds its relationship properties apart from the graph
    # it was saved from: every change lands the same on both.
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:P {id: i})")
    g.cypher(
        "MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % 300 "
        "CREATE (a)-[:R {w: a.id, s: 'x' + toString(a.id), f: a.id / 4.0}]->(b)"
    )
    g.cypher("MATCH (a:P {id: 0}), (b:P {id: 2}) CREATE (a)-[:R]->(b)")
    g.save(str(tmp_path / "g.tqz"))
    h = tessel.load(str(tmp_path / "g.tqz"))
    q = (
        "MATCH (a:P)-[r:R]->(b) RETURN a.id AS a, b.id AS b, r.w AS w, r.s AS s, r.f AS f, "
        "r.t AS t, r.only AS only ORDER BY a, b"
    )
    assert h.cypher(q).to_list() == g.cypher(q).to_list()
    for x in (g, h):
        x.cypher("MATCH (:P {id: 5})-[r:R]->() SET r.w = -5, r.t = 'new'")
        x.cypher("MATCH (:P {id: 6})-[r:R]->() REMOVE r.s")
        x.cypher("MATCH (:P {id: 7})-[r:R]->() DELETE r")
        x.cypher("MATCH (:P {id: 8})-[r:R]->() SET r = {only: 1}")
        x.cypher("MATCH (a:P {id: 9}), (b:P {id: 20}) CREATE (a)-[:R {w: 99}]->(b)")
        x.cypher("MATCH (n:P {id: 10}) DETACH DELETE n")
    rows = g.cypher(q).to_list()
    assert h.cypher(q).to_list() == rows
    assert [r for r in rows if r["a"] in (5, 6, 8)] == [
        {"a": 5, "b": 6, "w": -5, "s": "x5", "f": 1.25, "t": "new", "only": None},
        {"a": 6, "b": 7, "w": 6, "s": None, "f": 1.5, "t": None, "only": None},
        {"a": 8, "b": 9, "w": None, "s": None, "f": None, "t": None, "only": 1},
    ]
    h.save(str(tmp_path / "h.tqz"))
    assert tessel.load(str(tmp_path / "h.tqz")).cypher(q).to_list() == rows
    # A vacuum moves the loaded records into a fresh graph; a copy of the
    # loaded graph is changed apart from it.
    again = tessel.load(str(tmp_path / "h.tqz"))
    frozen = again.freeze()
    again.vacuum()
    again.cypher("MATCH (:P {id: 11})-[r:R]->() SET r.w = 1100")
    assert frozen.cypher(q).to_list() == rows
    assert [r["w"] for r in again.cypher(q).to_list() if r["a"] == 11] == [1100]
    del frozen, again
    # Saving a loaded graph writes the bytes its load read.
    assert tessel.load(str(tmp_path / "g.tqz")).save(str(tmp_path / "g2.tqz")) is None
    assert (tmp_path / "g2.tqz").read_bytes() == (tmp_path / "g.tqz").read_bytes()


FIXTURE_QUERIES = [
    ("MATCH (n) RETURN count(n) AS n", [{"n": 999}]),
    ("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n, sum(r.since) AS since", [{"n": 139673, "since": 279974125}]),
    ("MATCH (a:Person {id: 998})-[r]->(b) RETURN count(r) AS n, sum(b.id) AS s", [{"n": 140, "s": 138110.0}]),
]


def test_file_with_relationship_rows_in_parts_loads_and_saves_them_as_columns(tmp_path):
    # tests/data/parted-rows.tqz was written before relationships were saved
    # as columns: 1,000 persons (one deleted), 140,000 KNOWS with `since`
    # (some deleted), its relationships in parts of rows, container version 7.
    src = pathlib.Path(__file__).parent / "data" / "parted-rows.tqz"
    old = src.read_bytes()
    assert old[3] == 7
    g = tessel.from_bytes(old)
    for q, rows in FIXTURE_QUERIES:
        assert g.cypher(q).to_list() == rows, q
    # A node lists its relationships newest first, as before.
    order = "MATCH (a:Person {id: 5})-[r]->(b) RETURN b.id AS b, r.since AS since LIMIT 4"
    assert g.cypher(order).to_list() == [
        {"b": 36, "since": 2005}, {"b": 36, "since": 2015}, {"b": 36, "since": 2005}, {"b": 36, "since": 2015}]
    # Saved again, the relationships are columns: a newer container version,
    # fewer bytes, the same graph, and the same bytes once more.
    path = tmp_path / "g.tqz"
    g.save(str(path))
    new = path.read_bytes()
    assert new[3] == 10 and len(new) < len(old)
    h = tessel.load(str(path))
    for q, rows in FIXTURE_QUERIES + [(order, g.cypher(order).to_list())]:
        assert h.cypher(q).to_list() == rows, q
    h.save(str(tmp_path / "h.tqz"))
    assert (tmp_path / "h.tqz").read_bytes() == new


def test_relationship_columns_keep_every_property_kind_and_deleted_slots(tmp_path):
    import pandas as pd

    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(1000)}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": range(1000)}), "Q", "id")
    # 140,000 relationships of two types between two node types, with
    # properties of several kinds and shapes (none, one, several).
    n = 140_000
    g.add_relationships(pd.DataFrame({"a": [i % 1000 for i in range(0, n, 2)], "b": [(i * 13) % 1000 for i in range(0, n, 2)],
                                      "w": list(range(0, n, 2)), "s": [f"x{i % 7}" for i in range(0, n, 2)]}),
                        "R", "P", "a", "Q", "b")
    g.add_relationships(pd.DataFrame({"b": [(i * 13) % 1000 for i in range(1, n, 2)], "a": [i % 1000 for i in range(1, n, 2)],
                                      "f": [i / 8.0 for i in range(1, n, 2)]}),
                        "S", "Q", "b", "P", "a")
    g.cypher("MATCH (a:P {id: 3}), (b:Q {id: 4}) CREATE (a)-[:R]->(b), (b)-[:S {l: [1, 'a'], ok: true, f: 0.5}]->(a)")
    g.cypher("MATCH ()-[r:R]->() WHERE r.w % 10 = 4 DELETE r")
    g.cypher("MATCH (n:Q {id: 7}) DETACH DELETE n")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    assert path.read_bytes()[3] == 10
    h = tessel.load(str(path))
    q = ("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS la, a.id AS a, type(r) AS t, b.id AS b, "
         "r.w AS w, r.s AS s, r.f AS f, r.l AS l, r.ok AS ok ORDER BY la, a, t, b, w, f")
    assert h.cypher(q).to_list() == g.cypher(q).to_list()
    adjacency = "MATCH (a:P {id: 3})-[r]-(b) RETURN type(r) AS t, b.id AS b, r.w AS w, r.f AS f, r.l AS l"
    assert h.cypher(adjacency).to_list() == g.cypher(adjacency).to_list()
    # New relationships take the slots the deleted ones left, alike on both.
    for x in (g, h):
        x.cypher("MATCH (a:P {id: 1}), (b:Q {id: 2}) CREATE (a)-[:R {w: -1}]->(b)")
    assert h.cypher(q).to_list() == g.cypher(q).to_list()


def test_ids_and_titles_of_every_kind_of_node_survive_a_save(tmp_path):
    import pandas as pd

    # A file keeps each node's id and title once, in its type's column section.
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", None, "c"]}), "A", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["x", "y"]}), "B", "id")
    g.cypher("CREATE (:C {id: 2.5, title: 't'}), (:C {id: 'z'})")
    g.cypher("MATCH (n:A {id: 2}) DETACH DELETE n")
    path = str(tmp_path / "g.tqz")
    g.save(path)
    h = tessel.load(path)
    q = "MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.title AS t ORDER BY l, toString(id)"
    assert h.cypher(q).to_list() == g.cypher(q).to_list()
    assert [r["id"] for r in h.cypher(q).to_list()] == [1, 3, "x", "y", 2.5, "z"]
    for lookup in ("MATCH (n:A {id: 3}) RETURN n.title AS t", "MATCH (n:B {id: 'y'}) RETURN n.title AS t"):
        assert h.cypher(lookup).to_list() == g.cypher(lookup).to_list()


def test_saves_after_changes_of_the_same_size_write_the_changed_columns(tmp_path):
    import pandas as pd

    # A later save takes the earlier save's compressed column frames only
    # for the same bytes: a text changed to another of its length, a number
    # changed, a node added and one deleted all reach the file, and an
    # unchanged graph saves the same bytes again.
    n = 300_000
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"p{i:07d}" for i in range(n)], "age": range(n)}),
                "P", "id")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    first = path.read_bytes()
    g.save(str(path))
    assert path.read_bytes() == first
    g.cypher("MATCH (p:P {id: 123456}) SET p.name = 'q0123456', p.age = -1")
    g.save(str(path))
    q = "MATCH (p:P {id: 123456}) RETURN p.name AS name, p.age AS age"
    assert tessel.load(str(path)).cypher(q).to_list() == [{"name": "q0123456", "age": -1}]
    g.cypher("MATCH (p:P {id: 7}) DETACH DELETE p")
    g.cypher("CREATE (:P {id: -5, name: 'new', age: 3})")
    g.save(str(path))
    h = tessel.load(str(path))
    assert h.cypher("MATCH (p:P) RETURN count(p) AS c, sum(p.age) AS s").to_list() == [
        {"c": n, "s": n * (n - 1) // 2 - 123456 - 1 - 7 + 3}]
    assert h.cypher(q).to_list() == [{"name": "q0123456", "age": -1}]
    # The loaded graph, saved again, writes the bytes its source wrote.
    h.save(str(tmp_path / "again.tqz"))
    g.save(str(path))
    assert (tmp_path / "again.tqz").read_bytes() == path.read_bytes()


def each_change_reaches_the_next_save(g, query, changes, saved):
    # Each change alters what `query` answers, and the graph saved and
    # loaded again (`saved`) answers as the changed graph does.
    for change in changes:
        before = g.cypher(query).to_list()
        g.cypher(change)
        after = g.cypher(query).to_list()
        assert after != before, change
        assert saved() == after, change


def test_saves_after_relationship_changes_write_the_changed_topology(tmp_path):
    import pandas as pd

    # A save of a graph whose nodes and relationships are as the last save
    # found them writes that save's topology again; every change to them
    # (a relationship's property, one created, one deleted, a node detached,
    # a label) reaches the next file, and a copy keeps its own.
    n, m = 2_000, 200_000
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "P", "id")
    g.add_relationships(pd.DataFrame({"src": [i % n for i in range(m)], "dst": [(i * 7 + 3) % n for i in range(m)],
                                      "w": range(m)}), "R", "P", "src", "P", "dst")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    first = path.read_bytes()
    g.save(str(path))
    assert path.read_bytes() == first
    total = "MATCH (a)-[r:R]->(b) RETURN count(r) AS n, sum(r.w) AS w, sum(a.id * 3 + b.id) AS ends"

    def saved_total():
        g.save(str(path))
        return tessel.load(str(path)).cypher(total).to_list()

    assert saved_total() == g.cypher(total).to_list()
    initial = g.cypher(total).to_list()
    copy, reference = g.copy(), g.copy()
    reference.save(str(tmp_path / "reference.tqz"))
    changes = [
        "MATCH (:P {id: 5})-[r:R {w: 5}]->() SET r.w = -1000",
        "MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 77}]->(b)",
        "MATCH ()-[r:R {w: 9}]->() DELETE r",
        "MATCH (p:P {id: 11}) DETACH DELETE p",
    ]
    each_change_reaches_the_next_save(g, total, changes, saved_total)
    g.cypher("MATCH (p:P {id: 12}) SET p:Q")
    g.save(str(path))
    assert tessel.load(str(path)).cypher("MATCH (p:Q) RETURN p.id AS id").to_list() == [{"id": 12}]
    # A copy made before the changes, saved first after them, writes what
    # it holds, as one saved before them did.
    copy.save(str(tmp_path / "copy.tqz"))
    assert (tmp_path / "copy.tqz").read_bytes() == (tmp_path / "reference.tqz").read_bytes()
    assert tessel.load(str(tmp_path / "copy.tqz")).cypher(total).to_list() == initial
    # A loaded graph, saved twice, writes the bytes its source writes.
    h = tessel.load(str(path))
    for _ in range(2):
        h.save(str(tmp_path / "again.tqz"))
        assert (tmp_path / "again.tqz").read_bytes() == path.read_bytes()


def test_saves_after_node_changes_write_each_type_with_its_nodes(tmp_path):
    # A save of a graph whose nodes are as the last save found them groups
    # them as that save did; a node created, deleted or of a new type
    # reaches the next file with its type's other nodes, and so does what
    # a copy made before the changes holds.
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:A {id: i, v: i * 2})")
    g.cypher("UNWIND range(0, 99) AS i CREATE (:B {id: i, v: -i})")
    by_type = "MATCH (n) RETURN labels(n)[0] AS t, count(n) AS n, sum(n.v) AS v ORDER BY t"

    def saved(graph, name="g.tqz"):
        graph.save(str(tmp_path / name))
        return tessel.load(str(tmp_path / name)).cypher(by_type).to_list()

    assert saved(g) == g.cypher(by_type).to_list()
    initial = g.cypher(by_type).to_list()
    copy = g.copy()
    changes = [
        "CREATE (:A {id: 1000, v: 7})",
        "MATCH (a:A {id: 3}) DELETE a",
        "CREATE (:C {id: 0, v: 5})",
        "MATCH (b:B {id: 4}) DELETE b CREATE (:B {id: 500, v: 11})",
    ]
    each_change_reaches_the_next_save(g, by_type, changes, lambda: saved(g))
    assert saved(copy, "copy.tqz") == initial


def test_a_large_graph_of_several_node_types_loads_each_node_with_its_own_properties(tmp_path):
    import pandas as pd

    # Types in runs of slots (A, then B, then A again, then C), one slot
    # left vacant: every node comes back with its own row of its type.
    g = KnowledgeGraph()
    runs = [("A", 0, 60_000), ("B", 0, 50_000), ("A", 60_000, 40_000), ("C", 0, 30_000)]
    for label, first, count in runs:
        ids = range(first, first + count)
        g.add_nodes(pd.DataFrame({"id": ids, "v": [i * 3 + len(label) for i in ids],
                                  "s": [f"{label}{i}" for i in ids]}), label, "id")
    g.cypher("MATCH (b:B {id: 17}) DELETE b")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    h = tessel.load(str(path))
    per_type = "MATCH (n:{0}) RETURN count(n) AS c, sum(n.v) AS v, sum(n.id) AS i"
    for label in ("A", "B", "C"):
        assert h.cypher(per_type.format(label)).to_list() == g.cypher(per_type.format(label)).to_list(), label
    probe = "MATCH (n:{0} {{id: {1}}}) RETURN n.v AS v, n.s AS s"
    for label, i in [("A", 0), ("A", 59_999), ("A", 60_000), ("A", 99_999), ("B", 16), ("B", 18), ("B", 49_999),
                     ("C", 0), ("C", 29_999)]:
        assert h.cypher(probe.format(label, i)).to_list() == [{"v": i * 3 + 1, "s": f"{label}{i}"}], (label, i)
    assert h.cypher(probe.format("B", 17)).to_list() == []


def test_a_large_loaded_graph_is_released_while_copies_and_results_still_read_it(tmp_path):
    import threading

    import pandas as pd

    # Enough relationship slots that a release walks them range by range.
    n, m = 2_000, 300_000
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"p{i}" for i in range(n)]}), "P", "id")
    g.add_relationships(
        pd.DataFrame({"src": [i % n for i in range(m)], "dst": [(i * 7 + 1) % n for i in range(m)],
                      "w": range(m), "s": [f"s{i % 5}" for i in range(m)]}),
        "R", "P", "src", "P", "dst")
    path = str(tmp_path / "g.tqz")
    g.save(path)
    total = "MATCH ()-[r:R]->() RETURN count(r) AS n, sum(r.w) AS w"
    expected = [{"n": m, "w": m * (m - 1) // 2}]

    h = tessel.load(path)
    frozen = h.freeze()
    view = h.cypher("MATCH (a)-[r:R]->(b) WHERE r.w < 3 RETURN a.id AS a, r.s AS s, b.name AS b ORDER BY a")
    del h
    assert frozen.cypher(total).to_list() == expected
    del frozen
    assert view.to_list() == [{"a": 0, "s": "s0", "b": "p1"}, {"a": 1, "s": "s1", "b": "p8"},
                              {"a": 2, "s": "s2", "b": "p15"}]

    # Released on a thread of its own, and again after a write made it the
    # handle's own copy.
    failures = []

    def load_and_drop():
        try:
            x = tessel.load(path)
            assert x.cypher(total).to_list() == expected
            x.cypher("MATCH ()-[r:R {w: 0}]->() SET r.w = 1")
            del x
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    t = threading.Thread(target=load_and_drop)
    t.start()
    t.join()
    assert failures == []
    assert tessel.load(path).cypher(total).to_list() == expected


def test_a_title_alias_that_names_the_id_is_dropped_on_load():
    import json

    g = KnowledgeGraph()
    g.add_nodes(__import__("pandas").DataFrame({"uid": [1, 2], "label": ["a", "b"]}), "T", "uid", "label")
    g.add_nodes(__import__("pandas").DataFrame({"uid": [7], "name": ["x"]}), "U", "uid", "name")
    data = g.to_bytes()
    head_len = struct.unpack_from("<I", data, 9)[0]
    head = json.loads(data[13 : 13 + head_len])
    body = data[13 + head_len :]
    if body[-8:-4] == b"RGFH":
        body = body[:-8]
    # As an older writer left them: T's title alias is its id alias, U's is "id".
    head["title_field_aliases"] = {"T": "uid", "U": "id"}
    text = json.dumps(head, separators=(",", ":")).encode()
    loaded = tessel.from_bytes(data[:9] + struct.pack("<I", len(text)) + text + body)
    saved = loaded.to_bytes()
    saved_head = json.loads(saved[13 : 13 + struct.unpack_from("<I", saved, 9)[0]])
    assert saved_head["title_field_aliases"] == {}
    assert saved_head["id_field_aliases"] == {"T": "uid", "U": "uid"}


def test_embeddings_of_a_file_older_than_core_data_version_3_are_refused_with_the_way_forward():
    import json

    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'a'})")
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0]})
    data = g.to_bytes()
    head_len = struct.unpack_from("<I", data, 9)[0]
    head = json.loads(data[13 : 13 + head_len])
    body = data[13 + head_len :]
    if body[-8:-4] == b"RGFH":
        body = body[:-8]
    head["core_data_version"] = 2
    text = json.dumps(head, separators=(",", ":")).encode()
    old = data[:5] + struct.pack("<II", 2, len(text)) + text + body
    with pytest.raises(tessel.FileFormatError) as info:
        tessel.from_bytes(old)
    assert str(info.value).endswith(
        "This .tqz was saved with an older embedding format (before per-vector model id + text-hash provenance, "
        "tessel 0.10.29). Its embeddings can't be loaded by this binary. The graph's nodes/edges are fine \u2014 "
        "reload, re-run embed_texts()/add_embeddings() to rebuild the vectors, and save again. (Embeddings are a "
        "rebuildable cache; only the vector section broke.)"
    )
