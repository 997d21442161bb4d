"""Opening a disk graph does not keep the node records its settling reads:
they live until the open is done, so the anonymous memory an open adds stays
well under what a record per node would cost."""

import ctypes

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
