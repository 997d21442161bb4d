"""A MATCH with a WHERE and a LIMIT stops expanding once the limit is met,
with a work budget set or not: the rows are the first rows of the whole
match, and the budget still refuses a match that spends it before the
limit is met."""

import pytest

import tessel

# The limit written out, as a limit given by a parameter is not pushed
# into the match.
Q = "MATCH (p:P)-[:R]->(q:P) WHERE q.age > $min RETURN p.id, q.id LIMIT {n}"


@pytest.fixture(scope="module")
def graph():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 3999) AS i CREATE (:P {id: i, age: i % 90})")
    g.cypher("UNWIND range(0, 3999) AS i MATCH (a:P {id: i}) UNWIND range(1, 5) AS k "
             "MATCH (b:P {id: (i * 7 + k * 13) % 4000}) CREATE (a)-[:R]->(b)")
    return g


def whole(g, minimum):
    text = "MATCH (p:P)-[:R]->(q:P) WHERE q.age > $min RETURN p.id, q.id"
    return [tuple(r.values()) for r in g.cypher(text, params={"min": minimum})]


@pytest.mark.parametrize("budget", [None, 1 << 40, 30_000])
@pytest.mark.parametrize("minimum,n", [(70, 10), (70, 500), (88, 40), (200, 5)])
def test_limited_rows_are_the_first_rows(graph, budget, minimum, n):
    got = graph.cypher(Q.format(n=n), params={"min": minimum}, max_work_units=budget)
    assert [tuple(r.values()) for r in got] == whole(graph, minimum)[:n]


def test_the_budget_still_refuses_a_match_that_spends_it_first(graph):
    # The limit needs more matches than the budget allows.
    with pytest.raises(tessel.CypherError, match="max_work_units"):
        graph.cypher(Q.format(n=1000), params={"min": 0}, max_work_units=500)
    # Met early, a smaller limit under the same budget is answered.
    assert len(graph.cypher(Q.format(n=100), params={"min": 0}, max_work_units=500)) == 100
