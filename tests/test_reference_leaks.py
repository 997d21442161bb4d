"""No call into the module keeps a reference it was lent or loses one it made.

Each check repeats a call many times after a warm-up: a reference left on an
argument or a shared object shows in its reference count, an object made and
never released in the interpreter's count of allocated blocks (one leaked
object per call would add at least one block per round).
"""
import datetime
import gc
import sys

import numpy as np
import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

ROUNDS = 200


def grown_blocks(call, rounds):
    """The fewest blocks that `rounds` calls left allocated, over three tries
    after a warm-up (a cache filling shows in one try, a leak in every one)."""
    for _ in range(rounds):
        call()
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            call()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def refcounts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def assert_no_leak(call, lent=(), shared=(None, True, False), rounds=ROUNDS):
    """`lent`: objects the call receives, whose counts must come back exactly;
    `shared`: interpreter-wide objects, which other code also holds. Fewer
    `rounds` for a slow call."""
    lent = [o for o in lent if not any(o is s for s in shared)]
    call()
    lent_before, shared_before = refcounts(lent), refcounts(shared)
    assert grown_blocks(call, rounds) < rounds * 3 // 4
    assert refcounts(lent) == lent_before
    for before, after in zip(shared_before, refcounts(shared)):
        assert abs(after - before) < rounds // 2


def raising(*cases):
    """A call that runs each (call, exception) case and expects it to raise."""

    def run():
        for call, exc in cases:
            try:
                call()
            except exc:
                continue
            raise AssertionError(f"{exc.__name__} was not raised")

    return run


@pytest.fixture(scope="module")
def g():
    g = KnowledgeGraph()
    rows = [
        {
            "i": i,
            "name": f"p{i}",
            "f": i / 2,
            "ok": i % 2 == 0,
            "d": datetime.date(2020, 1, i % 28 + 1),
            "t": datetime.datetime(2020, 1, 2, 3, 4, i % 60),
            "dur": datetime.timedelta(days=i),
        }
        for i in range(1, 41)
    ]
    g.cypher(
        "UNWIND $rows AS r CREATE (:P {name: r.name, i: r.i, f: r.f, ok: r.ok, d: r.d, t: r.t, dur: r.dur, "
        "tags: ['a', 'b'], loc: point({latitude: 1.5, longitude: 2.5})})",
        params={"rows": rows},
    )
    g.cypher("MATCH (a:P {i: 1}), (b:P {i: 2}) CREATE (a)-[:KNOWS {since: 2001}]->(b)")
    return g


# ---- Results ----

EVERY_KIND = (
    "MATCH p = (a:P {i: 1})-[r:KNOWS]->(b) RETURN a, r, p, a.i AS i, a.f AS f, a.name AS s, a.ok AS ok, "
    "null AS n, a.tags AS l, {k: a.i, m: [1, {x: 2}]} AS m, a.d AS d, a.t AS t, a.dur AS dur, a.loc AS loc"
)


def read_everything(r):
    list(r)
    r.to_list(), r.to_dicts(), r["rows"], r["columns"], r.columns
    r[0], r[-1], r[0:2], r[::-1], r.one(), r.scalar(), r.column(r.columns[0])
    r.head(2), r.tail(2), r.to_df(), str(r), repr(r), len(r), bool(r)
    r.stats, r.profile, r.warnings, r.diagnostics
    it = iter(r)
    next(it, None)


@pytest.mark.parametrize(
    "query",
    [
        EVERY_KIND,
        "MATCH (n:P) RETURN n, n.name AS name, n.i AS i",  # more cells than are converted at once: lazy rows
        "MATCH (n:P) RETURN n.i AS i, n.f AS f, n.ok AS ok, n.d AS d, n.t AS t",  # numpy and datetime columns
        "MATCH (n:P) RETURN CASE WHEN n.i > 20 THEN n.i END AS maybe, n.name AS s",  # nullable integers
        "PROFILE MATCH (n:P) WHERE n.i < 3 RETURN n.i AS i",
        "MATCH (n:P {i: 1}) SET n.seen = true RETURN n.seen AS seen",
    ],
)
def test_reading_a_result_keeps_no_reference(g, query):
    assert_no_leak(lambda: read_everything(g.cypher(query)), lent=(g, query))


def test_results_in_every_form_keep_no_reference(g):
    assert_no_leak(lambda: g.cypher("MATCH (n:P) RETURN n.i AS i, n.name AS s", to_df=True), lent=(g,))
    assert_no_leak(lambda: g.cypher("MATCH (n:P) RETURN n.i AS i, n.d AS d FORMAT CSV"), lent=(g,))
    assert_no_leak(lambda: g.cypher("EXPLAIN MATCH (n:P) RETURN n"), lent=(g,))


def test_geodataframes_keep_no_reference(g):
    pytest.importorskip("geopandas")
    def both():
        g.cypher("RETURN 'POINT (1 2)' AS g").to_gdf("g", crs="EPSG:4326")
        raising((lambda: g.cypher("RETURN 1 AS x").to_gdf("missing"), KeyError))()  # no such column

    assert_no_leak(both, lent=(g,))


def test_result_errors_keep_no_reference(g):
    r = g.cypher("MATCH (n:P) RETURN n.i AS i")
    missing = "nope"
    cases = [
        (lambda: r[99], IndexError),
        (lambda: r[missing], KeyError),
        (lambda: r[1.5], TypeError),
        (lambda: r.column(missing), KeyError),
        (lambda: r.column(1), TypeError),
        (lambda: r.head(-1), OverflowError),
    ]
    assert_no_leak(raising(*cases), lent=(r, missing))


def test_statement_errors_keep_no_reference(g):
    queries = [
        ("MATCH (n RETURN n", tessel.CypherSyntaxError),  # an error with a position
        ("RETURN 1 / 0", tessel.CypherExecutionError),
        ("RETURN $missing AS x", tessel.CypherExecutionError),
    ]
    cases = [(lambda q=q: g.cypher(q), exc) for q, exc in queries]
    assert_no_leak(raising(*cases), lent=(g, *(q for q, _ in queries)))


# ---- Parameters in and out ----

NESTED = {"list": [1, [2.5, "x", None, [True]]], "map": {"k": {"m": [datetime.date(2021, 5, 6)]}}, "t": (1, "y")}


def param_values():
    return {
        "i": 12345678,
        "big": -(2**63),
        "f": 2.75,
        "s": "text " * 3,
        "b": True,
        "n": None,
        "date": datetime.date(2024, 2, 29),
        "naive": datetime.datetime(2024, 1, 1, 12, 30),
        "aware": datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
        "delta": datetime.timedelta(days=3, seconds=7),
        "nested": NESTED,
        "np_int": np.int64(7),
        "np_uint": np.uint32(8),
        "np_float": np.float32(0.5),
        "np_bool": np.bool_(True),
        "fast_array": np.arange(6, dtype=np.float64).reshape(2, 3),
        "listed_array": np.array([True, False]),
        "nat": pd.NaT,
        "stamp": pd.Timestamp("2020-01-02 03:04:05"),
    }


def test_parameters_of_every_kind_in_and_out(g):
    params = param_values()
    query = "RETURN " + ", ".join(f"${name} AS {name}" for name in params)
    assert_no_leak(lambda: g.cypher(query, params=params).to_list(), lent=(params, *params.values(), *NESTED.values()))
    assert_no_leak(lambda: g.cypher(query, params=params).to_df(), lent=(params, *params.values()))


def test_parameter_errors_keep_no_reference(g):
    loop = []
    loop.append(loop)
    deep = [1]
    for _ in range(64):
        deep = [deep]
    cases = [
        ({"n": 2**63}, OverflowError),
        ({"xs": [1, [2, 2**64]]}, OverflowError),
        ({"m": {"a": [object()]}}, TypeError),
        ({"m": {1: "key is not text"}}, TypeError),
        ({"loop": loop}, ValueError),
        ({"deep": deep}, RecursionError),
        ({"delta": datetime.timedelta(milliseconds=1)}, ValueError),
        ({1: "name is not text"}, TypeError),
    ]
    calls = [(lambda p=params: g.cypher("RETURN 1 AS x", params=p), exc) for params, exc in cases]
    calls.append((lambda: g.cypher("RETURN 1", params=[1]), TypeError))
    lent = [o for params, _ in cases for o in (params, *params.values())]
    assert_no_leak(raising(*calls), lent=lent)


def test_valid_at_keeps_no_reference(g):
    day = datetime.date(2024, 1, 31)
    cases = [(lambda: g.cypher("RETURN 1", valid_at=day), tessel.KgError)]
    cases.append((lambda: g.cypher("RETURN 1", valid_at="never"), ValueError))
    assert_no_leak(raising(*cases), lent=(day,))


# ---- Other entries that build or hold objects ----


def test_handles_keep_no_reference(g):
    def transact():
        with g.begin() as tx:
            tx.cypher("MATCH (n:P {i: 1}) SET n.v = 1")
        with g.begin_read() as tx:
            tx.cypher("MATCH (n:P) RETURN count(n) AS c").scalar()

    def snapshots():
        g.freeze().cypher("MATCH (n:P) RETURN n.i AS i").to_list()
        s = g.session()
        s.cypher("MATCH (n:P) RETURN n.i AS i").to_list()
        s.execute("MATCH (n:P {i: 1}) SET n.s = $s RETURN n.s AS s", params={"s": [1, {"k": "v"}]}).to_list()
        s.node_types, repr(s)

    assert_no_leak(transact, lent=(g,))
    assert_no_leak(snapshots, lent=(g,))
    data = g.to_bytes()
    assert_no_leak(lambda: tessel.from_bytes(data), lent=(data,))


def test_file_reports_and_refusals_keep_no_reference(g, tmp_path):
    path = str(tmp_path / "g.tqz")
    KnowledgeGraph().save(path)
    copy = tmp_path / "copy.tqz"  # a path-like object
    assert_no_leak(lambda: tessel.estimate_load_memory(path), lent=(path,))
    assert_no_leak(lambda: g.backup(copy), lent=(g, copy), rounds=20)  # each backup syncs its file
    assert_no_leak(g.vacuum, lent=(g,))
    # The lease refusal carries its holder as a dict; the load refusals are
    # folded from I/O errors.
    owned, folder = str(tmp_path / "owned.tqz"), str(tmp_path)
    owner = tessel.open(owned)
    try:
        refusals = raising(
            (lambda: tessel.open(owned), tessel.WriterLeaseHeldError),
            (lambda: tessel.load(folder), tessel.KgError),
            (lambda: tessel.load(b"\0".decode()), ValueError),
        )
        assert_no_leak(refusals, lent=(owned, folder))
    finally:
        owner.close()


def test_module_functions_keep_no_reference():
    assert_no_leak(tessel.cypher_pass_names)
    assert_no_leak(lambda: tessel.set_query_warning_policy(tessel.get_query_warning_policy()))
    assert_no_leak(
        raising(
            (lambda: tessel.set_query_warning_policy("loud"), tessel.ArgumentError),
            (lambda: tessel.load("/nonexistent/graph.tqz"), tessel.FileError),
        )
    )
