"""A node carried as a value (after collect and UNWIND) answers `name`,
`label`, `node_type` and `type` as its binding does, in a RETURN and in a
later pattern's property map."""

import pytest

import tessel

# Each read twice: through the node's binding, and through the same node
# carried as a value.
ROUTES = {
    "binding": "MATCH (a:P) {tail}",
    "value": "MATCH (a:P) WITH collect(a) AS xs UNWIND xs AS a {tail}",
}

READS = [
    # The title stands behind `name` when no name is stored; a stored name wins.
    ("name", "WITH a ORDER BY a.id RETURN a.id AS i, a.name AS v",
     [(1, "Ada"), (2, "Bob"), (3, "Cy")]),
    ("label", "WITH a ORDER BY a.id RETURN a.id AS i, a.label AS v",
     [(1, "P"), (2, "P"), (3, "P")]),
    ("node_type", "WITH a ORDER BY a.id RETURN a.id AS i, a.node_type AS v",
     [(1, "P"), (2, "P"), (3, "P")]),
    ("type", "WITH a ORDER BY a.id RETURN a.id AS i, a.type AS v",
     [(1, "P"), (2, "P"), (3, "P")]),
    # A pattern's property map naming the earlier variable.
    ("map name", "MATCH (b:Q {title: a.name}) RETURN a.id AS i, b.id AS v ORDER BY i, v",
     [(1, 10), (2, 11), (3, 12)]),
    ("map label", "MATCH (b:Q {kind: a.label}) WHERE a.id = 1 RETURN a.id AS i, b.id AS v ORDER BY v",
     [(1, 10), (1, 11)]),
    ("map node_type", "MATCH (b:Q {kind: a.node_type}) WHERE a.id = 2 RETURN a.id AS i, b.id AS v ORDER BY v",
     [(2, 10), (2, 11)]),
]


@pytest.fixture(params=["memory", "disk"])
def graph(request, tmp_path):
    g = (tessel.KnowledgeGraph() if request.param == "memory"
         else tessel.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    # P 1 has only a title, P 2 a title and a stored name, P 3 only a name.
    g.cypher("CREATE (:P {id: 1, title: 'Ada'}), (:P {id: 2, title: 'Bo', name: 'Bob'}), (:P {id: 3, name: 'Cy'})")
    g.cypher("CREATE (:Q {id: 10, title: 'Ada', kind: 'P'}), (:Q {id: 11, name: 'Bob', kind: 'P'}), "
             "(:Q {id: 12, name: 'Cy', kind: 'R'}), (:Q {id: 13, title: 'Bo'})")
    return g


@pytest.mark.parametrize("name, tail, want", READS, ids=[r[0] for r in READS])
@pytest.mark.parametrize("optimizer_off", [False, True], ids=["optimized", "unoptimized"])
def test_node_values_read_as_their_bindings(graph, name, tail, want, optimizer_off):
    got = {route: [(r["i"], r["v"]) for r in graph.cypher(q.format(tail=tail),
                                                           disable_optimizer=optimizer_off).to_list()]
           for route, q in ROUTES.items()}
    assert got == {route: want for route in ROUTES}


def test_stored_properties_win_over_the_reserved_names():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'T', label: 'own', node_type: 'mine'})")
    for q in ROUTES.values():
        row = g.cypher(q.format(tail="RETURN a.label AS l, a.node_type AS t, a.name AS n")).to_list()
        assert [(r["l"], r["t"], r["n"]) for r in row] == [("own", "mine", "T")]
