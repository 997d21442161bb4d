"""A MATCH with a WHERE and a LIMIT (written out or given as a parameter)
stops expanding once the limit is met, with a work budget set or not: the
rows are the first rows of the whole match, and the budget still refuses a
match that spends it before the limit is met."""

import pytest

import tessel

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


def limited(g, minimum, n, given, **kw):
    """The rows of Q with the limit written out, or given as a parameter."""
    if given == "literal":
        return g.cypher(Q.format(n=n), params={"min": minimum}, **kw)
    return g.cypher(Q.format(n="$n"), params={"min": minimum, "n": n}, **kw)


@pytest.mark.parametrize("given", ["literal", "parameter"])
@pytest.mark.parametrize("budget", [None, 1 << 40, 30_000])
@pytest.mark.parametrize("minimum,n", [(70, 10), (70, 500), (88, 40), (200, 5)])
def test_limited_rows_are_the_first_rows(graph, given, budget, minimum, n):
    got = limited(graph, minimum, n, given, max_work_units=budget)
    assert [tuple(r.values()) for r in got] == whole(graph, minimum)[:n]


@pytest.mark.parametrize("n", [0, -1, 2.5, "3", None])
def test_a_limit_parameter_that_is_no_count_is_judged_by_the_limit(graph, n):
    # The match reads only a positive integer; anything else is the LIMIT's
    # own to answer or refuse, as without the match reading it.
    text = Q.format(n="$n")
    try:
        want = [tuple(r.values()) for r in graph.cypher(text, params={"min": 70, "n": n}, disable_optimizer=True)]
    except tessel.CypherError as exc:
        with pytest.raises(type(exc)):
            graph.cypher(text, params={"min": 70, "n": n})
        return
    assert [tuple(r.values()) for r in graph.cypher(text, params={"min": 70, "n": n})] == want


@pytest.mark.parametrize("given", ["literal", "parameter"])
def test_the_budget_still_refuses_a_match_that_spends_it_first(graph, given):
    # The limit needs more matches than the budget allows.
    with pytest.raises(tessel.CypherError, match="max_work_units"):
        limited(graph, 0, 1000, given, max_work_units=500)
    # Met early, a smaller limit under the same budget is answered.
    assert len(limited(graph, 0, 100, given, max_work_units=500)) == 100
