"""RETURN projects each row's values in place: a property of a node bound in
the row is read from its type's columns, every other item by the general
rules. The rows, their order and the errors are the same with the pool and
without, over nodes of several types, null and missing cells, nodes written in
the same statement run, and rows that bind many names, a path and a
relationship list at once."""

import pandas as pd
import pytest

from tessel import KnowledgeGraph

N = 6_000  # past the row count from which the projection runs on the pool


@pytest.fixture(scope="module")
def graph():
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    g.add_nodes(pd.DataFrame({"id": range(N), "v": [i * 3 if i % 5 else None for i in range(N)]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": range(N, N + 50), "w": [f"t{i}" for i in range(50)]}), "B", "id")
    g.cypher("UNWIND range(0, 9) AS i CREATE (:A {id: 100000 + i, v: 'late'})")
    g.cypher("UNWIND range(0, 3) AS i MATCH (a:A {id: i}), (b:A {id: i + 1}) CREATE (a)-[:R {k: i}]->(b)")
    return g


def values(g, text, **kw):
    return [tuple(r.values()) for r in g.cypher(text, **kw)]


@pytest.mark.parametrize("parallel", [False, True])
def test_node_properties_of_every_kind_of_cell(graph, parallel):
    got = values(graph, "MATCH (n) RETURN n.id AS id, n.v AS v, n.w AS w, n.v + 1 AS more ORDER BY id",
                 parallel=parallel)
    want = [(i, i * 3 if i % 5 else None, None, i * 3 + 1 if i % 5 else None) for i in range(N)]
    want += [(N + i, None, f"t{i}", None) for i in range(50)]
    want += [(100000 + i, "late", None, "late1") for i in range(10)]
    assert got == want


@pytest.mark.parametrize("parallel", [False, True])
def test_a_failing_item_reports_the_same_error(graph, parallel):
    with pytest.raises(Exception) as failed:
        graph.cypher("MATCH (n:A) RETURN n.id, 10 / (n.id - 5000)", parallel=parallel)
    with pytest.raises(Exception) as serial:
        graph.cypher("MATCH (n:A) WITH n LIMIT 6000 RETURN n.id, 10 / (n.id - 5000)", parallel=False)
    assert type(failed.value) is type(serial.value)
    assert str(failed.value) == str(serial.value)


def test_a_row_with_many_names_a_path_and_a_relationship_list(graph):
    text = ("MATCH p = (a:A {id: 0})-[rs:R*1..3]->(b:A)-[last:R]->(c:A) "
            "WITH p, rs, a, b, c, last, a.id AS x, b.id AS y, c.id AS z, size(rs) AS hops "
            "RETURN x, y, z, hops, length(p) AS len, [r IN rs | r.k] AS ks, last.k AS lk ORDER BY len")
    assert values(graph, text) == [
        (0, 1, 2, 1, 2, [0], 1),
        (0, 2, 3, 2, 3, [0, 1], 2),
        (0, 3, 4, 3, 4, [0, 1, 2], 3),
    ]
