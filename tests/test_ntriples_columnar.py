"""load_ntriples into mapped and disk graphs: the columnar build, its files
and its publication."""

import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess

import pytest

import tessel
from tessel import KnowledgeGraph

E = "<http://www.wikidata.org/entity/{}>"
P = "<http://www.wikidata.org/prop/direct/{}>"
LABEL = "<http://www.w3.org/2000/01/rdf-schema#label>"
DESC = "<http://schema.org/description>"
XSD = "http://www.w3.org/2001/XMLSchema#"


def t(s, p, o):
    return f"{E.format(s)} {p} {o} .\n"


def make_dump(n=300):
    # Q6 carries the label of Q5: both classes become one type.
    lines = [t("Q5", LABEL, '"human"@en'), t("Q6", LABEL, '"human"@en'), t("Q515", LABEL, '"city"@en'),
             t("Q515", LABEL, '"Stadt"@de')]
    for i in range(1000, 1000 + n):
        q = f"Q{i}"
        lines.append(t(q, LABEL, f'"entity {i} \\u00e9"@en'))
        if i % 3:
            lines.append(t(q, DESC, f'"description {i}"@en'))
        lines.append(t(q, P.format("P31"), E.format(("Q5" if i % 3 else "Q6") if i % 2 else "Q515")))
        lines.append(t(q, P.format("P1082"), f'"{i * 7}"^^<{XSD}integer>'))
        lines.append(t(q, P.format("P2"), f'"{i}.25"^^<{XSD}decimal>'))
        lines.append(t(q, P.format("P4"), f'"{"true" if i % 4 else "false"}"^^<{XSD}boolean>'))
        # An integer column that meets floats, and one that meets texts.
        lines.append(t(q, P.format("P5"), f'"{i}"^^<{XSD}integer>' if i % 5 else f'"{i}.5"^^<{XSD}double>'))
        lines.append(t(q, P.format("P6"), f'"{i}"^^<{XSD}integer>' if i % 7 else f'"text {i}"'))
        if i % 50 == 0:  # on 2% of the nodes: no column of its own
            lines.append(t(q, P.format("P9"), f'"rare {i}"'))
        lines.append(t(q, P.format("P69"), E.format(f"Q{1000 + (i * 7 + 1) % n}")))
        if i % 10 == 0:
            lines.append(t(q, P.format("P17"), E.format("Q99999999")))  # an item the dump never describes
    lines.append(t("Q77", P.format("P69"), E.format("Q1000")))  # no label, no type
    # An item number beyond any fixed table size still links.
    lines.append(t("Q4000000000", LABEL, '"far"@en'))
    lines.append(t("Q4000000000", P.format("P69"), E.format("Q77")))
    return "".join(lines)


QUERIES = [
    "MATCH (n) RETURN labels(n)[0] AS l, n.nid AS id, n.title AS t, n.description AS d, n.P1082 AS i, "
    "n.P2 AS f, n.P4 AS b, n.P5 AS w, n.P6 AS m, n.P9 AS r ORDER BY id",
    "MATCH (a)-[r]->(b) RETURN a.nid AS a, type(r) AS r, b.nid AS b ORDER BY a, r, b",
    "MATCH (n:human) WHERE n.P2 > 1100.0 RETURN count(n) AS c",
    "MATCH (n:city)-[:P69]->(m:human) RETURN count(*) AS c",
    "MATCH (n {nid: 'Q1003'}) RETURN n.title AS t, n.P1082 AS p",
]


def answers(g):
    return [g.cypher(q).to_list() for q in QUERIES]


@pytest.fixture
def dump(tmp_path):
    path = tmp_path / "dump.nt"
    path.write_text(make_dump())
    return path


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TESSEL_TMPDIR", str(base))
    return base


def build_dirs(base):
    return sorted(p for p in os.listdir(base) if p.startswith("tessel_build_"))


COUNTS = ("entities", "edges", "edges_skipped", "triples_scanned")


def test_mapped_and_disk_builds_answer_as_the_memory_load(dump, tmp_path, private_tmp, capfd):
    memory = KnowledgeGraph()
    expected = memory.load_ntriples(str(dump), languages=["en"])
    want = answers(memory)
    assert want[2][0]["c"] > 0 and want[3][0]["c"] > 0
    root = str(tmp_path / "g")
    for g in (KnowledgeGraph(storage="mapped"), KnowledgeGraph(storage="disk", path=root)):
        phases = []
        out = g.load_ntriples(str(dump), languages=["en"], verbose=True,
                              progress=lambda e: phases.append((e["kind"], e["phase"])))
        # Q77 has no type and no label but an item id: in both builds.
        assert {k: out[k] for k in COUNTS} == {k: expected[k] for k in COUNTS}
        assert g.cypher("MATCH ({nid: 'Q4000000000'})-[r]->({nid: 'Q77'}) RETURN count(r) AS c").to_list() == [{"c": 1}]
        assert answers(g) == want
        assert ("complete", "phase1b") in phases
        # Only a disk graph builds CSR arrays and publishes.
        assert {p for _, p in phases} & {"phase3", "finalising"} == (set() if g.graph_info()["storage_mode"] == "mapped" else
                                                                     {"phase3", "finalising"})
        assert build_dirs(private_tmp) == []  # the build directory goes with the load
    err = capfd.readouterr().err
    assert "[Phase 1b] Phase 1b: Building columnar storage (305 entities, 3 types)" in err
    assert "[Phase 2] Complete: " in err and "[Finalising] Complete in " in err
    back = tessel.load(root)
    assert answers(back) == want
    assert back.to_text() == memory.to_text()


def test_compressed_dumps_build_the_same_graph(dump, tmp_path):
    if shutil.which("bzip2") is None:
        pytest.skip("bzip2 program not installed")
    gz = tmp_path / "dump.nt.gz"
    gz.write_bytes(gzip.compress(dump.read_bytes()))
    bz = tmp_path / "dump.nt.bz2"
    subprocess.run(["bzip2", "-k", "-c", str(dump)], stdout=bz.open("wb"), check=True)
    memory = KnowledgeGraph()
    expected = memory.load_ntriples(str(dump))
    for i, path in enumerate((gz, bz)):
        root = str(tmp_path / f"g{i}")
        out = KnowledgeGraph(storage="disk", path=root).load_ntriples(str(path))
        assert {k: out[k] for k in COUNTS} == {k: expected[k] for k in COUNTS}
        assert answers(tessel.load(root)) == answers(memory)


def test_the_build_directory_is_private_and_refuses_planted_links(dump, tmp_path, private_tmp):
    seen = {}
    victim = tmp_path / "victim"
    victim.write_text("keep")

    def inspect(event):
        if event["kind"] == "start" and event["phase"] == "phase1b" and not seen:
            (name,) = build_dirs(private_tmp)
            d = private_tmp / name
            seen["mode"] = stat.S_IMODE(os.lstat(d).st_mode)
            seen["files"] = sorted(os.listdir(d))
            os.symlink(victim, d / "columns.bin")  # where the column file goes next

    g = KnowledgeGraph(storage="mapped")
    with pytest.raises(tessel.FileIoError, match="Failed to build columns: create .*columns.bin"):
        g.load_ntriples(str(dump), progress=inspect)
    assert seen["mode"] == 0o700
    assert {"labels.bin", "properties.log.zst", "edges.bin"} <= set(seen["files"])
    assert victim.read_text() == "keep"
    assert build_dirs(private_tmp) == []


def test_a_graph_with_a_spill_directory_builds_in_it(dump, tmp_path, private_tmp):
    spill = tmp_path / "spill"
    spill.mkdir()
    g = KnowledgeGraph(storage="mapped")
    g.set_memory_limit(1 << 40, str(spill))
    seen = []
    g.load_ntriples(str(dump), progress=lambda e: seen.append((build_dirs(spill), build_dirs(private_tmp))))
    assert all(len(ours) == 1 and env == [] for ours, env in seen)
    assert build_dirs(spill) == []


def test_the_sweep_removes_only_our_dead_build_directories(dump, tmp_path, private_tmp):
    dead = private_tmp / "tessel_build_dead01"
    dead.mkdir()
    (dead / ".owner.lock").write_text("")
    (dead / "columns.bin").write_text("old")
    unlocked = private_tmp / "tessel_build_nolock"  # not made by a load: left alone
    unlocked.mkdir()
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "precious").write_text("x")
    os.symlink(target, private_tmp / "tessel_build_link")
    KnowledgeGraph(storage="mapped").load_ntriples(str(dump))
    assert build_dirs(private_tmp) == ["tessel_build_link", "tessel_build_nolock"]
    assert (target / "precious").read_text() == "x"


def generations(root):
    return sorted(os.listdir(os.path.join(root, "generations")))


@pytest.mark.parametrize("phase", ["phase1b", "phase2", "phase3", "finalising"])
def test_a_cancelled_disk_build_publishes_nothing(dump, tmp_path, private_tmp, phase):
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)
    before = generations(root)

    def stop(event):
        if event["kind"] == "start" and event["phase"] == phase:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt, match="load_ntriples cancelled"):
        g.load_ntriples(str(dump), progress=stop)
    assert generations(root) == before
    assert tessel.load(root).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]
    assert build_dirs(private_tmp) == []


def test_relationships_of_a_stopped_disk_build_stay_readable_writable_and_saved(dump, tmp_path, private_tmp):
    # Stopped after phase 2: its relationships stay in the handle, held as
    # plain records of a file that went with the build directory.
    memory = KnowledgeGraph()
    memory.load_ntriples(str(dump))
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)

    def stop(event):
        if event["kind"] == "start" and event["phase"] == "phase3":
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt, match="load_ntriples cancelled"):
        g.load_ntriples(str(dump), progress=stop)
    assert build_dirs(private_tmp) == []
    relationships = [QUERIES[1], QUERIES[3], "MATCH (n {nid: 'Q1003'})<-[r]-(m) RETURN m.nid AS m ORDER BY m"]

    def rows(x):
        return [x.cypher(q).to_list() for q in relationships]

    assert rows(g) == rows(memory)
    for x in (g, memory):
        x.cypher("MATCH ({nid: 'Q1003'})-[r:P69]->() DELETE r")
        x.cypher("MATCH (a {nid: 'Q1004'}), (b {nid: 'Q1003'}) CREATE (a)-[:P70]->(b)")
    assert rows(g) == rows(memory)
    g.save()
    assert rows(tessel.load(root)) == rows(memory)


@pytest.mark.parametrize("phase", ["phase1b", "phase2"])
def test_nodes_of_a_stopped_disk_build_stay_readable_writable_and_saved(dump, tmp_path, private_tmp, phase):
    # Stopped before or after the columns were built: the build's nodes are
    # bare slots of a file that went with the build directory.
    memory = KnowledgeGraph()
    memory.load_ntriples(str(dump))
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)

    def stop(event):
        if event["kind"] == "start" and event["phase"] == phase:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt, match="load_ntriples cancelled"):
        g.load_ntriples(str(dump), progress=stop)
    assert build_dirs(private_tmp) == []
    if phase == "phase1b":  # no properties yet: only the nodes and their types
        nodes = "MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c ORDER BY l"
        assert g.cypher(nodes).to_list() == memory.cypher(nodes).to_list()
        return
    reads = [QUERIES[0], QUERIES[2], "MATCH (n:human) RETURN count(n) AS c"]

    def rows(x):
        return [x.cypher(q).to_list() for q in reads]

    assert rows(g) == rows(memory)
    for x in (g, memory):
        x.cypher("MATCH (n {nid: 'Q1004'}) SET n.P2 = 0.5, n.extra = 'x'")
        x.cypher("MATCH (n {nid: 'Q1005'}) DETACH DELETE n")
        x.cypher("CREATE (:human {nid: 'Q1', title: 'made after'})")
    assert rows(g) == rows(memory)
    g.save()
    assert rows(tessel.load(root)) == rows(memory)


def test_the_publication_takes_over_the_csr_arrays_of_phase_3(dump, tmp_path, private_tmp):
    root = tmp_path / "g"
    g = KnowledgeGraph(storage="disk", path=str(root))
    seen = {}

    def look(event):
        if event["kind"] == "complete" and event["phase"] == "finalising":
            (name,) = build_dirs(private_tmp)
            built = private_tmp / name / "csr" / "seg_000"
            published = root / "generations" / open(root / "CURRENT").read().strip() / "seg_000"
            seen.update({f: os.stat(built / f).st_ino == os.stat(published / f).st_ino
                         for f in ("out_offsets.bin", "out_edges.bin", "in_edges.bin", "edge_endpoints.bin")})

    g.load_ntriples(str(dump), progress=look)
    assert seen and all(seen.values()), seen
    memory = KnowledgeGraph()
    memory.load_ntriples(str(dump))
    assert answers(tessel.load(str(root))) == answers(memory)


def test_a_column_file_that_cannot_be_read_back_fails_before_publication(dump, tmp_path, private_tmp, capfd):
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)
    before = generations(root)

    def damage(event):
        if event["kind"] == "start" and event["phase"] == "phase3":
            (name,) = build_dirs(private_tmp)
            # The reload reads the binary description first, as every directory reader does.
            (private_tmp / name / "columns_meta.v2.bin.zst").write_bytes(b"not a frame")

    with pytest.raises(tessel.FileIoError, match="Failed to reload column stores: read .*columns_meta.v2.bin.zst"):
        g.load_ntriples(str(dump), progress=damage)
    assert generations(root) == before
    # Said on standard error too, without verbose or TESSEL_BUILD_DEBUG.
    assert "]   Warning: failed to reload column stores: read " in capfd.readouterr().err


def test_a_second_dump_adds_to_a_reopened_disk_graph(dump, tmp_path):
    root = str(tmp_path / "g")
    KnowledgeGraph(storage="disk", path=root).load_ntriples(str(dump))
    memory = KnowledgeGraph()
    memory.load_ntriples(str(dump))
    more = tmp_path / "more.nt"
    # human and city exist by now; P31 to a new class makes a new type.
    more.write_text(t("Q8", LABEL, '"eight"') + t("Q8", P.format("P31"), E.format("Q5"))
                    + t("Q8", P.format("P69"), E.format("Q1001"))
                    + t("Q9", LABEL, '"nine"') + t("Q9", P.format("P31"), E.format("Q3"))
                    + t("Q9", P.format("P69"), E.format("Q8")) + t("Q3", LABEL, '"thing"'))
    back = tessel.load(root)
    out = back.load_ntriples(str(more))
    want = memory.load_ntriples(str(more))
    assert {k: out[k] for k in COUNTS} == {k: want[k] for k in COUNTS}
    assert answers(tessel.load(root)) == answers(memory)


def current_metadata(root):
    with open(os.path.join(root, "CURRENT")) as f:
        generation = f.read().strip()
    with open(os.path.join(root, "generations", generation, "metadata.json")) as f:
        return json.load(f)


def edge_counts_by_query(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS s, type(r) AS c, labels(b)[0] AS t, "
                    "count(*) AS n").to_list()
    triples = sorted((r["s"], r["c"], r["t"], r["n"]) for r in rows)
    by_type = {}
    for _, c, _, n in triples:
        by_type[c] = by_type.get(c, 0) + n
    return triples, by_type


def test_a_disk_build_publishes_exact_edge_counts_and_connectivity(dump, tmp_path):
    # The second load counts onto the relationships the reopened graph holds.
    root = str(tmp_path / "g")
    KnowledgeGraph(storage="disk", path=root).load_ntriples(str(dump))
    more = tmp_path / "more.nt"
    more.write_text(t("Q8", LABEL, '"eight"') + t("Q8", P.format("P31"), E.format("Q515"))
                    + t("Q8", P.format("P69"), E.format("Q1001")) + t("Q8", P.format("P50"), E.format("Q1002")))
    for step in ("first", "second"):
        if step == "second":
            tessel.load(root).load_ntriples(str(more))
        meta = current_metadata(root)
        triples, by_type = edge_counts_by_query(tessel.load(root))
        assert len(triples) > 3 and any(c == "P69" and s != o for s, c, o, _ in triples)
        assert sorted((e["src"], e["conn"], e["tgt"], e["count"]) for e in meta["type_connectivity"]) == triples
        assert meta["edge_type_counts"] == by_type



def test_a_disk_build_publishes_the_id_index_of_every_type(dump, tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("TESSEL_BUILD_DEBUG", "1")
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root)
    g.load_ntriples(str(dump))
    assert re.search(r"^\[\d\d:\d\d:\d\d\]   Built 3 id indices \(\d+\.\ds\)$", capfd.readouterr().err, re.M)
    # The generation's id file lists every type, with an id for each node.
    with open(os.path.join(root, "generations", current_metadata_dir(root), "id_indices.bin"), "rb") as f:
        data = f.read()
    (types,) = struct.unpack_from("<I", data, 12)
    ids = sum(struct.unpack_from("<Q", data, 32 + 48 * k + 16)[0] for k in range(types))
    nodes = g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]
    assert (types, ids) == (3, nodes)
    assert tessel.load(root).cypher("MATCH (n {nid: 'Q1003'}) RETURN n.title AS t").to_list() == \
        g.cypher("MATCH (n {nid: 'Q1003'}) RETURN n.title AS t").to_list() != []


def current_metadata_dir(root):
    with open(os.path.join(root, "CURRENT")) as f:
        return f.read().strip()


@pytest.mark.parametrize("storage, durable", [(None, False), ("mapped", False), ("memory", True), ("mapped", True)])
def test_a_load_reaches_the_change_feed_as_one_write(dump, tmp_path, storage, durable):
    if durable:
        g = tessel.open(str(tmp_path / "g.tqz"), storage=storage, durable="full")
    else:
        g = KnowledgeGraph(storage=storage) if storage else KnowledgeGraph()
    q = ("CALL db.cdc.query({from: $c, maxRows: 100000}) YIELD operation, elementType, nodeType, nodeId "
         "RETURN operation, elementType, nodeType, nodeId")
    cursor = g.cypher("CALL db.cdc.enable({capacity: 100000}) YIELD cursor").scalar()
    out = g.load_ntriples(str(dump), languages=["en"])
    got = g.cypher(q, params={"c": cursor}).to_list()
    nodes = g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS i").to_list()
    assert sorted((e["nodeType"], e["nodeId"]) for e in got if e["elementType"] == "node") == sorted(
        (n["t"], n["i"]) for n in nodes)
    assert {e["operation"] for e in got} == {"create"}
    assert sum(e["elementType"] == "relationship" for e in got) == out["edges"]
    # The next write reports only itself.
    cursor = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CREATE (:Other {id: 99})")
    assert g.cypher(q, params={"c": cursor}).to_list() == [
        {"operation": "create", "elementType": "node", "nodeType": "Other", "nodeId": 99}]


def test_rows_survive_a_flush_after_every_record(dump, tmp_path, monkeypatch):
    # Q1001 is met again at the end, with a new label and a property no
    # other node has; every record makes the fullest buffer flush.
    again = tmp_path / "again.nt"
    again.write_text(dump.read_text() + t("Q1001", P.format("P8"), '"later"') + t("Q1001", LABEL, '"renamed"@en'))
    memory = KnowledgeGraph()
    memory.load_ntriples(str(again), languages=["en"])
    monkeypatch.setenv("TESSEL_FLUSH_MB", "0")
    g = KnowledgeGraph(storage="mapped")
    g.load_ntriples(str(again), languages=["en"])
    assert answers(g) == answers(memory)
    assert g.cypher("MATCH (n {nid: 'Q1001'}) RETURN n.P8 AS p, n.title AS t").to_list() == [
        {"p": "later", "t": "renamed"}]


def test_the_publication_writes_the_build_columns_of_every_kind(tmp_path):
    # Every column kind the build plans, nulls among them, a long text with
    # characters of two and three bytes, an integer column widened by a
    # float, and one whose texts go to the rows' bags.
    long_text = "\u00e9\u2603" * 3000
    lines = [t("Q5", LABEL, '"human"@en')]
    for i in range(1000, 1040):
        q = f"Q{i}"
        lines.append(t(q, LABEL, f'"n\u00e9 {i}"@en'))
        lines.append(t(q, P.format("P31"), E.format("Q5")))
        if i % 3:
            lines.append(t(q, P.format("P1"), f'"{i * 7}"^^<{XSD}integer>'))
        lines.append(t(q, P.format("P2"), f'"{i}.25"^^<{XSD}double>'))
        text = long_text if i % 4 == 0 else f"kurz {i} \u00fc"
        lines.append(t(q, P.format("P3"), f'"{text}"'))
        lines.append(t(q, P.format("P4"), f'"{"true" if i % 2 else "false"}"^^<{XSD}boolean>'))
        lines.append(t(q, P.format("P7"), f'"2020-01-{i % 28 + 1:02d}"^^<{XSD}date>'))
        lines.append(t(q, P.format("P5"), f'"{i}"^^<{XSD}integer>' if i % 5 else f'"{i}.5"^^<{XSD}double>'))
        lines.append(t(q, P.format("P6"), f'"{i}"^^<{XSD}integer>' if i % 7 else f'"text {i}"'))
    dump = tmp_path / "kinds.nt"
    dump.write_text("".join(lines))
    query = ("MATCH (n:human) RETURN n.nid AS id, n.title AS t, n.P1 AS i, n.P2 AS f, n.P3 AS s, n.P4 AS b, "
             "n.P7 AS d, n.P5 AS w, n.P6 AS m ORDER BY id")
    memory = KnowledgeGraph()
    memory.load_ntriples(str(dump), languages=["en"])
    want = memory.cypher(query).to_list()
    assert len(want) == 40 and want[0]["s"] == long_text and want[1]["i"] is not None and want[2]["i"] is None
    root = tmp_path / "g"
    g = KnowledgeGraph(storage="disk", path=str(root))
    g.load_ntriples(str(dump), languages=["en"])
    assert g.cypher(query).to_list() == want
    gen = root / "generations" / open(root / "CURRENT").read().strip()
    # Column files of their own for the types, no raw column sidecar.
    assert os.listdir(gen / "seg_000" / "type_columns") and not (gen / "columns").exists()
    back = tessel.load(str(root))
    assert back.cypher(query).to_list() == want
    assert back.to_text() == memory.to_text()
