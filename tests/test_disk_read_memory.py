"""Opening a disk graph does not keep the node records its settling reads:
they live until the open is done, so the anonymous memory an open adds stays
well under what a record per node would cost. A save leaves no node list of
the type index on the heap."""

import ctypes
import os

import pytest

import tessel

NODES = 120_000


def rss_anon_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    pytest.skip("no RssAnon in /proc/self/status")


def settled_rss_anon_kb():
    tessel.trim_memory()
    return rss_anon_kb()


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


def malloc_in_use_kb():
    """The bytes the C allocator has handed out and not had back, over every
    arena: a kept record counts here, a freed one does not, however the heap
    is left fragmented (which the resident size cannot tell apart)."""
    libc = ctypes.CDLL(None)
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        pytest.skip("the C library has no mallinfo2")
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024


@pytest.fixture
def saved(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher(f"UNWIND range(0, {NODES - 1}) AS i CREATE (:P {{id: i, title: 'n' + toString(i), w: i}})")
    g.cypher(
        f"UNWIND range(0, {NODES - 1}) AS i MATCH (a:P {{id: i}}), (b:P {{id: (i * 7 + 1) % {NODES}}}) "
        "CREATE (a)-[:R {w: i}]->(b)"
    )
    g.close()
    return root


def test_an_open_and_a_full_scan_keep_no_record_per_node(saved):
    # A first open warms what any open leaves behind (interned names, caches).
    tessel.load(saved).close()
    before = settled_rss_anon_kb()
    g = tessel.load(saved)
    opened = settled_rss_anon_kb() - before
    # A kept record costs about a hundred bytes per node; the open's own
    # tables (live slots, the type index) a few dozen.
    assert opened < NODES * 60 // 1024, f"the open added {opened} kB"
    want = [{"n": NODES, "w": NODES * (NODES - 1) // 2}]
    assert g.cypher("MATCH (a:P)-[r:R]->(b:P) RETURN count(a.title) AS n, sum(r.w) AS w").to_list() == want
    g.close()



# Reads outside a Cypher statement free the records they read from the maps
# once they return, as a statement does. A statement that reads every id,
# title and property first builds the caches any read leaves behind; a read
# that kept its records would then add a hundred bytes or so per node.
WARM = "MATCH (a:P)-[r:R]->(b:P) RETURN count(a.id) AS i, count(a.title) AS t, sum(a.w) AS w, sum(r.w) AS rw, count(b.id) AS b"
READS = {
    "fluent traverse": lambda g, out: g.select("P").traverse("R").len(),
    "fluent collect": lambda g, out: len(g.select("P").collect()),
    "export to a string": lambda g, out: len(g.export_string("d3")),
    "CSV tree export": lambda g, out: g.export_csv(str(out / "csv")),
    "algorithm": lambda g, out: len(g.pagerank(top_k=3)),
    "algorithm answer naming every node": lambda g, out: len(g.connected_components(titles_only=True)),
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_reads_outside_a_statement_keep_no_record_per_node(saved, tmp_path, read):
    g = tessel.load(saved)
    assert g.cypher(WARM).to_list()[0]["i"] == NODES
    # A statement's scan keeps no record per node, so the read itself, once,
    # grows what the storage keeps for any later read (its record queues).
    (tmp_path / "first").mkdir()
    read(g, tmp_path / "first")
    before, held_before = settled_rss_anon_kb(), malloc_in_use_kb()
    read(g, tmp_path)
    grown, held = settled_rss_anon_kb() - before, malloc_in_use_kb() - held_before
    # What the read still holds is measured at the allocator; the resident
    # size also counts the heap a large answer left fragmented (a few dozen
    # bytes per node on the first such answer in a process), so it only
    # bounds what the allocator does not see.
    assert held < NODES * 10 // 1024, f"the read kept {held} kB allocated"
    assert grown < NODES * 60 // 1024, f"the read kept {grown} kB resident"
    g.close()


# After a save is published the type index is read from the generation's
# "type_indices.bin": the per-type node lists (4 bytes a node) leave the
# heap, through later edits and saves; a reopen answers alike.
TYPED = 300_000


def current_type_file(root):
    current = open(os.path.join(root, "CURRENT")).read().strip()
    return os.path.join(root, "generations", current, "type_indices.bin")


def type_answers(g):
    return [
        g.cypher("MATCH (n:P) RETURN count(n) AS c, sum(n.id) AS s, min(n.id) AS lo, max(n.id) AS hi").to_list(),
        g.cypher("MATCH (n:Q) RETURN n.id AS id ORDER BY id").to_list(),
        g.cypher("MATCH (n) RETURN labels(n) AS l, count(*) AS c ORDER BY c").to_list(),
        g.select("P").len(),
    ]


def test_after_a_save_the_type_lists_are_read_from_the_published_file(tmp_path):
    def build(root, nodes):
        g = tessel.KnowledgeGraph(storage="disk", path=root)
        g.cypher(f"UNWIND range(0, {nodes - 1}) AS i CREATE (:P {{id: i}})")
        g.cypher("UNWIND range(0, 9) AS i CREATE (:Q {id: i})")
        return g

    # A small graph of the same shape warms what any save leaves behind.
    warm = build(str(tmp_path / "warm"), 100)
    warm.save()
    warm.close()
    lists_kb = TYPED * 4 // 1024
    base = malloc_in_use_kb()
    root = str(tmp_path / "g")
    g = build(root, TYPED)
    anon_before = settled_rss_anon_kb()
    g.save()
    # The new nodes' slots are in a mapped file already, so what the save
    # frees on the heap is the lists alone: the resident size must not grow
    # past a page-level slack; the allocator's count below is the exact check.
    assert settled_rss_anon_kb() < anon_before + 1024
    held = malloc_in_use_kb() - base
    assert held < lists_kb // 2, f"{held} kB held after the save"
    want = [[{"c": TYPED, "s": TYPED * (TYPED - 1) // 2, "lo": 0, "hi": TYPED - 1}],
            [{"id": i} for i in range(10)], [{"l": ["Q"], "c": 10}, {"l": ["P"], "c": TYPED}], TYPED]
    assert type_answers(g) == want
    # Unchanged since, the next save links the file the index is read from.
    first = current_type_file(root)
    g.save()
    assert os.stat(current_type_file(root)).st_ino == os.stat(first).st_ino
    # Nodes added to a listed type, one removed from another, a new type:
    # read over the file, then written and read from the next file.
    base = malloc_in_use_kb()
    g.cypher(f"UNWIND range({TYPED}, {TYPED + 4}) AS i CREATE (:P {{id: i}})")
    g.cypher("MATCH (n:Q {id: 9}) DELETE n")
    g.cypher("CREATE (:R {id: 0})")
    added = TYPED + 5
    want = [[{"c": added, "s": added * (added - 1) // 2, "lo": 0, "hi": added - 1}],
            [{"id": i} for i in range(9)], [{"l": ["R"], "c": 1}, {"l": ["Q"], "c": 9}, {"l": ["P"], "c": added}],
            added]
    assert type_answers(g) == want
    g.save()
    held = malloc_in_use_kb() - base
    assert held < lists_kb // 2, f"{held} kB held after the second save"
    with open(current_type_file(root), "rb") as f:
        assert int.from_bytes(f.read(24)[16:], "little") == added + 9 + 1
    assert type_answers(g) == want
    g.close()
    assert type_answers(tessel.load(root)) == want
