"""UNWIND of a parameter list straight into a CREATE of one node: the nodes,
properties, titles, column types and counters it leaves are the ones the same
CREATE leaves when its rows go on to a RETURN, on a fresh type and on a type
that already holds nodes; a refusal midway (a bad value, a unique key hit)
takes every node of the statement back; durable graphs and change capture
see every node."""

import numpy
import pytest

import tessel

ALONE = "UNWIND $rows AS r CREATE {pattern}"
THEN_RETURN = "UNWIND $rows AS r CREATE {pattern} RETURN count(*) AS c"

ROW_SETS = {
    "maps": [{"id": i, "name": f"p{i}", "age": 20 + i % 7} for i in range(50)],
    "missing keys and nulls": [{"id": 1, "name": "a"}, {"id": 2, "age": None}, {"name": None}, {}],
    "mixed kinds in one key": [{"id": 1, "age": 3}, {"id": "x", "age": 2.5}, {"id": 3, "age": "old"},
                               {"id": 4, "age": [1, 2]}, {"id": 5, "age": True}],
    "titles": [{"id": 1, "title": "T", "name": "N"}, {"id": 2, "title": None, "name": "N2"},
               {"id": 3, "title": None}, {"id": 4}],
    "scalars": [1, "two", None, 3.5, [4], {"id": 9}],
    # Later rows bring kinds the first row's columns do not hold, values the
    # plain reading of a row leaves to the general one, and keys it lacks.
    "kinds later rows bring": [{"id": 1, "name": "a", "age": 1}, {"id": 2**40, "name": 7, "age": float("nan")},
                               {"id": True, "name": "b", "age": {"k": [1, None]}, "x": 1},
                               {"id": 2.5, "name": None, "age": numpy.int32(4)},
                               {"id": "s", "name": numpy.float64(2.5), "age": -0.0, "title": numpy.bool_(True)},
                               {"id": numpy.int64(7), "name": "\u00e9t\u00e9", "age": 2**63 - 1}],
    # Records of the same keys, held as columns on the way in; then records
    # that stop being alike in a later row, read as general rows.
    "uniform records": [{"id": i, "name": None if i % 3 == 0 else f"p{i}", "age": float("nan") if i == 4 else i,
                         "flag": i % 2 == 0, "big": 2**63 - 1 - i, "\u00e9": -0.0} for i in range(20)],
    "uniform records, keys reordered or rebuilt": [{"id": 1, "name": "a", "age": 1}, {"age": 2, "id": 2, "name": "b"},
                                                   {"".join(["na", "me"]): "c", "id": 3, "age": None}],
    "a later record with other keys": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "age": 4}],
    "a later record with a numpy scalar": [{"id": 1, "age": 1}, {"id": 2, "age": numpy.int64(5)}],
}
PATTERNS = [
    "(:P {id: r.id, name: r.name, age: r.age})",
    "(:P {id: r.id, title: r.title, name: r.name, extra: 'k', p: $p})",
    "(:P {v: r, id: r.id, v: r.age})",
    "(n:P:Tagged {name: r.name, size: size(toString(r.id))})",
    "(:P)",
    "(:P {id: r.id, n: size($rows), first: $rows[0].name})",
]


def state(g):
    rows = g.cypher("MATCH (n) RETURN id(n) AS slot, labels(n) AS l, n.id AS id, n.title AS t, properties(n) AS p "
                    "ORDER BY slot").to_list()
    props = g.properties("P") if rows else {}
    return [str(r) for r in rows], {k: v.get("type") for k, v in props.items()}


def run_both(rows, pattern, before=None):
    """What each statement leaves: its counters or its refusal, the graph,
    and the graph after one more node of the type."""
    outcomes = []
    for text in (ALONE, THEN_RETURN):
        g = tessel.KnowledgeGraph()
        if before:
            g.cypher(before)
        try:
            result = g.cypher(text.format(pattern=pattern), params={"rows": rows, "p": 7})
            answer = {k: result.stats[k] for k in ("nodes_created", "properties_set")}
        except tessel.KgError as err:
            answer = (type(err).__name__, str(err))
        after = state(g)
        g.cypher("CREATE (:P)")
        outcomes.append((answer, after, state(g)))
    return outcomes


@pytest.mark.parametrize("before", [None, "UNWIND range(1, 5) AS i CREATE (:P {id: -i, age: 'x'}), (:Q)"])
@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("rows", list(ROW_SETS), ids=list(ROW_SETS))
def test_the_statement_alone_stores_what_the_statement_with_a_return_stores(rows, pattern, before):
    alone, then_return = run_both(ROW_SETS[rows], pattern, before)
    assert alone == then_return


def _long_rows(changes, n=6000):
    """Records alike, long enough to span several blocks, with the given
    cells replaced: {(row, key): value}."""
    rows = [{"id": i, "name": f"p{i}", "age": 20 + i % 60} for i in range(n)]
    for (row, key), value in changes.items():
        rows[row][key] = value
    return rows


# Long lists, where the stored columns grow a block of rows at a time: a
# kind a column does not hold arriving in a later block, a key that stays
# null for more than a block, a duplicate a unique key refuses late.
LONG_ROW_SETS = {
    "kinds change in later blocks": _long_rows({(4500, "age"): "old", (4600, "age"): None, (5200, "age"): 2.5,
                                                  (5900, "id"): "x", (4700, "name"): None}),
    "a key null for more than a block": _long_rows({(i, "age"): None for i in range(4200)}),
    "a repeated name late in the list": _long_rows({(5000, "name"): "p10"}),
}
LONG_PATTERNS = [
    "(:P {id: r.id, name: r.name, age: r.age})",
    "(:P {id: r.id, title: r.name, age: r.age})",
    "(:P {age: r.age, id: r.id})",
]


@pytest.mark.parametrize("before", [None, "UNWIND range(1, 5) AS i CREATE (:P {id: -i, age: 'x'}), (:Q)",
                                    "CREATE CONSTRAINT FOR (n:P) REQUIRE n.name IS UNIQUE"])
@pytest.mark.parametrize("pattern", LONG_PATTERNS)
@pytest.mark.parametrize("rows", list(LONG_ROW_SETS), ids=list(LONG_ROW_SETS))
def test_long_lists_alone_store_what_the_statement_with_a_return_stores(rows, pattern, before):
    alone, then_return = run_both(LONG_ROW_SETS[rows], pattern, before)
    assert alone == then_return


@pytest.mark.parametrize("values", [list(range(6000)), [*range(4500), "x", None, *range(4502, 6000)]])
def test_a_long_list_of_scalars_stores_what_the_statement_with_a_return_stores(values):
    alone, then_return = run_both(values, "(:P {id: r})")
    assert alone == then_return


def test_declared_id_and_title_fields_apply_to_every_row():
    outcomes = []
    for text in (ALONE, THEN_RETURN):
        g = tessel.KnowledgeGraph()
        g.add_nodes(__import__("pandas").DataFrame({"pid": [100], "label": ["first"]}), "P", "pid", "label")
        g.cypher(text.format(pattern="(:P {pid: r.pid, label: r.label, other: r.o})"),
                 params={"rows": [{"pid": 1, "label": "a", "o": 1}, {"pid": 2, "o": "b"}]})
        outcomes.append(state(g))
        with pytest.raises(tessel.KgError, match="two different identities"):
            g.cypher(text.format(pattern="(:P {pid: r.pid, id: r.id})"),
                     params={"rows": [{"pid": 3, "id": 3}, {"pid": 4, "id": 5}]})
        assert state(g) == outcomes[-1]
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("existing", [0, 3])
def test_a_refusal_midway_takes_every_node_of_the_statement_back(existing):
    g = tessel.KnowledgeGraph()
    if existing:
        g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: -i})", params={"n": existing})
    before = state(g)
    rows = [{"id": i} for i in range(1000)]
    with pytest.raises(tessel.KgError, match="division by zero"):
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, k: 1 / (r.id - 700)})", params={"rows": rows})
    assert state(g) == before
    # The type's list, ids and next slots are as before: later writes and
    # lookups see exactly the nodes that stand.
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": [{"id": 5}, {"id": 6}]})
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == existing + 2
    assert g.cypher("MATCH (n:P {id: 6}) RETURN n.id AS id").scalar() == 6
    assert g.cypher("MATCH (n:P) WHERE n.id < 0 RETURN count(n) AS c").scalar() == existing


def test_a_unique_key_refuses_a_duplicate_within_the_list_and_against_a_stored_node():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    g.cypher("CREATE (:P {email: 'a@x'})")
    messages = []
    for rows in ([{"e": "b@x"}, {"e": "c@x"}, {"e": "b@x"}], [{"e": "d@x"}, {"e": "a@x"}]):
        for text in (ALONE, THEN_RETURN):
            with pytest.raises(tessel.KgError) as err:
                g.cypher(text.format(pattern="(:P {email: r.e})"), params={"rows": rows})
            messages.append(str(err.value))
    assert messages[0] == messages[1] and messages[2] == messages[3]
    assert "b@x" in messages[0] and "a@x" in messages[2]
    assert g.cypher("MATCH (n:P) RETURN n.email AS e").column("e") == ["a@x"]


def test_budgets_and_deadline_stop_the_statement_as_before():
    g = tessel.KnowledgeGraph()
    rows = [{"id": i} for i in range(11)]
    with pytest.raises(tessel.KgError, match="11 work units while executing UNWIND collection"):
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": rows}, max_work_units=10)
    assert g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": rows[:10]},
                    max_work_units=10).stats["nodes_created"] == 10
    with pytest.raises(tessel.CypherTimeoutError):
        g.cypher("UNWIND $rows AS r CREATE (:Q {id: r.id})", params={"rows": [{"id": i} for i in range(300_000)]},
                 timeout_ms=1)
    assert g.cypher("MATCH (n:Q) RETURN count(n) AS c").scalar() == 0
    # A deadline that passes while the nodes are stored takes them all back;
    # the type's list, ids and columns serve the next statement.
    rows = [{"id": i, "name": f"q{i}"} for i in range(200_000)]
    for timeout in (10, 50, 200):
        try:
            g.cypher("UNWIND $rows AS r CREATE (:Q {id: r.id, name: r.name})", params={"rows": rows},
                     timeout_ms=timeout)
            g.cypher("MATCH (n:Q) DETACH DELETE n")
        except tessel.CypherTimeoutError:
            assert g.cypher("MATCH (n:Q) RETURN count(n) AS c").scalar() == 0
    g.cypher("UNWIND $rows AS r CREATE (:Q {id: r.id, name: r.name})", params={"rows": rows[:3]})
    assert g.cypher("MATCH (n:Q) RETURN n.id AS id, n.name AS name, n.title AS t ORDER BY id").to_list() == [
        {"id": i, "name": f"q{i}", "t": f"q{i}"} for i in range(3)]
    assert g.cypher("MATCH (n:Q {id: 2}) RETURN n.name AS name").scalar() == "q2"


def test_durable_graphs_and_change_capture_see_every_node(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {id: -1})")
    rows = [{"id": i, "name": f"p{i}"} for i in range(200)]
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", params={"rows": rows})
    with pytest.raises(tessel.KgError, match="duplicate id in a durable graph"):
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": [{"id": 500}, {"id": 7}]})
    del g
    g = tessel.open(path)
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c, max(n.id) AS m").to_list() == [{"c": 201, "m": 199}]

    g = tessel.KnowledgeGraph()
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": [{"id": 1}, {"id": 2}]})
    events = g.cypher("CALL db.cdc.query({from: $c}) YIELD operation, nodeId", params={"c": start}).to_list()
    assert [(e["operation"], e["nodeId"]) for e in events] == [("create", 1), ("create", 2)]


@pytest.mark.parametrize("bad, error, message", [
    ({"id": 2**70}, OverflowError, r"^Query parameter \$rows\[2\]\.id is outside the signed 64-bit integer range$"),
    ({"id": [1, {"a": 2**70}]}, OverflowError, r"^Query parameter \$rows\[2\]\.id\[1\]\.a is outside"),
    ({"id": {1, 2}}, TypeError, r"^Query parameter \$rows\[2\]\.id has unsupported Python type 'set'$"),
    ({"id": "\ud800"}, TypeError, r"^Query parameter \$rows\[2\]\.id has unsupported Python type 'str'$"),
    ({1: "x"}, TypeError, r"^Query parameter \$rows\[2\] could not be converted: 'int' object is not an instance of 'str'$"),
])
def test_a_refused_value_in_a_later_row_names_its_path_and_creates_nothing(bad, error, message):
    g = tessel.KnowledgeGraph()
    with pytest.raises(error, match=message):
        g.cypher(ALONE.format(pattern="(:P {id: r.id})"), params={"rows": [{"id": 1}, {"id": 2}, bad]})
    assert g.cypher("MATCH (n) RETURN count(n) AS c").scalar() == 0


def test_rows_read_back_as_given_whatever_their_key_order():
    # Keys in another order from row to row, equal texts in other objects,
    # keys past ASCII, and a row with a value the plain reading leaves alone.
    made = "".join(["na", "me"])
    rows = [{"id": 1, "name": "a", "zeta": 0}, {"name": "b", "id": 2, "zeta": 1}, {made: "c", "id": 3, "zeta": 2},
            {"\u00e9": 1, "z": 2, "a": 3}, {"\u00e9": 4, "z": 5, "a": [6]}, {}, {"id": None, "name": True}]
    g = tessel.KnowledgeGraph()
    got = g.cypher("UNWIND $rows AS r RETURN r", params={"rows": rows}).column("r")
    assert got == rows
    assert [list(r) for r in got] == [sorted(r) for r in rows]


@pytest.mark.parametrize("text", [
    "PROFILE UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})",
    "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name}) WITH count(*) AS c RETURN c",
    "UNWIND $rows AS r WITH r CREATE (:P {id: r.id, name: r.name})",
])
def test_records_alike_reach_every_other_statement_as_rows(text):
    rows = [{"id": i, "name": f"p{i}"} for i in range(5)]
    g = tessel.KnowledgeGraph()
    g.cypher(text, params={"rows": rows})
    got = g.cypher("MATCH (n:P) RETURN n.id AS id, n.name AS name ORDER BY id").to_list()
    assert got == rows
    assert g.cypher("EXPLAIN UNWIND $rows AS r CREATE (:P {id: r.id})", params={"rows": rows}) is not None
    assert g.cypher("UNWIND $rows AS r RETURN r.name AS n", params={"rows": rows}).column("n") == [
        r["name"] for r in rows]
