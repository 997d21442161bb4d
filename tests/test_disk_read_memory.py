"""Opening a disk graph does not keep the node records its settling reads:
they live until the open is done, so the anonymous memory an open adds stays
well under what a record per node would cost."""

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
