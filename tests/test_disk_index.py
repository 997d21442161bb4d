"""Persisted property indexes of disk graphs: bundles built, saved, reopened,
dropped and rebuilt; every indexed lookup checked against a scan of the same
graph; search over the global indexes; crashes during builds and saves."""

import glob
import hashlib
import os
import random
import signal
import struct
import subprocess
import sys
import time

import pandas as pd
import pytest

import tessel


def bundle_base(node_type, prop, prefix="property_index_v2_"):
    """The digest name, recomputed the way the engine computes it."""
    t = b"" if node_type is None else node_type.encode()
    p = prop.encode()
    msg = (b"tessel-property-index-v2" + b"\0" + (b"\x01" if node_type is None else b"\x00")
           + struct.pack("<Q", len(t)) + t + struct.pack("<Q", len(p)) + p)
    return prefix + hashlib.sha256(msg).hexdigest()


def current_gen(root):
    return os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())


# The lookups a bundle may answer: the pattern map, and equality and prefix
# tests in WHERE (with the text as a parameter and as a literal).
LOOKUPS = {
    "pattern": "MATCH (n:{label} {{name: $v}}) RETURN n.id AS id",
    "where": "MATCH (n:{label}) WHERE n.name = $v RETURN n.id AS id",
    "where_flipped": "MATCH (n:{label}) WHERE n.id >= 0 AND $v = n.name RETURN n.id AS id",
    "prefix": "MATCH (n:{label}) WHERE n.name STARTS WITH $v RETURN n.id AS id",
    "in_list": "MATCH (n:{label}) WHERE n.name IN $vs RETURN n.id AS id",
    "after_rows": "UNWIND [1] AS x MATCH (n:{label}) WHERE n.name = $v RETURN n.id AS id",
}


def by_index(g, value, form="pattern", label="Person"):
    rows = g.cypher(LOOKUPS[form].format(label=label), params={"v": value, "vs": [value]}).to_list()
    return sorted(r["id"] for r in rows)


def by_scan(g, value, prefix=False, label="Person"):
    rows = g.cypher(f"MATCH (n:{label}) RETURN n.id AS id, n.name AS v").to_list()
    return sorted(r["id"] for r in rows
                  if isinstance(r["v"], str) and (r["v"].startswith(value) if prefix else r["v"] == value))


def assert_like_scan(g, values):
    for v in values:
        for form in LOOKUPS:
            assert by_index(g, v, form) == by_scan(g, v, prefix=form == "prefix"), (v, form)
        literal = g.cypher(f"MATCH (n:Person) WHERE n.name STARTS WITH {v[:1]!r} RETURN n.id AS id").to_list()
        assert sorted(r["id"] for r in literal) == by_scan(g, v[:1], prefix=True), v


NAMES = ["Ann", "Bo", "Cy", "", "Ann"]


@pytest.fixture
def people(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for i, name in enumerate(NAMES):
        g.cypher("CREATE (:Person {id: $i, name: $n, age: $i})", params={"i": i, "n": name})
    g.cypher("CREATE (:Person {id: 99})")  # no name: found under its title
    return root, g


def test_create_index_reports_persistent_and_saves_a_named_bundle(people):
    root, g = people
    first = g.create_index("Person", "name")
    assert first["persistent"] is True and first["created"] is True
    # Entries written: the empty string among them, and the node without a
    # name under its title ("Person_99"), as lookups by name see it.
    assert first["unique_values"] == 6
    assert first["serves_lookups"] is True and first["not_serving"] is None
    assert g.create_index("Person", "name")["created"] is False
    # The listings show the persisted index, before a save and after a reopen.
    def listed(graph):
        return (graph.has_index("Person", "name"), graph.index_stats("Person", "name"),
                [ix for ix in graph.list_indexes() if ix["property"] == "name"])
    stats = {"node_type": "Person", "property": "name", "unique_values": 5, "total_entries": 6,
             "avg_entries_per_value": 1.2}
    entry = [{"node_type": "Person", "property": "name", "state": "ONLINE", "serves_lookups": True}]
    assert listed(g) == (True, stats, entry)
    assert g.has_index("Person", "age") is False and g.index_stats("Person", "age") is None
    g.save()
    assert listed(tessel.load(root)) == (True, stats, entry)
    base = bundle_base("Person", "name")
    meta = open(os.path.join(current_gen(root), base + "_meta.bin"), "rb").read()
    assert meta.startswith(b"TQPIDX2\0")
    for prop in ("title", "nid"):  # every save keeps the global title and nid indexes
        assert os.path.exists(os.path.join(current_gen(root), bundle_base(None, prop, "global_index_v2_") + "_meta.bin"))

    with pytest.raises(ValueError) as refused:
        g.create_index("Person", "age")
    assert str(refused.value).startswith(
        "an index on a disk-backed graph indexed no values for 'Person.age'. Persistent property indexes cover "
        "string columns; 'age' is either absent from Person or not stored as a string.")
    # A type without nodes keeps its empty index.
    assert g.create_index("Nobody", "name")["unique_values"] == 0


def test_lookups_equal_a_scan_across_saves_reloads_and_every_write_route(people):
    root, g = people
    g.create_index("Person", "name")
    probe = ["Ann", "Bo", "Cy", "", "Dee", "Eve", "Zed"]
    assert_like_scan(g, probe)
    g.save()
    g = tessel.load(root)
    assert_like_scan(g, probe)
    routes = [
        lambda: g.cypher("CREATE (:Person {id: 10, name: 'Dee'})"),
        lambda: g.cypher("MATCH (n:Person {id: 1}) SET n.name = 'Eve'"),
        lambda: g.cypher("MATCH (n:Person {id: 2}) REMOVE n.name"),
        lambda: g.cypher("MATCH (n:Person {id: 0}) DETACH DELETE n"),
        lambda: g.add_nodes(pd.DataFrame({"id": [11, 12], "name": ["Ann", "Zed"]}), "Person", "id"),
        lambda: g.add_nodes(pd.DataFrame({"id": [4], "name": ["Cy"]}), "Person", "id"),
        lambda: g.cypher("MERGE (n:Person {id: 3}) SET n.name = 'Bo'"),
    ]
    for i, route in enumerate(routes):
        route()
        assert_like_scan(g, probe)
        if i == 3:
            g.save()
            g = tessel.load(root)
            assert_like_scan(g, probe)
    g.save()
    g = tessel.load(root)
    assert_like_scan(g, probe)


def test_pattern_texts_read_the_global_indexes_as_a_scan_after_every_write_route(tmp_path):
    # A node pattern's title or nid text (with or without a label, or as a
    # prefix) is answered from the global indexes every save keeps, which
    # must never answer for nodes written since.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for i, t in enumerate(["Ann", "Bo", "Cy", "", "Ann"]):
        g.cypher("CREATE (:Person {id: $i, title: $t, nid: $n})", params={"i": i, "t": t, "n": f"n{i % 2}"})
    g.save()
    g = tessel.load(root)

    def ids(text, v):
        return sorted(r["id"] for r in g.cypher(text, params={"v": v}).to_list())

    def assert_like_scan(tag):
        for key, values in (("title", ["Ann", "Bo", "Dee", "Eve", "A"]), ("nid", ["n0", "n1", "n9"])):
            for v in values:
                scan = sorted(r["id"] for r in g.cypher(f"MATCH (n) RETURN n.id AS id, n.{key} AS k").to_list()
                              if r["k"] == v)
                assert ids(f"MATCH (n {{{key}: $v}}) RETURN n.id AS id", v) == scan, (tag, key, v)
                assert ids(f"MATCH (n:Person {{{key}: $v}}) RETURN n.id AS id", v) == scan, (tag, key, v)
            prefixed = sorted(r["id"] for r in g.cypher(f"MATCH (n) RETURN n.id AS id, n.{key} AS k").to_list()
                              if isinstance(r["k"], str) and r["k"].startswith(values[-1]))
            assert ids(f"MATCH (n) WHERE n.{key} STARTS WITH $v RETURN n.id AS id", values[-1]) == prefixed, tag

    assert_like_scan("loaded")
    routes = [
        lambda: g.cypher("CREATE (:Person {id: 10, title: 'Dee', nid: 'n9'})"),
        lambda: g.cypher("MATCH (n:Person {id: 1}) SET n.title = 'Eve', n.nid = 'n0'"),
        lambda: g.cypher("MATCH (n:Person {id: 2}) REMOVE n.nid"),
        lambda: g.cypher("MATCH (n:Person {id: 0}) DETACH DELETE n"),
        lambda: g.add_nodes(pd.DataFrame({"id": [11, 12], "title": ["Ann", "Ax"]}), "Person", "id", "title"),
    ]
    for i, route in enumerate(routes):
        route()
        assert_like_scan(f"route {i}")
    g.save()
    g = tessel.load(root)
    assert_like_scan("reloaded")


def test_the_lookup_reads_the_bundle(people):
    """A bundle whose ids were changed in place names another node: the match
    comes back empty, which only happens when the lookup reads the bundle."""
    root, g = people
    g.cypher("CREATE (:Other {id: 0, name: 'Bo'})")
    g.create_index("Person", "name")
    assert by_index(g, "Bo") == [1]
    (working,) = glob.glob(os.path.join(root, f".working-{os.getpid()}-*", "seg_000"))
    ids = os.path.join(working, bundle_base("Person", "name") + "_ids.bin")
    with open(ids, "r+b") as f:  # entries: "", Ann, Ann, Bo, Cy -> Bo is the fourth
        f.seek(12)
        f.write(struct.pack("<I", 2))
    for form in LOOKUPS:
        assert by_index(g, "Bo", form) == [], form
    g.cypher("MATCH (o:Other) SET o.name = 'Bo2'")  # a write to another type does not spoil it
    assert by_index(g, "Bo") == []
    assert by_index(g, "B", "prefix") == []
    # A literal list reads the bundle for each text: "Bo" now names Cy's node.
    listed = g.cypher("MATCH (n:Person) WHERE n.name IN ['Bo', 'Cy'] RETURN n.id AS id").to_list()
    assert [r["id"] for r in listed] == [2]
    # MERGE looks up through the bundle too: it misses the node and creates one.
    assert g.cypher("MERGE (n:Person {name: 'Bo'})").stats["nodes_created"] == 1
    # That write made the bundle stale: every lookup scans again.
    for form in LOOKUPS:
        assert by_index(g, "Bo", form) == by_scan(g, "Bo") and len(by_scan(g, "Bo")) == 2, form


def test_drop_leaves_the_published_generation_alone(people, monkeypatch):
    monkeypatch.setenv("TESSEL_KEEP_GENERATIONS", "all")
    root, g = people
    g.create_index("Person", "name")
    g.save()
    published = os.path.join(current_gen(root), bundle_base("Person", "name") + "_meta.bin")
    before = open(published, "rb").read()
    g = tessel.load(root)
    assert g.drop_index("Person", "name") is True
    assert g.drop_index("Person", "name") is False
    assert g.has_index("Person", "name") is False and g.index_stats("Person", "name") is None
    assert all(ix["property"] != "name" for ix in g.list_indexes())
    assert g.drop_index("Person", "nothing") is False
    assert open(published, "rb").read() == before
    assert_like_scan(g, ["Ann", "Bo"])
    g.save()
    assert not os.path.exists(os.path.join(current_gen(root), bundle_base("Person", "name") + "_meta.bin"))
    assert os.path.exists(published)
    assert g.create_index("Person", "name")["created"] is True


def test_a_corrupt_bundle_is_ignored_then_rebuilt(people, capfd):
    root, g = people
    g.create_index("Person", "name")
    g.save()
    gen = current_gen(root)
    keys = os.path.join(gen, bundle_base("Person", "name") + "_keys.bin")
    os.chmod(keys, 0o644)
    with open(keys, "r+b") as f:
        f.write(b"\xff")
    g = tessel.load(root)
    assert_like_scan(g, ["Ann", "Bo", ""])
    g.save()  # nothing changed, nothing rebuilt: the damaged bundle is left out, the data saved
    assert "left out of the generation" in capfd.readouterr().err
    assert not os.path.exists(os.path.join(current_gen(root), bundle_base("Person", "name") + "_meta.bin"))
    g = tessel.load(root)
    assert g.create_index("Person", "name")["created"] is True
    assert_like_scan(g, ["Ann", "Bo"])
    g.save()
    g = tessel.load(root)
    assert_like_scan(g, ["Ann", "Bo"])
    # Damage again; a write makes the bundle stale, so the next save rebuilds it.
    keys = os.path.join(current_gen(root), bundle_base("Person", "name") + "_keys.bin")
    with open(keys, "r+b") as f:
        f.write(b"\xff")
    g = tessel.load(root)
    g.cypher("CREATE (:Person {id: 20, name: 'Ann'})")
    g.save()
    assert "left out" not in capfd.readouterr().err
    assert_like_scan(tessel.load(root), ["Ann", "Bo"])


def test_search_reads_the_global_indexes(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:Country {id: 'no', title: 'Norway'}), (:Country {id: 7, title: 'Norwich'}), "
             "(:City {id: 'os', title: 'Oslo', label: 'Capital'})")
    assert g.search("Norway") == []  # no global index yet: nothing is scanned
    g.save()
    hit = g.search("Norway")
    assert hit == [{"id": 0, "type": "Country", "title": "Norway", "id_value": "no"}]
    assert list(hit[0]) == ["id", "type", "title", "id_value"]
    assert [h["title"] for h in g.search("Nor")] == ["Norway", "Norwich"]
    assert [h["id_value"] for h in g.search("Nor", limit=1)] == ["no"]
    assert g.search("Nor", limit=0) == []
    assert g.search("no", property="id") == []  # no nid/qid/id global bundle answers: nothing
    # A write since the save: the title bundle is stale, so search scans.
    g.cypher("CREATE (:Country {id: 'nz', title: 'Norway'})")
    assert [h["id_value"] for h in g.search("Norway")] == ["no", "nz"]
    assert g.create_global_index("label")["unique_values"] == 1
    assert g.search("Cap", property="label")[0]["title"] == "Oslo"
    memory = tessel.KnowledgeGraph()
    memory.cypher("CREATE (:Country {id: 'no', title: 'Norway'})")
    assert memory.search("Norway") == []


CHILD = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
print("ready", flush=True)
for i in range(1000):
    g.cypher("CREATE (:Person {id: $i, name: $n})", params={"i": 1000 + i, "n": "n%d" % (i % 7)})
    g.cypher("MATCH (p:Person {id: $i}) SET p.name = 'moved'", params={"i": 1000 + i // 2})
    g.create_index("Person", "name")
    if i % 3 == 0:
        g.save()
"""


def test_kills_during_builds_and_saves_leave_lookups_like_a_scan(people, monkeypatch):
    root, g = people
    g.create_index("Person", "name")
    g.save()
    g.close()
    rng = random.Random(11)
    env = dict(os.environ, TESSEL_KEEP_GENERATIONS="all")

    def digests():
        out = {}
        for base, _, files in os.walk(os.path.join(root, "generations")):
            if "/gen_" not in base + "/":
                continue
            for f in files:
                out[os.path.join(base, f)] = hashlib.sha256(open(os.path.join(base, f), "rb").read()).hexdigest()
        return out

    for run in range(8):
        before = digests()
        child = subprocess.Popen([sys.executable, "-c", CHILD, root], env=env, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.random() * 0.6)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        back = tessel.load(root)
        assert_like_scan(back, ["moved", "n0", "n3", "Ann", "Bo"])
        after = digests()
        assert all(after[p] == d for p, d in before.items() if p in after), run
        del back


def test_auto_vacuum_runs_on_a_disk_graph_and_its_threshold_is_saved(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": list(range(300)), "name": [f"n{i % 5}" for i in range(300)]}), "N", "id")
    g.set_auto_vacuum(0.5)
    g.save()
    g = tessel.load(root)
    assert g.graph_info()["auto_vacuum_threshold"] == 0.5
    g.create_index("N", "name")
    g.cypher("MATCH (n:N) WHERE n.id < 150 DELETE n")  # 150 of 300: not past one half
    assert g.graph_info()["auto_vacuums_run"] == 0
    g.cypher("MATCH (n:N) WHERE n.id < 160 DELETE n")  # 160 of 300: past it
    assert g.graph_info()["auto_vacuums_run"] == 1
    for v in ("n0", "n3"):
        for form in LOOKUPS:
            assert by_index(g, v, form, "N") == by_scan(g, v, form == "prefix", "N"), form
    g.save()
    g = tessel.load(root)
    assert g.graph_info()["node_count"] == 140
    for v in ("n0", "n3"):
        for form in LOOKUPS:
            assert by_index(g, v, form, "N") == by_scan(g, v, form == "prefix", "N"), form


def test_a_save_rebuilds_only_the_global_bundles_a_write_reaches(tmp_path):
    """Ids under "pid", titles under "name". The published "title" bundle is
    altered so that it names another node for "Gamma": a write of another
    property leaves it as published (a rebuild would mend it), while titles
    written through the alias, removals and creations reach it."""
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"pid": ["a", "b", "c"], "name": ["Alpha", "Beta", "Gamma"], "age": [1, 2, 3]}),
                "Item", "pid", node_title_field="name")
    g.save()
    g = tessel.load(root)
    ids = os.path.join(current_gen(root), bundle_base(None, "title", "global_index_v2_") + "_ids.bin")
    with open(ids, "r+b") as f:  # entries: Alpha, Beta, Gamma -> Gamma is the third
        f.seek(8)
        f.write(struct.pack("<I", 0))
    # Taken as written (no checksum record, as in a generation written before
    # records were kept), so that the altered bundle is read.
    os.remove(os.path.join(current_gen(root), "checksums.txt"))
    g.cypher("MATCH (n:Item) WHERE n.age = 1 SET n.age = 10")
    g.save()
    assert [h["id_value"] for h in g.search("Gamma")] == ["a"]
    g.cypher("MATCH (n:Item) WHERE n.age = 2 SET n.name = 'Delta'")
    g.save()
    for graph in (g, tessel.load(root)):
        assert [h["id_value"] for h in graph.search("Delta")] == ["b"]
        assert graph.search("Beta") == []
    # A removed node and new ones, one of them in the removed node's slot.
    g.cypher("MATCH (n:Item) WHERE n.age = 10 DETACH DELETE n")
    g.cypher("CREATE (:Item {pid: 'd', name: 'Delta', age: 4}), (:Item {pid: 'e', name: 'Epsilon', age: 5})")
    g.save()
    for graph in (g, tessel.load(root)):
        assert sorted(h["id_value"] for h in graph.search("Delta")) == ["b", "d"]
        assert [h["id_value"] for h in graph.search("Eps")] == ["e"]
        assert graph.search("Alpha") == []
    with pytest.raises(tessel.CypherExecutionError, match="id field of node type 'Item'"):
        g.cypher("MATCH (n:Item) WHERE n.age = 3 SET n.pid = 'z'")


def test_an_unchanged_bundle_is_shared_by_the_next_generation_and_a_rebuild_leaves_it_alone(people, monkeypatch):
    """A save carries a fresh bundle into the new generation as the same file;
    a rebuild after a write writes new files, so the older generation keeps
    its bytes and still answers as it did."""
    monkeypatch.setenv("TESSEL_KEEP_GENERATIONS", "all")
    root, g = people
    g.create_index("Person", "name")
    g.save()
    first = current_gen(root)
    g.close()
    g = tessel.load(root)
    g.close()  # nothing changed since the last generation
    second = current_gen(root)
    assert second != first
    members = [bundle_base("Person", "name") + s for s in ("_meta.bin", "_keys.bin", "_offsets.bin", "_ids.bin")]
    members += [bundle_base(None, "title", "global_index_v2_") + "_keys.bin"]
    for name in members:
        assert os.stat(os.path.join(first, name)).st_ino == os.stat(os.path.join(second, name)).st_ino, name
    before = {name: open(os.path.join(first, name), "rb").read() for name in members}
    g = tessel.load(root)
    g.cypher("CREATE (:Person {id: 100, name: 'Zed'})")
    g.close()
    third = current_gen(root)
    assert os.stat(os.path.join(third, members[1])).st_ino != os.stat(os.path.join(second, members[1])).st_ino
    for name in members:
        assert open(os.path.join(first, name), "rb").read() == before[name], name
    g = tessel.load(root)
    assert by_index(g, "Zed") == [100]
    assert_like_scan(g, ["Ann", "Bo", "Zed"])


def test_relationship_property_offsets_that_descend_are_refused(tmp_path):
    """Offsets damaged since their checksum was recorded are refused by the
    first read of their block; behind no record, the open checks their order
    in runs side by side, reporting the lowest faulty entry whichever run
    meets it first."""
    root = str(tmp_path / "g")
    n = 300_000  # more relationships than one run of the check covers
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(1000)}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": [i % 1000 for i in range(n)], "t": [(i * 7) % 1000 for i in range(n)],
                                      "w": range(n)}), "R", "P", "s", "P", "t")
    g.enable_disk_mode(root)
    g.close()
    offsets = os.path.join(current_gen(root), "seg_000", "edge_prop_offsets.bin")
    os.chmod(offsets, 0o644)
    with open(offsets, "r+b") as f:
        for entry in (290_000, 5):  # the later run's fault, then the earlier one's
            f.seek(8 * entry)
            f.write(struct.pack("<Q", 2**62))
    g = tessel.load(root)  # the open reads no block of the offsets
    with pytest.raises(Exception, match="edge_prop_offsets.bin' is damaged"):
        g.cypher("MATCH ()-[r:R]->() RETURN sum(r.w) AS s").to_list()
    del g
    # Behind the checksum record (as a generation written before records
    # were kept meets them), the offsets' own check.
    os.remove(os.path.join(current_gen(root), "checksums.txt"))
    with pytest.raises(Exception, match="edge property offsets are not ascending at entry 4"):
        tessel.load(root)
