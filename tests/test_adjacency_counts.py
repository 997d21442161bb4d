"""Counts of a chain's matches or distinct ends, after starts found by id or
from an opening MATCH of named starts, come from the relationship lists
without a row per match: the same answers as the collected rows and the
plan as written, the same refusals under a work budget, and the deadline
and Ctrl-C still stop them."""

import os
import random
import signal
import threading
import time

import pytest

from tessel import CypherExecutionError, CypherTimeoutError, KnowledgeGraph

HOP1 = "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN count(q) AS c"
HOP2 = (
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
    "WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s"
)
REACH = (
    "MATCH (a:Person {id: $id})-[:KNOWS*1..3]->(b:Person) WHERE b.id <> a.id "
    "RETURN count(DISTINCT b) AS c"
)
COUNTED = [
    HOP1,
    HOP2,
    "UNWIND $ids AS i MATCH (p:Person {id: i})<-[:KNOWS]-(q) WITH p, count(*) AS n, count(DISTINCT q) AS d "
    "RETURN p.id AS id, n, d",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]-(:Person)-[:KNOWS]-(q:Person) "
    "RETURN count(q) AS n, count(DISTINCT q) AS d",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS*1..3]->(q:Person) WITH p, count(DISTINCT q) AS c "
    "RETURN p.id AS id, c",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS*..2]-(q) RETURN count(*) AS n, count(DISTINCT q) AS d",
]
# Shapes the counts leave to the rows: a key other than the start, an
# aggregate of a property.
LEFT = [
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN i, count(q) AS c ORDER BY i",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN sum(q.id) AS s",
]


def social(n=60, seed=7):
    """People, a few of another label, random KNOWS with self-loops and
    parallel relationships, one relationship deleted."""
    rng = random.Random(seed)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i})", params={"n": n})
    g.cypher("UNWIND range(0, 4) AS i CREATE (:Robot {id: i})")
    pairs = [[rng.randrange(n), rng.randrange(n)] for _ in range(4 * n)]
    pairs += [[3, 3], [5, 6], [5, 6], [6, 5]]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS]->(b)",
        params={"pairs": pairs},
    )
    g.cypher("MATCH (a:Person {id: 1}), (r:Robot {id: 0}) CREATE (a)-[:KNOWS]->(r), (r)-[:KNOWS]->(a)")
    g.cypher("MATCH (a:Person {id: 5})-[k:KNOWS]->(b:Person {id: 6}) WITH k LIMIT 1 DELETE k")
    return g


def rows(g, text, **options):
    return [list(r.values()) for r in g.cypher(text, **options)]


def route(g, text, params):
    profile = g.cypher("PROFILE " + text, params=params).profile
    return [step["clause"] for step in profile]


IDS = [3, 5, 3, 99, 6, None, 1, 1, 12]


@pytest.mark.parametrize("text", COUNTED)
def test_counts_give_the_collected_rows_and_the_plan_as_written(text):
    g = social()
    for ids in (IDS, [99, 98], [5, 5], list(range(60))):
        counted = rows(g, text, params={"ids": ids})
        assert counted == rows(g, text, params={"ids": ids}, streaming=False), ids
        assert counted == rows(g, text, params={"ids": ids}, disable_optimizer=True), ids
    assert any("(adjacency counts)" in step for step in route(g, text, {"ids": [1, 2]}))


@pytest.mark.parametrize("text", LEFT)
def test_other_projections_keep_the_streamed_rows(text):
    g = social()
    assert rows(g, text, params={"ids": IDS}) == rows(g, text, params={"ids": IDS}, streaming=False)
    assert not any("(adjacency counts)" in step for step in route(g, text, {"ids": [1, 2]}))


def test_reach_from_one_start_judges_each_end_once():
    g = social()
    for start in (0, 1, 3, 5, 99):
        counted = rows(g, REACH, params={"id": start})
        assert counted == rows(g, REACH, params={"id": start}, streaming=False)
        assert counted == rows(g, REACH, params={"id": start}, disable_optimizer=True)
    assert any("(adjacency counts)" in step for step in route(g, REACH, {"id": 1}))
    # A WHERE reading a relationship leaves the rows to the matcher.
    relation = "MATCH (a:Person {id: $id})-[k:KNOWS]->(b:Person) WHERE k.w IS NULL OR b.id > 3 RETURN count(DISTINCT b) AS c"
    assert rows(g, relation, params={"id": 5}) == rows(g, relation, params={"id": 5}, streaming=False)
    assert not any("(adjacency counts)" in step for step in route(g, relation, {"id": 5}))


@pytest.mark.parametrize("text", [HOP1, HOP2])
def test_a_budget_refuses_where_the_rows_refuse(text):
    g = social()
    ids = list(range(60)) * 2
    for budget in (1, 50, 400, 1000, 3000, 100_000):
        outcomes = []
        for streaming in (True, False):
            try:
                outcomes.append(rows(g, text, params={"ids": ids}, max_work_units=budget, streaming=streaming))
            except CypherExecutionError as refused:
                outcomes.append(str(refused))
        assert outcomes[0] == outcomes[1], budget


def test_a_budget_counts_the_visits_of_a_long_reach_as_the_rows_do():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 2999) AS i CREATE (:N {id: i})")
    pairs = [[a, (a * 7 + 1) % 3000] for a in range(3000)] + [[a, (a + 1) % 3000] for a in range(3000)]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:R]->(b)", params={"pairs": pairs}
    )
    texts = [
        "UNWIND $ids AS i MATCH (p:N {id: i})-[:R*1..12]->(q) WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s",
        "MATCH (p:N {id: 0})-[:R*1..12]->(q) RETURN count(DISTINCT q) AS c",
    ]
    for text in texts:
        for budget in (100, 600, 1100, 2000, 5000, 1 << 40):
            outcomes = []
            for streaming in (True, False):
                try:
                    outcomes.append(
                        rows(g, text, params={"ids": [0, 1, 0]}, max_work_units=budget, streaming=streaming)
                    )
                except CypherExecutionError as refused:
                    outcomes.append(str(refused))
            assert outcomes[0] == outcomes[1], (text, budget)


def dense(n=40):
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:N {id: i})", params={"n": n})
    g.cypher("MATCH (a:N), (b:N) WHERE a.id <> b.id CREATE (a)-[:R]->(b)")
    return g


LONG = "UNWIND $ids AS i MATCH (p:N {id: i})-[:R]->()-[:R]->()-[:R]->()-[:R]->()-[:R]->(q) RETURN count(q) AS c"


def test_counts_stop_at_the_deadline():
    g = dense()
    started = time.monotonic()
    with pytest.raises(CypherTimeoutError):
        g.cypher(LONG, params={"ids": [0, 1, 2]}, timeout_ms=200, max_work_units=1 << 62)
    assert time.monotonic() - started < 20
    assert any("(adjacency counts)" in step for step in route(dense(6), LONG, {"ids": [0, 1]}))


def test_ctrl_c_cancels_a_running_count():
    g = dense()
    g.cypher("RETURN 1")  # the handler is in place from here on
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.cypher(LONG, params={"ids": [0, 1, 2]}, timeout_ms=60_000, max_work_units=1 << 62)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 20


class Model:
    """The graph kept beside the database in plain Python: relationship ids
    with their ends, and the id of every live person."""

    def __init__(self):
        self.rels = []  # (source id, target id)
        self.live = set()

    def out(self, node):
        return [(k, t) for k, (s, t) in enumerate(self.rels) if s == node]

    def named(self, value):
        # Cypher equality: 5.0 names person 5, "5" and true name nobody.
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None
        return int(value) if value == int(value) and int(value) in self.live else None

    def hop1(self, ids):
        return sum(len(self.out(p)) for p in map(self.named, ids) if p is not None)

    def hop2(self, ids):
        # grouped by the start: a start named twice counts once
        starts = {p for p in map(self.named, ids) if p is not None}
        return sum(len({q for k1, m in self.out(p) for k2, q in self.out(m) if k1 != k2}) for p in starts)

    def reach(self, start, hops=3):
        if self.named(start) is None:
            return 0
        seen, frontier = {start}, {start}
        reached = set()
        for _ in range(hops):
            frontier = {t for n in frontier for _, t in self.out(n)}
            reached |= frontier
            frontier -= seen
            seen |= frontier
        return len(reached - {start})


def one_label_graph(load):
    """Only persons, so every node carries the one label: random KNOWS with
    self-loops and parallel relationships, two persons deleted with their
    relationships and a new one made after them. `load` makes the persons,
    by Cypher or by add_nodes with the id in another column."""
    rng = random.Random(11)
    g, model = KnowledgeGraph(), Model()
    load(g, list(range(40)))
    model.live = set(range(40))
    pairs = [[rng.randrange(40), rng.randrange(40)] for _ in range(160)] + [[3, 3], [3, 3], [5, 6], [5, 6], [6, 5]]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS]->(b)",
        params={"pairs": pairs},
    )
    model.rels = [tuple(p) for p in pairs]
    g.cypher("MATCH (p:Person) WHERE p.id IN [7, 8] DETACH DELETE p")
    model.live -= {7, 8}
    model.rels = [(s, t) for s, t in model.rels if s not in (7, 8) and t not in (7, 8)]
    load(g, [1000])
    g.cypher("MATCH (a:Person {id: 1000}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a)")
    model.live.add(1000)
    model.rels += [(1000, 2), (2, 1000)]
    return g, model


def by_cypher(g, ids):
    g.cypher("UNWIND $ids AS i CREATE (:Person {id: i})", params={"ids": ids})


def by_frame(g, ids):
    import pandas as pd

    g.add_nodes(pd.DataFrame({"pid": ids, "name": [f"p{i}" for i in ids]}), "Person", "pid")


STARTS = [
    [3, 5, 3, 3, 6, 1000],  # repeated starts, a self-loop, a new person
    [7, 8, 99, -1, None, 2**60],  # deleted, never there, out of range
    [5.0, "5", True, 6.5, 2],  # a float naming a person, values naming nobody
    list(range(45)),
]


@pytest.mark.parametrize("load", [by_cypher, by_frame], ids=["cypher", "frame"])
def test_starts_by_id_on_a_graph_of_one_label_count_what_the_graph_holds(load):
    g, model = one_label_graph(load)
    for ids in STARTS:
        assert rows(g, HOP1, params={"ids": ids}) == [[model.hop1(ids)]], ids
        assert rows(g, HOP2, params={"ids": ids}) == [[model.hop2(ids)]], ids
        assert rows(g, HOP1, params={"ids": ids}, disable_optimizer=True) == [[model.hop1(ids)]], ids
    for start in (0, 3, 5, 7, 1000, 99):
        assert rows(g, REACH, params={"id": start}) == [[model.reach(start)]], start
    assert any("(adjacency counts)" in step for step in route(g, HOP1, {"ids": [1, 2]}))
    assert any("(adjacency counts)" in step for step in route(g, REACH, {"id": 1}))


@pytest.mark.parametrize(
    "where",
    [
        "b.id <> a.id",
        "a.id <> b.id",
        "b.id > 20",
        "20 >= b.id",
        "b.pid <> 4",
        "b.name = 'p4'",
        "b.missing IS NULL AND b.id <> 3",
        "b.missing = 1",
    ],
)
def test_a_reach_judges_each_end_by_its_own_properties(where):
    g, _ = one_label_graph(by_frame)
    text = f"MATCH (a:Person {{id: $id}})-[:KNOWS*1..3]->(b:Person) WHERE {where} RETURN count(DISTINCT b) AS c"
    for start in (0, 3, 1000):
        expected = rows(g, text, params={"id": start}, streaming=False)
        assert rows(g, text, params={"id": start}) == expected, start
        listed = (
            f"MATCH (a:Person {{id: $id}})-[:KNOWS*1..3]->(b:Person) WITH a, b WHERE {where} "
            "RETURN collect(DISTINCT b.id) AS ids"
        )
        assert len(rows(g, listed, params={"id": start}, disable_optimizer=True)[0][0]) == expected[0][0], start


def crowd(n=400, seed=5, per_person=6):
    """Enough people for many distinct starts: random KNOWS with self-loops
    and parallel relationships, and relationships to and from robots."""
    rng = random.Random(seed)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i})", params={"n": n})
    g.cypher("UNWIND range(1000, 1004) AS i CREATE (:Robot {id: i})")
    pairs = [[rng.randrange(n), rng.randrange(n)] for _ in range(per_person * n)]
    pairs += [[3, 3], [3, 3], [5, 6], [5, 6], [6, 5]]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS]->(b)",
        params={"pairs": pairs},
    )
    g.cypher("MATCH (a:Person) WHERE a.id % 50 = 0 MATCH (r:Robot) CREATE (a)-[:KNOWS]->(r), (r)-[:KNOWS]->(a)")
    return g


KEYED = [
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(q) AS c RETURN p, c ORDER BY p.id",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
    "WITH p, count(DISTINCT q) AS c WHERE c > 30 RETURN p.id AS id, c",
]


# Few relationships per start keep a walk from many starts on the calling
# thread; many send it to the pool. Each shape is counted on both sides:
# single hops at 6 and 90 relationships per person, two hops at 6 and 12.
ONE_HOP = [HOP1, COUNTED[2], KEYED[0]]
TWO_HOPS = [HOP2, COUNTED[3], KEYED[1]]


@pytest.mark.parametrize(
    "text, per_person", [(t, k) for t in ONE_HOP for k in (6, 90)] + [(t, k) for t in TWO_HOPS for k in (6, 12)]
)
def test_many_starts_split_across_the_pool_count_as_one_thread_does(text, per_person):
    g = crowd(per_person=per_person)
    # repeated, missing and null ids, ids of robots (another label), starts
    # that are also reached
    ids = list(range(400)) + [3, 5, 3, 399, 1000, 1004, 5000, None] + list(range(0, 400, 7))
    expected = rows(g, text, params={"ids": ids}, streaming=False)
    assert rows(g, text, params={"ids": ids}, parallel=True) == expected
    assert rows(g, text, params={"ids": ids}, parallel=False) == expected
    assert any("(adjacency counts)" in step for step in route(g, text, {"ids": [1, 2]}))


def test_counts_split_across_the_pool_stop_at_the_deadline_and_the_budget():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:N {id: i})")
    pairs = [[a, (a * 7 + k) % 300] for a in range(300) for k in range(1, 31)]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:R]->(b)", params={"pairs": pairs}
    )
    # Five hops: about six seconds of work split across the pool even where
    # the last hop reads kept degrees, far past the deadline.
    text = "UNWIND $ids AS i MATCH (p:N {id: i})-[:R]->()-[:R]->()-[:R]->()-[:R]->()-[:R]->(q) RETURN count(q) AS c"
    ids = list(range(300))
    started = time.monotonic()
    with pytest.raises(CypherTimeoutError):
        g.cypher(text, params={"ids": ids}, timeout_ms=200, max_work_units=1 << 62, parallel=True)
    assert time.monotonic() - started < 20
    two = "UNWIND $ids AS i MATCH (p:N {id: i})-[:R]->()-[:R]->(q) RETURN count(q) AS c"
    for budget in (100, 10_000, 300 * 900 - 1, 300 * 900, 1 << 40):
        outcomes = []
        for parallel, streaming in ((True, True), (False, False)):
            try:
                outcomes.append(
                    rows(g, two, params={"ids": ids}, max_work_units=budget, parallel=parallel, streaming=streaming)
                )
            except CypherExecutionError as refused:
                outcomes.append(str(refused))
        assert outcomes[0] == outcomes[1], budget


# Relationship types and directions as a hop may name them, over a graph
# with a second relationship type beside KNOWS.
TYPED = [
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:LIKES]->(q) RETURN count(q) AS c",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS|LIKES]->(q) RETURN count(q) AS c",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[]-(q) RETURN count(*) AS n, count(DISTINCT q) AS d",
    "UNWIND $ids AS i MATCH (p:Person {id: i})<-[:LIKES]-(q) WITH p, count(q) AS c RETURN p.id AS id, c",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:LIKES]->()-[:KNOWS]-(q) "
    "WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:LIKES|KNOWS]-()<-[]-(q) RETURN count(q) AS c",
]


@pytest.mark.parametrize("text", TYPED)
def test_counts_by_relationship_type_and_direction_give_the_rows(text):
    g = social()
    rng = random.Random(3)
    likes = [[rng.randrange(60), rng.randrange(60)] for _ in range(90)] + [[4, 4], [9, 4], [4, 9]]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:LIKES]->(b)",
        params={"pairs": likes},
    )
    # more starts than the lookups ask for ahead, ids no node has (past 32
    # bits, negative) and a float naming a person
    ids = list(range(60)) + [4, 4, 2**40, -(2**63), 9.0]
    expected = rows(g, text, params={"ids": ids}, streaming=False)
    assert rows(g, text, params={"ids": ids}) == expected
    assert rows(g, text, params={"ids": ids}, disable_optimizer=True) == expected
    assert rows(g, text, params={"ids": ids}, parallel=True) == expected
    assert any("(adjacency counts)" in step for step in route(g, text, {"ids": [1, 2]}))


CHAIN2 = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n"
CHAIN2_ANY = "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n"


def two_hop_walks(rels):
    """Walks a->m->c over two distinct relationships."""
    into, out, loops = {}, {}, 0
    for s, t in rels:
        into[t] = into.get(t, 0) + 1
        out[s] = out.get(s, 0) + 1
        loops += s == t
    return sum(n * out.get(m, 0) for m, n in into.items()) - loops


def test_whole_graph_two_hop_chain_counts_each_walk_once():
    # One label (deleted persons leave vacant slots), then beside it a
    # relationship of another type, then enough relationships for the pool.
    g, model = one_label_graph(by_cypher)
    g.cypher("MATCH (a:Person {id: 4}), (b:Person {id: 9}) CREATE (a)-[:LIKES]->(b), (b)-[:LIKES]->(b)")
    big = crowd(per_person=12)
    for graph, text, expected in [
        (g, CHAIN2, two_hop_walks(model.rels)),
        (g, CHAIN2_ANY, two_hop_walks(model.rels)),
        (big, CHAIN2, None),
        (big, CHAIN2_ANY, None),
    ]:
        plain = rows(graph, text, disable_optimizer=True)
        if expected is not None:
            assert plain == [[expected]]
        for options in ({}, {"parallel": True}, {"parallel": False}, {"streaming": False}):
            assert rows(graph, text, **options) == plain, (text, options)


# A closing sum() over the counted groups of a WITH, and shapes beside it
# that the groups' rows answer.
SUMMED = [
    HOP2,
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(*) AS n, count(DISTINCT q) AS d "
    "RETURN sum(d)",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(*) AS n, count(DISTINCT q) AS d "
    "RETURN sum(n) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(q) AS c WHERE c > 3 RETURN sum(c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(q) AS c RETURN sum(DISTINCT c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p, count(q) AS c RETURN sum(c) AS s, count(*) AS k",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH p AS x, count(q) AS c RETURN sum(c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q) WITH count(q) AS c RETURN sum(c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS*1..2]->(q) WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s",
]


@pytest.mark.parametrize("text", SUMMED)
def test_a_closing_sum_of_counted_groups_gives_the_rows_answer(text):
    g = social()
    for ids in (IDS, [99, 98], [], [5, 5], list(range(60))):
        expected = rows(g, text, params={"ids": ids}, streaming=False)
        assert rows(g, text, params={"ids": ids}) == expected, ids
        assert rows(g, text, params={"ids": ids}, parallel=True) == expected, ids
        assert rows(g, text, params={"ids": ids}, disable_optimizer=True) == expected, ids
