"""UNION, UNION ALL, INTERSECT and EXCEPT of arms that return node
properties: the arms' rows are projected as the set operation reads them and
handed to the result as value rows (a UNION ALL of arms that read the same
items leaves its rows to be read by them). Rows, their order and their kinds equal
those of the general route (each arm's pattern bound to a path), with the
pool and without, with the optimizer and without."""

import pytest

from tessel import KnowledgeGraph

# One of each kind a cell can hold; 1, 1.0 and true are three values.
KINDS = [1, 1.0, True, None, [1, 2], [1.0, 2.0], "a", 1, [1, 2], None]


@pytest.fixture(scope="module")
def graph():
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    for label in ("K", "L"):
        for n, v in enumerate(KINDS):
            if v is None:
                g.cypher(f"CREATE (:{label} {{n: $n}})", params={"n": n})
            else:
                g.cypher(f"CREATE (:{label} {{n: $n, v: $v}})", params={"n": n, "v": v})
    # Enough nodes for the scans and the projection to split across the pool.
    g.cypher("UNWIND range(1, 9000) AS i CREATE (:Big {n: i, v: i % 700, w: CASE WHEN i % 3 = 0 THEN 'x' END})")
    return g


def rows(g, text, **kw):
    return [tuple(r.values()) for r in g.cypher(text, **kw)]


def as_path(text):
    return text.replace("MATCH (", "MATCH q = (")


def kinds(values):
    return [[type(v).__name__, v] for v in values]


SET_OPERATIONS = [
    "MATCH (a:K) RETURN a.v AS v UNION MATCH (b:L) RETURN b.v AS v",
    "MATCH (a:K) RETURN a.v AS v UNION ALL MATCH (b:L) RETURN b.v AS v",
    "MATCH (a:K) WHERE a.n < 6 RETURN a.v AS v, a.n AS n UNION MATCH (b:L) WHERE b.n > 2 RETURN b.v AS v, b.n AS n",
    "MATCH (a:K) RETURN a AS v UNION MATCH (b:K) RETURN b AS v",
    "MATCH (a:K) RETURN a.v AS v LIMIT 4 UNION MATCH (b:L) RETURN b.v AS v SKIP 3",
    "MATCH (a:K) RETURN a.v AS v UNION MATCH (b:L) RETURN toString(b.v) AS v UNION ALL MATCH (c:K) RETURN c.v AS v",
    "MATCH (a:K) RETURN a.v AS v INTERSECT MATCH (b:L) WHERE b.n > 4 RETURN b.v AS v",
    "MATCH (a:K) RETURN a.v AS v EXCEPT MATCH (b:L) WHERE b.n < 3 RETURN b.v AS v",
    "MATCH (a:Big) WHERE a.n < 6000 RETURN a.v AS v, a.w AS w UNION MATCH (b:Big) WHERE b.w = 'x' RETURN b.v AS v, b.w AS w",
    "MATCH (a:Big) RETURN a.v AS v UNION ALL MATCH (b:Big) WHERE b.n % 2 = 0 RETURN b.v AS v",
    "CALL { MATCH (a:K) RETURN a.v AS v UNION MATCH (b:L) RETURN b.v AS v ORDER BY v } RETURN v",
    "MATCH (a:K) WITH a.v AS v RETURN v UNION MATCH (b:L) RETURN b.v AS v",
    # Arms that read the same items: their rows are read as one table.
    "MATCH (a:K) RETURN a.v AS v UNION MATCH (a:L) RETURN a.v AS v",
    "MATCH (a:K) RETURN a.v AS v UNION ALL MATCH (a:L) RETURN a.v AS v",
    "MATCH (a:Big) WHERE a.n < 6000 RETURN a.v AS v, a.w AS w UNION MATCH (a:Big) WHERE a.w = 'x' RETURN a.v AS v, a.w AS w",
    "MATCH (a:Big) RETURN a.v AS v UNION ALL MATCH (a:Big) WHERE a.n % 2 = 0 RETURN a.v AS v",
    # Rows read and hashed on the pool in pieces: duplicates within and
    # across the arms and across pieces, nulls among them.
    "MATCH (a:Big) RETURN a.w AS w, a.v AS v UNION MATCH (a:Big) WHERE a.n > 4000 RETURN a.w AS w, a.v AS v",
    "MATCH (a:K) RETURN a.v AS v UNION ALL MATCH (a:L) RETURN a.v AS v UNION MATCH (a:K) RETURN a.v AS v",
    "MATCH (a:K) RETURN a.v AS v, a.n AS n UNION ALL MATCH (a:L) RETURN a.n AS v, a.v AS n",
]


@pytest.mark.parametrize("text", SET_OPERATIONS)
def test_set_operation_rows_equal_the_general_route(graph, text):
    want = rows(graph, as_path(text), parallel=False)
    for parallel in (False, True):
        for disable_optimizer in (False, True):
            got = rows(graph, text, parallel=parallel, disable_optimizer=disable_optimizer)
            assert kinds(got) == kinds(want)


def test_union_keeps_one_row_per_value_of_each_kind(graph):
    got = [r[0] for r in rows(graph, "MATCH (a:K) RETURN a.v AS v UNION MATCH (b:L) RETURN b.v AS v")]
    assert kinds(got) == kinds([1, 1.0, True, None, [1, 2], [1.0, 2.0], "a"])
    got = rows(graph, "MATCH (a:K) RETURN a.v AS v UNION ALL MATCH (b:L) RETURN b.v AS v")
    assert kinds([r[0] for r in got]) == kinds(KINDS + KINDS)


def test_a_filtered_scan_result_reads_alike_after_the_graph_moves_on():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 200) AS i CREATE (:P {n: i})")
    result = g.cypher("MATCH (p:P) WHERE p.n > 150 RETURN p.n AS n")
    both = g.cypher("MATCH (p:P) WHERE p.n > 180 RETURN p.n AS n UNION ALL MATCH (p:P) WHERE p.n < 10 RETURN p.n AS n")
    g.cypher("MATCH (p:P) WHERE p.n > 150 SET p.n = 0")
    assert [r["n"] for r in result] == list(range(151, 201))
    assert list(result.to_df()["n"]) == list(range(151, 201))
    assert both.column("n") == list(range(181, 201)) + list(range(1, 10))
    assert [r["n"] for r in both] == list(range(181, 201)) + list(range(1, 10))


@pytest.mark.parametrize("second", ["b", "a"])
def test_union_stops_at_its_row_budget(graph, second):
    text = f"MATCH (a:Big) RETURN a.n AS v UNION ALL MATCH ({second}:Big) RETURN {second}.n AS v"
    for parallel in (False, True):
        with pytest.raises(Exception, match="max_work_units"):
            graph.cypher(text, max_work_units=12_000, parallel=parallel)
    assert len(graph.cypher(text, max_work_units=18_000)) == 18_000


@pytest.mark.parametrize("text", [
    "MATCH (a:Big) WHERE a.n < 80 RETURN a.n AS n, a.v AS v, a.w AS w, a.missing AS m",
    "MATCH (a:K) WHERE a.n >= 0 RETURN a.v AS v, a.n AS n, a.n AS n2, a.v AS v2",
])
def test_a_deferred_result_reads_alike_row_by_row_and_as_columns(graph, text):
    def cells(frame):
        return [kinds(row) for row in frame.astype(object).values.tolist()]

    want = rows(graph, as_path(text))
    assert [kinds(r) for r in rows(graph, text)] == [kinds(r) for r in want]
    assert cells(graph.cypher(text).to_df()) == cells(graph.cypher(as_path(text)).to_df())
