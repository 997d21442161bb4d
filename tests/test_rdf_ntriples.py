"""KnowledgeGraph.load_ntriples: Wikidata-style dumps, plain and compressed."""

import gzip
import shutil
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


DUMP = "".join([
    t("Q5", LABEL, '"human"@en'),
    t("Q5", LABEL, '"Mensch"@de'),
    t("Q42", LABEL, '"Douglas \\u0041dams"@en'),
    t("Q42", DESC, '"writer"@en'),
    t("Q42", P.format("P31"), E.format("Q5")),
    t("Q42", P.format("P31"), E.format("Q6")),
    t("Q42", P.format("P1082"), f'"42"^^<{XSD}integer>'),
    t("Q42", P.format("P2"), f'"+1.5"^^<{XSD}decimal>'),
    t("Q42", P.format("P3"), f'"1e3"^^<{XSD}integer>'),
    t("Q42", P.format("P4"), f'"TRUE"^^<{XSD}boolean>'),
    t("Q42", P.format("P5"), '"a\\qb"'),
    t("Q42", P.format("P69"), E.format("Q1")),
    "<http://www.wikidata.org/entity/Q42>  <http://example.org/p> \"two spaces\" .\n",
    t("Q42", "<http://www.w3.org/2004/02/skos/core#altLabel>", '"DNA"@en'),
    "# a comment line\n",
    t("Q1", LABEL, '"universe"'),
    t("Q7", P.format("P31"), E.format("Q5")),
    t("Q7", P.format("P69"), E.format("Q42")),
    # Q42 again after another subject: still one node.
    t("Q42", P.format("P6"), '"later"'),
])


@pytest.fixture
def dump(tmp_path):
    path = tmp_path / "dump.nt"
    path.write_text(DUMP)
    return path


def rows(g, query):
    return g.cypher(query).to_list()


def test_entities_properties_types_and_edges(dump):
    g = KnowledgeGraph()
    events = []
    out = g.load_ntriples(str(dump), languages=["en"], progress=events.append)
    assert list(out) == ["warnings", "entities", "edges", "edges_skipped", "triples_scanned", "lines_skipped",
                         "lines_repaired", "entities_skipped", "seconds"]
    assert (out["entities"], out["edges"], out["edges_skipped"], out["triples_scanned"]) == (4, 4, 1, 18)
    # The line with two spaces is skipped, "a\qb" read through a repair.
    assert (out["lines_skipped"], out["lines_repaired"], out["entities_skipped"]) == (1, 1, 0)
    # Q5 is the class of Q42 and Q7, so the type takes its label.
    [adams] = rows(g, "MATCH (n:human {nid: 'Q42'}) RETURN n.title AS t, n.description AS d, n.P1082 AS i, "
                      "n.P2 AS f, n.P3 AS s, n.P4 AS b, n.P5 AS e, n.P31 AS c, n.P6 AS later")
    assert adams == {"t": "Douglas Adams", "d": "writer", "i": 42, "f": 1.5, "s": "1e3", "b": "TRUE",
                     "e": "a\\qb", "c": "Q5", "later": "later"}
    edges = rows(g, "MATCH (a)-[r]->(b) RETURN a.nid AS a, type(r) AS r, b.nid AS b ORDER BY a, r, b")
    # Q6 is not in the dump: that edge is skipped.
    assert edges == [{"a": "Q42", "r": "P31", "b": "Q5"}, {"a": "Q42", "r": "P69", "b": "Q1"},
                     {"a": "Q7", "r": "P31", "b": "Q5"}, {"a": "Q7", "r": "P69", "b": "Q42"}]
    assert rows(g, "MATCH (n:Entity) RETURN n.title AS t ORDER BY t") == [{"t": "human"}, {"t": "universe"}]
    kinds = [(e["kind"], e["phase"]) for e in events]
    assert kinds == [("start", "phase1"), ("complete", "phase1"), ("start", "phase2"), ("complete", "phase2")]
    assert events[0]["label"] == "Phase 1: Streaming N-triples (dump.nt)" and events[0]["total"] is None
    assert events[-1]["edges_created"] == 4 and events[-1]["edges_skipped"] == 1


def test_options_shape_the_load(dump):
    g = KnowledgeGraph()
    out = g.load_ntriples(str(dump), predicates=["P69"], predicate_labels={"P69": "educated_at", 3: "x"},
                          node_types={"Q5": "Person"})
    assert out["edges"] == 2
    assert rows(g, "MATCH ()-[r]->() RETURN DISTINCT type(r) AS r") == [{"r": "educated_at"}]
    assert rows(g, "MATCH (n:Entity {nid: 'Q5'}) RETURN n.title AS t") == [{"t": "Mensch"}]
    # Without P31 statements every entity is an Entity.
    assert rows(g, "MATCH (n) RETURN DISTINCT labels(n)[0] AS l") == [{"l": "Entity"}]

    limited = KnowledgeGraph()
    assert limited.load_ntriples(str(dump), max_triples=4)["triples_scanned"] == 4
    assert rows(limited, "MATCH (n) RETURN n.nid AS id ORDER BY id") == [{"id": "Q42"}, {"id": "Q5"}]
    none = KnowledgeGraph().load_ntriples(str(dump), max_entities=0)
    assert (none["entities"], none["triples_scanned"]) == (0, 1)
    two = KnowledgeGraph().load_ntriples(str(dump), max_entities=2)
    assert (two["entities"], two["triples_scanned"]) == (2, 15)

    with pytest.raises(TypeError):
        KnowledgeGraph().load_ntriples(str(dump), predicates="P31")
    with pytest.raises(TypeError, match="progress must be callable"):
        KnowledgeGraph().load_ntriples(str(dump), progress=3)
    with pytest.raises(TypeError, match="node_types must be a dict"):
        KnowledgeGraph().load_ntriples(str(dump), node_types=[("Q5", "x")])


def test_compressed_inputs_give_the_same_counts(dump, tmp_path):
    expected = KnowledgeGraph().load_ntriples(str(dump))
    lines = DUMP.splitlines(keepends=True)
    halves = ["".join(lines[:8]), "".join(lines[8:])]
    made = {}
    for tool, ext in (("gzip", "gz"), ("bzip2", "bz2"), ("zstd", "zst")):
        if shutil.which(tool) is None:
            continue
        # Several streams one after another, as parallel compressors write
        # them; gzip in one member (a later member is not read).
        pieces = [DUMP] if tool == "gzip" else halves
        parts = [subprocess.run([tool, "-c"], input=h.encode(), capture_output=True, check=True).stdout
                 for h in pieces]
        made[ext] = tmp_path / f"dump.nt.{ext}"
        made[ext].write_bytes(b"".join(parts))
    single = tmp_path / "one.nt.bz2"
    single.write_bytes(subprocess.run(["bzip2", "-c"], input=DUMP.encode(), capture_output=True).stdout)
    made["one"] = single
    assert {"gz", "bz2"} <= set(made)
    for ext, path in made.items():
        out = KnowledgeGraph().load_ntriples(str(path))
        assert {k: out[k] for k in ("entities", "edges", "edges_skipped", "triples_scanned")} == \
            {k: expected[k] for k in ("entities", "edges", "edges_skipped", "triples_scanned")}, ext


def test_a_gzip_file_of_several_members_yields_the_first_members_text(tmp_path):
    lines = DUMP.splitlines(keepends=True)
    first, rest = "".join(lines[:8]), "".join(lines[8:])
    (tmp_path / "first.nt").write_text(first)
    want = KnowledgeGraph().load_ntriples(str(tmp_path / "first.nt"))
    both = tmp_path / "dump.nt.gz"
    both.write_bytes(gzip.compress(first.encode()) + gzip.compress(rest.encode()))
    got = KnowledgeGraph().load_ntriples(str(both))
    keys = ("entities", "edges", "edges_skipped", "triples_scanned")
    assert {k: got[k] for k in keys} == {k: want[k] for k in keys}
    # Whatever follows the first member is not read, not even as a member.
    both.write_bytes(gzip.compress(first.encode()) + b"not gzip at all")
    got = KnowledgeGraph().load_ntriples(str(both))
    assert {k: got[k] for k in keys} == {k: want[k] for k in keys}


def test_bzip2_streams_larger_than_a_hand_over_and_more_than_the_decoders_read_in_order(tmp_path):
    import bz2

    # Three streams of several decoded pieces each, then more small streams
    # than the decoders may start ahead of the reader.
    lines = [t(f"Q{i}", LABEL, f'"entity number {i:07d}"@en') + t(f"Q{i}", P.format("P50"), E.format(f"Q{i + 1}"))
             for i in range(1, 93_001)]
    cuts = [0, 30_000, 60_000, 90_000] + list(range(90_100, 93_000, 100)) + [93_000]
    streams = [bz2.compress("".join(lines[a:b]).encode(), 1) for a, b in zip(cuts, cuts[1:])]
    plain = tmp_path / "dump.nt"
    plain.write_text("".join(lines))
    packed = tmp_path / "dump.nt.bz2"
    packed.write_bytes(b"".join(streams))
    order = "MATCH (n) RETURN n.title AS t"
    expected, got = KnowledgeGraph(), KnowledgeGraph()
    want, out = expected.load_ntriples(str(plain)), got.load_ntriples(str(packed))
    assert (out["entities"], out["edges"]) == (want["entities"], want["edges"]) == (93_000, 92_999)
    assert got.cypher(order).to_list() == expected.cypher(order).to_list()

    # A damaged stream fails the load when its turn comes, however far the
    # decoders have got.
    broken = bytearray(b"".join(streams))
    at = len(streams[0]) + len(streams[1]) // 2
    broken[at:at + 64] = bytes(64)
    packed.write_bytes(bytes(broken))
    with pytest.raises(tessel.FileIoError, match=f"bzip2 data error in the stream at byte {len(streams[0])}"):
        KnowledgeGraph().load_ntriples(str(packed))


def test_failures(tmp_path, dump):
    with pytest.raises(tessel.FileError, match="missing.nt"):
        KnowledgeGraph().load_ntriples(str(tmp_path / "missing.nt"))
    empty = tmp_path / "empty.nt.bz2"
    empty.write_bytes(b"")
    with pytest.raises(tessel.FileIoError, match="no bz2 stream header found"):
        KnowledgeGraph().load_ntriples(str(empty))
    bad = tmp_path / "bad.nt"
    bad.write_bytes(DUMP.encode() + E.format("Q9").encode() + b" " + LABEL.encode() + b' "\xff" .\n')
    with pytest.raises(tessel.FileFormatError, match="invalid UTF-8 in an accepted entity line"):
        KnowledgeGraph().load_ntriples(str(bad))
    # Ctrl-C while the callable runs reaches it as KeyboardInterrupt. (Raised
    # here directly: under pytest-xdist the test may not run on the main
    # thread, where a simulated signal would be delivered.)
    def interrupted(event):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt, match="load_ntriples cancelled"):
        KnowledgeGraph().load_ntriples(str(dump), progress=interrupted)
    strict = KnowledgeGraph()
    strict.define_ontology({"classes": {"Entity": {}}, "closed_labels": True, "enforcement": "error"})
    with pytest.raises(tessel.ArgumentError, match="load_ntriples cannot run while the declared ontology enforces "
                                                 "rules at error"):
        strict.load_ntriples(str(dump))
    lenient = KnowledgeGraph()
    lenient.define_ontology({"classes": {"Entity": {}}, "closed_labels": True, "enforcement": "warn"})
    with pytest.warns(UserWarning, match="ontology warning: load_ntriples bulk-writes without per-row validation"):
        assert lenient.load_ntriples(str(dump))["warnings"][0].startswith("ontology warning")
    # A callable that raises does not stop the load.
    def broken(event):
        raise ValueError("ignored")
    assert KnowledgeGraph().load_ntriples(str(dump), progress=broken)["entities"] == 4


def test_mapped_and_disk_graphs_load_what_memory_loads(dump, tmp_path):
    import os

    import tessel

    edges = "MATCH (a)-[r]->(b) RETURN a.nid AS a, type(r) AS r, b.nid AS b ORDER BY a, r, b"
    nodes = "MATCH (n) RETURN labels(n)[0] AS l, n.nid AS id, n.title AS t, n.P1082 AS i, n.P2 AS f ORDER BY id"
    counts = ("entities", "edges", "edges_skipped", "triples_scanned")
    memory = KnowledgeGraph()
    expected = memory.load_ntriples(str(dump))
    root = str(tmp_path / "g")
    for g in (KnowledgeGraph(storage="mapped"), KnowledgeGraph(storage="disk", path=root)):
        out = g.load_ntriples(str(dump))
        assert {k: out[k] for k in counts} == {k: expected[k] for k in counts}
        assert rows(g, edges) == rows(memory, edges) and rows(g, nodes) == rows(memory, nodes)
    # The disk graph published the load as a generation of its own: a new
    # handle reads it without a save().
    back = tessel.load(root)
    assert back.to_text() == memory.to_text()
    assert sorted(os.listdir(os.path.join(root, "generations")))[-1] == "gen_00000000000000000002"

    # A second dump loaded into the reopened graph links to the nodes it holds.
    more = tmp_path / "more.nt"
    more.write_text(t("Q8", LABEL, '"eight"') + t("Q8", P.format("P69"), E.format("Q42")))
    out = back.load_ntriples(str(more))
    assert (out["entities"], out["edges"], out["edges_skipped"]) == (1, 1, 0)
    memory.load_ntriples(str(more))
    again = tessel.load(root)
    assert rows(again, edges) == rows(memory, edges) and rows(again, nodes) == rows(memory, nodes)


def test_a_dump_of_many_batches_loads_each_entity_whole(tmp_path):
    # About 19 MB of entity lines: the reader hands them on in several
    # batches, which are grouped side by side; entities whose lines straddle
    # a batch's end, a subject met again at the end, blank-node objects and
    # malformed lines must come out as one line at a time would give them.
    n = 30_000
    lines = []
    for i in range(n):
        q = f"Q{100 + i}"
        lines += [t(q, LABEL, f'"entity {i}"@en'),
                  t(q, P.format("P31"), E.format(f"Q{i % 3 + 1}")),
                  t(q, P.format("P50"), E.format(f"Q{100 + (i + 1) % n}")),
                  t(q, P.format("P51"), f"_:b{i}"),
                  f"{E.format(q)}  {P.format('P52')} \"two spaces\" .\n",
                  t(q, P.format("P1082"), f'"{i}"^^<{XSD}integer>'),
                  t(q, P.format("P2"), f'"{i}.5"^^<{XSD}decimal>')]
    lines.append(t("Q100", P.format("P6"), '"later"'))
    dump = tmp_path / "big.nt"
    dump.write_text("".join(lines))
    expected = [{"id": f"Q{100 + i}", "t": f"entity {i}", "i": i, "f": i + 0.5, "c": f"Q{i % 3 + 1}",
                 "later": "later" if i == 0 else None} for i in range(n)]
    query = ("MATCH (n) RETURN n.nid AS id, n.title AS t, n.P1082 AS i, n.P2 AS f, n.P31 AS c, n.P6 AS later "
             "ORDER BY i")
    for storage in ("memory", "mapped"):
        g = KnowledgeGraph() if storage == "memory" else KnowledgeGraph(storage="mapped")
        out = g.load_ntriples(str(dump))
        assert (out["entities"], out["edges"], out["edges_skipped"], out["triples_scanned"]) == \
            (n, n, n, len(lines)), storage
        assert rows(g, query) == expected, storage
        assert rows(g, "MATCH (a)-[:P50]->(b) WHERE a.P1082 = 29999 RETURN b.nid AS b") == [{"b": "Q100"}]

    # A line that is not valid UTF-8 late in the dump fails the load as it
    # does alone.
    bad = E.format("Q9").encode() + b" " + LABEL.encode() + b' "\xff" .\n'
    alone = tmp_path / "alone.nt"
    alone.write_bytes(bad)
    with pytest.raises(tessel.FileFormatError) as one:
        KnowledgeGraph().load_ntriples(str(alone))
    late = tmp_path / "late.nt"
    text = "".join(lines).encode()
    late.write_bytes(text[:len(text) - 4000] + b"\n" + bad + text[len(text) - 4000:])
    with pytest.raises(tessel.FileFormatError) as many:
        KnowledgeGraph().load_ntriples(str(late))
    assert str(many.value).replace("late.nt", "alone.nt") == str(one.value)
    assert "invalid UTF-8 in an accepted entity line" in str(one.value)


MALFORMED = "".join([
    t("Q1", LABEL, '"one"@en'),
    t("Q1", P.format("P2"), '"unterminated'),  # no closing quote: the text up to the line's end
    t("Q1", P.format("P3"), '"\\uD800"'),  # a lone surrogate names no character: nothing
    t("Q1", P.format("P4"), E.format("Q2")),
    f"{E.format('Q1')}  {P.format('P9')} \"x\" .\n",  # two spaces: not a triple
    t("Q2", LABEL, '"two"@en'),
    t("Q99999999999999999999999", LABEL, '"past 64 bits"@en'),  # no item id
    t("Q4294967296", LABEL, '"past 32 bits"@en'),
    t("Q3", P.format("P4"), E.format("Q99999999999999999999999")),
    t("Q3", P.format("P4"), E.format("Q2")),
])


def test_malformed_lines_are_counted_and_every_build_keeps_the_same_graph(tmp_path):
    dump = tmp_path / "malformed.nt"
    dump.write_text(MALFORMED)
    seen = {}
    for storage in ("memory", "mapped", "disk"):
        g = KnowledgeGraph(storage="disk", path=str(tmp_path / "d")) if storage == "disk" else \
            KnowledgeGraph(storage=None if storage == "memory" else storage)
        out = g.load_ntriples(str(dump))
        counts = {k: out[k] for k in out if k != "seconds"}
        nodes = rows(g, "MATCH (n) RETURN n.nid AS id, n.title AS t, n.P2 AS p2, n.P3 AS p3 ORDER BY id")
        edges = rows(g, "MATCH (a)-[r]->(b) RETURN a.nid AS a, type(r) AS r, b.nid AS b ORDER BY a, b")
        seen[storage] = (counts, nodes, edges)
    assert seen["mapped"] == seen["memory"] and seen["disk"] == seen["memory"]
    counts, nodes, edges = seen["memory"]
    assert counts == {"warnings": [], "entities": 3, "edges": 2, "edges_skipped": 1, "triples_scanned": 10,
                      "lines_skipped": 1, "lines_repaired": 2, "entities_skipped": 2}
    # What is stored is what the line rules give.
    assert nodes == [{"id": "Q1", "t": "one", "p2": "unterminated", "p3": ""},
                     {"id": "Q2", "t": "two", "p2": None, "p3": None},
                     {"id": "Q3", "t": "Q3", "p2": None, "p3": None}]
    assert edges == [{"a": "Q1", "r": "P4", "b": "Q2"}, {"a": "Q3", "r": "P4", "b": "Q2"}]


def test_a_line_longer_than_64_mib_is_a_file_format_error_in_every_build(tmp_path):
    dump = tmp_path / "long.nt"
    with open(dump, "w") as f:
        f.write(t("Q1", LABEL, '"one"@en'))
        f.write(E.format("Q2") + " " + LABEL + ' "' + "x" * (64 * 1024 * 1024) + '" .\n')
    for g in (KnowledgeGraph(), KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))):
        with pytest.raises(tessel.FileFormatError, match="line 2 is longer than 64 MiB"):
            g.load_ntriples(str(dump))
