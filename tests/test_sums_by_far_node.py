"""Sums grouped by a node the walk reaches, not the one it starts at: a
group's matches then come from many chunks of the starts, and its float
sum must round exactly as when its terms are added in the order the serial
walk meets them, with or without the worker pool."""

import math

import pytest

from tessel import KnowledgeGraph

WALK = "MATCH (u:U)-[r:B]->(p:P) WHERE p.cat = 'books' AND r.amt >= 0.5"


@pytest.fixture(scope="module")
def graph():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 2999) AS j CREATE (:P {id: 500000 + j, cat: CASE j % 4 WHEN 0 THEN 'toys' ELSE 'books' END})")
    g.cypher("UNWIND range(0, 19999) AS i CREATE (:U {id: i, n: i})")
    # Light buyers with a few relationships each, and heavy ones that buy
    # every P, whose sums of thirds and sevenths depend on the order of
    # their terms. A text and nulls among the amounts.
    g.cypher("MATCH (u:U) MATCH (p:P {id: 500000 + (u.n * 7) % 3000}) CREATE (u)-[:B {amt: "
             "CASE u.n % 31 WHEN 0 THEN null WHEN 1 THEN 'x' WHEN 2 THEN u.n % 5 ELSE toFloat(u.n % 97) / 7.0 END}]->(p)")
    g.cypher("MATCH (u:U) MATCH (p:P {id: 500000 + (u.n * 11 + 3) % 3000}) CREATE (u)-[:B {amt: toFloat(u.n % 89) / 3.0}]->(p)")
    g.cypher("MATCH (u:U) WHERE u.n < 6 MATCH (p:P) CREATE (u)-[:B {amt: toFloat((u.n * 7919 + p.id) % 1000) / 7.0 + 0.01}]->(p)")
    g.cypher("MATCH (u:U) WHERE u.n % 43 = 0 DETACH DELETE u")
    return g


def sums_in_walk_order(g):
    """Per user, the amounts added in the order the serial walk gives them,
    as the groups of their first match."""
    sums = {}
    for row in g.cypher(f"{WALK} RETURN u.id AS id, r.amt AS a", parallel=False):
        s = sums.setdefault(row["id"], [-0.0, 0])
        if isinstance(row["a"], (int, float)) and not isinstance(row["a"], bool):
            s[0] += row["a"]
            s[1] += 1
    return sums


@pytest.mark.parametrize("parallel", [False, True])
def test_far_node_sums_round_as_one_pass_over_the_matches(graph, parallel):
    expected = sums_in_walk_order(graph)
    rows = graph.cypher(f"{WALK} RETURN u.id AS id, sum(r.amt) AS s, count(r.amt) AS c", parallel=parallel)
    got = {r["id"]: (r["s"], r["c"]) for r in rows}
    assert list(got) == list(expected)  # the groups in the order of their first match
    for key, (total, count) in expected.items():
        assert got[key][1] == count
        assert got[key][0] == total and math.copysign(1, got[key][0]) == math.copysign(1, total), key


def test_far_node_top_sums_are_the_same_with_and_without_the_pool(graph):
    query = f"{WALK} RETURN u.id AS id, sum(r.amt) AS s ORDER BY s DESC, id LIMIT 8"
    serial = [list(r.values()) for r in graph.cypher(query, parallel=False)]
    assert serial == [list(r.values()) for r in graph.cypher(query, parallel=True)]
    expected = sums_in_walk_order(graph)
    heavy = sorted(([k, v[0]] for k, v in expected.items() if k < 6), key=lambda kv: -kv[1])
    assert len(heavy) == 5 and serial[:5] == heavy
