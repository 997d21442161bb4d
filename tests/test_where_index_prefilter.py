"""A WHERE equality or IN on a property with an equality index narrows the
rows through the index before the condition is tested. The rows must be the
ones the same statement gives without the index: for a stored property, a
`name` read from the title, a title alias, nodes of another type, removed
and rewritten nodes, null and list parameters, on every storage kind."""

import pandas as pd
import pytest

import tessel

STATEMENTS = [
    # (statement, parameters)
    ("MATCH (n:P) WITH n WHERE n.name = 'ann' RETURN n.id AS id ORDER BY id", {}),
    ("MATCH (n:P) WITH n WHERE 'ann' = n.name AND n.age > 10 RETURN n.id AS id ORDER BY id", {}),
    # nodes of three types; the first row's type is narrowed, the others pass on
    ("MATCH (n) WITH n WHERE n.name = 'ann' RETURN labels(n) AS l, n.id AS id ORDER BY id", {}),
    ("MATCH (n) WITH n ORDER BY labels(n)[0] DESC, n.id WHERE n.name = 'ann' RETURN n.id AS id", {}),
    # `name` from the title of nodes that store none
    ("MATCH (n:Q) WITH n WHERE n.name = 'ann' RETURN n.id AS id ORDER BY id", {}),
    ("MATCH (n:Q) WITH n WHERE n.name IN ['zed', 'ann', 'nobody'] RETURN n.id AS id ORDER BY id", {}),
    # a title alias
    ("MATCH (n:A) WITH n WHERE n.label IN ['ann', 'bob'] RETURN n.code AS id ORDER BY id", {}),
    ("MATCH (n:A) WITH n WHERE n.label = 'ann' OR n.label = 'bob' RETURN n.code AS id ORDER BY id", {}),
    # parameters: null, a list with a null, a number against mixed cells
    ("MATCH (n:P) WITH n WHERE n.name = $v RETURN n.id AS id ORDER BY id", {"v": None}),
    ("MATCH (n:P) WITH n WHERE n.name IN $v RETURN n.id AS id ORDER BY id", {"v": ["ann", None, "cy"]}),
    ("MATCH (n:P) WITH n WHERE n.name IN $v RETURN n.id AS id ORDER BY id", {"v": []}),
    ("MATCH (n:P) WITH n WHERE n.name = $v RETURN n.id AS id ORDER BY id", {"v": 5}),
    ("MATCH (n:P) WITH n WHERE n.name = 5.0 RETURN n.id AS id ORDER BY id", {}),
    ("MATCH (n:P) WITH n WHERE n.name = '2024-01-02' RETURN n.id AS id ORDER BY id", {}),
    # the WHERE of an OPTIONAL MATCH, and rows repeated by an UNWIND
    ("OPTIONAL MATCH (n:P) WHERE n.name = 'bob' RETURN n.id AS id ORDER BY id", {}),
    ("UNWIND [2, 1] AS x MATCH (n:P) WITH x, n WHERE n.name = 'ann' RETURN x, n.id AS id", {}),
    # the variable bound to node values rather than to nodes
    ("MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS n WITH n WHERE n.name = 'ann' RETURN n.id AS id "
     "ORDER BY id", {}),
]

def build(kind, tmp_path):
    if kind == "disk":
        g = tessel.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    elif kind == "mapped":
        g = tessel.KnowledgeGraph(storage="mapped")
    else:
        g = tessel.KnowledgeGraph()
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, age: r.age, title: r.title})", params={
        "rows": [
            {"id": 1, "name": "ann", "age": 30, "title": "t1"},
            {"id": 2, "name": "bob", "age": 5, "title": "t2"},
            {"id": 3, "name": "ann", "age": 5, "title": "t3"},
            {"id": 4, "name": None, "age": 40, "title": "ann"},  # reads its title
            {"id": 5, "name": "cy", "age": 40, "title": "t5"},
            {"id": 6, "name": "dee", "age": 40, "title": "t6"},
        ]})
    g.cypher("CREATE (:P {id: 7, name: 5, title: 't7'}), (:P {id: 8, name: 5.0, title: 't8'})")
    g.cypher("CREATE (:P {id: 9, name: date('2024-01-02'), title: 't9'})")
    g.cypher("UNWIND [[10, 'ann'], [11, 'zed'], [12, 'bob']] AS r CREATE (:Q {id: r[0], title: r[1]})")
    g.add_nodes(pd.DataFrame({"code": [20, 21, 22], "label": ["ann", "bob", "cy"], "w": [1, 2, 3]}), "A", "code",
                "label")
    return g


def write_after_indexing(g):
    # A rename, a cleared name that falls back to the title, a removed node
    # whose slot a new node may take, a new title: the index keeps up.
    g.cypher("MATCH (n:P {id: 6}) SET n.name = 'ann'")
    g.cypher("MATCH (n:P {id: 5}) SET n.name = null, n.title = 'ann'")
    g.cypher("MATCH (n:P {id: 3}) DETACH DELETE n")
    g.cypher("CREATE (:P {id: 13, name: 'bob', age: 50, title: 't13'})")
    g.cypher("MATCH (n:Q {id: 11}) SET n.title = 'ann'")


def answers(g):
    # Without the optimizer each WHERE stays after its WITH and meets the
    # rows there; with it, most move into the MATCH.
    return [[dict(r) for r in g.cypher(q, params=p, disable_optimizer=off)] for q, p in STATEMENTS
            for off in (True, False)]


@pytest.mark.parametrize("kind", ["memory", "mapped", "forked", "disk"])
def test_where_equality_and_in_through_an_index_give_the_unindexed_rows(kind, tmp_path):
    g = build(kind, tmp_path)
    # A disk graph's persisted index holds texts read under the name alone,
    # so the alias is indexed under the title it stands for.
    # It also answers only while no node of its type has changed since it
    # was built, so there the writes come first.
    indexes = [("P", "name"), ("Q", "name"), ("A", "title" if kind == "disk" else "label")]
    if kind == "disk":
        write_after_indexing(g)
    for label, prop in indexes:
        g.create_index(label, prop)
    if kind == "forked":
        g = g.copy()  # the copy's writes go to an overlay over the shared storage
    if kind != "disk":
        write_after_indexing(g)
    indexed = answers(g)
    for label, prop in indexes:
        assert g.drop_index(label, prop)
    plain = answers(g)
    cases = [(statement, params, off) for statement, params in STATEMENTS for off in (True, False)]
    for case, got, want in zip(cases, indexed, plain):
        assert got == want, case
    # The fixture reaches the cases it is meant to: the title fallbacks, the
    # alias and the rewritten nodes.
    assert plain[0] == plain[1] == [{"id": 1}, {"id": 4}, {"id": 5}, {"id": 6}]
    assert plain[8] == [{"id": 10}, {"id": 11}]
    assert plain[12] == [{"id": 20}, {"id": 21}]
    assert plain[22] == [{"id": 7}, {"id": 8}]


WRITE_THEN_FILTER = [
    "MATCH (n:P) WHERE n.id < 4 SET n.name = 'zz' WITH n WHERE n.name = 'zz' RETURN count(*) AS c",
    "MATCH (n:P {id: 5}) SET n.name = 'q' WITH n MATCH (m:P) WITH m WHERE m.name = 'q' RETURN count(*) AS c",
    "CREATE (x:P {id: 50, name: 'new'}) WITH x MATCH (m:P) WITH m WHERE m.name = 'new' RETURN count(*) AS c",
    "MATCH (n:P {id: 2}) DETACH DELETE n WITH 1 AS one MATCH (m:P) WITH m WHERE m.name = 'zz' RETURN count(*) AS c",
    "MERGE (y:P {id: 60}) ON CREATE SET y.name = 'mm' WITH y MATCH (m:P) WITH m WHERE m.name IN ['mm', 'q'] "
    "RETURN count(*) AS c",
]


def test_rows_written_earlier_in_the_statement_meet_an_index_that_kept_up():
    def run(indexed):
        g = tessel.KnowledgeGraph()
        g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'n' + toString(i % 3)})")
        if indexed:
            g.create_index("P", "name")
        return [g.cypher(q, disable_optimizer=True).to_list() for q in WRITE_THEN_FILTER]

    assert run(True) == run(False) == [[{"c": 3}], [{"c": 1}], [{"c": 1}], [{"c": 2}], [{"c": 2}]]
