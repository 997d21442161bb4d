"""Nodes loaded in bulk into a disk graph: the new slots a part appends are
taken back whole when the call is refused after they were written, and the
graph then answers as the same calls answer on an in-memory graph, before a
save, after it and after a reopen."""

import json

import pandas as pd
import pytest

import tessel

N = 3_000


def persons(lo, hi, **extra):
    frame = pd.DataFrame({"id": list(range(lo, hi)), "age": [20 + i % 50 for i in range(lo, hi)],
                          "city": [f"c{i % 7}" for i in range(lo, hi)]})
    for name, values in extra.items():
        frame[name] = values
    return frame


def mixed_part():
    """Rows meeting nodes of the first part and new ones, an id repeated in
    the part, and a column only its later rows bring."""
    frame = persons(N - 500, 2 * N)
    frame = pd.concat([frame, persons(N + 10, N + 11).assign(age=99)], ignore_index=True)
    frame["nick"] = [None] * 2_000 + [f"n{i}" for i in range(len(frame) - 2_000)]
    return frame


def declare_b(g):
    # B's validity is declared by a load that brings its bound columns.
    g.add_nodes(pd.DataFrame({"id": pd.Series([], dtype="int64"), "f": pd.Series([], dtype="datetime64[ns]"),
                              "t": pd.Series([], dtype="datetime64[ns]")}),
                "B", "id", column_types={"f": "validFrom", "t": "validTo"})


def b_rows(good):
    frame = pd.DataFrame({"id": list(range(50)), "f": pd.Timestamp("2020-01-01"), "t": pd.Timestamp("2021-01-01")})
    if not good:
        frame.loc[49, "t"] = pd.Timestamp("2019-01-01")
    return frame


def spec(node_type, frame):
    return {"node_type": node_type, "unique_id_field": "id", "node_title_field": "id", "data": frame}


def answers(g):
    q = ("FOR VALID_TIME ALL MATCH (n) RETURN id(n) AS slot, labels(n) AS l, n.id AS id, n.age AS age, "
         "n.city AS city, n.nick AS nick")
    rows = g.cypher(q).to_list()
    lookups = [g.cypher("MATCH (n:P {id: $i}) RETURN id(n) AS s, n.age AS a", params={"i": i}).to_list()
               for i in (0, N - 1, N, N + 10, 2 * N - 1)]
    counts = g.cypher("FOR VALID_TIME ALL MATCH (n) RETURN labels(n)[0] AS t, count(n) AS c").to_list()
    hops = g.cypher("MATCH (a:P)-[r]->(b:P) RETURN id(a) AS a, id(b) AS b, id(r) AS r").to_list()
    return sorted(json.dumps(r, sort_keys=True) for r in rows + counts + hops), lookups


def relationships(among, rows):
    return pd.DataFrame({"s": [i * 13 % among for i in range(rows)], "t": [i * 7 % among for i in range(rows)]})


# Refused calls, each after the slots of its earlier rows were written.
REFUSED = {
    "new type before a refused one": lambda g: g.add_nodes_bulk([spec("A", persons(0, N)), spec("B", b_rows(False))]),
    "updates and new nodes before a refused type": lambda g: g.add_nodes_bulk(
        [spec("P", mixed_part()), spec("B", b_rows(False))]),
    "two parts of one type before a refused one": lambda g: g.add_nodes_bulk(
        [spec("P", persons(N, N + 700)), spec("P", persons(N + 700, N + 1_500)), spec("B", b_rows(False))]),
}


@pytest.mark.parametrize("refused", list(REFUSED))
def test_a_refused_part_leaves_the_disk_graph_as_the_row_by_row_path(refused, tmp_path):
    def build(g):
        g.add_nodes(persons(0, N), "P", "id")
        declare_b(g)
        g.add_relationships(relationships(N, 100), "KNOWS", "P", "s", "P", "t")

    def rest(g):
        g.add_nodes(mixed_part(), "P", "id")
        g.add_nodes_bulk([spec("A", persons(0, 500)), spec("B", b_rows(True))])
        g.add_relationships(relationships(2 * N, 200), "KNOWS", "P", "s", "P", "t")

    memory = tessel.KnowledgeGraph()
    build(memory)
    with pytest.raises(tessel.ArgumentError, match="inverted interval"):
        REFUSED[refused](memory)
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    build(g)
    before = answers(g)
    assert before == answers(memory)
    with pytest.raises(tessel.ArgumentError, match="inverted interval"):
        REFUSED[refused](g)
    assert answers(g) == before
    # The slots handed back are handed out again, in the same order.
    rest(memory)
    rest(g)
    want = answers(memory)
    assert answers(g) == want
    g.save()
    assert answers(g) == want
    back = tessel.load(root)
    assert answers(back) == want
    # A part after the reopen lands on the slots the in-memory graph gives.
    more = persons(2 * N, 2 * N + 400)
    memory.add_nodes(more, "P", "id")
    back.add_nodes(more, "P", "id")
    assert answers(back) == answers(memory)


def test_a_refused_part_after_a_save_takes_back_only_its_own_slots(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(persons(0, N), "P", "id")
    declare_b(g)
    g.save()
    g.add_nodes(persons(N, N + 800), "P", "id")
    before = answers(g)
    with pytest.raises(tessel.ArgumentError, match="inverted interval"):
        g.add_nodes_bulk([spec("P", persons(N + 800, 2 * N)), spec("B", b_rows(False))])
    assert answers(g) == before
    g.save()
    assert answers(tessel.load(root)) == before


# Statements whose loop of creations is refused after some nodes were written.
REFUSED_LOOPS = {
    "an expression error mid-loop": (
        "UNWIND range(0, 1499) AS i CREATE (:P {id: 5000 + i, age: 10 / (i - 1200), code: 5000 + i})",
        tessel.CypherExecutionError, "division by zero"),
    "a unique value taken by the last row": (
        "UNWIND range(0, 1499) AS i "
        "CREATE (:P {id: 5000 + i, age: i, code: CASE WHEN i = 1499 THEN 7 ELSE 5000 + i END})",
        tessel.ConstraintViolationError, "UNIQUE"),
}


@pytest.mark.parametrize("refused", list(REFUSED_LOOPS))
def test_a_refused_unwind_create_leaves_the_disk_graph_as_the_memory_graph(refused, tmp_path):
    statement, error, text = REFUSED_LOOPS[refused]
    loop = "UNWIND range($lo, $hi - 1) AS i CREATE (:P {id: i, age: 20 + i % 50, code: i})"

    def build(g):
        g.add_nodes(persons(0, N).assign(code=list(range(N))), "P", "id")
        g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.code IS UNIQUE")
        g.add_relationships(relationships(N, 100), "KNOWS", "P", "s", "P", "t")

    memory = tessel.KnowledgeGraph()
    build(memory)
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    build(g)
    before = answers(g)
    for graph in (memory, g):
        with pytest.raises(error, match=text):
            graph.cypher(statement)
    assert answers(g) == before
    # The slots handed back are handed out again, in the same order.
    for graph in (memory, g):
        graph.cypher(loop, params={"lo": N, "hi": N + 2_000})
    want = answers(memory)
    assert answers(g) == want
    g.save()
    back = tessel.load(root)
    assert answers(back) == want
    for graph in (memory, back):
        graph.cypher(loop, params={"lo": 2 * N, "hi": 2 * N + 300})
    assert answers(back) == answers(memory)
