"""A LIMIT without ORDER BY after MATCH clauses pulls rows through the
clauses until it has its rows, and a MATCH extending incoming rows hands
each row's matches on in batches: the rows (the first ones, in the order the
clauses run one after another give them), columns and refusals of the rows
collected first, in every storage mode."""

import random

import pytest

from tessel import CypherExecutionError, KnowledgeGraph


def build(g):
    """A chain of N nodes 0 -> 1 -> ... -> 7 by R, random extra R
    relationships (self-loops and parallel ones among them), and a hub H
    with an S relationship to every N."""
    rng = random.Random(11)
    g.cypher("UNWIND range(0, 7) AS i CREATE (:N {id: i, v: CASE i % 3 WHEN 0 THEN null ELSE i END})")
    g.cypher("CREATE (:H {id: 0})")
    pairs = [[i, i + 1] for i in range(7)] + [[rng.randrange(8), rng.randrange(8)] for _ in range(9)]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:R {w: e[0] - e[1]}]->(b)",
        params={"pairs": pairs},
    )
    g.cypher("MATCH (h:H), (a:N) CREATE (h)-[:S]->(a)")
    return g


@pytest.fixture(scope="module")
def graph():
    return build(KnowledgeGraph())


@pytest.fixture(scope="module", params=["mapped", "disk"])
def stored(request, tmp_path_factory):
    """The same graph in the other storage modes."""
    mode = request.param
    path = tmp_path_factory.mktemp(mode) / "g"
    g = build(KnowledgeGraph(storage=mode, path=str(path)) if mode == "disk" else KnowledgeGraph(storage=mode))
    return g


LIMITED = [
    # Extending incoming rows: the first row's matches come first.
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..3]->(b) RETURN x, a.id AS a, b.id AS b LIMIT 5",
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..3]->(b) RETURN x, b.id AS b SKIP 40 LIMIT 100",
    "UNWIND [5, 1, 3] AS x MATCH (a:N)-[:R]->(b) WHERE b.id > x RETURN x, b.id AS b LIMIT 4",
    "MATCH (h:H) WITH h MATCH (h)-[:S]->(a)-[r:R]->(b) RETURN a.id AS a, r.w AS w, b.id AS b LIMIT 6",
    "MATCH (a:N {id: 0}) WITH a MATCH (a)-[:R*1..4]->(b) RETURN b.id AS b LIMIT 3",
    # An opening MATCH cut after SKIP, a second MATCH, an OPTIONAL MATCH, an
    # UNWIND and a WITH before the cut.
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS a, b.id AS b SKIP 2 LIMIT 3",
    "MATCH (a:N)-[:R]->(b) MATCH (b)-[:R]->(c) RETURN a.id AS a, c.id AS c LIMIT 4",
    "MATCH (a:N)-[:R]->(b) MATCH (b)-[:R]->(c) WHERE c.v > 2 RETURN a.id AS a, c.id AS c LIMIT 3",
    "MATCH (a:N) OPTIONAL MATCH (a)-[:R]->(b:N {v: 4}) RETURN a.id AS a, b.id AS b LIMIT 5",
    "MATCH (a:N)-[:R]->(b) UNWIND [b.v, a.v] AS y WITH a, y WHERE y IS NOT NULL RETURN a.id AS a, y LIMIT 7",
    "MATCH (a:N)-[:R]->(b) WITH a.id + b.id AS s RETURN s LIMIT 4",
    "MATCH (a:N)-[:R]->(b) WITH a, b LIMIT 3 MATCH (b)-[:R]->(c) RETURN a.id AS a, c.id AS c",
    "MATCH p = (a:N)-[:R*1..2]->(b) RETURN length(p) AS l, b.id AS b LIMIT 5",
    "MATCH (a:N)-[:R]->(b), (c:H) RETURN a.id AS a, c.id AS c LIMIT 3",
    # Nothing to give, and a cut of nothing; a relationship variable
    # written twice matches nothing.
    "UNWIND [1] AS x MATCH (a:N)-[r:R]->(b)-[r:R]->(c) RETURN x, a.id AS a LIMIT 3",
    "MATCH (a:N)-[r:R]->(b)-[r:R]->(c) RETURN a.id AS a SKIP 1 LIMIT 2",
    "UNWIND [1, 2] AS x MATCH (a:N)-[r:R]->(b)-[r:R]->(c) RETURN count(*) AS n",
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..2]->(b:Nope) RETURN x, b LIMIT 3",
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS a LIMIT 0",
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS a SKIP 1000 LIMIT 2",
    # DISTINCT: the first row of each key, across the chunks.
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..3]->(b) RETURN DISTINCT b.id AS b",
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..3]->(b) RETURN DISTINCT x, b.id % 3 AS m LIMIT 4",
    "MATCH (a:N)-[:R]->(b) WITH DISTINCT b.id % 2 AS k, a MATCH (a)-[:R*1..2]->(c) RETURN k, c.id AS c LIMIT 6",
    "MATCH (h:H) WITH h MATCH (h)-[:S]->(a)-[:R*1..3]-(b) RETURN DISTINCT b.v AS v",
    # Groupings over one row's many matches.
    "UNWIND [1] AS x MATCH (a)-[*1..3]-(b) RETURN count(*) AS n",
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R*1..3]->(b) RETURN x, count(*) AS n, sum(b.v) AS s, "
    "count(DISTINCT b) AS d",
    "MATCH (h:H) WITH h MATCH (h)-[:S]->(a)-[:R*1..3]-(b) RETURN count(*) AS n, collect(DISTINCT b.id) AS bs",
    "MATCH (h:H) WITH h MATCH (h)-[:S]->(a)-[:R*1..2]->(b) WHERE b.v > 3 RETURN a.id AS a, count(*) AS n",
]


@pytest.mark.parametrize("query", LIMITED)
def test_pulled_rows_are_the_collected_rows_in_their_order(graph, query):
    streamed = graph.cypher(query)
    collected = graph.cypher(query, streaming=False)
    assert streamed.columns == collected.columns
    assert list(streamed) == list(collected)


@pytest.mark.parametrize("query", LIMITED)
def test_pulled_rows_agree_in_every_storage_mode(stored, query):
    streamed = stored.cypher(query)
    collected = stored.cypher(query, streaming=False)
    assert streamed.columns == collected.columns
    assert list(streamed) == list(collected)


def test_a_limit_stops_before_a_row_it_does_not_need(graph):
    # The second row's matches would fail; the first row's give the rows.
    query = "UNWIND [1, 0] AS x MATCH (a:N)-[:R]->(b) RETURN 10 / x AS v LIMIT 3"
    assert [row["v"] for row in graph.cypher(query)] == [10, 10, 10]
    with pytest.raises(CypherExecutionError):
        graph.cypher(query, streaming=False)
    # Without the cut every row is made, and the failure stands.
    with pytest.raises(CypherExecutionError):
        graph.cypher("UNWIND [1, 0] AS x MATCH (a:N)-[:R]->(b) RETURN 10 / x AS v")


@pytest.mark.parametrize(
    "query, message",
    [
        ("MATCH (a:N)-[:R]->(b) RETURN a.id AS a SKIP 1 LIMIT -1", "LIMIT requires a non-negative integer"),
        ("UNWIND [1] AS x MATCH (a:N)-[:R]->(b) RETURN a LIMIT 1.5", "LIMIT requires a non-negative integer"),
        ("MATCH (a:N)-[:R]->(b) RETURN a SKIP 'x' LIMIT 2", "SKIP requires a non-negative integer"),
    ],
)
def test_a_refused_count_is_refused_as_without_streaming(graph, query, message):
    for kw in ({}, {"streaming": False}):
        with pytest.raises(CypherExecutionError, match=message):
            graph.cypher(query, **kw)
