"""Aggregates over the matches of a pattern read a node's property from its
type's columns: the answers equal those worked out from the matched rows
themselves, whatever the far end keeps (integers, floats among them, texts,
nulls, nothing, rows written after the load, a type without columns)."""

import pandas as pd
import pytest

from tessel import KnowledgeGraph


@pytest.fixture(scope="module")
def graph():
    g = KnowledgeGraph()
    n = 3000
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [i % 70 for i in range(n)],
                              "name": [f"n{i % 97}" for i in range(n)]}), "P", "id")
    edges = pd.DataFrame({"src": [i % n for i in range(3 * n)], "dst": [(i * 31 + 7 + i // n) % n for i in range(3 * n)]})
    g.add_relationships(edges, "R", "P", "src", "P", "dst")
    # Written later: nulls, floats among the integers, a missing age, and
    # nodes of a type kept without columns.
    g.cypher("UNWIND range(0, 299) AS i MATCH (a:P {id: i}) CREATE (a)-[:R]->(:P {id: 10000 + i, "
             "age: CASE i % 3 WHEN 0 THEN null WHEN 1 THEN i / 4.0 ELSE i END, name: CASE WHEN i % 2 = 0 THEN 'x' END})")
    g.cypher("UNWIND range(0, 99) AS i MATCH (a:P {id: i}) CREATE (a)-[:R]->(:Q {age: i, name: 'q' + toString(i)})")
    g.cypher("MATCH (p:P) WHERE p.id % 500 = 3 DETACH DELETE p")
    return g


def python_aggregates(rows):
    """Per group of the non-null values: the sum of the numbers, the least
    value when the values are all numbers or all texts (else None), the
    count and the distinct count."""
    groups = {}
    for key, value in rows:
        groups.setdefault(key, [])
        if value is not None:
            groups[key].append(value)
    out = {}
    for key, values in groups.items():
        numbers = [v for v in values if not isinstance(v, str)]
        out[key] = (sum(numbers) if numbers else 0, min(values, default=None) if len(numbers) in (0, len(values)) else
                    None, len(values), len(set(values)))
    return out


@pytest.mark.parametrize("start", ["(p:P {name: 'n5'})", "(p:P)", "(p:P {name: 'n9'})"])
@pytest.mark.parametrize("prop", ["age", "name", "missing"])
def test_aggregates_of_a_property_equal_those_of_its_rows(graph, start, prop):
    rows = [(r["k"], r["v"]) for r in graph.cypher(f"MATCH {start}-[:R]->(q) RETURN p.age AS k, q.{prop} AS v")]
    want = python_aggregates(rows)
    summed = "sum(q.{0})".format(prop) if prop != "name" else "0"
    text = (f"MATCH {start}-[:R]->(q) RETURN p.age AS k, {summed} AS s, min(q.{prop}) AS lo, count(q.{prop}) AS c, "
            f"count(DISTINCT q.{prop}) AS d")
    for parallel in (False, True):
        got = {r["k"]: (r["s"], r["lo"], r["c"], r["d"]) for r in graph.cypher(text, parallel=parallel)}
        assert got.keys() == want.keys()
        for key, (s, lo, c, d) in want.items():
            assert got[key][2] == c, key
            if prop != "age":  # (1 and 1.0 among the ages: Python's set merges them)
                assert got[key][3] == d, key
            if prop != "name":
                assert got[key][0] == s, key
            if lo is not None:
                assert got[key][1] == lo, key


@pytest.fixture(scope="module")
def many_groups():
    g = KnowledgeGraph()
    n = 30000
    g.add_nodes(pd.DataFrame({"id": range(n), "v": [i % 13 for i in range(n)]}), "P", "id")
    edges = pd.DataFrame({"src": [i % n for i in range(2 * n)], "dst": [(i * 7 + 3 + i // n) % n for i in range(2 * n)]})
    g.add_relationships(edges, "R", "P", "src", "P", "dst")
    return g


@pytest.mark.parametrize("order", ["s DESC, k", "s", "k DESC", "lo, s DESC"])
@pytest.mark.parametrize("limit", [0, 1, 7, 40000])
def test_the_best_of_many_groups_are_those_of_a_full_sort(many_groups, order, limit):
    # Enough groups that the top-k of the groups runs in chunks on the
    # worker pool: many equal sums, so the chunks' merge must keep arrival
    # order among ties.
    text = f"MATCH (p:P)-[:R]->(q) RETURN p.id AS k, sum(q.v) AS s, min(q.v) AS lo ORDER BY {order} LIMIT {limit}"
    want = [dict(r) for r in many_groups.cypher(text, streaming=False)]
    assert len(want) == min(limit, 30000)
    for parallel in (False, True):
        assert [dict(r) for r in many_groups.cypher(text, parallel=parallel)] == want
