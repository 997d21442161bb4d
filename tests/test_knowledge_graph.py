import threading

import pytest

import tessel
from tessel import KnowledgeGraph


def test_construction_modes():
    for kwargs in ({}, {"storage": "default"}, {"storage": "memory"}, {"path": "g"}, {"storage": "mapped", "path": "g"}):
        g = KnowledgeGraph(**kwargs)
        assert g.shape == (0, 0)
        assert repr(g) == "KnowledgeGraph(0 nodes, 0 edges)"


def test_mapped_creates_nothing_at_path(tmp_path):
    KnowledgeGraph(storage="mapped", path=str(tmp_path / "g"))
    assert not (tmp_path / "g").exists()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"storage": "Memory"}, "Invalid argument: Unknown storage mode 'Memory'. Expected 'memory', 'mapped', or 'disk'."),
        ({"storage": "disk"}, "Invalid argument: storage mode 'disk' requires a directory path"),
    ],
)
def test_bad_storage(kwargs, message):
    with pytest.raises(tessel.ArgumentError) as info:
        KnowledgeGraph(**kwargs)
    assert str(info.value) == message


def test_constructor_arguments_are_keyword_only_and_typed():
    with pytest.raises(TypeError):
        KnowledgeGraph("memory")
    with pytest.raises(TypeError, match="storage"):
        KnowledgeGraph(storage=1, path=2)
    with pytest.raises(TypeError, match="path"):
        KnowledgeGraph(path=2)


def test_query_defaults():
    g = KnowledgeGraph()
    assert g.get_default_timeout() is None
    g.set_default_timeout(0)
    assert g.get_default_timeout() == 0
    g.set_default_timeout(None)
    assert g.get_default_timeout() is None
    g.set_default_row_limit(7)
    with pytest.raises(OverflowError):
        g.set_default_row_limit(-1)
    assert g.get_default_row_limit() == 7
    with pytest.raises(TypeError, match="max_work_units"):
        g.set_default_max_work_units("x")
    g.set_default_max_work_units(100)
    assert g.get_default_max_work_units() == 100
    g.set_default_max_work_units()
    assert g.get_default_max_work_units() is None


def test_cypher_pass_names():
    names = tessel.cypher_pass_names()
    assert len(names) == 39
    assert all(isinstance(n, str) for n in names)
    assert len(set(names)) == 39


def test_cypher_returns_a_view():
    g = KnowledgeGraph()
    r = g.cypher("RETURN 1 AS a, 'x' AS b")
    assert isinstance(r, tessel.ResultView)
    assert r.columns == ["a", "b"]
    assert r.to_list() == [{"a": 1, "b": "x"}]
    assert r.diagnostics["timeout_ms"] == 180000
    assert g.cypher("RETURN 1 AS a", timeout_ms=0).diagnostics["timeout_ms"] is None
    g.set_default_timeout(0)
    assert g.cypher("RETURN 1 AS a").diagnostics["timeout_ms"] is None
    assert g.cypher("RETURN 1 AS a", timeout_ms=50).diagnostics["timeout_ms"] == 50


def test_cypher_params():
    g = KnowledgeGraph()
    assert g.cypher("RETURN $x AS x", params={"x": [1, {"k": "v"}]}).scalar() == [1, {"k": "v"}]
    assert g.cypher("RETURN $n AS n", params={"n": -(2**63)}).scalar() == -(2**63)


@pytest.mark.parametrize(
    "params, exc, message",
    [
        ({"n": 2**63}, OverflowError, "Query parameter $n is outside the signed 64-bit integer range"),
        ({"xs": [1, [2, 2**64]]}, OverflowError, "Query parameter $xs[1][1] is outside the signed 64-bit integer range"),
        ({"m": {"a": [object()]}}, TypeError, "Query parameter $m.a[0] has unsupported Python type 'object'"),
    ],
)
def test_cypher_param_errors(params, exc, message):
    with pytest.raises(exc) as info:
        KnowledgeGraph().cypher("RETURN 1", params=params)
    assert str(info.value) == message


def test_cypher_param_containers():
    deep = [1]
    for _ in range(64):
        deep = [deep]
    with pytest.raises(RecursionError, match="64-container"):
        KnowledgeGraph().cypher("RETURN 1", params={"x": deep})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Recursive Python containers cannot be converted"):
        KnowledgeGraph().cypher("RETURN 1", params={"x": loop})
    with pytest.raises(TypeError):
        KnowledgeGraph().cypher("RETURN 1", params={1: 2})
    with pytest.raises(TypeError, match="params"):
        KnowledgeGraph().cypher("RETURN 1", params=[1])


def test_cypher_argument_checks():
    g = KnowledgeGraph()
    with pytest.raises(ValueError) as info:
        g.cypher("RETURN 1", disable_optimizer=True, disabled_passes=["no_such_pass"])
    assert str(info.value) == 'Unknown optimizer pass: "no_such_pass". See `tessel.cypher_pass_names()` for valid names.'
    assert g.cypher("RETURN 1 AS a", disabled_passes=[]).scalar() == 1
    assert g.cypher("RETURN 1 AS a", disable_optimizer=True).scalar() == 1
    first = tessel.cypher_pass_names()[0]
    assert g.cypher("RETURN 1 AS a", disabled_passes=[first]).scalar() == 1
    with pytest.raises(TypeError, match="disabled_passes"):
        g.cypher("RETURN 1", disabled_passes="abc")
    with pytest.raises(OverflowError):
        g.cypher("RETURN 1", timeout_ms=-1)
    with pytest.raises(TypeError):
        g.cypher("RETURN 1", bogus=1)
    with pytest.raises(tessel.CypherSyntaxError):
        g.cypher("RETURN RETURN")


def test_cypher_explain_and_csv():
    g = KnowledgeGraph()
    r = g.cypher("EXPLAIN MATCH (n) RETURN n", to_df=True)
    assert isinstance(r, tessel.ResultView)
    text = g.cypher("RETURN 'a,b' AS name, 1 AS k FORMAT CSV")
    assert text == 'name,k\n"a,b",1\n'


def test_csv_output_keeps_every_digit_and_the_cell_forms_of_the_cli():
    g = KnowledgeGraph()
    text = g.cypher(
        "RETURN 3.14159 AS f, 2.0 AS w, [1.5, 'a', null] AS l, point({latitude: 59.9, longitude: 10.7}) AS p, "
        "localdatetime('2024-01-02T03:04:05.5') AS t, duration({months: 1, days: 2, seconds: 3}) AS d, "
        "null AS z FORMAT CSV"
    )
    assert text == (
        "f,w,l,p,t,d,z\n"
        '3.14159,2,"[1.5, ""a"", NULL]",POINT(10.7 59.9),2024-01-02T03:04:05.500,"duration(M=1, D=2, S=3)",\n'
    )


def test_cypher_to_df():
    df = KnowledgeGraph().cypher("UNWIND [1, 2] AS x RETURN x", to_df=True)
    assert list(df.columns) == ["x"]
    assert df["x"].tolist() == [1, 2]


def test_reads_run_concurrently_through_one_handle():
    g = KnowledgeGraph()
    errors = []

    def work():
        try:
            for _ in range(20):
                assert g.cypher("UNWIND $xs AS x RETURN sum(x) AS s", params={"xs": list(range(1, 201))}).scalar() == 20100
        except Exception as e:  # noqa: BLE001 - collected for the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_cypher_writes():
    g = KnowledgeGraph()
    r = g.cypher("CREATE (a:Person {name: 'Alice', age: 30}), (b:Person {name: 'Bob', age: 25}), (a)-[:KNOWS]->(b)")
    assert r.stats["nodes_created"] == 2
    assert r.stats["relationships_created"] == 1
    assert list(r.stats)[:3] == ["nodes_created", "relationships_created", "properties_set"]
    assert g.shape == (2, 1)
    g.cypher("MATCH (n:Person {name: 'Bob'}) SET n.age = 26")
    assert g.cypher("MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY name").to_list() == [
        {"name": "Alice", "age": 30},
        {"name": "Bob", "age": 26},
    ]
    assert g.cypher("MATCH (n:Person) RETURN n.name").stats is None


def test_views_keep_the_graph_version_they_read():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {v: 1})")
    before = g.cypher("MATCH (n:P) RETURN n.v")
    g.cypher("MATCH (n:P) SET n.v = 2")
    assert before.column("n.v") == [1]
    assert g.cypher("MATCH (n:P) RETURN n.v").column("n.v") == [2]


def test_failed_write_changes_nothing():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {v: 1})")
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (n:P) SET n.v = 2 WITH n RETURN n.v / 0 AS boom, missing_function(1)")
    assert g.cypher("MATCH (n:P) RETURN n.v").scalar() == 1


def test_write_scope_confines_writes_to_node_types():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {v: 1}), (:Q {v: 1})")
    with pytest.raises(tessel.KgError, match=r"node type 'P' is not in the allowed write set \(\)"):
        g.cypher("MATCH (n:P) SET n.v = 2", write_scope=[])
    with pytest.raises(tessel.KgError, match=r"node type 'Q' is not in the allowed write set \(P\)"):
        g.cypher("MATCH (n) SET n.v = 3", write_scope=("P",))
    g.cypher("MATCH (n:P) SET n.v = 4", write_scope=["P"])
    assert g.cypher("MATCH (n) RETURN n.v ORDER BY n.v").column("n.v") == [1, 4]
    # The scope holds for its statement only.
    g.cypher("MATCH (n:Q) SET n.v = 5")
    assert g.cypher("MATCH (n:Q) RETURN n.v").scalar() == 5
    with pytest.raises(TypeError):
        g.cypher("CREATE (:P)", write_scope="P")


def test_last_mutation_stats():
    g = KnowledgeGraph()
    assert g.last_mutation_stats is None
    g.cypher("CREATE (:P {v: 1}), (:P {v: 2})")
    stats = g.last_mutation_stats
    assert list(stats) == [
        "nodes_created", "relationships_created", "properties_set", "nodes_deleted", "relationships_deleted",
        "properties_removed", "indexes_added", "indexes_removed", "constraints_added", "constraints_removed",
    ]
    assert stats["nodes_created"] == 2
    g.cypher("MATCH (n:P) RETURN n.v")  # a read leaves the last write's counters
    assert g.last_mutation_stats["nodes_created"] == 2
    g.cypher("MATCH (n:P {v: 1}) SET n.w = 5")
    assert g.last_mutation_stats["properties_set"] == 1 and g.last_mutation_stats["nodes_created"] == 0


def test_dict_changing_size_during_conversion():
    import datetime

    params = {"a": 1}

    class Grows(datetime.date):
        @property
        def year(self):  # read while the value is converted
            params["added"] = 1
            return 2020

    params["b"] = Grows(2020, 1, 1)
    with pytest.raises(RuntimeError) as info:
        KnowledgeGraph().cypher("RETURN 1", params={"m": params})
    assert type(info.value) is RuntimeError
    assert str(info.value) == "dictionary changed size during iteration"


def test_write_releases_the_interpreter_lock():
    # A long write on one thread must not stall a thread that only runs Python.
    g = KnowledgeGraph()
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        # Long enough (a few hundred milliseconds) for the ticker to be
        # scheduled on a loaded machine: a few thousand rows take a few.
        g.cypher("UNWIND $xs AS i CREATE (:N {i: i})", params={"xs": list(range(100_000))})
    finally:
        done.set()
        t.join()
    assert g.shape[0] == 100_000
    assert len(ticks) > 1
