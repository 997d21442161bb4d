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
