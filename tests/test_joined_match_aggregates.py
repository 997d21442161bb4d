"""Aggregates over a MATCH of comma-separated patterns (variable-length ones
among them, sharing variables or not, with a named path, a WHERE across
them, a later MATCH), or of one pattern bound to a path, opening the
statement or extending the rows of an UNWIND or a WITH, fold the joined rows
into their groups as they are made: the same answers, columns, refusals and
PROFILE rows as the rows collected first. So do the aggregates that keep
only values (statistics, percentiles, mode) and those under CASE or in a
list literal."""

import random

import pytest

from tessel import CypherExecutionError, KnowledgeGraph


@pytest.fixture(scope="module")
def graph():
    """N nodes with a property that is at times null, a float or missing,
    random R relationships with self-loops and parallel ones, a few M nodes
    reached by S."""
    rng = random.Random(5)
    g = KnowledgeGraph()
    g.cypher(
        "UNWIND range(0, 24) AS i CREATE (:N {id: i, v: CASE i % 5 WHEN 0 THEN null WHEN 1 THEN i / 2.0 ELSE i END})"
    )
    g.cypher("CREATE (:N {id: 25})")
    g.cypher("UNWIND range(0, 3) AS i CREATE (:M {id: i, v: i * 10})")
    pairs = [[rng.randrange(26), rng.randrange(26)] for _ in range(55)] + [[3, 3], [4, 5], [4, 5]]
    g.cypher(
        "UNWIND $pairs AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:R {w: e[0] - e[1]}]->(b)",
        params={"pairs": pairs},
    )
    g.cypher("UNWIND range(0, 7) AS i MATCH (a:N {id: i * 3}), (m:M {id: i % 4}) CREATE (a)-[:S]->(m)")
    return g


JOINED = [
    # Two independent variable-length patterns: a cartesian product of walks,
    # no relationship used twice across them.
    "MATCH (a:N)-[:R*1..2]->(b:N), (c:N)-[:R*1..2]->(d:N) RETURN count(*) AS n",
    "MATCH (a:N)-[:R*1..2]->(b:N), (c:N)-[:R*0..2]-(d:N) RETURN count(*) AS n, count(DISTINCT d) AS dd, "
    "sum(a.v) AS s, min(c.v) AS lo, max(b.v) AS hi, avg(d.v) AS m",
    # Shared variables: the second pattern goes on from the first's end.
    "MATCH (a:N)-[:R]->(b), (b)-[:R*1..2]->(c) RETURN a.id AS k, count(*) AS n, count(DISTINCT c) AS dc",
    "MATCH (a:N)-[r:R]->(b), (b)-[s:R]->(c), (c)-[:S]->(m:M) RETURN m.id AS k, count(*) AS n, sum(r.w) AS w",
    "MATCH (a:N)-[:R]->(b), (b)-[:R]->(a) RETURN count(*) AS n",
    # A WHERE across the patterns, at times null.
    "MATCH (a:N)-[:R]->(b:N), (c:N)-[:R*1..2]->(d:N) WHERE a.v < d.v OR c.v IS NULL "
    "RETURN count(*) AS n, count(DISTINCT a) AS da, sum(d.v) AS s",
    "MATCH (a:N), (m:M) WHERE a.id % 4 = m.id RETURN m.v AS k, count(a.v) AS n, size(collect(a.id)) AS t",
    # Named paths.
    "MATCH p = (a:N)-[:R*1..2]->(b:N), (b)-[:S]->(m) RETURN count(*) AS n, sum(length(p)) AS l",
    "MATCH p = (a:N)-[:R*1..2]->(b:N) WHERE length(p) = 2 RETURN count(*) AS n, count(DISTINCT b) AS db",
    # A grouping WITH, then more clauses.
    "MATCH (a:N)-[:R]->(b), (c:M) WITH a, count(*) AS n WHERE n > 4 RETURN count(*) AS groups, sum(n) AS total",
    "MATCH (a:N)-[:R]->(b), (c:M) RETURN b.id AS k, count(*) AS n ORDER BY n DESC, k LIMIT 3",
    # A later MATCH extends the joined rows.
    "MATCH (a:N)-[:R]->(b), (m:M) MATCH (m)<-[:S]-(x) RETURN count(*) AS n, count(DISTINCT x) AS dx",
    # Nothing joins: an empty pattern, a relationship variable written twice.
    "MATCH (a:N), (z:Nope) RETURN count(*) AS n, sum(a.v) AS s",
    "MATCH (a)-[r:R]->(b), (c)-[r:R]->(d) RETURN count(*) AS n",
    # A shortest path keeps its own route.
    "MATCH p = shortestPath((a:N {id: 0})-[:R*]-(b:N {id: 7})), (m:M) RETURN count(*) AS n, max(length(p)) AS l",
    # Extending incoming rows: an UNWIND's values, a WITH's nodes (shared
    # with the patterns), a WHERE across the patterns and the row's value
    # (null for one row), a named path, a later MATCH, a relationship bound
    # by the row.
    "UNWIND range(0, 3) AS x MATCH (a:N)-[:R*1..2]->(b:N), (c:M {id: x}) "
    "RETURN x AS k, count(*) AS n, count(DISTINCT a) AS da, sum(b.v) AS s",
    "MATCH (m:M) WITH m MATCH (a:N)-[:S]->(m), (a)-[:R]->(b) RETURN m.id AS k, count(*) AS n, max(b.v) AS hi",
    "UNWIND [1, 2, null] AS x MATCH (a:N), (b:N)-[:R]->(c) WHERE a.v = c.v + x OR x IS NULL "
    "RETURN x AS k, count(*) AS n, min(a.v) AS lo, avg(c.v) AS m",
    "MATCH (m:M) WITH m MATCH p = (a:N)-[:R*1..2]->(b), (b)-[:S]->(m) RETURN m.id AS k, count(*) AS n, "
    "sum(length(p)) AS l",
    "WITH 1 AS one MATCH (a:N)-[r:R]->(b), (c)-[s:R]->(d) WHERE r.w > s.w RETURN one, count(*) AS n",
    "UNWIND range(0, 5) AS x MATCH (a:N {id: x}), (b:M) MATCH (b)<-[:S]-(c) RETURN count(*) AS n, "
    "count(DISTINCT c) AS dc",
    "MATCH (a:N)-[r:R]->(b) WITH r, b ORDER BY r.w, b.id LIMIT 6 MATCH (b)-[s:R]->(c), (x)-[r]->(y) "
    "RETURN count(*) AS n, count(DISTINCT c) AS dc, sum(s.w) AS w",
    "UNWIND [1, 2] AS x MATCH (a)-[r:R]->(b), (c)-[r:R]->(d) RETURN count(*) AS n",
    "UNWIND [1, 2] AS x MATCH (a:N), (z:Nope) RETURN x AS k, count(*) AS n",
    # collect() and aggregates inside larger expressions (over the keys'
    # variables and constants), at times with no row at all.
    "MATCH (a:N)-[:R]->(b), (c:M) RETURN c.id AS k, collect(b.id) AS ids, collect(DISTINCT a.v) AS vs",
    "MATCH (a:N), (m:M) RETURN m.v AS k, count(*) + 1 AS n, sum(a.v) / count(a.v) AS mean, "
    "size(collect(DISTINCT a.id)) AS t, -1 * max(a.v) AS lo",
    "UNWIND [1, 2] AS x MATCH (a:N)-[:R]->(b), (c:M) RETURN x, x * 10 + count(*) AS n, toString(max(b.v)) AS hi",
    "MATCH (a:N)-[:R]->(b), (m:M) RETURN m.id AS k, m.v + count(*) AS n, collect(m.v)[0] AS first",
    "MATCH (a:N), (z:Nope) RETURN count(*) + 1 AS n, collect(a.id) AS l, sum(a.v) * 2 AS s, avg(a.v) + 1 AS m",
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, collect(b.id) AS l, count(*) * 2 AS n",
    "MATCH (a:N), (m:M) RETURN m.id AS k, count(*) + stdev(a.v) AS n",
    # The numeric statistics, the percentiles and mode keep only the values
    # (a percentile's fraction read on the group's first row), at times with
    # no row at all.
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, stdev(b.v) AS s, std(DISTINCT b.v) AS sd, variance(b.id) AS v, "
    "var_samp(b.v) AS vs, median(b.v) AS md",
    "MATCH (a:N)-[:R]->(b), (m:M) RETURN m.id AS k, percentile_cont(b.v, 0.3) AS pc, "
    "percentile_disc(DISTINCT b.v, 0.5) AS pd, mode(b.v) AS mo",
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, percentile_cont(b.v, a.id / 30.0) AS pc, mode(DISTINCT b.id % 3) AS mo",
    "MATCH (a:N), (z:Nope) RETURN stdev(a.v) AS s, percentile_disc(a.v, 0.5) AS p, mode(a.v) AS m, median(a.v) AS md",
    # A key property several nodes share (null here): the group's values in
    # the order of the collected grouping, one node's rows before the next.
    "MATCH (b:N)<-[:R]-(a:N) RETURN a.v AS k, collect(b.id) AS ids, collect(DISTINCT b.id % 4) AS ds, "
    "stdev(b.id) AS s, variance(DISTINCT b.v) AS v",
    "MATCH (b:N)<-[:R]-(a:N), (m:M) RETURN a.v AS k, m.id AS j, collect(b.id) AS ids, std(b.id * 1.1) AS s",
    # Aggregates in the results of a CASE and inside list literals.
    "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, CASE WHEN a.v > 5 THEN count(*) ELSE sum(b.v) END AS c, "
    "[count(*), max(b.v), a.id] AS l",
    "MATCH (a:N)-[:R]->(b) RETURN a, CASE a.id % 3 WHEN 0 THEN -count(*) ELSE 'n' || toString(count(*)) END AS c",
    "MATCH (a:N), (z:Nope) RETURN CASE WHEN 1 > 0 THEN count(*) ELSE 0 END AS c, [count(*), collect(a.id)] AS l",
    "MATCH (a:N)-[:R]->(b), (m:M) RETURN stdev(b.v) + count(*) AS s, [percentile_cont(b.v, 0.5), mode(m.v)] AS l",
    # One pattern bound to a path, extending incoming rows.
    "UNWIND range(0, 3) AS x MATCH p = (a:N {id: x})-[:R*1..2]->(b) "
    "RETURN x, count(*) AS n, sum(length(p)) AS l, collect(DISTINCT b.id) AS bs",
    "WITH 1 AS one MATCH p = (a:N)-[:R*1..2]->(b:N) RETURN one, count(*) AS n, max(length(p)) AS l",
    "UNWIND [0, 1, 2] AS x MATCH p = (a:N)-[:R*0..2]->(b) WHERE length(p) = x RETURN x, count(*) AS n",
    "MATCH (m:M) WITH m MATCH p = (m)<-[:S]-(a)-[:R*0..1]->(b) RETURN m.id AS k, count(*) AS n, "
    "collect(size(nodes(p))) AS sizes",
    # A WITH that projects and filters each joined row, before the grouping
    # or before a later MATCH.
    "MATCH (a:N)-[:R]->(b), (c:M) WITH a, c.v AS x WHERE x > 0 OR a.v IS NULL "
    "RETURN x AS k, count(*) AS n, count(a.v) AS cv",
    "UNWIND [1, 2] AS u MATCH (a:N), (m:M) WITH u * m.v AS w, a WHERE w > 10 MATCH (a)-[:R]->(b) "
    "RETURN count(*) AS n, sum(w) AS s",
    # A later MATCH of several patterns after an opening MATCH of one.
    "MATCH (m:M) MATCH (a:N)-[:S]->(m), (b:N)-[:R*1..2]->(a) WITH m.v AS k, count(*) AS n WHERE n > 0 "
    "RETURN k, n ORDER BY k",
]


@pytest.mark.parametrize("query", JOINED)
def test_joined_rows_aggregate_as_collected_rows(graph, query):
    streamed = graph.cypher(query)
    collected = graph.cypher(query, streaming=False)
    assert streamed.columns == collected.columns
    assert list(streamed) == list(collected)


def test_product_of_two_patterns_counts_every_pair(graph):
    # Patterns without a relationship: the count is the product, and the
    # DISTINCT counts see each side whole.
    n = graph.cypher("MATCH (a:N) RETURN count(*) AS n").scalar()
    m = graph.cypher("MATCH (b:M) RETURN count(*) AS n").scalar()
    got = list(graph.cypher("MATCH (a:N), (b:M), (c:M) RETURN count(*) AS n, count(DISTINCT a) AS d"))
    assert got == [{"n": n * m * m, "d": n}]


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a:N), (b:N) RETURN sum(a.id / (b.id - b.id)) AS s",
        "MATCH (a:N)-[:R*1..2]->(b), (c:N)-[:R*1..2]->(d) RETURN count(*) AS n",
        "UNWIND range(0, 2) AS x MATCH (a:N)-[:R*1..2]->(b), (c:N)-[:R*1..2]->(d) RETURN count(*) AS n",
        "UNWIND [1, 0] AS x MATCH (a:N), (b:M) RETURN sum(b.v / x) AS s",
        "MATCH (a:N), (m:M) RETURN m.id AS k, sum(a.id) / (count(*) - count(*)) AS bad",
        "MATCH (a:N), (m:M) WITH a.id / (m.id - 2) AS q RETURN count(*) AS n, sum(q) AS s",
        "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, percentile_cont(b.v, a.id) AS p",
        "MATCH (a:N)-[:R]->(b) RETURN percentile_disc(b.v, 'half') AS p",
        "MATCH (a:N), (b:N) RETURN stdev(a.id / (b.id - b.id)) AS s",
        "UNWIND range(0, 2) AS x MATCH p = (a:N)-[:R*1..3]->(b) RETURN count(*) AS n",
    ],
)
def test_refusals_match_the_collected_rows(graph, query):
    errors = []
    for streaming in (True, False):
        with pytest.raises(CypherExecutionError) as raised:
            graph.cypher(query, streaming=streaming, max_work_units=50 if "R*" in query else None)
        errors.append(str(raised.value))
    assert errors[0] == errors[1]


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a:N)-[:R]->(b), (c:M) WHERE c.v > 0 RETURN count(*) AS n",
        "UNWIND range(0, 3) AS x MATCH (a:N {id: x}), (b:N)-[:R]->(c) WHERE b.v > a.v RETURN x, count(*) AS n",
        "MATCH (m:M) MATCH (a:N)-[:S]->(m), (b:N)-[:R]->(a) RETURN m.id AS k, count(*) AS n",
        "UNWIND range(0, 3) AS x MATCH p = (a:N {id: x})-[:R*1..2]->(b) WHERE length(p) > 1 "
        "RETURN x, count(*) AS n",
    ],
)
def test_profile_reports_the_rows_of_each_streamed_clause(graph, query):
    # Each clause keeps its row of the profile with the rows it took and
    # gave; the grouping says that the rows were folded as they came.
    def rows(**kw):
        return [(r["clause"], r["rows_in"], r["rows_out"]) for r in graph.cypher("PROFILE " + query, **kw).profile]

    streamed, collected = rows(), rows(streaming=False)
    assert [r[0] for r in streamed[:-1]] == [r[0] for r in collected[:-1]]
    assert streamed[-1][0] == collected[-1][0] + " (streaming aggregate)"
    assert [r[1:] for r in streamed] == [r[1:] for r in collected]
    assert streamed[0][2] > 0


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, stdev(b.v) AS s, median(b.v) AS m",
        "MATCH (a:N)-[:R]->(b) RETURN percentile_cont(b.v, 0.5) AS p, mode(b.id) AS m",
        "MATCH (a:N)-[:R]->(b) RETURN a.id AS k, CASE WHEN a.v > 5 THEN count(*) ELSE 0 END AS c",
        "MATCH (a:N)-[:R]->(b) RETURN [count(*), max(b.v)] AS l",
        "UNWIND range(0, 3) AS x MATCH p = (a:N {id: x})-[:R*1..2]->(b) RETURN x, count(*) AS n",
    ],
)
def test_value_aggregates_and_lone_paths_fold_as_rows_come(graph, query):
    # The grouping's profile row says that it folded the rows as they came.
    last = graph.cypher("PROFILE " + query).profile[-1]["clause"]
    assert last.endswith("(streaming aggregate)"), last
