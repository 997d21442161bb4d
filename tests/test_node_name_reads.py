"""`n.name` answers the same whether the node is read through its binding
or carried as a value (after collect, UNWIND or a list comprehension),
before and after REMOVE n.name."""

import pytest

import tessel

ROUTES = {
    "binding": "MATCH (n:P) RETURN n.id AS i, n.name AS v ORDER BY i",
    "unwound value": "MATCH (n:P) WITH n ORDER BY n.id WITH collect(n) AS ns UNWIND ns AS m "
                     "RETURN m.id AS i, m.name AS v",
    "list item": "MATCH (n:P) WITH n ORDER BY n.id WITH collect(n) AS ns "
                 "UNWIND range(0, size(ns) - 1) AS k RETURN ns[k].id AS i, ns[k].name AS v",
    "comprehension": "MATCH (n:P) WITH n ORDER BY n.id WITH collect(n) AS ns "
                     "UNWIND [x IN ns | [x.id, x.name]] AS pair RETURN pair[0] AS i, pair[1] AS v",
}


@pytest.fixture(params=["memory", "mapped", "disk"])
def graph(request, tmp_path):
    if request.param == "memory":
        g = tessel.KnowledgeGraph()
    elif request.param == "mapped":
        g = tessel.KnowledgeGraph(storage="mapped")
    else:
        g = tessel.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.cypher("CREATE (:P {id: 1, title: 'Ada'}), (:P {id: 2, title: 'Bo', name: 'Bob'}), "
             "(:P {id: 3, name: 'Cy'}), (:P {id: 4})")  # id 4 gets the generated title P_4
    return g


def reads(g):
    return {route: [(r["i"], r["v"]) for r in g.cypher(q).to_list()] for route, q in ROUTES.items()}


def test_name_reads_agree_between_bindings_and_values(graph):
    # A title without a stored name answers n.name; a stored name wins.
    want = [(1, "Ada"), (2, "Bob"), (3, "Cy"), (4, "P_4")]
    assert reads(graph) == {route: want for route in ROUTES}


@pytest.mark.parametrize("statement, want, removed", [
    # "name" spells the title: the title goes (a removal each) and a stored
    # name stays to answer n.name (CREATE with a name stores it beside the
    # title).
    ("MATCH (n:P) WHERE n.id IN [1, 2, 3] REMOVE n.name", [(1, None), (2, "Bob"), (3, "Cy"), (4, "P_4")], 3),
    # REMOVE n.title clears only the title; a stored name still answers.
    ("MATCH (n:P) WHERE n.id IN [1, 2] REMOVE n.title", [(1, None), (2, "Bob"), (3, "Cy"), (4, "P_4")], 2),
])
def test_remove_name_leaves_both_routes_reading_the_same(graph, statement, want, removed):
    graph.cypher(statement)
    assert graph.last_mutation_stats["properties_removed"] == removed
    assert reads(graph) == {route: want for route in ROUTES}
    titles = graph.cypher("MATCH (n:P) RETURN n.id AS i, n.title AS t ORDER BY i").to_list()
    assert [r["t"] for r in titles][:2] == [None, None]
