"""Rows that bind more than one node, a path beside a relationship list, or a
name bound again by a later clause give the same answers with the query pool
and without, with the optimizer and without, including results large enough
that the pool builds them in parts and merges them."""

import pandas as pd
import pytest

from tessel import KnowledgeGraph

N = 6_000


@pytest.fixture(scope="module")
def chain():
    # Person i knows i + 1 and i + 2; ids are the node order.
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    g.add_nodes(pd.DataFrame({"id": range(N), "age": [i % 90 for i in range(N)]}), "Person", "id")
    src = [i for i in range(N) for d in (1, 2) if i + d < N]
    dst = [i + d for i in range(N) for d in (1, 2) if i + d < N]
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst}), "KNOWS", "Person", "src", "Person", "dst")
    return g


MODES = [{}, {"parallel": True}, {"disable_optimizer": True}, {"parallel": True, "disable_optimizer": True}]


def answers(g, text):
    out = [sorted(tuple(r.values()) for r in g.cypher(text, **mode)) for mode in MODES]
    for other, mode in zip(out[1:], MODES[1:]):
        assert other == out[0], (text, mode)
    return out[0]


@pytest.mark.parametrize(
    "text, expected",
    [
        # Three nodes and a named relationship in every row, more rows than a pool part.
        (
            "MATCH (a:Person)-[r:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.id - a.id = 4 "
            "RETURN a.id, b.id, c.id, type(r)",
            [(i, i + 2, i + 4, "KNOWS") for i in range(N - 4)],
        ),
        # A path and a variable-length relationship list in one row.
        (
            "MATCH p = (a:Person)-[rs:KNOWS*2]->(c:Person) WHERE a.id < 50 AND c.id = a.id + 4 "
            "RETURN a.id, length(p), size(rs), [n IN nodes(p) | n.id]",
            [(i, 2, 2, [i, i + 2, i + 4]) for i in range(50)],
        ),
        # A node name bound again under WITH to another node; the old binding is gone.
        (
            "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.id = a.id + 2 WITH b AS a, a AS b "
            "RETURN a.id, b.id",
            [(i + 2, i) for i in range(N - 2)],
        ),
        # Every person with its node and a carried value, held in the result unprojected.
        ("MATCH (p:Person) RETURN p.id, p.age", [(i, i % 90) for i in range(N)]),
    ],
)
def test_rows_agree_across_pool_and_optimizer(chain, text, expected):
    assert answers(chain, text) == sorted(expected)
