"""The valid_at call option: how it is read and where it puts the FOR context."""
import datetime

import pytest

import tessel
from tessel import KnowledgeGraph

DECLARATION = "FOR VALID_TIME AS OF needs a validity declaration, and this graph has none"


@pytest.fixture
def g():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {x: 1}), (:A {x: 2})")
    return g


def statement_entry(g, entry):
    return {
        "graph": lambda: g.cypher,
        "snapshot": lambda: g.freeze().cypher,
        "session": lambda: g.session().cypher,
        "transaction": lambda: g.begin_read().cypher,
    }[entry]()


@pytest.mark.parametrize("entry", ["graph", "snapshot", "session", "transaction"])
def test_valid_at_on_the_cypher_entries(g, entry):
    run = statement_entry(g, entry)
    # Absent or None: the statement as written.
    assert run("MATCH (n:A) RETURN count(n) AS c", valid_at=None).scalar() == 2
    # "all" in any letter case runs as FOR VALID_TIME ALL.
    for marker in ("all", "ALL", "aLl", " all\t"):
        assert run("MATCH (n:A) RETURN count(n) AS c", valid_at=marker).scalar() == 2
    # An instant is put in front as FOR VALID_TIME AS OF, which this graph
    # (no validity declarations) refuses with the engine's text.
    for instant in (datetime.date(2024, 1, 31), datetime.datetime(2024, 1, 31, 12, 30), "2024-01-31"):
        with pytest.raises(tessel.KgError, match=DECLARATION):
            run("MATCH (n:A) RETURN count(n) AS c", valid_at=instant)


@pytest.mark.parametrize(
    "valid_at, error, message",
    [
        ("al", ValueError, "valid_at: 'al' (STRING) is not a date or datetime"),
        ("alls", ValueError, "valid_at: 'alls' (STRING) is not a date or datetime"),
        ("2020-13-45", ValueError, "valid_at: '2020-13-45' (STRING) is not a date or datetime"),
        (5, ValueError, "valid_at: 5 (INTEGER) is not a date or datetime"),
        (3.5, ValueError, "valid_at: 3.5 (FLOAT) is not a date or datetime"),
        (True, ValueError, "valid_at: true (BOOLEAN) is not a date or datetime"),
        (object(), TypeError, "Query parameter $valid_at has unsupported Python type 'object'"),
    ],
)
def test_unusable_valid_at(g, valid_at, error, message):
    with pytest.raises(error) as info:
        g.cypher("MATCH (n) RETURN n", valid_at=valid_at)
    assert str(info.value) == message
    with pytest.raises(error) as info:
        g.freeze().cypher("MATCH (n) RETURN n", valid_at=valid_at)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "valid_at, added",
    [
        ("all", "FOR VALID_TIME ALL"),
        (datetime.date(2024, 1, 31), "FOR VALID_TIME AS OF date('2024-01-31')"),
        # A timestamp keeps its fraction of a second.
        (datetime.datetime(2024, 1, 31, 12, 30, 5, 250000), "FOR VALID_TIME AS OF datetime('2024-01-31T12:30:05.250')"),
        # A text that reads as an instant is kept as written.
        ("2020-06-30", "FOR VALID_TIME AS OF date('2020-06-30')"),
        ("2020-06-30T12:00:00", "FOR VALID_TIME AS OF datetime('2020-06-30T12:00:00')"),
    ],
)
@pytest.mark.parametrize("entry", ["graph", "snapshot", "session", "transaction"])
def test_a_second_context_is_refused(g, valid_at, added, entry):
    run = statement_entry(g, entry)
    for query in ("FOR VALID_TIME ALL MATCH (n) RETURN n", "EXPLAIN for valid_time all MATCH (n) RETURN n"):
        with pytest.raises(ValueError) as info:
            run(query, valid_at=valid_at)
        assert str(info.value) == (
            f"the query already has a FOR \u2026 context and valid_at= adds another ({added}); "
            "a statement takes one context, so drop one of them"
        )


def test_freeze_valid_at_arguments(g):
    with pytest.raises(ValueError) as info:
        g.freeze(valid_at=datetime.date(2024, 1, 31))
    assert str(info.value) == (
        "FOR VALID_TIME AS OF needs a validity declaration, and this graph has none; declare one with CALL "
        "db.temporal.declare(...)"
    )
    with pytest.raises(ValueError, match="a snapshot is as of one instant"):
        g.freeze(valid_at="all")
    with pytest.raises(ValueError, match=r"valid_at: 3 \(INTEGER\) is not a date or datetime"):
        g.freeze(valid_at=3)
    with pytest.raises(TypeError, match=r"\$valid_at has unsupported Python type 'object'"):
        g.freeze(valid_at=object())
    assert repr(g.freeze(valid_at=None)) == "FrozenGraph(nodes=2, types=1)"
    # A session's snapshot takes the same argument.
    with pytest.raises(ValueError, match="needs a validity declaration"):
        g.session().snapshot(valid_at=datetime.date(2024, 1, 31))


def dated_graph():
    """Persons A (2020), B (from 2019), C (from 2022); A-HOME->B valid since
    2020, B-HOME->C valid from 2023."""
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {name: 'A', start: date('2020-01-01'), stop: date('2020-12-31')}), "
        "(b:Person {name: 'B', start: date('2019-01-01')}), (c:Person {name: 'C', start: date('2022-01-01')}), "
        "(a)-[:HOME {since: date('2020-01-01')}]->(b), (b)-[:HOME {since: date('2023-01-01')}]->(c)"
    )
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({relationship: 'HOME', from: 'since', to: 'until', convention: 'closed'})")
    return g


def test_the_result_echoes_the_valid_time_context():
    g = dated_graph()
    r = g.cypher("FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Person) RETURN count(p) AS n")
    assert r.scalar() == 1
    echo = r.diagnostics["temporal"]
    assert list(echo) == ["axis", "source", "instant", "targets", "hidden", "endpoint_invalid", "route", "retrieval",
                          "slice", "session_version"]
    # The statement reaches Person alone: A and C are out of their intervals.
    assert echo == {"axis": "VALID_TIME", "source": "explicit", "instant": "2021-06-01", "targets": ["(:Person)"],
                    "hidden": {"(:Person)": 2}, "endpoint_invalid": 0, "route": "guarded", "retrieval": None,
                    "slice": False, "session_version": echo["session_version"]}
    assert isinstance(echo["session_version"], int)
    # Reaching HOME too: B-HOME->C is out of its interval; A-HOME->B is
    # valid itself but loses its source.
    homes = g.cypher("FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Person)-[h:HOME]->() RETURN count(h) AS n")
    assert homes.scalar() == 0
    echo = homes.diagnostics["temporal"]
    assert (echo["targets"], echo["hidden"], echo["endpoint_invalid"], echo["route"]) == (
        ["(:Person)", "[:HOME]"], {"(:Person)": 2, "[:HOME]": 1}, 1, "guarded")
    # Reaching no declaration: nothing to hide, the plain route.
    g.cypher("CREATE (:Place {name: 'P'})")
    echo = g.cypher("FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Place) RETURN count(p) AS n").diagnostics[
        "temporal"]
    assert (echo["targets"], echo["hidden"], echo["endpoint_invalid"], echo["route"]) == ([], {}, 0, "plain")

    at_noon = g.cypher("MATCH (p:Person) RETURN count(p) AS n", valid_at=datetime.datetime(2020, 6, 1, 12, 0))
    assert at_noon.scalar() == 2
    echo = at_noon.diagnostics["temporal"]
    assert (echo["instant"], echo["hidden"], echo["endpoint_invalid"], echo["route"]) == (
        "2020-06-01T12:00:00", {"(:Person)": 1}, 0, "guarded")

    # The default context reads as of today.
    echo = g.cypher("MATCH (p:Person)-[:HOME]->() RETURN count(p) AS n").diagnostics["temporal"]
    assert (echo["source"], echo["instant"]) == ("default", datetime.date.today().isoformat())
    assert (echo["hidden"], echo["endpoint_invalid"]) == ({"(:Person)": 1, "[:HOME]": 0}, 1)

    every = g.cypher("FOR VALID_TIME ALL MATCH (p:Person) RETURN count(p) AS n")
    assert every.scalar() == 3
    assert every.diagnostics["temporal"] == {
        "axis": "VALID_TIME", "source": "all", "instant": "all", "targets": [], "hidden": {}, "endpoint_invalid": None,
        "route": "plain", "retrieval": None, "slice": False, "session_version": echo["session_version"]}

    # Nothing hidden: the plain route, every target counted 0.
    plain = KnowledgeGraph()
    plain.cypher("CREATE (:Person {start: date('2020-01-01')})")
    plain.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    echo = plain.cypher("FOR VALID_TIME AS OF date('2021-01-01') MATCH (p) RETURN p").diagnostics["temporal"]
    assert (echo["hidden"], echo["endpoint_invalid"], echo["route"]) == ({"(:Person)": 0}, 0, "plain")


def test_the_echo_names_a_declaration_per_source_label_with_its_source():
    g = KnowledgeGraph()
    g.cypher("CREATE (a:Team)-[:KNOWS {x: date('2020-01-01'), y: date('2020-02-01')}]->(b:Team), "
             "(:P)-[:KNOWS {x: date('2020-01-01')}]->(b)")
    g.cypher("CALL db.temporal.declare({relationship: 'KNOWS', source_type: 'Team', from: 'x', to: 'y', "
             "convention: 'closed'})")
    r = g.cypher("FOR VALID_TIME AS OF date('2021-01-01') MATCH ()-[k:KNOWS]->() RETURN count(k) AS c")
    assert r.scalar() == 1
    echo = r.diagnostics["temporal"]
    assert (echo["targets"], echo["hidden"], echo["endpoint_invalid"]) == (
        ["[:KNOWS from :Team]"], {"[:KNOWS from :Team]": 1}, 0)


def test_a_statement_is_masked_by_the_declarations_it_reaches_alone():
    g = KnowledgeGraph()
    g.cypher("CREATE (a:Person {s: date('2020-01-01')}), (:Person {s: date('2030-01-01')}), "
             "(x:Place {s: date('2030-01-01')}), (a)-[:HOME {since: date('2020-01-01')}]->(x)")
    for label in ("Person", "Place"):
        g.cypher(f"CALL db.temporal.declare({{node: '{label}', from: 's', to: 'e', convention: 'closed'}})")
    g.cypher("CALL db.temporal.declare({relationship: 'HOME', from: 'since', to: 'until', convention: 'closed'})")
    at = "FOR VALID_TIME AS OF date('2021-01-01') "
    # Place is out of reach: its hidden node does not cost HOME its end.
    people = g.cypher(at + "MATCH (a:Person)-[h:HOME]->(b:Person) RETURN count(h) AS c")
    assert people.scalar() == 0
    echo = people.diagnostics["temporal"]
    assert (echo["targets"], echo["hidden"], echo["endpoint_invalid"]) == (
        ["(:Person)", "[:HOME]"], {"(:Person)": 1, "[:HOME]": 0}, 0)
    # An unlabelled end reaches Place too.
    anywhere = g.cypher(at + "MATCH (a:Person)-[h:HOME]->(b) RETURN count(h) AS c")
    assert anywhere.scalar() == 0
    echo = anywhere.diagnostics["temporal"]
    assert (echo["hidden"], echo["endpoint_invalid"]) == ({"(:Person)": 1, "(:Place)": 1, "[:HOME]": 0}, 1)


def test_explain_echoes_the_context_it_would_read_under():
    g = dated_graph()
    plan = g.cypher("EXPLAIN FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Person) RETURN count(p) AS n")
    echo = plan.diagnostics["temporal"]
    assert (echo["source"], echo["instant"], echo["targets"], echo["hidden"], echo["endpoint_invalid"]) == (
        "explicit", "2021-06-01", ["(:Person)"], {"(:Person)": 2}, 0)
    # EXPLAIN never takes the plain route, even where nothing is hidden.
    plain = KnowledgeGraph()
    plain.cypher("CREATE (:Person {start: date('2020-01-01')})")
    plain.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    echo = plain.cypher("EXPLAIN FOR VALID_TIME AS OF date('2021-01-01') MATCH (p) RETURN p").diagnostics["temporal"]
    assert (echo["hidden"], echo["route"]) == ({"(:Person)": 0}, "guarded")
    assert g.cypher("EXPLAIN MATCH (p:Person) RETURN p").diagnostics["temporal"]["source"] == "default"
    every = g.cypher("EXPLAIN FOR VALID_TIME ALL MATCH (p:Person) RETURN p").diagnostics["temporal"]
    assert (every["instant"], every["route"]) == ("all", "plain")
    # An instant that does not resolve leaves no echo and no error on EXPLAIN.
    bad = g.cypher("EXPLAIN FOR VALID_TIME AS OF $at MATCH (p:Person) RETURN p", params={"at": 42})
    assert (bad.diagnostics or {}).get("temporal") is None


def test_explain_names_the_declarations_the_statement_reaches():
    g = dated_graph()
    g.cypher("CREATE (:Place {name: 'P'})")
    first = lambda text, **kw: g.cypher("EXPLAIN " + text, **kw).to_list()[0]["operation"]
    both = "targets=(:Person [start, stop] closed), [:HOME [since, until] closed] instant: per execution"
    assert first("MATCH (a:Person)-[:HOME]->(b:Person) RETURN b", valid_at="2021-06-01") == \
        "ValidTimeContext axis=VALID_TIME " + both
    # An untyped relationship reaches every type, an unlabelled node every label.
    assert first("MATCH (a:Person)-[r]->(b:Person) RETURN b", valid_at="2021-06-01").endswith(both)
    assert first("MATCH (p:Place) RETURN p") == \
        "ValidTimeContext axis=VALID_TIME targets=no declared targets instant: per execution (default: today)"
    assert first("MATCH (p) RETURN p") == \
        "ValidTimeContext axis=VALID_TIME targets=(:Person [start, stop] closed) instant: per execution (default: today)"


def test_a_write_echoes_that_it_reads_every_version():
    g = dated_graph()
    echo = g.cypher("CREATE (:Person {name: 'D', start: date('2030-01-01')})").diagnostics["temporal"]
    assert (echo["source"], echo["instant"], echo["targets"], echo["hidden"], echo["route"]) == (
        "skipped:write", "all", [], {}, "plain")
    echo = g.cypher("FOR VALID_TIME ALL MATCH (p:Person {name: 'D'}) SET p.seen = true").diagnostics["temporal"]
    assert (echo["source"], echo["instant"]) == ("all", "all")


def test_no_echo_without_a_context_or_declarations(g):
    for query in ("MATCH (n:A) RETURN count(n) AS c", "FOR VALID_TIME ALL MATCH (n:A) RETURN count(n) AS c",
                  "CREATE (:A {x: 3})"):
        assert (g.cypher(query).diagnostics or {}).get("temporal") is None


def test_procedures_that_enumerate_elements_are_refused_under_an_instant():
    g = dated_graph()
    as_of = "FOR VALID_TIME AS OF date('2021-06-01') "
    refusal = ("procedure {} enumerates graph elements and is not valid-time aware, so it cannot run under FOR "
               "VALID_TIME AS OF; metadata procedures such as db.labels and db.temporal.declarations can, and so can "
               "the graph algorithms (pagerank, louvain, connected_components, \u2026) and the embedding queries")
    # The first such CALL in clause order is named as written, also inside a subquery.
    for query, name in [
        ("CALL db.cdc.query({}) YIELD seq RETURN seq", "db.cdc.query"),
        ("MATCH (p:Person) CALL { CALL DB.CDC.Query({}) YIELD seq RETURN seq } RETURN p, seq", "DB.CDC.Query"),
    ]:
        with pytest.raises(tessel.KgError) as caught:
            g.cypher(as_of + query)
        assert str(caught.value).endswith(refusal.format(name)), str(caught.value)
        with pytest.raises(tessel.KgError):
            g.cypher(query, valid_at=datetime.date(2021, 6, 1))
    # Metadata procedures and the graph algorithms run under the instant.
    assert g.cypher(as_of + "CALL db.labels() YIELD label RETURN label").to_list() == [{"label": "Person"}]
    assert len(g.cypher(as_of + "CALL pagerank() YIELD node, score RETURN node, score").to_list()) == 1


def test_the_graph_default_reaches_the_procedures_that_honour_it():
    g = dated_graph()
    g.set_valid_time_default("2021-06-01")
    # An algorithm reads at the default's instant (only B is valid then) ...
    ranked = g.cypher("CALL pagerank() YIELD node RETURN node.name AS node")
    assert ranked.to_list() == [{"node": "B"}]
    assert ranked.diagnostics["temporal"]["source"] == "default"
    # ... while a procedure that enumerates elements skips the default and reads every version.
    g.cypher("CALL db.cdc.enable()")
    changes = g.cypher("CALL db.cdc.query({}) YIELD seq RETURN count(seq) AS n")
    assert changes.diagnostics["temporal"]["source"] == "skipped:procedure"


@pytest.mark.parametrize("index_cap", [None, "0"])
def test_a_declaration_bounded_by_the_title_reads_each_node_title(monkeypatch, index_cap):
    import pandas as pd
    if index_cap is not None:
        # No endpoint index fits: every node is tested on its own.
        monkeypatch.setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", index_cap)
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"key": [1, 2], "start": pd.to_datetime(["2030-01-01", "2010-01-01"])}), "P", "key",
                "start")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 'title', to: 'stop', convention: 'closed'})")
    at = "FOR VALID_TIME AS OF date('2021-01-01') "
    assert [row["id"] for row in g.cypher(at + "MATCH (n:P) RETURN n.id AS id")] == [2]
    assert g.cypher(at + "MATCH (n:P) RETURN count(n) AS c").scalar() == 1
    assert g.cypher(at + "MATCH (n:P) RETURN count(n) AS c").diagnostics["temporal"]["hidden"] == {"(:P)": 1}
    # The fluent filter reads the same bound.
    assert g.select("P").valid_at("2021-01-01").titles() == [datetime.date(2010, 1, 1)]
