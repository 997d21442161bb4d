"""Bulk loads from pandas DataFrames: add_nodes, add_relationships and its
second name add_connections (from a frame or a read-only query)."""

import datetime
import re
import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import tessel

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")
NODE_KEYS = ["operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped", "processing_time_ms"]
REL_KEYS = [
    "operation",
    "timestamp",
    "connections_created",
    "connections_updated",
    "connections_skipped",
    "stubs_vivified",
    "property_fields_tracked",
    "processing_time_ms",
]


def rows(g, query):
    result = g.cypher(query)
    return [dict(zip(result.columns, r)) for r in zip(*(result.column(c) for c in result.columns))]


def count(g, query):
    return g.cypher(query).column(g.cypher(query).columns[0])[0]


def people(n=3):
    return pd.DataFrame(
        {
            "pid": list(range(1, n + 1)),
            "name": [f"p{i}" for i in range(1, n + 1)],
            "score": [0.5 * i for i in range(1, n + 1)],
        }
    )


def test_typed_columns_read_back_equal_and_the_report_has_its_keys_in_order():
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame(
        {
            "pid": [1, 2, 3],
            "nick": ["ann", "bob", None],
            "age": pd.array([31, None, 40], dtype="Int64"),
            "score": [1.5, float("nan"), 3.25],
            "active": [True, False, True],
            "born": pd.to_datetime(["1990-01-02", "1985-06-30", None]),
        }
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = g.add_nodes(df, "Person", "pid")
    assert list(report) == NODE_KEYS + ["has_errors"]
    assert report["operation"] == "add_nodes" and TIMESTAMP.match(report["timestamp"])
    assert (report["nodes_created"], report["nodes_updated"], report["nodes_skipped"]) == (3, 0, 0)
    assert report["has_errors"] is False and isinstance(report["processing_time_ms"], float)

    back = g.cypher(
        "MATCH (n:Person) RETURN n.pid AS pid, n.nick AS nick, n.age AS age, n.score AS score, "
        "n.active AS active, n.born AS born ORDER BY pid",
        to_df=True,
    )
    expected = df.copy()
    expected["born"] = [pd.Timestamp("1990-01-02").date(), pd.Timestamp("1985-06-30").date(), None]
    got = back.copy()
    got["age"] = got["age"].astype("Int64")
    got["born"] = [None if pd.isna(v) else pd.Timestamp(v).date() for v in got["born"]]
    pd.testing.assert_frame_equal(
        got.astype({"pid": "int64"}), expected, check_dtype=False, check_column_type=False
    )
    # Small integer ids move the counter for nodes created without one.
    g.cypher("CREATE (:Person {name: 'auto'})")
    assert count(g, "MATCH (n:Person {name: 'auto'}) RETURN n.id AS id") >= 4


def test_title_column_and_id_alias():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"code": ["a", "b"], "title": ["A", "B"], "w": [1, 2]}), "T", "code")
    assert rows(g, "MATCH (n:T) RETURN n.code AS code, n.id AS id, n.title AS title, n.w AS w ORDER BY code") == [
        {"code": "a", "id": "a", "title": "A", "w": 1},
        {"code": "b", "id": "b", "title": "B", "w": 2},
    ]


def test_aliased_types_read_their_other_columns_alike_on_every_route():
    # A type with id and title aliases: scans read its plain columns directly,
    # its aliased names and reserved keys by the alias rules.
    g = tessel.KnowledgeGraph()
    frame = pd.DataFrame({"pid": [1, 2, 3, 4], "name": ["A", "B", "C", "D"], "age": [30, 40, 50, 60],
                          "city": ["x", "y", "x", None]})
    g.add_nodes(frame, "P", "pid", "name")
    queries = [
        "MATCH (p:P) WHERE p.age > 35 RETURN p.city AS city, count(*) AS n, avg(p.age) AS a ORDER BY city",
        "MATCH (p:P) RETURN p.name AS name, p.pid AS pid, p.id AS id, p.title AS title ORDER BY p.age DESC LIMIT 2",
        "MATCH (p:P) WHERE p.name <> 'A' RETURN p.name AS k, sum(p.age) AS s ORDER BY k",
        "MATCH (p:P) RETURN max(p.pid) AS m, min(p.title) AS t, count(p.city) AS c",
    ]
    expected = [
        [{"city": "x", "n": 1, "a": 50.0}, {"city": "y", "n": 1, "a": 40.0}, {"city": None, "n": 1, "a": 60.0}],
        [{"name": "D", "pid": 4, "id": 4, "title": "D"}, {"name": "C", "pid": 3, "id": 3, "title": "C"}],
        [{"k": "B", "s": 40}, {"k": "C", "s": 50}, {"k": "D", "s": 60}],
        [{"m": 4, "t": "A", "c": 3}],
    ]
    for query, want in zip(queries, expected):
        assert rows(g, query) == want, query
        assert [dict(r) for r in g.cypher(query, disable_optimizer=True)] == want, query


@pytest.mark.parametrize(
    "mode, title, props",
    [
        (None, "new", {"a": 10, "b": 2, "c": 30}),
        ("update", "new", {"a": 10, "b": 2, "c": 30}),
        ("sum", "new", {"a": 10, "b": 2, "c": 30}),
        ("replace", "new", {"a": 10, "b": None, "c": 30}),
        ("skip", "old", {"a": 1, "b": 2, "c": None}),
        ("preserve", "old", {"a": 1, "b": 2, "c": 30}),
    ],
)
def test_conflict_modes_on_an_existing_node(mode, title, props):
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [7], "title": ["old"], "a": [1], "b": [2]}), "N", "id")
    report = g.add_nodes(
        pd.DataFrame({"id": [7], "title": ["new"], "a": [10], "c": [30]}), "N", "id", conflict_handling=mode
    )
    assert report["nodes_created"] == 0
    assert report["nodes_updated"] == (0 if mode == "skip" else 1) and report["nodes_skipped"] == 0
    got = rows(g, "MATCH (n:N) RETURN n.title AS title, n.a AS a, n.b AS b, n.c AS c")
    assert got == [{"title": title, **props}]


def test_repeated_ids_in_one_call_make_one_node_and_later_rows_win():
    g = tessel.KnowledgeGraph()
    report = g.add_nodes(pd.DataFrame({"id": [1, 1, 2], "v": [1, 2, 3]}), "N", "id")
    assert (report["nodes_created"], report["nodes_updated"]) == (2, 1)
    assert rows(g, "MATCH (n:N) RETURN n.id AS id, n.v AS v ORDER BY id") == [{"id": 1, "v": 2}, {"id": 2, "v": 3}]


def test_null_ids_are_skipped_with_a_note_and_a_warning_under_warn_only():
    df = pd.DataFrame({"id": [1.0, None, 3.0], "v": [1, 2, 3]})
    g = tessel.KnowledgeGraph()
    with pytest.warns(UserWarning) as caught:
        report = g.add_nodes(df, "N", "id")
    assert report["nodes_created"] == 2 and report["nodes_skipped"] == 1 and report["has_errors"] is True
    assert report["errors"] == ["Skipped 1 rows: null values in ID field 'id'"]
    assert [str(w.message) for w in caught] == [
        "add_nodes: 1 of 3 rows skipped. Skipped 1 rows: null values in ID field 'id'"
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tessel.KnowledgeGraph().add_nodes(df, "N", "id", on_invalid="skip")["nodes_skipped"] == 1


def test_refusals_write_nothing():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"code": ["a"]}), "T", "code")
    cases = [
        (
            dict(data=pd.DataFrame({"id": [1]}), node_type="N", unique_id_field="id", on_invalid="Warn"),
            tessel.ArgumentError,
            "on_invalid must be 'warn', 'error' or 'skip'. Got 'Warn'.",
        ),
        (
            dict(data=pd.DataFrame({"id": pd.Series(["x", None, "z"], dtype=object)}), node_type="N", unique_id_field="id", on_invalid="error"),
            tessel.ArgumentError,
            "add_nodes: 1 of 3 rows cannot be loaded — row 1 (0-based) has None in ID column 'id'. Nothing was "
            "written (on_invalid='error'). Pass on_invalid='warn' to load the rest and report the skips, or "
            "on_invalid='skip' to load the rest silently.",
        ),
        (
            dict(data=pd.DataFrame({"id": [1]}), node_type="N", unique_id_field="id", conflict_handling="Update"),
            tessel.ArgumentError,
            "Invalid argument: Unknown conflict handling mode: 'Update'. Valid options: 'update' (default), "
            "'replace', 'skip', 'preserve', 'sum'",
        ),
        (
            dict(data=pd.DataFrame({"key": ["b"]}), node_type="T", unique_id_field="key"),
            tessel.ArgumentError,
            "Invalid argument: add_nodes: node type 'T' already has 1 node keyed by 'code'; declaring 'key' as its "
            "unique_id_field would leave those nodes unreachable by their 'key' value. Nothing was written. Reload "
            "with unique_id_field='code', or delete the existing nodes of type 'T' first.",
        ),
        (
            dict(data=pd.DataFrame({"x": [1]}), node_type="N", unique_id_field="id"),
            tessel.ArgumentError,
            "Invalid argument: Column 'id' not found in DataFrame. Available columns: [x]",
        ),
        (
            dict(data=pd.DataFrame({"id": [1]}), node_type="N", unique_id_field="id", column_types={"id": "decimal"}),
            ValueError,
            "Unsupported column type 'decimal' specified for column 'id'",
        ),
        (
            dict(data=pd.DataFrame({"id": [1], "v": [1]}), node_type="N", unique_id_field="id", convention="closed"),
            ValueError,
            "convention and empty_when apply to the validity interval that validFrom/validTo column_types "
            "declare, and this call's column_types name none.",
        ),
    ]
    for kwargs, cls, message in cases:
        with pytest.raises(cls) as info:
            g.add_nodes(**kwargs)
        assert str(info.value) == message
    assert count(g, "MATCH (n) RETURN count(n) AS c") == 1


def test_mixed_object_column_follows_on_invalid():
    df = pd.DataFrame({"id": [1, 2], "v": pd.Series(["a", 7], dtype=object)})
    with pytest.warns(UserWarning, match=r"Column 'v' has object dtype holding mixed-integer values \(row 1"):
        tessel.KnowledgeGraph().add_nodes(df, "N", "id")
    g = tessel.KnowledgeGraph()
    with pytest.raises(tessel.ArgumentError) as info:
        g.add_nodes(df, "N", "id", on_invalid="error")
    assert str(info.value) == (
        "Column 'v' has object dtype holding mixed-integer values (row 1 (0-based) holds 7): the columnar "
        "store has no mixed-type column, so every value is stored as text and comparisons, ordering and aggregates "
        "over it become text operations. Give the column a real dtype (astype('int64'), pd.to_datetime, "
        "\u2026) or name one with column_types={'v': \u2026} \u2014 'string' if text is what you want.")
    assert count(g, "MATCH (n) RETURN count(n) AS c") == 0
    g.add_nodes(df, "N", "id", on_invalid="skip")
    assert rows(g, "MATCH (n:N) RETURN n.v AS v ORDER BY n.id") == [{"v": "a"}, {"v": "7"}]


def test_a_failing_load_leaves_the_graph_as_it_was():
    g = tessel.KnowledgeGraph()
    g.define_schema({"nodes": {"N": {"required": ["name"]}}})
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["a"]}), "N", "id")
    with pytest.raises(tessel.ConstraintViolationError):
        g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["changed", None]}), "N", "id")
    assert rows(g, "MATCH (n:N) RETURN n.id AS id, n.name AS name") == [{"id": 1, "name": "a"}]


def test_labels_and_provenance():
    g = tessel.KnowledgeGraph()
    g.define_schema({"nodes": {"N": {"auto_timestamp": True}}})
    g.add_nodes(pd.DataFrame({"id": [1, 1, 2]}), "N", "id", labels=["Hot", "Tagged"], git_sha="abc")
    assert rows(g, "MATCH (n:N {id: 1}) RETURN n.git_sha AS s") == [{"s": "abc"}]
    g.add_nodes(pd.DataFrame({"id": [3]}), "N", "id")
    assert rows(g, "MATCH (n:N {id: 3}) RETURN n.git_sha AS s") == [{"s": None}]
    with pytest.raises(TypeError):
        g.add_nodes(pd.DataFrame({"id": [4]}), "N", "id", labels="Hot")


def edges_frame(n=40, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"src": rng.integers(0, 12, n), "dst": rng.integers(0, 12, n), "w": rng.random(n)})


def test_relationships_match_networkx_counts_and_degrees():
    edges = edges_frame()
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(12)}), "P", "id")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the identical-rows advisory
        report = g.add_relationships(edges, "KNOWS", "P", "src", "P", "dst")
    assert list(report) == REL_KEYS + ["has_errors"]
    assert report["operation"] == "add_connections" and TIMESTAMP.match(report["timestamp"])
    ref = nx.MultiDiGraph()
    ref.add_edges_from(zip(edges["src"], edges["dst"]))
    assert report["connections_created"] == ref.number_of_edges() == count(
        g, "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c"
    )
    out_deg = {r["id"]: r["d"] for r in rows(g, "MATCH (a:P)-[:KNOWS]->() RETURN a.id AS id, count(*) AS d")}
    assert out_deg == {k: v for k, v in ref.out_degree() if v}
    assert report["property_fields_tracked"] == 1
    # A second load of the same type merges into existing relationships.
    again = g.add_connections(edges.head(5), "KNOWS", "P", "src", "P", "dst")
    assert again["connections_created"] == 0 and again["connections_updated"] == 5


def test_distinct_keeps_one_relationship_per_identical_row():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    df = pd.DataFrame({"s": [1, 1, 1], "t": [2, 2, 2], "k": ["x", "x", "y"]})
    assert g.add_relationships(df, "R", "P", "s", "P", "t", distinct=True)["connections_created"] == 2


def test_missing_endpoints_get_stubs_that_node_rows_promote_in_every_mode():
    for mode in ["update", "replace", "skip", "preserve", "sum"]:
        g = tessel.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": [1]}), "Person", "id")
        with pytest.warns(UserWarning) as caught:
            report = g.add_relationships(
                pd.DataFrame({"s": [1, 1], "t": [9, 9]}), "KNOWS", "Person", "s", "Person", "t", distinct=True
            )
        assert report["stubs_vivified"] == 1 and report["connections_created"] == 1
        assert [str(w.message) for w in caught] == [
            "1 stub node(s) vivified for missing 'KNOWS' endpoints of type 'Person' — call purge_provisional() "
            "to drop any left unpromoted."
        ]
        assert rows(g, "MATCH (n:Person {id: 9}) RETURN n._provisional AS p") == [{"p": True}]
        g.add_nodes(pd.DataFrame({"id": [9], "name": ["nine"]}), "Person", "id", conflict_handling=mode)
        assert rows(g, "MATCH (n:Person {id: 9}) RETURN n._provisional AS p, n.name AS name") == [
            {"p": None, "name": "nine"}
        ], mode
        assert count(g, "MATCH (:Person {id: 1})-[:KNOWS]->(:Person {id: 9}) RETURN count(*) AS c") == 1


def test_a_stub_row_does_not_promote_a_stub():
    g = tessel.KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(pd.DataFrame({"s": ["a"], "t": ["b"]}), "R", "P", "s", "P", "t")
    g.add_nodes(pd.DataFrame({"id": ["b"], "_provisional": [True]}), "P", "id")
    assert rows(g, "MATCH (n:P {id: 'b'}) RETURN n._provisional AS p") == [{"p": True}]


def test_endpoint_types_are_judged_after_the_stubs_by_the_type_table():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": [7]}), "Gone", "id")
    g.cypher("MATCH (n:Gone) DELETE n")
    no_rows = pd.DataFrame({"s": pd.Series([], dtype="int64"), "t": pd.Series([], dtype="int64")})
    # A type whose nodes were all deleted stays known; a name never used is not.
    assert g.add_relationships(no_rows, "R", "Person", "s", "Gone", "t")["connections_created"] == 0
    with pytest.raises(tessel.ArgumentError, match="^Invalid argument: Target type 'Nope' does not exist in graph$"):
        g.add_relationships(no_rows, "R", "Person", "s", "Nope", "t")
    # Rows naming ids of an unknown type make its stubs first, and so the type.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        report = g.add_relationships(pd.DataFrame({"s": [1], "t": [5]}), "R", "Person", "s", "New", "t")
    assert (report["connections_created"], report["stubs_vivified"]) == (1, 1)


def test_relationship_refusals_write_nothing():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Person", "id")
    df = pd.DataFrame({"s": [1], "t": [2]})
    cases = [
        (dict(data=None), ValueError, "Must specify either 'data' (DataFrame) or 'query' (Cypher query string)."),
        (dict(data=df, query="MATCH (n) RETURN n"), ValueError,
         "Cannot specify both 'data' and 'query'. Use one or the other."),
        (dict(data=None, query="MATCH (n) RETURN n", columns=[]), ValueError,
         "'columns' is only supported with data mode, not query mode."),
        (dict(data=None, query="MATCH (a:Person) CREATE (a)-[:X]->(a) RETURN a.id AS s, a.id AS t"), ValueError,
         "The 'query' parameter must be read-only (for example MATCH...RETURN); mutation clauses are not allowed "
         "here."),
        (dict(data=pd.DataFrame({"s": [None], "t": [2]}), source_type="Nope", on_invalid="skip"), tessel.ArgumentError,
         "Invalid argument: Source type 'Nope' does not exist in graph"),
        (dict(data=df, source_type=""), tessel.ArgumentError, "Invalid argument: Node types cannot be empty"),
        (dict(data=pd.DataFrame({"s": [1], "t": [9]}), target_type=""), tessel.ArgumentError,
         "Invalid argument: Node types cannot be empty"),
        (dict(data=df, target_id_field="x"), tessel.ArgumentError,
         "Invalid argument: Target ID column 'x' not found in DataFrame. Available columns: [s, t]"),
        (dict(data=df, conflict_handling="merge"), tessel.ArgumentError,
         "Invalid argument: Unknown conflict handling mode: 'merge'. Valid options: 'update' (default), "
         "'replace', 'skip', 'preserve', 'sum'"),
        (dict(data=df, on_invalid="Warn", convention="bad"), tessel.ArgumentError,
         "on_invalid must be 'warn', 'error' or 'skip'. Got 'Warn'."),
    ]
    for extra, cls, message in cases:
        kwargs = dict(connection_type="KNOWS", source_type="Person", source_id_field="s", target_type="Person",
                      target_id_field="t")
        kwargs.update(extra)
        with pytest.raises(cls) as info:
            g.add_relationships(**kwargs)
        assert str(info.value) == message
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS c") == 0
    assert count(g, "MATCH (n) RETURN count(n) AS c") == 2


def test_query_mode_with_extra_properties_and_replace():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "team": ["a", "a", "b"]}), "P", "id")
    report = g.add_connections(
        None, "MATE", "P", "s", "P", "t",
        query="MATCH (a:P), (b:P) WHERE a.team = b.team AND a.id < b.id RETURN a.id AS s, b.id AS t",
        extra_properties={"since": 2020},
    )
    assert report["connections_created"] == 1
    assert rows(g, "MATCH (a)-[r:MATE]->(b) RETURN a.id AS a, b.id AS b, r.since AS since") == [
        {"a": 1, "b": 2, "since": 2020}
    ]
    g.add_relationships(pd.DataFrame({"s": [1], "t": [2], "w": [5]}), "MATE", "P", "s", "P", "t",
                        conflict_handling="replace")
    assert rows(g, "MATCH ()-[r:MATE]->() RETURN r.since AS since, r.w AS w") == [{"since": None, "w": 5}]


@pytest.mark.parametrize(
    "value, reason",
    [
        (datetime.timedelta(days=1),
         "Cannot add a constant column with Duration value \u2014 durations are query-time-only (0.9.0 Cluster 2)"),
        ([1, 2], "Cannot add a constant column with List/Map/Node/Relationship/Path value \u2014 collection and "
                 "graph-entity variants are query-result-time values, not column types"),
        ({"k": 1}, "Cannot add a constant column with List/Map/Node/Relationship/Path value \u2014 collection and "
                   "graph-entity variants are query-result-time values, not column types"),
    ],
)
def test_extra_properties_refuse_values_no_column_holds(value, reason):
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    with pytest.raises(tessel.ArgumentError) as refused:
        g.add_connections(None, "MATE", "P", "s", "P", "t",
                          query="MATCH (a:P), (b:P) WHERE a.id < b.id RETURN a.id AS s, b.id AS t",
                          extra_properties={"since": value})
    assert str(refused.value).endswith(f"Failed to add extra_property 'since': {reason}")
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS c") == 0


def test_titles_from_endpoint_columns():
    g = tessel.KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(pd.DataFrame({"s": [1], "sn": ["one"], "t": [2], "tn": ["two"]}), "R", "P", "s", "P", "t",
                            source_title_field="sn", target_title_field="tn")
    assert rows(g, "MATCH (a)-[r:R]->(b) RETURN a.title AS a, b.title AS b, r.sn AS k") == [
        {"a": "one", "b": "two", "k": None}
    ]


def test_purge_provisional_drops_unpromoted_stubs_only():
    g = tessel.KnowledgeGraph()
    assert g.purge_provisional() == {"nodes_purged": 0, "edges_removed": 0}
    g.add_nodes(pd.DataFrame({"id": [1], "_provisional": ["true"]}), "P", "id")  # text marker: not a stub
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(pd.DataFrame({"s": [1, 1, 3], "t": [2, 4, 2]}), "R", "P", "s", "P", "t")
    g.add_nodes(pd.DataFrame({"id": [4]}), "P", "id")  # promoted
    assert g.purge_provisional() == {"nodes_purged": 2, "edges_removed": 2}
    assert rows(g, "MATCH (n:P) RETURN n.id AS id ORDER BY id") == [{"id": 1}, {"id": 4}]
    assert count(g, "MATCH ()-[r:R]->() RETURN count(r) AS c") == 1


def test_report_history_keeps_the_last_ten():
    g = tessel.KnowledgeGraph()
    assert g.last_report() == {} and g.report_history() == [] and g.operation_index() == 0
    for i in range(11):
        g.add_nodes(pd.DataFrame({"id": [i]}), "N", "id")
    g.add_relationships(pd.DataFrame({"s": [0], "t": [1]}), "R", "N", "s", "N", "t")
    history = g.report_history()
    assert g.operation_index() == 12 and len(history) == 10
    assert [h["nodes_created"] for h in history[:-1]] == [1] * 9
    assert list(g.last_report()) == [
        "operation", "timestamp", "connections_created", "connections_skipped", "property_fields_tracked",
        "processing_time_ms", "has_errors",
    ]


def test_automatic_ids_at_the_ceiling_are_refused_not_reused():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [5, 4294967295]}), "N", "id")
    with pytest.raises(tessel.CypherExecutionError, match="reached the largest one, 4294967295, which a node"):
        g.cypher("CREATE (:N {v: 1})")
    assert count(g, "MATCH (n:N) RETURN count(n) AS c") == 2


def test_add_nodes_bulk_writes_every_spec_or_none():
    g = tessel.KnowledgeGraph()
    assert g.add_nodes_bulk([]) == {}
    specs = [
        {"node_type": "A", "unique_id_field": "id", "node_title_field": "name", "data": pd.DataFrame({"id": [1], "name": ["a"]})},
        {"node_type": "B", "unique_id_field": "id", "node_title_field": "id", "data": pd.DataFrame({"id": [1, 2]})},
        {"node_type": "A", "unique_id_field": "id", "node_title_field": "name", "data": pd.DataFrame({"id": [1, 2], "name": ["x", "y"]})},
    ]
    assert g.add_nodes_bulk(specs, git_sha="s") == {"A": 2, "B": 2}
    assert rows(g, "MATCH (n:A) RETURN n.title AS t ORDER BY t") == [{"t": "x"}, {"t": "y"}]
    for broken, cls, message in [
        ({"node_type": "C", "unique_id_field": "id", "data": pd.DataFrame({"id": [1]})}, KeyError,
         "\"Missing 'node_title_field' in node spec\""),
        ({"node_type": "C", "unique_id_field": "id", "node_title_field": "id"}, tessel.ArgumentError,
         "Invalid argument: Missing 'data' in node spec"),
    ]:
        with pytest.raises(cls) as info:
            g.add_nodes_bulk([{"node_type": "D", "unique_id_field": "id", "node_title_field": "id",
                               "data": pd.DataFrame({"id": [9]})}, broken])
        assert str(info.value) == message
    assert count(g, "MATCH (n:D) RETURN count(n) AS c") == 0
    with pytest.raises(TypeError):
        g.add_nodes_bulk(specs, "sha")


def test_replace_relationships_resynchronises_the_named_sources():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4]}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": [1, 1, 2], "t": [2, 3, 3]}), "R", "P", "s", "P", "t")
    load = pd.DataFrame({"s": [1, 1], "t": [4, 4], "w": [1, 1]})
    for _ in range(2):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.replace_connections(load, "R", "P", "s", "P", "t")
        got = rows(g, "MATCH (a)-[r:R]->(b) RETURN a.id AS a, b.id AS b ORDER BY a, b")
        assert got == [{"a": 1, "b": 4}, {"a": 1, "b": 4}, {"a": 2, "b": 3}]
    with pytest.raises(TypeError):
        g.replace_relationships(load, "R", "P", "s", "P", "t", distinct=True)


def test_check_relationships_writes_nothing():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1]}), "P", "id")
    assert g._check_relationships(pd.DataFrame({"src": [1], "dst": [7]}), "R", "P", "P") is None
    with pytest.raises(tessel.ArgumentError) as info:
        g._check_relationships(pd.DataFrame({"src": [1], "to": [7]}), "R", "P", "P")
    assert str(info.value) == "Invalid argument: Target ID column 'dst' not found in DataFrame. Available columns: [src, to]"
    assert count(g, "MATCH (n) RETURN count(n) AS c") == 1
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS c") == 0


def test_relationship_specs_write_all_or_none_and_skip_unloaded_types():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    edges = pd.DataFrame({"source_id": [1, 1], "target_id": [2, 2]})
    specs = [
        {"source_type": "P", "target_type": "P", "connection_name": "A", "data": edges},
        {"source_type": "P", "target_type": "P", "connection_name": "B", "data": edges, "distinct": True},
        {"source_type": "P", "target_type": "Q", "connection_name": "C", "data": edges},
    ]
    with pytest.warns(UserWarning, match="relationship type 'A': 2 relationships were created on 1 distinct"):
        assert g.add_relationships_from_source(specs) == {"A": 2, "B": 1}
    assert g.add_connections_from_source([]) == {}
    broken = specs[:1] + [{"source_type": "P", "target_type": "P", "connection_name": "D",
                           "data": pd.DataFrame({"src": [1], "dst": [2]})}]
    with pytest.raises(tessel.ArgumentError) as info:
        g.add_relationships_bulk(broken)
    assert str(info.value) == (
        "Invalid argument: Relationship spec for 'D' missing required 'source_id' column. Available: [src, dst]"
    )
    for key, cls, message in [
        ("connection_name", KeyError, "\"Missing 'connection_name' in relationship spec\""),
        ("source_type", KeyError, "\"Missing 'source_type' in relationship spec\""),
        ("data", tessel.ArgumentError, "Invalid argument: Missing 'data' in relationship spec"),
    ]:
        spec = {"source_type": "P", "target_type": "P", "connection_name": "E", "data": edges}
        del spec[key]
        with pytest.raises(cls) as info:
            g.add_connections_bulk(specs[:1] + [spec])
        assert str(info.value) == message
    assert count(g, "MATCH ()-[r]->() RETURN count(r) AS c") == 3


def test_add_nodes_keeps_indexes_and_key_tuples_in_step():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE")
    g.add_nodes(pd.DataFrame({"id": range(40), "email": [f"e{i}" for i in range(40)], "k": [i % 4 for i in range(40)]}),
                "P", "id")
    g.create_index("P", "k")
    g.create_range_index("P", "k")
    # a few rows (patched), then a quarter of the type (rebuilt)
    for ids in ([3, 40], list(range(10, 22))):
        g.add_nodes(pd.DataFrame({"id": ids, "email": [f"n{i}" for i in ids], "k": [9] * len(ids)}), "P", "id")
        expected = sorted(ids)
        assert sorted(g.cypher("MATCH (p:P {k: 9}) RETURN p.id").to_list(), key=lambda r: r["p.id"]) == [
            {"p.id": i} for i in expected]
        assert g.cypher("MATCH (p:P) WHERE p.k > 8 RETURN count(*)").scalar() == len(expected)
        g.cypher("MATCH (p:P {k: 9}) SET p.k = 0")
    for taken in ("e0", "n3", "n15", "n40"):
        with pytest.raises(tessel.ConstraintViolationError):
            g.cypher("CREATE (:P {id: 99, email: $e})", params={"e": taken})
    g.cypher("CREATE (:P {id: 99, email: 'e3'})")  # node 3's old address is free again


def test_spatial_column_words_declare_the_type_s_spatial_properties():
    g = tessel.KnowledgeGraph()
    frame = pd.DataFrame({
        "id": [1, 2], "y": [59.9, 60.4], "x": [10.7, 5.3], "outline": ["POINT (10.7 59.9)", "POINT (5.3 60.4)"],
        "hy": [59.0, 60.0], "hx": [10.0, 5.0], "area": ["POLYGON ((0 0, 1 0, 1 1, 0 0))", None],
    })
    words = {"y": "Location.Lat", "x": "location.lon", "outline": "geometry", "hy": "point.Home.lat",
             "hx": "point.home.lon", "area": "shape.area"}
    g.add_nodes(frame, "Site", "id", column_types=words)
    assert g.spatial("Site") == {
        "location": ("y", "x"), "geometry": "outline", "points": {"home": ("hy", "hx")}, "shapes": {"area": "area"},
    }
    # The spatial functions read the node through its declaration.
    assert g.cypher("MATCH (n:Site {id: 1}) RETURN round(distance(n, point(59.9, 10.7))) AS d").scalar() == 0
    assert rows(g, "MATCH (n:Site) RETURN n.y AS y ORDER BY n.id") == [{"y": 59.9}, {"y": 60.4}]
    # Column types without a spatial word leave the declaration alone.
    g.add_nodes(pd.DataFrame({"id": [3], "y": [1.0]}), "Site", "id", column_types={"y": "float"})
    assert g.spatial("Site")["location"] == ("y", "x")
    for bad, message in [
        ({"y": "location.lat"}, "Incomplete location: both 'location.lat' and 'location.lon' must be specified."),
        ({"hy": "point.home"}, "Invalid spatial type 'point.home' for column 'hy'. Expected 'point.<name>.lat' or "
                               "'point.<name>.lon'."),
    ]:
        with pytest.raises(ValueError) as caught:
            g.add_nodes(frame, "Other", "id", column_types=bad)
        assert str(caught.value) == message
    assert g.spatial("Other") is None
