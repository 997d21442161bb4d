"""A fused node scan judges its WHERE, keys and aggregate arguments per node
in compiled forms (property slots, comparisons with the constant written on
either side, text tests, null tests, IN over constants, arithmetic and
negation, with everything else evaluated in full): the rows and the errors
are those of the unfused plan."""

import pytest

from tessel import KnowledgeGraph

CITIES = ["Oslo", "Lima", "Rome", "Kyoto", "Paris"]


@pytest.fixture(scope="module")
def g():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 300) AS i CREATE (:Person {id: i, name: CASE WHEN i % 11 = 0 THEN null "
             "ELSE $names[i % 4] END, age: CASE WHEN i % 13 = 0 THEN null WHEN i % 17 = 0 THEN toString(i) "
             "ELSE 18 + (i * 7) % 60 END, city: $cities[i % 5], nick: CASE WHEN i % 3 = 0 THEN 'n' + i END})",
             params={"names": ["Ada", "bob", "Cyd", "[\"Ada\"]"], "cities": CITIES})
    return g


def rows(g, text, **kw):
    return [tuple(r.values()) for r in g.cypher(text, **kw)]


def first_operation(g, text):
    return [r["operation"] for r in g.cypher("EXPLAIN " + text)][0]


WHERES = [
    "'m' < p.name",
    "'Rome' = p.city",
    "p.city <> 'Rome'",
    "p.city >= 'L'",
    "p.name = 'Ada'",
    "NOT (p.age STARTS WITH '1')",
    "p.age STARTS WITH '1' OR p.name ENDS WITH 'd'",
    "p.name CONTAINS 'y' XOR p.age > 40",
    "p.age IN [20, 30, 40, null]",
    "NOT p.age IN [20, 32]",
    "p.nick IS NULL AND p.age IS NOT NULL",
    "p.age * 2 - 1 > 60 OR p.age % 7 = 0",
    "p.age / 2 > 20",
    "p.city + '!' = 'Rome!'",
    "p.age = '34'",
    "toLower(p.name) STARTS WITH 'a'",
    "NOT p.name =~ '[A-Z].*'",
]


@pytest.mark.parametrize("where", WHERES)
def test_a_where_in_compiled_forms_keeps_the_unfused_rows(g, where):
    agg = f"MATCH (p:Person) WHERE {where} RETURN p.city, count(*) AS n, sum(p.id) AS s"
    top = f"MATCH (p:Person) WHERE {where} RETURN p.id ORDER BY p.id DESC LIMIT 7"
    assert first_operation(g, agg).startswith("FusedNodeScanAggregate")
    assert first_operation(g, top).startswith("FusedNodeScanTopK")
    assert sorted(rows(g, agg), key=repr) == sorted(rows(g, agg, disable_optimizer=True), key=repr)
    assert rows(g, top) == rows(g, top, disable_optimizer=True)


@pytest.mark.parametrize("text", [
    "MATCH (p:Person) WHERE p.age > 20 RETURN -p.id AS k, count(*) AS n",
    "MATCH (p:Person) RETURN p.city + '/' + p.nick AS k, sum(p.id * 2) AS s, min(p.age + 1) AS lo",
    "MATCH (p:Person) RETURN p.id % 4 AS k, avg(-p.id) AS a, count(DISTINCT p.name) AS d",
    "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.id * -1 LIMIT 5",
    "MATCH (p:Person) WHERE p.id > 100 RETURN p.id ORDER BY p.city + p.id DESC LIMIT 6",
])
def test_keys_and_arguments_in_compiled_forms_keep_the_unfused_rows(g, text):
    assert first_operation(g, text).startswith("FusedNodeScan")
    assert sorted(rows(g, text), key=repr) == sorted(rows(g, text, disable_optimizer=True), key=repr)


def test_a_failing_compiled_form_fails_as_the_unfused_plan_does():
    g = KnowledgeGraph()
    g.cypher("UNWIND [1, -9223372036854775807 - 1, 3] AS v CREATE (:N {v: v, t: 'x'})")
    for text in ("MATCH (n:N) WHERE -n.v > 0 RETURN count(*)",
                 "MATCH (n:N) RETURN n.t, sum(-n.v)",
                 "MATCH (n:N) RETURN n.v ORDER BY -n.v LIMIT 2",
                 "MATCH (n:N) WHERE n.v * 2 > 0 RETURN count(*)"):
        with pytest.raises(Exception) as fused:
            g.cypher(text)
        with pytest.raises(Exception) as unfused:
            g.cypher(text, disable_optimizer=True)
        assert str(fused.value) == str(unfused.value), text
        assert "overflow" in str(fused.value).lower(), text


def test_slots_of_a_type_with_id_and_title_fields_read_the_id_and_the_title():
    pd = pytest.importorskip("pandas")
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2, 3, 4], "nm": ["na", "nb", "c", "nd"], "v": [10, 20, 30, 40]}),
                "T", "pid", "nm")
    # A type without those fields keeps them as plain properties.
    g.cypher("CREATE (:U {pid: 50, nm: 'nu', v: 1}), (:U {pid: 0, nm: 'nz', v: 2})")
    cases = [
        ("MATCH (t:T) WHERE t.pid >= 2 AND t.nm <> 'c' RETURN t.nm, count(*) AS n, sum(t.pid) AS s",
         [("nb", 1, 2), ("nd", 1, 4)]),
        ("MATCH (t:T) WHERE t.nm STARTS WITH 'n' RETURN t.nm ORDER BY t.pid DESC LIMIT 2", [("nd",), ("nb",)]),
        ("MATCH (t:T) RETURN t.pid + t.v AS k, count(*) AS n", [(11, 1), (22, 1), (33, 1), (44, 1)]),
        ("MATCH (t) WHERE t.pid > 1 RETURN t.nm, sum(t.pid) AS s", [("c", 3), ("nb", 2), ("nd", 4), ("nu", 50)]),
        ("MATCH (t) WHERE t.nm ENDS WITH 'z' OR t.pid = 4 RETURN t.nm ORDER BY t.pid LIMIT 3", [("nz",), ("nd",)]),
    ]
    for text, expected in cases:
        assert first_operation(g, text).startswith("FusedNodeScan"), text
        got = rows(g, text)
        if "ORDER BY" not in text:
            got = sorted(got)
        assert got == expected, text
        assert sorted(rows(g, text, disable_optimizer=True)) == sorted(expected), text


@pytest.mark.parametrize("order", [
    "e.at", "e.at DESC", "e.at, e.id DESC", "e.at DESC, e.id", "e.at DESC, e.n",
])
def test_a_timestamp_first_key_keeps_the_rows_of_the_unfused_plan(order):
    pd = pytest.importorskip("pandas")
    g = KnowledgeGraph()
    base = pd.Timestamp("2020-01-01 10:00:00")
    # Many ties and a few missing values.
    stamps = [pd.NaT if i % 41 == 0 else base + pd.Timedelta(minutes=(i * 37) % 90, microseconds=i % 2)
              for i in range(3000)]
    g.add_nodes(pd.DataFrame({"id": range(3000), "at": stamps, "n": [i % 7 for i in range(3000)]}), "E", "id")
    for where in ("", "WHERE e.n <> 3 "):
        text = f"MATCH (e:E) {where}RETURN e.id, e.at ORDER BY {order} LIMIT 40"
        assert first_operation(g, text).startswith("FusedNodeScanTopK")
        assert rows(g, text) == rows(g, text, disable_optimizer=True), text


@pytest.fixture(scope="module")
def wide():
    # Enough nodes for the scan to split into parallel chunks; a key value
    # first seen late in one chunk recurs early in the next. Ints and floats
    # that compare equal, nulls and texts share the keys.
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 23999) AS i CREATE (:Person {id: i, k: CASE WHEN i % 7 = 0 THEN null "
             "WHEN i % 5 = 0 THEN toFloat((23999 - i) % 900) ELSE (23999 - i) % 900 END, "
             "c: $cities[(i / 13) % 5], t: CASE WHEN i % 9 = 0 THEN 'x' + (i % 50) ELSE i % 50 END})",
             params={"cities": CITIES})
    return g


@pytest.mark.parametrize("ret", [
    "DISTINCT p.k",
    "DISTINCT p.c",
    "DISTINCT p.t",
    "DISTINCT p.k, p.c",
    "DISTINCT p.c AS c, p.t AS t",
    "DISTINCT toUpper(p.c) AS c",
    "DISTINCT p.k % 7 AS m, p.c",
    "DISTINCT p.c, count(*) AS n, sum(p.id) AS s",
])
@pytest.mark.parametrize("parallel", [False, True])
def test_distinct_keys_keep_the_first_rows_in_the_order_of_the_unfused_plan(wide, ret, parallel):
    text = f"MATCH (p:Person) WHERE p.id % 3 <> 1 RETURN {ret}"
    assert first_operation(wide, text).startswith("FusedNodeScanAggregate")
    assert rows(wide, text, parallel=parallel) == rows(wide, text, disable_optimizer=True)
