"""UNWIND of instants joined with the nodes valid at each: the planned join
(counting from the endpoint index, or matching once and testing per instant)
answers as the MATCH and WHERE written out do."""
import datetime

import pytest

from tessel import KnowledgeGraph

DAYS = [datetime.date(2019, 6, 1), datetime.date(2020, 6, 1), datetime.date(2020, 6, 1),
        datetime.date(2021, 6, 1), datetime.date(1990, 1, 1)]


@pytest.fixture(scope="module")
def g():
    g = KnowledgeGraph()
    rows = [("a", 2019, 2020, "x"), ("b", 2020, 2021, "y"), ("c", 2018, None, "x"), ("d", 2021, 2021, "y"),
            ("e", 2022, 2023, "x")]
    for name, start, end, kind in rows:
        props = {"name": name, "kind": kind, "start": datetime.date(start, 1, 1)}
        if end is not None:
            props["stop"] = datetime.date(end, 12, 31)
        keys = ", ".join(f"{k}: ${k}" for k in props)
        g.cypher(f"CREATE (:Contract {{{keys}}})", params=props)
    g.cypher("CALL db.temporal.declare({node: 'Contract', from: 'start', to: 'stop', convention: 'closed'})")
    g.cypher("CREATE (:Other {name: 'o'})")
    g.cypher("FOR VALID_TIME ALL MATCH (a:Contract {name: 'a'}), (o:Other) CREATE (a)-[:FOR]->(o)")
    return g


def plan_of(g, query, **kw):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **kw)]


JOINS = [
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d) RETURN d, count(n) AS c ORDER BY d",
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d) RETURN d, count(n) ORDER BY d",
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d) RETURN d, n.name AS name ORDER BY d, name",
    "UNWIND $days AS d MATCH (n:Contract) WHERE n.kind = 'x' AND valid_at(n, d) RETURN d, count(n) AS c ORDER BY d",
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d, 'start', 'stop') RETURN d, count(*) AS c ORDER BY d",
    "UNWIND $days AS d MATCH (n:Contract)-[:FOR]->(o) WHERE valid_at(n, d) RETURN d, o.name AS o ORDER BY d",
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d) AND n.name <> 'c' RETURN d, n.name AS name "
    "ORDER BY d, name",
    # a name an earlier WITH left behind is free for the pattern
    "MATCH (n:Other) WITH n.name AS o UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d) "
    "RETURN o, d, count(n) AS c ORDER BY d",
]


@pytest.mark.parametrize("query", JOINS)
def test_the_join_answers_as_the_written_match(g, query):
    assert any("FusedValidAtJoin" in op for op in plan_of(g, query, params={"days": DAYS})), query
    fused = g.cypher(query, params={"days": DAYS}).to_list()
    written = g.cypher(query, params={"days": DAYS}, disabled_passes=["fuse_unwind_valid_at"]).to_list()
    assert fused == written
    assert [list(r) for r in fused] == [list(r) for r in written]  # same columns, in order


def test_counts_per_instant_skip_instants_without_valid_nodes(g):
    rows = g.cypher(JOINS[0], params={"days": DAYS}).to_list()
    # 1990: nothing valid, so no row; 2020-06-01 twice, its group counts both.
    assert rows == [{"d": DAYS[0], "c": 2}, {"d": DAYS[1], "c": 6}, {"d": DAYS[3], "c": 3}]


@pytest.mark.parametrize("query", [
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, d, 'start') RETURN count(n) AS c",
    "UNWIND $days AS d MATCH (n:Contract) WHERE valid_at(n, timestamp()) RETURN count(n) AS c",
    "UNWIND $days AS d MATCH (n:Contract) WHERE n.kind > toString(rand()) AND valid_at(n, d) RETURN count(n) AS c",
    "UNWIND $days AS d MATCH (n:Contract)-[:FOR*1..2]->(o) WHERE valid_at(n, d) RETURN count(n) AS c",
    "UNWIND $days AS d MATCH (n:Contract:Other) WHERE valid_at(n, d) RETURN count(n) AS c",
])
def test_shapes_that_are_not_joined(g, query):
    assert not any("FusedValidAtJoin" in op for op in plan_of(g, query, params={"days": DAYS})), query


def test_an_instant_that_does_not_read_falls_back_to_the_written_match(g):
    query = JOINS[0]
    with pytest.raises(Exception) as fused:
        g.cypher(query, params={"days": [DAYS[0], "not a date"]})
    with pytest.raises(Exception) as written:
        g.cypher(query, params={"days": [DAYS[0], "not a date"]}, disabled_passes=["fuse_unwind_valid_at"])
    assert str(fused.value) == str(written.value)


def test_the_join_under_an_instant_context_reads_that_instant_too(g):
    query = "FOR VALID_TIME AS OF date('2020-06-01') " + JOINS[2]
    assert g.cypher(query, params={"days": DAYS}).to_list() == \
        g.cypher(query, params={"days": DAYS}, disabled_passes=["fuse_unwind_valid_at"]).to_list()


def test_the_row_route_charges_the_join_budget(g):
    with pytest.raises(Exception, match="MATCH join"):
        g.cypher(JOINS[2], params={"days": DAYS}, max_work_units=6)
