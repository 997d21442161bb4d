"""Lookups by id through the index, one node or a batch of UNWIND starts, give
the rows the matcher gives: whatever the parameter's kind, with a cached plan,
after writes and with duplicate ids. A lone RETURN of literals gives the rows,
diagnostics and refusals of the clause pipeline. Ctrl-C still cancels a
running read and still reaches the program between reads."""

import os
import signal
import threading
import time

import pandas as pd
import pytest

from tessel import CypherExecutionError, CypherSyntaxError, CypherTimeoutError, KnowledgeGraph

LOOKUP = "MATCH (p:Person {id: $id}) RETURN p.name AS name"
# The same rows by the matcher: a WHERE keeps the statement off the direct route.
LOOKUP_MATCHED = "MATCH (p:Person {id: $id}) WHERE p.name IS NOT NULL RETURN p.name AS name"

# One start's relationships counted.
COUNT = "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) RETURN count(q) AS c"

HOPS = "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN i, p.name AS p, q.name AS q"
HOPS_MATCHED = (
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) WHERE q.name IS NOT NULL "
    "RETURN i, p.name AS p, q.name AS q"
)
TWO_HOPS = (
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
    "WITH p, count(DISTINCT q) AS c RETURN p.name AS p, c ORDER BY p"
)
TWO_HOPS_MATCHED = (
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) WHERE q.name IS NOT NULL "
    "WITH p, count(DISTINCT q) AS c RETURN p.name AS p, c ORDER BY p"
)


def social(duplicate=False):
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Person {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 OR b.id = a.id + 3 CREATE (a)-[:KNOWS]->(b)")
    if duplicate:
        g.cypher("CREATE (:Person {id: 3, name: 'again'})")
        g.cypher("MATCH (a:Person {name: 'again'}), (b:Person {id: 0}) CREATE (a)-[:KNOWS]->(b)")
    return g


def rows(g, text, **params):
    return [list(r.values()) for r in g.cypher(text, params=params)]


@pytest.mark.parametrize("duplicate", [False, True])
def test_point_lookup_matches_the_matcher_for_every_kind(duplicate):
    g = social(duplicate)
    # One text, run with values of different kinds in turn: the cached plan
    # must not carry one call's value or kind into the next.
    for value in [3, 3.0, "3", None, -1, 2**60, 2**53 + 1, True, 4, 3]:
        assert rows(g, LOOKUP, id=value) == rows(g, LOOKUP_MATCHED, id=value), value
    assert rows(g, LOOKUP, id=3)[0] in (["p3"], ["again"])


def test_point_lookup_sees_writes_between_calls():
    g = social()
    assert rows(g, LOOKUP, id=20) == []
    g.cypher("CREATE (:Person {id: 20, name: 'new'})")
    assert rows(g, LOOKUP, id=20) == [["new"]]
    g.cypher("MATCH (p:Person {id: 20}) SET p.name = 'renamed'")
    assert rows(g, LOOKUP, id=20) == [["renamed"]]
    g.cypher("MATCH (p:Person {id: 20}) DETACH DELETE p")
    assert rows(g, LOOKUP, id=20) == []


def crowd(extra):
    g = social()
    g.cypher("UNWIND range(10, 9 + $n) AS i CREATE (:Person {id: i, name: 'p' + toString(i)})", params={"n": extra})
    g.cypher("CREATE (:Robot {id: 3, name: 'r3'}), (:Person {id: 50})")
    return g


# Small results come back as value rows at once, larger ones (past 32 cells)
# as rows projected when read: both must give the matcher's rows and columns.
@pytest.mark.parametrize("extra", [0, 30])
@pytest.mark.parametrize(
    "text, params",
    [
        ("MATCH (p:Person {id: $id}) RETURN p.name, p.id, p.missing", {"id": 3}),
        ("MATCH (p:Robot {id: $id}) RETURN p.name AS name", {"id": 3}),
        ("MATCH (p {id: $id}) RETURN p.name AS name", {"id": 3}),
        ("MATCH (p:Person {id: $id}) RETURN p.name AS name", {"id": 50}),
        ("MATCH (p:Person {id: $id}) RETURN p.name AS name", {"id": 99}),
        ("MATCH (p:Person) RETURN p.name AS name, p.id", {}),
        ("MATCH (p:Person {name: $name}) RETURN p.id, p.id AS again", {"name": "p7"}),
    ],
)
def test_node_property_reads_give_the_matchers_rows(text, params, extra):
    g = crowd(extra)
    matched = text.replace(" RETURN", " WHERE p.id IS NOT NULL RETURN")
    view, expected = g.cypher(text, params=params), g.cypher(matched, params=params)
    assert view.columns == expected.columns
    assert sorted(map(str, (list(r.values()) for r in view))) == sorted(
        map(str, (list(r.values()) for r in expected))
    )
    assert len(view) == len(expected)
    if len(view):
        assert view[len(view) - 1] in expected.to_list()


def test_a_large_node_property_result_reads_the_graph_it_ran_on():
    g = crowd(30)
    view = g.cypher("MATCH (p:Person) RETURN p.name AS name, p.id AS id")
    g.cypher("MATCH (p:Person) SET p.name = 'gone'")
    assert len(view) == 41
    assert {r["name"] for r in view} == {f"p{i}" for i in range(40)} | {"Person_50"}
    assert view.to_df()["id"].tolist() == [r["id"] for r in view]


@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("MATCH (p:Person {id: $id}) RETURN p.name", 0, "1 work units while executing MATCH expansion"),
        ("MATCH (p:Person) RETURN p.name, p.id", 10, "11 work units while executing MATCH expansion"),
        ("RETURN 1 AS a", 0, "1 rows while executing Return"),
    ],
)
def test_direct_reads_refuse_past_the_work_limit_as_the_pipeline_does(text, limit, expected):
    g = crowd(0)
    g.cypher(text, params={"id": 5})  # the plan is warm for the refused calls too
    for _ in range(2):
        with pytest.raises(CypherExecutionError) as refused:
            g.cypher(text, params={"id": 5}, max_work_units=limit)
        assert f"Query produced {expected}, exceeding the max_work_units budget of {limit}" in str(refused.value)


@pytest.mark.parametrize(
    "text",
    [
        LOOKUP,
        "RETURN 1 AS a",
        "MATCH (p:Person {id: $id}) RETURN p.name, p.id",
        "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) RETURN count(q)",
    ],
)
def test_direct_reads_report_the_diagnostics_of_the_pipeline(text):
    g = social()
    expected = g.cypher(text, params={"id": 5}, timeout_ms=5000, row_limit=100).diagnostics  # the general road
    expected.update(row_limit=None, total_rows=None)
    for _ in range(3):  # cold, then warm
        view = g.cypher(text, params={"id": 5}, timeout_ms=5000)
        assert {**view.diagnostics, "elapsed_ms": expected["elapsed_ms"]} == expected
        assert view.warnings == []


def test_point_lookup_follows_the_id_field_and_secondary_labels():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [5, 6], "name": ["t5", "t6"]}), "T", "pid")
    g.cypher("CREATE (:A {id: 5, name: 'a5'}), (:A {id: 6, name: 'a6'})")
    for key in ("pid", "id"):
        text = f"MATCH (p:T {{{key}: $id}}) RETURN p.name"
        assert rows(g, text, id=5) == rows(g, text.replace(" RETURN", " WHERE p.name IS NOT NULL RETURN"), id=5)
        assert rows(g, text, id=5) == [["t5"]]
    # A node that gains the label as a secondary one is found from then on.
    g.cypher("MATCH (n:A {id: 5}) SET n:T")
    assert sorted(rows(g, "MATCH (p:T {id: $id}) RETURN p.name", id=5)) == [["a5"], ["t5"]]
    assert rows(g, "MATCH (p:T {id: $id}) RETURN p.name", id=6) == [["t6"]]


def test_statement_texts_beyond_ascii_are_read_in_place():
    g = social()
    write = "CREATE (:Person {id: $id, name: 'Zoë ☃'})"
    read = "MATCH (p:Person {id: $id}) RETURN p.name AS `naïve`"
    for i in (40, 41):
        g.cypher(write, params={"id": i})
        view = g.cypher(read, params={"id": i})
        assert view.columns == ["naïve"]
        assert [list(r.values()) for r in view] == [["Zoë ☃"]]
    assert rows(g, "MATCH (p:Person) WHERE p.id >= 40 RETURN count(*)") == [[2]]


@pytest.mark.parametrize(
    "text",
    ["RETURN 1.50, 0x1F, 'a' AS b", "RETURN 1 AS a, 2 AS a", "RETURN 1, 1", "MATCH (p:Person {id: 2}) RETURN p.name, p .name"],
)
def test_direct_answers_name_and_fill_columns_as_the_pipeline(text):
    g = social()
    try:
        expected = g.cypher(text, row_limit=100)  # the general road
    except Exception as exc:  # noqa: BLE001 - the refusal must be the same
        with pytest.raises(type(exc)) as refused:
            g.cypher(text)
        assert str(refused.value) == str(exc)
        return
    for _ in range(2):
        view = g.cypher(text)
        assert (view.columns, [list(r.values()) for r in view]) == (
            expected.columns,
            [list(r.values()) for r in expected],
        )


@pytest.mark.parametrize(
    "text, columns, values",
    [
        ("RETURN 1", ["1"], [1]),
        ("RETURN 1 AS a, 'x' AS b, null AS c, 2.5", ["a", "b", "c", "2.5"], [1, "x", None, 2.5]),
        ("RETURN [1, 2] AS l, {k: 1} AS m", ["l", "m"], [[1, 2], {"k": 1}]),
        ("RETURN $p AS p", ["p"], [5]),
    ],
)
def test_a_return_of_literals_gives_one_row_and_keeps_the_row_limit(text, columns, values):
    g = KnowledgeGraph()
    for _ in range(2):  # cold, then from the plan cache
        view = g.cypher(text, params={"p": 5})
        assert (view.columns, [list(r.values()) for r in view]) == (columns, [values])
    cut = g.cypher(text, params={"p": 5}, row_limit=0)
    assert (cut.columns, len(cut), cut.diagnostics["total_rows"], cut.diagnostics["row_limit"]) == (columns, 0, 1, 0)
    assert cut.warnings[0].startswith("Result truncated by row_limit: showing 0 of 1 rows.")


def test_statement_texts_are_judged_each_time_they_fail_and_by_their_bytes():
    g = social()
    for _ in range(2):
        with pytest.raises(CypherSyntaxError):
            g.cypher("MATCH (p:Person RETURN p")

    class Text(str):
        pass

    read = "MATCH (p:Person {id: 1}) RETURN p.name AS name"
    assert rows(g, Text(read)) == rows(g, read) == [["p1"]]
    write = "CREATE (:Thing {n: 1})"
    g.cypher(Text(write))
    g.cypher(write)
    assert rows(g, "MATCH (t:Thing) RETURN count(*)") == [[2]]
    assert rows(g, read) == [["p1"]]


@pytest.mark.parametrize("duplicate", [False, True])
@pytest.mark.parametrize(
    "ids",
    [
        [3, 3, 99, None, 4.0, "5", 0, 9, 3],  # repeats, misses, null, other kinds
        [7, 2],
        [],
    ],
)
def test_batched_starts_give_the_rows_of_one_run_per_row(ids, duplicate):
    g = social(duplicate)
    assert rows(g, HOPS, ids=ids) == rows(g, HOPS_MATCHED, ids=ids)
    assert rows(g, TWO_HOPS, ids=ids) == rows(g, TWO_HOPS_MATCHED, ids=ids)


def test_starts_by_id_include_nodes_carrying_the_label_as_a_secondary_label():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 5, name: 'a5'}), (:T {id: 5, name: 't5'}), (:T {id: 6, name: 't6'})")
    g.cypher("MATCH (n:A) SET n:T")
    expected = [[5, "a5"], [5, "t5"], [6, "t6"]]
    assert sorted(rows(g, "UNWIND [5, 6] AS i MATCH (p:T {id: i}) RETURN i, p.name")) == expected
    assert sorted(rows(g, "UNWIND [5, 6] AS i MATCH (p:T) WHERE p.id = i RETURN i, p.name")) == expected
    assert sorted(rows(g, "MATCH (p:T {id: $id}) RETURN 5, p.name", id=5)) == expected[:2]


def test_batched_starts_with_a_row_bound_variable():
    g = social()
    # q comes bound from the row: each row's matches depend on it.
    text = "UNWIND $ids AS i WITH i, i + 1 AS j MATCH (q:Person {id: j}) WITH i, q MATCH (p:Person {id: i})-[:KNOWS]->(q) "
    ids = [0, 1, 2, 5, 5]
    assert rows(g, text + "RETURN i, q.name", ids=ids) == rows(
        g, text + "WHERE q.name IS NOT NULL RETURN i, q.name", ids=ids
    )
    assert [r[0] for r in rows(g, text + "RETURN i, q.name", ids=ids)] == [0, 1, 2, 5, 5]


def test_batched_starts_keep_the_work_limit():
    g = social()
    ids = list(range(10)) * 3
    for text in (HOPS, HOPS_MATCHED):
        with pytest.raises(CypherExecutionError) as refused:
            g.cypher(text, params={"ids": ids}, max_work_units=5)
        assert "max_work_units" in str(refused.value) or "work" in str(refused.value)
    assert len(rows(g, HOPS, ids=ids)) == len(rows(g, HOPS_MATCHED, ids=ids))


def test_batched_starts_refuse_exactly_one_row_past_the_work_limit():
    g = social()
    ids = list(range(10)) * 3
    expected = rows(g, HOPS, ids=ids)
    n = len(expected)
    assert [list(r.values()) for r in g.cypher(HOPS, params={"ids": ids}, max_work_units=n)] == expected
    with pytest.raises(CypherExecutionError) as refused:
        g.cypher(HOPS, params={"ids": ids}, max_work_units=n - 1)
    assert f"Query produced {n} rows while executing MATCH join, exceeding the max_work_units budget of {n - 1}" in str(
        refused.value
    )


# Grouping projections right after id starts: their rows are folded into the
# groups as they are made; streaming=False collects them first.
GROUPED = [
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN count(q) AS c",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
    "WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[r:KNOWS]->(q) "
    "RETURN i, count(*) AS k, count(DISTINCT r) AS d, sum(q.id) AS s, min(q.name) AS lo ORDER BY k DESC, i",
    "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) "
    "WITH q.name AS name, count(DISTINCT p) AS c WHERE c > 1 RETURN name, c ORDER BY name",
]


def streamed_and_collected(g, text, **params):
    streamed = [list(r.values()) for r in g.cypher(text, params=params)]
    collected = [list(r.values()) for r in g.cypher(text, params=params, streaming=False)]
    return streamed, collected


@pytest.mark.parametrize("duplicate", [False, True])
@pytest.mark.parametrize("text", GROUPED)
def test_grouped_projection_over_id_starts_gives_the_collected_rows(text, duplicate):
    g = social(duplicate)
    # One cached text, the list's kinds changing from call to call.
    for ids in ([3, 3, 99, None, 4.0, "5", 0, 9, 3], [7, 2], [1, 1], ["1", "2"], [None, None], [8, 8, 8, 0]):
        streamed, collected = streamed_and_collected(g, text, ids=ids)
        assert streamed == collected, ids
    profile = g.cypher("PROFILE " + text, params={"ids": [1, 2]}).profile
    # Counts of the chain's ends alone are read from the relationship lists.
    route = "(adjacency counts)" if text in GROUPED[:2] else "(streaming aggregate)"
    assert any(route in step["clause"] for step in profile)


def test_grouped_projection_over_id_starts_sees_writes_between_calls():
    g = social()
    text = GROUPED[0]
    assert rows(g, text, ids=[0, 9, 9]) == [[2]]
    g.cypher("MATCH (a:Person {id: 9}), (b:Person {id: 0}) CREATE (a)-[:KNOWS]->(b)")
    assert rows(g, text, ids=[0, 9, 9]) == [[4]]
    g.cypher("MATCH (p:Person {id: 0}) DETACH DELETE p")
    assert rows(g, text, ids=[0, 9, 9]) == [[0]]


def test_grouped_projection_over_id_starts_keeps_the_row_budget():
    g = social()
    ids = list(range(10)) * 3
    n = len(rows(g, HOPS, ids=ids))
    assert rows(g, GROUPED[0], ids=ids) == [[n]]
    assert [list(r.values()) for r in g.cypher(GROUPED[0], params={"ids": ids}, max_work_units=n)] == [[n]]
    for streaming in (True, False):
        with pytest.raises(CypherExecutionError) as refused:
            g.cypher(GROUPED[0], params={"ids": ids}, max_work_units=n - 1, streaming=streaming)
        assert f"Query produced {n} rows while executing MATCH join, exceeding the max_work_units budget of {n - 1}" in str(
            refused.value
        )


def test_grouped_projection_over_id_starts_stops_at_the_deadline():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 29) AS i CREATE (:N {id: i})")
    g.cypher("MATCH (a:N), (b:N) WHERE a.id <> b.id CREATE (a)-[:R]->(b)")
    text = "UNWIND $ids AS i MATCH (p:N {id: i})-[:R*1..12]->(q) RETURN i, count(q) AS c"
    started = time.monotonic()
    with pytest.raises(CypherTimeoutError):
        g.cypher(text, params={"ids": [0, 1, 2]}, timeout_ms=200, max_work_units=1 << 62)
    assert time.monotonic() - started < 20


# With `set_back`, the program first sets SIGINT back to the handler object
# it read, as asyncio's runner does on leaving: the interpreter's own handler
# then lies beneath the module's while getsignal answers the same object.
@pytest.mark.parametrize("set_back", [False, True])
def test_ctrl_c_cancels_a_running_read(set_back):
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 29) AS i CREATE (:N {id: i})")
    g.cypher("MATCH (a:N), (b:N) WHERE a.id <> b.id CREATE (a)-[:R]->(b)")
    g.cypher("MATCH (n) RETURN count(n)")  # the handler is in place from here on
    if set_back:
        signal.signal(signal.SIGINT, signal.getsignal(signal.SIGINT))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    try:
        # The timer starts inside the block: on a loaded machine its signal
        # may come before the read begins, and must not escape the test.
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            g.cypher("MATCH (a:N)-[:R*1..12]->(b:N) RETURN count(*)", timeout_ms=20_000, max_work_units=1 << 62)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 15


def _deliver_sigint():
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(200):
        time.sleep(0.005)


def test_ctrl_c_between_reads_reaches_the_program():
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        pytest.skip("SIGINT was ignored when this process started (a background job): no KeyboardInterrupt to reach")
    g = social()
    g.cypher("RETURN 1")
    with pytest.raises(KeyboardInterrupt):
        _deliver_sigint()
    seen = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
    try:
        g.cypher("RETURN 1")  # a handler set after the first read is kept for between reads
        _deliver_sigint()
        assert seen == [signal.SIGINT]
        assert rows(g, LOOKUP, id=2) == [["p2"]]
    finally:
        signal.signal(signal.SIGINT, previous)
    g.cypher("RETURN 1")
    with pytest.raises(KeyboardInterrupt):
        _deliver_sigint()


def test_node_by_type_and_id_gives_its_fields_then_its_properties_in_order():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ann', type: 'kept out', `näme`: 'Änne', age: 50, note: null})")
    g.cypher("CREATE (:Robot {id: 1, title: 'R1'})")
    expected = [("type", "Person"), ("title", "Ann"), ("id", 1), ("näme", "Änne"), ("age", 50)]
    for _ in range(3):  # the names are kept after the first call
        node = g.node("Person", 1)
        assert [(k, v) for k, v in node.items() if v is not None] == expected
    assert g.node("Robot", 1) == {"type": "Robot", "title": "R1", "id": 1}
    assert g.node("Person", 2) is None and g.node("Nobody", 1) is None
    # A node read before it was removed stays as it was read.
    g.cypher("MATCH (p:Person {id: 1}) DETACH DELETE p")
    assert node["title"] == "Ann" and g.node("Person", 1) is None


def test_node_lookups_name_every_property_when_many_names_are_met():
    g = KnowledgeGraph()
    # More distinct names than the kept strs hold: later ones are made each time.
    for i in range(300):
        g.cypher(f"CREATE (:Item {{id: {i}, `p{i}`: {i}}})")
    for i in (0, 150, 299, 299):
        node = g.node("Item", i)
        assert list(node) == ["type", "title", "id", f"p{i}"] and node[f"p{i}"] == i


def test_parameters_of_one_call_never_reach_the_next():
    g = social()
    assert rows(g, LOOKUP, id=2) == [["p2"]]
    # A call whose conversion fails part way leaves nothing behind either.
    with pytest.raises(TypeError, match=r"\$bad"):
        g.cypher(LOOKUP, params={"id": 4, "bad": object()})
    for params in (None, {}):
        with pytest.raises(CypherExecutionError, match=r"Missing parameter: \$id"):
            g.cypher("RETURN $id AS x", params=params)
    assert rows(g, "RETURN $id AS x", id=5) == [[5]]
    assert rows(g, LOOKUP, id=3) == [["p3"]]


def test_one_lookup_text_alternating_between_graphs_reads_each_graph_as_it_stands():
    # `pid` is the id field of T in one graph and a plain property in the
    # other; the statement's plan is shared, the route is each graph's own.
    by_id = KnowledgeGraph()
    by_id.add_nodes(pd.DataFrame({"pid": [5, 6], "name": ["t5", "t6"]}), "T", "pid")
    plain = KnowledgeGraph()
    plain.cypher("CREATE (:T {id: 1, pid: 5, name: 'p5'}), (:T {id: 2, pid: 6, name: 'p6'})")
    text = "MATCH (p:T {pid: $id}) RETURN p.name"
    for _ in range(2):
        assert by_id.cypher(text, params={"id": 5}).scalar() == "t5"
        assert plain.cypher(text, params={"id": 5}).scalar() == "p5"
        assert plain.cypher(text, params={"id": 1}).scalar() is None
    frozen = by_id.freeze()
    # The graph changes under the warm statement: a secondary label, a new
    # node, a dropped one; the frozen view keeps the state it was taken at.
    by_id.cypher("CREATE (:A {id: 6, name: 'a6'})")
    by_id.cypher("MATCH (n:A {id: 6}) SET n:T")
    assert sorted(r["p.name"] for r in by_id.cypher("MATCH (p:T {id: $id}) RETURN p.name", params={"id": 6})) == [
        "a6",
        "t6",
    ]
    by_id.add_nodes(pd.DataFrame({"pid": [7], "name": ["t7"]}), "T", "pid")
    assert by_id.cypher(text, params={"id": 7}).scalar() == "t7"
    by_id.cypher("MATCH (p:T {pid: 5}) DETACH DELETE p")
    assert by_id.cypher(text, params={"id": 5}).scalar() is None
    assert frozen.cypher(text, params={"id": 5}).scalar() == "t5"
    assert frozen.cypher(text, params={"id": 7}).scalar() is None


def test_a_warm_property_read_follows_each_graph_state_of_its_type():
    # One plan reads the found node's properties by the plain column rules
    # it learnt for the graph state; each change below is a new state, and
    # every answer must stay the matcher's.
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2], "name": ["A", "B"], "title": ["tA", "tB"]}), "P", "pid")
    text = "MATCH (p:P {pid: $id}) RETURN p.name, p.title, p.pid, p.id, p.w"
    matched = text.replace(" RETURN", " WHERE p.pid IS NOT NULL RETURN")
    steps = [
        None,
        "MATCH (p:P {pid: 1}) SET p.w = 7",
        "MATCH (p:P {pid: 1}) SET p.name = null",
        "MATCH (p:P {pid: 1}) REMOVE p.title",
        "CREATE (:P {pid: 3, name: 'C', w: 'text'})",
    ]
    for step in steps:
        if step:
            g.cypher(step)
        for i in (1, 2, 3):
            for _ in range(2):  # cold for the state, then warm
                assert rows(g, text, id=i) == rows(g, matched, id=i), (step, i)
    # The same plan on a graph whose type names `name` as its title field.
    titled = KnowledgeGraph()
    titled.add_nodes(pd.DataFrame({"pid": [1], "name": ["A"], "w": [1]}), "P", "pid", "name")
    for _ in range(2):
        assert rows(titled, text, id=1) == rows(titled, matched, id=1)
        assert rows(g, text, id=2) == rows(g, matched, id=2)


def outcome(g, text, params, kwargs):
    """The rows of a call, or the kind and message of its failure."""
    try:
        return [list(r.values()) for r in g.cypher(text, params=params, **kwargs)]
    except Exception as exc:  # noqa: BLE001 - the failure itself is compared
        return type(exc).__name__, str(exc)


@pytest.mark.parametrize(
    "params, kwargs",
    [
        ({"id": 3}, {}),
        ({"id": 99}, {"timeout_ms": 0}),
        ({"id": 3}, {"max_work_units": 0}),
        ({"id": 3}, {"max_work_units": 1, "timeout_ms": 2**62}),
        ({"id": 3}, {"parallel": True, "streaming": False}),
        ({"id": 3}, {"disable_optimizer": True}),
        ({"id": 3}, {"row_limit": 1, "to_df": False}),
        ({"id": 3}, {"parallel": 1}),
        ({"id": 3}, {"timeout_ms": -1}),
        ({"id": 3}, {"max_work_units": "1"}),
        ({"id": 3, "other": 1}, {}),
        ({"id": 2**63}, {}),
        ({"id": True}, {}),
        ({"id": 3.0}, {}),
        ({}, {}),
        (None, {}),
    ],
)
# The count's reference is its own first call on a graph of its own: its
# refusals name the fused count, which the WHERE form does not take.
@pytest.mark.parametrize("text, matched, first", [(LOOKUP, LOOKUP_MATCHED, "p4"), (COUNT, None, 2)])
def test_a_repeated_lookup_reads_each_calls_arguments_as_a_first_call(params, kwargs, text, matched, first):
    g = social()
    for _ in range(2):  # the lookup is warm for the call below
        assert g.cypher(text, params={"id": 4}).scalar() == first
    expected = outcome(g, matched, params, kwargs) if matched else outcome(social(), text, params, kwargs)
    for _ in range(2):
        assert outcome(g, text, params, kwargs) == expected


def test_a_repeated_lookup_keeps_the_handles_defaults_and_its_own_views():
    g = social()
    text = "MATCH (p:Person {id: 3}) RETURN p.name"  # the id written in the text
    views = [g.cypher(text) for _ in range(3)]
    assert [v.scalar() for v in views] == ["p3"] * 3
    assert outcome(g, text, {"x": 1}, {}) == [["p3"]]
    # Appends that grow the type's columns many times over, then an edit.
    g.add_nodes(pd.DataFrame({"id": range(10, 20_000), "name": [f"q{i}" for i in range(10, 20_000)]}), "Person", "id")
    g.cypher("MATCH (p:Person {id: 3}) SET p.name = 'renamed'")
    assert g.cypher(text).scalar() == g.cypher(text).scalar() == "renamed"
    assert [v.scalar() for v in views] == ["p3"] * 3  # each view reads the graph it ran on
    g.set_default_max_work_units(0)
    with pytest.raises(CypherExecutionError, match="max_work_units budget of 0"):
        g.cypher(text)
    g.set_default_max_work_units(None)
    g.set_default_row_limit(1)
    assert g.cypher(text).scalar() == "renamed"
    # An equal text in another str object is the same statement.
    assert g.cypher("".join(["MATCH (p:Person {id: 3}) ", "RETURN p.name"])).scalar() == "renamed"


@pytest.mark.parametrize("order", ["ascending", "shuffled", "descending"])
def test_repeated_lookups_answer_every_id_whatever_order_the_nodes_were_loaded_in(order):
    # A repeated lookup guesses where the next id's node lies from where the
    # last one lay (ids loaded in order lie one slot apart); the guess may
    # only ever make the answer come sooner, never change it.
    import random

    ids = list(range(0, 6000, 3))
    if order == "shuffled":
        random.Random(7).shuffle(ids)
    elif order == "descending":
        ids.reverse()
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [5, 6], "name": ["t5", "t6"]}), "Tag", "id")  # slots before the persons
    g.add_nodes(pd.DataFrame({"id": ids, "name": [f"n{i}" for i in ids]}), "Person", "id")
    names = {i: f"n{i}" for i in ids}
    asked = ids[::7] + [1, 2, -3, 6001, 10**9, 2**40, 5, 6] + ids[::11]
    random.Random(3).shuffle(asked)
    for _ in range(2):
        assert [g.cypher(LOOKUP, params={"id": i}).scalar() for i in asked] == [names.get(i) for i in asked]
    # The graph changes under the kept lookup: slots move on, ids come and go.
    g.cypher("MATCH (p:Person) WHERE p.id % 2 = 0 DETACH DELETE p")
    g.add_nodes(pd.DataFrame({"id": [1, 2, 6001], "name": ["one", "two", "last"]}), "Person", "id")
    names = {i: n for i, n in names.items() if i % 2 == 1} | {1: "one", 2: "two", 6001: "last"}
    for _ in range(2):
        assert [g.cypher(LOOKUP, params={"id": i}).scalar() for i in asked] == [names.get(i) for i in asked]


def test_the_warm_road_answers_as_the_general_route():
    # The binding's warm road (the table of routes' "warm_lookup"; the C++
    # test front_end_routes_test.cpp shows it counts itself) answers a
    # repeated point lookup or anchored count as the planner-free general
    # route does, for ids present and absent, before and after a write.
    g = social()
    for text in (LOOKUP, COUNT):
        for _ in range(2):  # the second call keeps its lookup warm
            g.cypher(text, params={"id": 1})
        for step in range(2):
            for i in [0, 4, 9, 10, -1]:
                assert rows(g, text, id=i) == [
                    list(r.values()) for r in g.cypher(text, params={"id": i}, disable_optimizer=True)
                ], (text, i, step)
            g.cypher("MATCH (p:Person {id: 4}) SET p.name = 'four' WITH p MATCH (q:Person {id: 0}) CREATE (p)-[:KNOWS]->(q)")
