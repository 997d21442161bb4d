"""DETACH DELETE of many nodes in one statement: the graph left behind is the
one that deleting the same nodes one statement at a time leaves, down to the
order of each node's relationships and the ids new relationships get."""

import random

import pytest

import tessel

NODES = 400


def build(seed):
    rng = random.Random(seed)
    g = tessel.KnowledgeGraph()
    g.set_auto_vacuum(None)  # slots as the deletes leave them
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:P {id: i})", params={"n": NODES})
    rows = []
    for k in range(3000):
        a = 7 if k % 6 == 0 else rng.randrange(NODES)  # node 7 is a hub
        b = a if k % 37 == 0 else rng.randrange(NODES)  # now and then a loop
        rows.append([a, b, k])
        if k % 41 == 0:
            rows.append([a, b, -k])  # a parallel relationship
    g.cypher(
        "UNWIND $rows AS r MATCH (a:P {id: r[0]}), (b:P {id: r[1]}) CREATE (a)-[:R {k: r[2]}]->(b)",
        params={"rows": rows},
    )
    return g, rows


def rows(view):
    return [tuple(row.values()) for row in view]


def lists(g):
    """Each node's outgoing and incoming relationships, in the order the graph gives them."""
    out = {}
    for (i,) in rows(g.cypher("MATCH (p:P) RETURN p.id ORDER BY p.id")):
        outgoing = [k for (k,) in rows(g.cypher("MATCH (:P {id: $i})-[r:R]->() RETURN r.k", params={"i": i}))]
        incoming = [k for (k,) in rows(g.cypher("MATCH (:P {id: $i})<-[r:R]-() RETURN r.k", params={"i": i}))]
        out[i] = (outgoing, incoming)
    return out


def leaving(i):
    return i % 3 == 0 or i == 7


@pytest.mark.parametrize("seed", [1, 2])
def test_many_nodes_detached_at_once_leave_the_graph_one_by_one_deletes_leave(seed):
    at_once, made = build(seed)
    one_by_one, _ = build(seed)
    gone = [i for i in range(NODES) if leaving(i)]
    assert len(gone) >= 64

    view = at_once.cypher("MATCH (p:P) WHERE p.id % 3 = 0 OR p.id = 7 DETACH DELETE p")
    kept = [r for r in made if not leaving(r[0]) and not leaving(r[1])]
    assert view.stats["nodes_deleted"] == len(gone)
    assert view.stats["relationships_deleted"] == len(made) - len(kept)
    for i in gone:
        one_by_one.cypher("MATCH (p:P {id: $i}) DETACH DELETE p", params={"i": i})

    assert sorted(rows(at_once.cypher("MATCH (a)-[r:R]->(b) RETURN a.id, b.id, r.k"))) == sorted(
        tuple(r) for r in kept
    )
    assert lists(at_once) == lists(one_by_one)
    # Freed relationship slots are taken again in the same order.
    make = "MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[r:R {k: 9999}]->(b) RETURN id(r)"
    assert [rows(at_once.cypher(make)) for _ in range(3)] == [rows(one_by_one.cypher(make)) for _ in range(3)]


def test_a_failing_statement_after_detaching_many_nodes_changes_nothing():
    g, _ = build(3)
    before = lists(g)
    with pytest.raises(tessel.KgError, match="division by zero"):
        g.cypher("MATCH (p:P) WHERE p.id < 200 DETACH DELETE p WITH count(*) AS c RETURN c / 0")
    # The same relationships on each node (a rollback may list them in
    # another order).
    assert {i: (sorted(o), sorted(n)) for i, (o, n) in lists(g).items()} == {
        i: (sorted(o), sorted(n)) for i, (o, n) in before.items()
    }
    assert rows(g.cypher("MATCH ()-[r:R]->() RETURN count(r)")) == [(sum(len(o) for o, _ in before.values()),)]
