import sys

import pytest

import tessel
from tessel import KnowledgeGraph

G = KnowledgeGraph()


def view(n):
    return G.cypher("UNWIND $xs AS i RETURN i, i * 2 AS d", params={"xs": list(range(n))})


def test_empty_view():
    r = G.cypher("UNWIND [] AS x RETURN x")
    assert len(r) == 0 and not r
    assert r.one() is None and r.scalar() is None
    with pytest.raises(IndexError) as info:
        r[0]
    assert str(info.value) == "index 0 out of range for ResultView with 0 rows"
    assert list(r) == [] and r.to_list() == []
    assert len(r.head()) == 0 and r[:].columns == ["x"]


def test_indexing():
    r = view(4)
    assert len(r) == 4 and r
    assert r[0] == {"i": 0, "d": 0}
    assert r[-1] == {"i": 3, "d": 6}
    assert r[True] == r[1]
    with pytest.raises(IndexError) as info:
        r[-5]
    assert str(info.value) == "index -5 out of range for ResultView with 4 rows"
    assert [row["i"] for row in r[::-1]] == [3, 2, 1, 0]
    assert len(r[3:1]) == 0
    assert r["rows"] == r.to_list() == r.to_dicts()
    assert r["columns"] == r.columns == ["i", "d"]
    with pytest.raises(KeyError) as info:
        r["i"]
    assert info.value.args == ("i",)
    with pytest.raises(TypeError) as info:
        r[1.5]
    assert str(info.value) == "indices must be integers, slices, or string keys ('columns', 'rows')"


def test_accessors():
    r = view(3)
    assert r.one() == {"i": 0, "d": 0}
    assert r.scalar() == 0
    assert r.column("d") == [0, 2, 4]
    assert G.cypher("UNWIND [1, 2, 3, 4, 5] AS x RETURN count(x)").scalar() == 5
    with pytest.raises(KeyError) as info:
        r.column("x")
    assert info.value.args[0] == "no column \"x\" in ResultView; available columns: ['i', 'd']"
    with pytest.raises(TypeError, match="name"):
        r.column(1)


def test_head_tail():
    r = view(3)
    assert len(r.head(0)) == 0
    assert len(r.head(10**6)) == 3
    assert len(r.tail(0)) == 0
    assert r.tail(2).column("i") == [1, 2]
    assert r.tail(10).column("i") == [0, 1, 2]
    assert r.head().column("i") == [0, 1, 2]
    with pytest.raises(OverflowError):
        r.head(-1)
    with pytest.raises(TypeError, match="n"):
        r.tail("x")
    for derived in (r.head(), r.tail(), r[0:2]):
        assert derived.warnings == []
        assert derived.diagnostics is None and derived.stats is None and derived.profile is None


def test_view_attributes():
    r = view(2)
    assert r.stats is None and r.profile is None
    d = r.diagnostics
    assert list(d) == ["elapsed_ms", "timeout_ms", "row_limit", "total_rows", "warnings", "retrieval", "temporal"]
    with pytest.raises(AttributeError):
        r.columns = []
    with pytest.raises(TypeError):
        tessel.ResultView()


def test_views_made_after_others_are_freed_hold_only_their_own_statement():
    # A freed view's object is handed to a later one: nothing of the earlier
    # statement (rows, profile, stats) shows through, and the type's
    # references do not pile up however many views come and go.
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'}), (:P {id: 2, name: 'b'})")
    lookup = "MATCH (p:P {id: $id}) RETURN p.name"
    kind = tessel.ResultView
    before = sys.getrefcount(kind)
    for round_ in range(300):
        profiled = g.cypher("PROFILE UNWIND [1, 2, 3] AS x RETURN x")
        written = g.cypher("CREATE (:Q {r: $r})", params={"r": round_})
        assert profiled.profile and written.stats
        del profiled, written
        found = g.cypher(lookup, params={"id": 1 + round_ % 2})
        assert found.scalar() == "ab"[round_ % 2] and found.columns == ["p.name"]
        assert found.profile is None and found.stats is None and len(found) == 1
        empty = g.cypher(lookup, params={"id": 3})
        assert empty.scalar() is None and len(empty) == 0 and empty.profile is None
        del found, empty
    assert sys.getrefcount(kind) - before < 20


def test_iteration():
    r = view(3)
    a, b = iter(r), iter(r)
    assert next(a) == {"i": 0, "d": 0}
    assert [row["i"] for row in b] == [0, 1, 2]
    assert [row["i"] for row in a] == [1, 2]
    assert iter(a) is a
    with pytest.raises(StopIteration):
        next(a)
    assert isinstance(a, tessel.ResultIter)


def test_row_keys_follow_each_statement_columns_across_many_names():
    # More distinct column names than the keys kept between statements, each
    # read twice: every row is keyed by its own statement's columns.
    for rounds in range(2):
        for k in range(100):
            name = f"c{k}" if k % 2 else "col_\u00e9_" + "x" * k
            rows = list(G.cypher(f"RETURN $v AS `{name}`, 1 AS same", params={"v": k}))
            assert rows == [{name: k, "same": 1}]
            assert [list(r) for r in rows] == [[name, "same"]]


def test_profile_rows():
    r = G.cypher("PROFILE UNWIND [1, 2] AS x RETURN x")
    assert r.profile and list(r.profile[0]) == ["clause", "rows_in", "rows_out", "elapsed_us"]


def test_lazy_view_of_a_large_result():
    g = KnowledgeGraph()
    g.cypher("UNWIND $xs AS x CREATE (:N {v: x})", params={"xs": list(range(40))})
    r = g.cypher("MATCH (n:N) RETURN n.v")
    assert len(r) == 40
    values = sorted(r.column("n.v"))
    assert values == list(range(40))
    assert r[5] == {"n.v": r.column("n.v")[5]}
    assert [row["n.v"] for row in r[::10]] == r.column("n.v")[::10]
    assert len(r.head(3)) == 3 and r.tail(2).column("n.v") == r.column("n.v")[-2:]
    unread = g.cypher("MATCH (n:N) RETURN n.v")
    g.cypher("MATCH (n:N) SET n.v = -1")
    assert sorted(r.column("n.v")) == list(range(40))  # still the version it read
    assert sorted(unread.column("n.v")) == list(range(40))  # no row of it read before the write


def test_a_lazy_views_columns_rows_and_frame_read_the_same_cells():
    # Rows of two variables, nodes kept in columns and nodes with fields of
    # their own, a property some nodes lack, a relationship's property: the
    # column, each row, the frame and a UNION's rows read the same cells.
    import pandas as pd

    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(300), "name": [f"a{i}" for i in range(300)],
                              "x": [i if i % 7 else None for i in range(300)]}), "A", "id", "name")
    g.cypher("UNWIND range(300, 340) AS i CREATE (:A {id: i, name: 'c' + toString(i), x: i, extra: true})")
    g.cypher("UNWIND range(0, 99) AS i CREATE (:B {id: i, w: toString(i)})")
    g.cypher("MATCH (a:A), (b:B) WHERE b.id = a.id % 100 CREATE (a)-[:R {k: a.id * 2}]->(b)")
    text = ("MATCH (a:A)-[e:R]->(b:B) RETURN a.id AS i, a.name AS name, a.title AS t, a.x AS x, "
            "a.extra AS extra, b.w AS w, e.k AS k")
    # Columns read first, of a view no read has evaluated, and of one read in part.
    fresh = g.cypher(text)
    first_columns = {c: fresh.column(c) for c in fresh.columns}
    part = g.cypher(text)
    part_rows = [part[i] for i in range(0, len(part), 3)]
    r = g.cypher(text)
    assert len(r) == 341
    rows = [r[i] for i in range(len(r))]
    assert first_columns == {c: part.column(c) for c in part.columns} == {c: r.column(c) for c in r.columns}
    assert part_rows == rows[::3]
    frame = r.to_df()
    for c in ["i", "name", "t", "x", "extra", "w", "k"]:
        col = r.column(c)
        assert col == [row[c] for row in rows], c
        assert [None if pd.isna(v) else v for v in frame[c].tolist()] == col, c
    by_id = {row["i"]: row for row in rows}
    assert by_id[14] == {"i": 14, "name": "a14", "t": "a14", "x": None, "extra": None, "w": "14", "k": 28}
    assert by_id[333] == {"i": 333, "name": "c333", "t": "c333", "x": 333, "extra": True, "w": "33", "k": 666}
    union = g.cypher("MATCH (a:A) WHERE a.id < 150 RETURN a.id AS i, a.x AS x "
                     "UNION MATCH (a:A) WHERE a.id >= 100 RETURN a.id AS i, a.x AS x")
    assert sorted((row["i"], row["x"]) for row in union) == sorted((row["i"], row["x"]) for row in rows)


def test_a_lazy_view_reads_paths_and_relationships_as_the_evaluator_does():
    # A view that projects its rows when read gives a named path's hop count
    # and a relationship's reserved keys, as the rows projected at once do.
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 39) AS i CREATE (:N {v: i})-[:R {w: i}]->(:M {v: i})")
    text = "MATCH p = (a:N)-[r:R]->(b) RETURN p.hops AS h, p.length AS l, r.type AS t, r.w AS w"
    lazy, whole = g.cypher(text), g.cypher(text, streaming=False)
    rows = sorted((row["h"], row["l"], row["t"], row["w"]) for row in whole)
    assert rows == [(1, 1, "R", i) for i in range(40)]
    assert sorted((row["h"], row["l"], row["t"], row["w"]) for row in lazy) == rows
    assert lazy.column("h") == [1] * 40 and lazy.column("t") == ["R"] * 40
    assert lazy.to_df()["l"].tolist() == [1] * 40


# One cell kind a row: its Cypher expression and the Python value every read
# of the view must give for it.
CELL_KINDS = [
    ("42", 42),
    ("-7", -7),
    ("2.5", 2.5),
    ("''", ""),
    ("'héllo'", "héllo"),
    ("true", True),
    ("null", None),
    ("[1, 'a', null]", [1, "a", None]),
    ("{b: 1, a: 'x'}", {"a": "x", "b": 1}),
    ("date('2024-02-29')", __import__("datetime").date(2024, 2, 29)),
    ("duration({months: -1, seconds: -30})", {"months": -1, "days": 0, "seconds": -30}),
]


@pytest.mark.parametrize("rows", [3, 40], ids=["eager", "lazy"])
@pytest.mark.parametrize("expr, expected", CELL_KINDS, ids=[e for e, _ in CELL_KINDS])
def test_every_read_of_a_row_gives_the_same_values_and_types(rows, expr, expected):
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:K {i: i})", params={"n": rows})
    r = g.cypher(f"MATCH (n:K) RETURN n.i AS k, {expr} AS v")

    def same(got):
        assert got == expected and type(got) is type(expected)
        if isinstance(expected, dict):
            assert list(got) == list(expected)

    iterated = list(r)
    forms = {
        "iter": iterated,
        "to_list": r.to_list(),
        "rows": r["rows"],
        "index": [r[i] for i in range(len(r))],
        "negative": [r[i - len(r)] for i in range(len(r))],
        "slice": list(r[:]),
        "head": r.head(len(r)).to_list(),
        "tail": r.tail(len(r)).to_list(),
    }
    for name, dicts in forms.items():
        assert len(dicts) == rows, name
        for got, first in zip(dicts, iterated):
            assert list(got) == ["k", "v"], name
            assert got["k"] == first["k"] and type(got["k"]) is int, name
            same(got["v"])
    assert r.one() == iterated[0]
    for v in r.column("v"):
        same(v)
    assert r.column("k") == [row["k"] for row in iterated]
    assert sorted(r.column("k")) == list(range(rows))
    assert g.cypher(f"RETURN {expr} AS v").scalar() == expected
    # Two iterators over one view step on their own.
    a, b = iter(r), iter(r)
    assert next(a) == iterated[0] and next(a) == iterated[1] and next(b) == iterated[0]


def test_iteration_over_rows_of_mixed_kinds_keeps_every_row_in_order():
    # Rows of plain cells and rows holding lists, maps and dates, taken in
    # turn by two iterators and by indexing in between.
    r = G.cypher("UNWIND $xs AS x RETURN x, x AS y", params={"xs": [1, "a", [1, 2], None, 2.5, {"k": 1}, True, 7]})
    want = r.to_list()
    a, b = iter(r), iter(r)
    got_a, got_b = [], []
    for i in range(len(want)):
        got_a.append(next(a))
        assert r[i] == want[i]
        if i % 2 == 0:
            got_b.append(next(b))
    got_b.extend(b)
    assert got_a == want == got_b
    assert [type(row["x"]) for row in got_a] == [int, str, list, type(None), float, dict, bool, int]
    with pytest.raises(StopIteration):
        next(a)
