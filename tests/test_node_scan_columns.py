"""Aggregations and ORDER BY ... LIMIT over one node scan read the typed
columns and split the nodes across the query pool once there are enough of
them: the rows equal the unfused plan's, with the pool and without, whatever
mix of cells the scan meets (nulls, floats among integers, texts, the node's
own id, rows written later, removed rows), with an index on the
tested property or without."""

import pandas as pd
import pytest

from tessel import KnowledgeGraph

N = 12_000
CITIES = ["Oslo", "Lima", "Rome", "Kyoto", "Paris"]


@pytest.fixture(scope="module", params=["scanned", "indexed"])
def people(request):
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    frame = pd.DataFrame({
        "id": range(N),
        # many ties, so the order among equal keys is pinned by scan order
        "age": [18 + (i * 7919) % 63 for i in range(N)],
        "city": [CITIES[(i * 31) % 5] for i in range(N)],
        "score": [((i * 104729) % 1000) / 8 for i in range(N)],
    })
    g.add_nodes(frame, "Person", "id")
    # Rows written later: missing and null cells, and a city of a new text.
    g.cypher("UNWIND range($n, $n + 499) AS i CREATE (:Person {id: i, age: CASE WHEN i % 2 = 0 THEN null "
             "ELSE 20 + i % 50 END, city: CASE WHEN i % 3 = 0 THEN 'Quito' END})", params={"n": N})
    g.cypher("MATCH (p:Person) WHERE p.id % 1000 = 7 DELETE p")
    # A column holding integers and floats at once.
    g.cypher("UNWIND range(1, 6000) AS i CREATE (:Mix {id: 100000 + i, age: CASE WHEN i % 4 = 0 THEN i / 2.0 "
             "ELSE i % 40 END, city: 'x' + toString(i % 3)})")
    # Integers too large to add exactly as doubles in any order, grouped by
    # texts of every length up to past 16 bytes, one of which has no value
    # to average.
    g.cypher("UNWIND range(1, 6000) AS i WITH i, substring('abcdefghijklmnopq', 0, i % 18) AS k "
             "CREATE (:Big {id: 200000 + i, k: k, v: CASE WHEN i % 5 = 0 THEN i ELSE i * 1099511627776 + 1 END, "
             "w: CASE WHEN size(k) = 3 THEN null ELSE i END})")
    if request.param == "indexed":
        # The bounds on age then take the index route instead of the scan.
        g.cypher("CREATE INDEX FOR (n:Person) ON (n.age)")
    return g


def rows(g, text, **kw):
    return [tuple(r.values()) for r in g.cypher(text, **kw)]


AGGREGATES = [
    "MATCH (p:Person) WHERE p.age > 30 RETURN p.city, count(*), avg(p.age)",
    "MATCH (p:Person) RETURN p.city AS c, count(p) AS n, count(p.age) AS a, sum(p.age) AS s, min(p.age) AS lo, "
    "max(p.score) AS hi, count(DISTINCT p.age) AS d",
    "MATCH (p:Person) WHERE p.age >= 40 AND p.score < 60.5 RETURN p.city, p.age % 3 AS r, sum(p.score), avg(p.score)",
    "MATCH (p:Person) RETURN p.age AS age, count(*) AS n",
    "MATCH (p:Person) WHERE p.age > 1000 RETURN count(*) AS n, avg(p.age) AS a",
    "MATCH (m:Mix) WHERE m.age > 10 RETURN m.city, count(*), sum(m.age), max(m.age)",
    "MATCH (m:Mix) RETURN m.city, avg(m.age)",
    "MATCH (b:Big) WHERE b.v <> 0 RETURN b.k, count(*), sum(b.v), avg(b.v)",
    "MATCH (b:Big) WHERE b.id > 200100 RETURN b.k AS k, count(b.w) AS c, sum(b.w) AS s, avg(b.w) AS a",
    # A grouping WITH read by the clauses after it (its own WHERE among them).
    "MATCH (p:Person) WITH p.city AS c, count(*) AS n RETURN c, n ORDER BY n DESC, c",
    "MATCH (p:Person) WHERE p.age < 40 WITH p.city AS c, avg(p.age) AS a, max(p.score) AS hi WHERE a > 28 "
    "RETURN c, a, hi",
    "MATCH (m:Mix) WITH m.city AS c, sum(m.age) AS s WITH c, s * 2 AS twice RETURN c, twice",
    "MATCH (p:Person) WHERE p.age > 1000 WITH count(*) AS n RETURN n + 1 AS m",
    # DISTINCT without aggregates: a grouping by its items.
    "MATCH (p:Person) WHERE p.age > 30 RETURN DISTINCT p.city, p.age % 4 AS r",
    "MATCH (m:Mix) RETURN DISTINCT m.age",
]

TOP_K = [
    "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id ASC LIMIT 10",
    "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age ASC LIMIT 25",
    "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC LIMIT 7",
    "MATCH (p:Person) WHERE p.city = 'Rome' RETURN p.id ORDER BY p.age, p.id DESC LIMIT 12",
    "MATCH (p:Person) RETURN p.id, p.score ORDER BY p.score DESC, p.id LIMIT 9",
    "MATCH (p:Person) RETURN p.id ORDER BY p.id DESC LIMIT 3",
    "MATCH (m:Mix) RETURN m.id, m.age ORDER BY m.age DESC, m.id LIMIT 8",
]


@pytest.mark.parametrize("text", AGGREGATES)
def test_aggregates_over_a_scan_equal_the_unfused_rows(people, text):
    assert [r["operation"] for r in people.cypher("EXPLAIN " + text)][0].startswith("FusedNodeScanAggregate")
    # The same rows to the last bit of every float sum, and the groups in
    # the order of one walk, with the pool or without.
    want = rows(people, text, parallel=False)
    assert sorted(want, key=repr) == sorted(rows(people, text, disable_optimizer=True), key=repr)
    assert rows(people, text, parallel=True) == want


@pytest.mark.parametrize("text", TOP_K)
def test_top_k_over_a_scan_equals_the_unfused_rows(people, text):
    assert [r["operation"] for r in people.cypher("EXPLAIN " + text)][0].startswith("FusedNodeScanTopK")
    want = rows(people, text, disable_optimizer=True)
    assert rows(people, text) == want
    assert rows(people, text, parallel=True) == want


def test_a_long_scan_still_stops_at_its_work_budget(people):
    for text in (AGGREGATES[0], TOP_K[0]):
        with pytest.raises(Exception, match="max_work_units"):
            people.cypher(text, max_work_units=100, parallel=True)


def test_top_k_over_a_long_column_scan_is_the_same_on_the_pool():
    # Enough nodes that a top-k over plain columns goes to the pool, with
    # ties pinned by scan order and rows written after the load.
    n = 300_000
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [(i * 7919) % 63 for i in range(n)]}), "Person", "id")
    g.cypher("UNWIND range($n, $n + 99) AS i CREATE (:Person {id: i, age: CASE WHEN i % 2 = 0 THEN 62 END})",
             params={"n": n})
    for text in TOP_K[:3] + ["MATCH (p:Person) RETURN p.id ORDER BY p.id DESC LIMIT 3"]:
        want = rows(g, text, parallel=False)
        assert rows(g, text, parallel=True) == want, text
    assert rows(g, TOP_K[0], disable_optimizer=True) == rows(g, TOP_K[0])
