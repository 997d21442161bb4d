"""Writes to declared labels and relationship types: Cypher writes and bulk
loads are judged against the declarations (an unreadable bound or an
inverted interval refuses the whole write, empty intervals are reported),
loaders declare validity from their validFrom/validTo columns, and bulk
writes reach the change feed."""

import datetime
import warnings

import pandas as pd
import pytest

import tessel

D = datetime.date


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:P {id: 1, title: 'a', s: date('2020-01-01'), e: date('2021-01-01')}), "
        "(:P {id: 2, title: 'b', s: date('2020-06-01'), e: null})"
    )
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed'})")
    return g


def snapshot(g):
    return g.cypher("FOR VALID_TIME ALL MATCH (n) RETURN n.id AS id, n.s AS s, n.e AS e ORDER BY id").to_list()


@pytest.mark.parametrize(
    "query, message",
    [
        ("MATCH (p:P {id: 1}) SET p.e = date('2019-01-01')", "node '1', the from bound"),
        ("CREATE (:P {id: 3, s: date('2020-01-01'), e: date('2010-01-01')})", "node '3', the from bound"),
        ("MATCH (p:P {id: 2}) SET p.s = 'soon'", "node '2', property 's': the from bound 'soon' (STRING)"),
        ("CREATE (:P {id: 4, e: 5})", "node '4', property 'e': the to bound 5 (INTEGER)"),
        # A node that gains the declared label is judged under it.
        ("CREATE (:Q {id: 5, s: date('2020-02-01'), e: date('2020-01-01')}) WITH 1 AS x MATCH (q:Q) SET q:P",
         "node '5', the from bound"),
        # Each write is judged before the statement goes on: a later SET that
        # would mend the interval does not save the first one.
        ("MATCH (p:P {id: 1}) SET p.e = date('2019-01-01') SET p.e = date('2022-01-01') "
         "CREATE (:P {id: 6, s: date('2030-01-01'), e: date('2000-01-01')})", "node '1', the from bound"),
        ("MATCH (p:P {id: 1}) SET p.s = date('2025-01-01') SET p.e = date('2026-01-01')", "node '1', the from bound"),
        ("MERGE (p:P {id: 7}) ON CREATE SET p.s = date('2021-01-01'), p.e = date('2020-01-01')",
         "node '7', the from bound"),
        ("MATCH (p:P {id: 1}) SET p = {s: date('2022-01-01'), e: date('2021-06-01')}",
         "node '1', the from bound"),
    ],
)
def test_cypher_writes_that_break_an_interval_are_refused_whole(g, query, message):
    before = snapshot(g)
    with pytest.raises(tessel.KgError) as err:
        g.cypher(query)
    assert message in str(err.value)
    if "inverted" not in message and "bound" in message and "property" not in message:
        assert "an inverted interval under convention 'closed'" in str(err.value)
    assert snapshot(g) == before


def test_the_writes_of_one_set_row_are_one_update(g):
    # Both bounds move in one SET; the last of two writes of a bound counts.
    g.cypher("MATCH (p:P {id: 1}) SET p.s = date('2025-01-01'), p.e = date('2026-01-01')")
    g.cypher("MATCH (p:P {id: 2}) SET p.s = 'soon', p.s = date('2020-07-01')")
    g.cypher("MATCH (p:P {id: 1}) SET p += {s: date('2026-06-01'), e: date('2027-01-01')}")
    assert snapshot(g) == [{"id": 1, "s": D(2026, 6, 1), "e": D(2027, 1, 1)}, {"id": 2, "s": D(2020, 7, 1), "e": None}]


def test_only_the_declarations_that_govern_an_element_judge_its_writes():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Q {id: 1, s: date('2020-01-01')}), (:Q {id: 2, s: date('2020-01-01')}) "
             "WITH 1 AS x MATCH (q:Q {id: 1}) SET q:P")
    g.cypher("CREATE (:Person {id: 3})-[:R {f: date('2020-01-01'), t: date('2020-06-01'), "
             "g: date('2020-01-01')}]->(:Team {id: 4})")
    g.cypher("MATCH (t:Team) CREATE (t)-[:R {f: date('2020-01-01'), t: date('2020-06-01'), "
             "g: date('2020-01-01'), h: date('2020-02-01')}]->(:Person {id: 5})")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'f', to: 't', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', source_type: 'Team', from: 'g', to: 'h', "
             "convention: 'closed'})")
    # A secondary label governs its node; a node without it is not judged.
    with pytest.raises(tessel.KgError, match="node '1', the from bound"):
        g.cypher("MATCH (q:Q {id: 1}) SET q.e = date('2019-01-01')")
    g.cypher("MATCH (q:Q {id: 2}) SET q.e = date('2019-01-01')")
    # A relationship from Team answers to its keyed declaration alone.
    with pytest.raises(tessel.KgError, match="R relationship from node '3' to node '4', the from bound"):
        g.cypher("MATCH (:Person)-[r:R]->() SET r.t = date('2019-01-01')")
    g.cypher("MATCH (:Team)-[r:R]->() SET r.t = date('2019-01-01')")
    with pytest.raises(tessel.KgError, match="R relationship from node '4' to node '5', the from bound"):
        g.cypher("MATCH (:Team)-[r:R]->() SET r.h = date('2019-01-01')")


def test_empty_intervals_are_reported_once_per_statement(g):
    g.cypher("CALL db.temporal.undeclare({node: 'P'})")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed', "
             "empty_when: 'to_before_from'})")
    r = g.cypher("UNWIND [1, 2, 3] AS i CREATE (:P {id: 20 + i, s: date('2020-01-01'), "
                 "e: CASE WHEN i = 3 THEN date('2020-02-01') ELSE date('2019-12-31') END}) "
                 "WITH count(*) AS x MATCH (p:P {id: 1}) SET p.s = date('2021-01-02'), p.e = date('2021-01-01')")
    [warning] = [w for w in r.warnings if "empty interval" in w]
    assert warning.startswith("3 of 4 rows written have an empty interval under convention 'closed' with "
                              "empty_when 'to_before_from'")
    assert "the first is node '21'" in warning


def test_valid_cypher_writes_pass_and_empty_intervals_are_reported():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, s: date('2020-01-01'), e: date('2021-01-01')})")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'half_open'})")
    r = g.cypher("MATCH (p:P) SET p.e = date('2022-01-01'), p.age = 3")
    assert not [w for w in r.warnings if "empty interval" in w]
    r = g.cypher("CREATE (:P {id: 2, s: date('2020-01-01'), e: date('2020-01-01')}), (:P {id: 3})")
    [warning] = [w for w in r.warnings if "empty interval" in w]
    assert warning.startswith("1 of 2 rows written have an empty interval under convention 'half_open'")
    assert "the first is node '2'" in warning
    # Untouched bounds are not judged again.
    assert not [w for w in g.cypher("MATCH (p:P {id: 2}) SET p.age = 1").warnings if "empty" in w]


def test_relationship_writes_are_judged_under_their_declaration():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})-[:R {f: date('2020-01-01'), t: date('2020-06-01')}]->(:B {id: 2})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'f', to: 't', convention: 'closed'})")
    with pytest.raises(tessel.KgError, match="R relationship from node '1' to node '2', the from bound"):
        g.cypher("MATCH (a:A), (b:B) CREATE (a)-[:R {f: date('2021-01-01'), t: date('2020-01-01')}]->(b)")
    with pytest.raises(tessel.KgError, match="R relationship from node '1' to node '2', the from bound"):
        g.cypher("MATCH ()-[r:R]->() SET r.t = date('2019-01-01')")
    assert g.cypher("FOR VALID_TIME ALL MATCH ()-[r:R]->() RETURN count(r), max(r.t)").to_list()[0] == {
        "count(r)": 1, "max(r.t)": D(2020, 6, 1)}


def test_a_finding_names_its_endpoints_by_their_plain_id_texts():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1.0})-[:R {f: date('2020-01-01'), t: date('2020-06-01')}]->(:B {id: 'b'})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'f', to: 't', convention: 'closed'})")
    with pytest.raises(tessel.KgError, match="R relationship from node '1' to node 'b', the from bound"):
        g.cypher("MATCH ()-[r:R]->() SET r.t = date('2019-01-01')")


def test_node_loads_are_judged_by_row(g):
    frame = pd.DataFrame({
        "id": [10, 11, 12, 13],
        "s": [pd.Timestamp("2020-01-01")] * 4,
        "e": [pd.Timestamp("2021-01-01"), pd.NaT, pd.Timestamp("2020-06-01"), pd.Timestamp("2019-01-01")],
    })
    before = snapshot(g)
    with pytest.raises(tessel.KgError, match=r"row 3 \(0-based\) of the load, the from bound"):
        g.add_nodes(frame, "P", "id")
    assert snapshot(g) == before
    g.add_nodes(frame.iloc[:3], "P", "id")
    # An update that leaves the stored from after the new to is refused too.
    with pytest.raises(tessel.KgError, match=r"row 0 \(0-based\) of the load, the from bound"):
        g.add_nodes(pd.DataFrame({"id": [10], "e": [pd.Timestamp("2019-06-01")]}), "P", "id")
    assert g.cypher("FOR VALID_TIME ALL MATCH (p:P) RETURN count(p)").scalar() == 5


def test_loader_columns_declare_validity():
    g = tessel.KnowledgeGraph()
    frame = pd.DataFrame({
        "id": [1, 2, 3],
        "start": [pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), pd.NaT],
        "stop": [pd.Timestamp("2020-12-31"), pd.NaT, pd.Timestamp("2020-01-01")],
    })
    g.add_nodes(frame, "Person", "id", column_types={"start": "validFrom", "stop": "validTo"}, convention="half_open")
    rows = g.cypher("CALL db.temporal.declarations() YIELD kind, name, from, to, convention").to_list()
    assert rows == [{"kind": "node", "name": "Person", "from": "start", "to": "stop", "convention": "half_open"}]
    assert g.cypher("MATCH (n:Person) RETURN collect(n.id) AS ids", valid_at=D(2020, 6, 1)).scalar() == [1]
    # A second load with the same columns keeps the declaration; an inverted
    # row is refused before anything is written.
    bad = pd.DataFrame({"id": [4, 5], "start": [pd.Timestamp("2020-01-01")] * 2,
                        "stop": [pd.Timestamp("2020-02-01"), pd.Timestamp("2019-01-01")]})
    with pytest.raises(tessel.KgError, match=r"row 1 \(0-based\) of the load, the from bound"):
        g.add_nodes(bad, "Person", "id", column_types={"start": "validFrom", "stop": "validTo"})
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:Person) RETURN count(n)").scalar() == 3
    with pytest.raises(tessel.KgError, match="empty_when 'to_before_from' applies to convention 'closed'"):
        g.add_nodes(bad.iloc[:1], "Person", "id", column_types={"start": "validFrom", "stop": "validTo"},
                    convention="half_open", empty_when="to_before_from")
    # Other bounds on a declared type conflict with its declaration.
    with pytest.raises(tessel.KgError, match="is already declared with from 'start', to 'stop'"):
        g.add_nodes(bad.rename(columns={"stop": "until"}).iloc[:1], "Person", "id",
                    column_types={"start": "validFrom", "until": "validTo"})
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:Person) RETURN count(n)").scalar() == 3


def events(g, cursor):
    return g.cypher("CALL db.cdc.query({from: $c}) YIELD operation, nodeId RETURN operation, nodeId",
                    params={"c": cursor}).to_list()


def test_bulk_writes_reach_the_change_feed():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, s: date('2020-01-01')})")
    cursor = g.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(pd.DataFrame({"id": [1, 2], "x": [5, 6]}), "P", "id")
    got = events(g, cursor)
    assert sorted((e["operation"], e["nodeId"]) for e in got) == [("create", 2), ("update", 1)]
    cursor = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.add_relationships(pd.DataFrame({"a": [1], "b": [2]}), "R", "P", "a", "P", "b")
    assert g.cypher("CALL db.cdc.query({from: $c}) YIELD operation, elementType, relationshipType "
                    "RETURN operation, elementType, relationshipType", params={"c": cursor}).to_list() == [
        {"operation": "create", "elementType": "relationship", "relationshipType": "R"}]
    # A refused load leaves nothing in the feed.
    cursor = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'stop', convention: 'closed'})")
    cursor = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    with pytest.raises(tessel.KgError):
        g.add_nodes(
            pd.DataFrame({"id": [3], "s": [pd.Timestamp("2021-01-01")], "stop": [pd.Timestamp("2020-01-01")]}), "P", "id"
        )
    assert events(g, cursor) == []


def test_relationship_loads_declare_unkeyed_then_keyed():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": [3]}), "Team", "id")
    types = {"since": "validFrom", "until": "validTo"}
    g.add_relationships(pd.DataFrame({"a": [1], "b": [2], "since": [pd.Timestamp("2020-01-01")],
                                      "until": [pd.Timestamp("2020-12-31")]}),
                        "KNOWS", "Person", "a", "Person", "b", column_types=types)
    g.add_relationships(pd.DataFrame({"a": [3], "b": [2], "from_day": [pd.Timestamp("2021-01-01")],
                                      "to_day": [pd.NaT]}),
                        "KNOWS", "Team", "a", "Person", "b", column_types={"from_day": "validFrom", "to_day": "validTo"})
    rows = g.cypher("CALL db.temporal.declarations() YIELD name, source_type, from, to").to_list()
    assert rows == [{"name": "KNOWS", "source_type": "Team", "from": "from_day", "to": "to_day"},
                    {"name": "KNOWS", "source_type": None, "from": "since", "to": "until"}]
    q = "MATCH (s)-[:KNOWS]->() RETURN s.id AS id ORDER BY id"
    assert g.cypher(q, valid_at=D(2020, 6, 1)).column("id") == [1]
    assert g.cypher(q, valid_at=D(2021, 6, 1)).column("id") == [3]
    with pytest.raises(tessel.KgError, match=r"row 0 \(0-based\) of the load, the from bound"):
        g.add_relationships(pd.DataFrame({"a": [2], "b": [1], "since": [pd.Timestamp("2020-05-01")],
                                          "until": [pd.Timestamp("2020-01-01")]}),
                            "KNOWS", "Person", "a", "Person", "b", column_types=types)
    assert g.cypher("FOR VALID_TIME ALL MATCH ()-[r:KNOWS]->() RETURN count(r)").scalar() == 2


def test_relationship_loads_are_judged_by_row_before_they_are_written():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.add_relationships(pd.DataFrame({"a": [1], "b": [2], "f": [pd.Timestamp("2020-01-01")],
                                      "t": [pd.Timestamp("2020-06-01")]}), "R", "P", "a", "P", "b")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'f', to: 't', convention: 'half_open'})")
    count = "FOR VALID_TIME ALL MATCH ()-[r:R]->() RETURN count(r)"
    rows = pd.DataFrame({"source_id": [2, 1], "target_id": [1, 1], "f": [pd.Timestamp("2021-01-01")] * 2,
                         "t": [pd.Timestamp("2021-06-01"), pd.Timestamp("2020-01-01")]})
    with pytest.raises(tessel.KgError, match=r"row 1 \(0-based\) of the load, the from bound"):
        g.add_relationships_bulk([{"source_type": "P", "target_type": "P", "connection_name": "R", "data": rows}])
    assert g.cypher(count).scalar() == 1
    # An empty interval is written and reported once, naming the first row.
    rows["t"] = [pd.Timestamp("2021-06-01"), pd.Timestamp("2021-01-01")]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_relationships(rows, "R", "P", "source_id", "P", "target_id")
    assert [str(w.message) for w in caught if "empty interval" in str(w.message)] == [
        "1 of 2 rows written have an empty interval under convention 'half_open' (the from bound equals the to "
        "bound) and are valid at no instant; the first is row 1 (0-based) of the load. They are stored and counted "
        "in db.temporal.declarations() as empty_rows."]
    assert g.cypher(count).scalar() == 3
    # A row that updates a stored relationship keeps its stored from bound.
    with pytest.raises(tessel.KgError, match="R relationship from node '1' to node '2', the from bound 2020-01-01"):
        g.add_relationships(pd.DataFrame({"a": [1], "b": [2], "t": [pd.Timestamp("2019-01-01")]}),
                            "R", "P", "a", "P", "b")
    assert g.cypher("FOR VALID_TIME ALL MATCH (:P {id: 1})-[r:R]->(:P {id: 2}) RETURN r.t").scalar() == D(2020, 6, 1)


def test_extend_judges_the_merged_nodes_under_the_targets_declarations(g):
    before = snapshot(g)
    other = tessel.KnowledgeGraph()
    other.cypher("CREATE (:P {id: 1, e: date('2019-01-01')}), (:P {id: 9, s: date('2020-01-01')})")
    with pytest.raises(tessel.ArgumentError, match="extend: node '1', the from bound 2020-01-01"):
        g.extend(other)
    assert snapshot(g) == before


def test_a_stored_calculation_into_a_declared_bound_is_judged_before_it_is_written():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, s: date('2020-01-01'), amount: 5, day: '2019-01-01'})")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'until', convention: 'closed'})")
    stored = "FOR VALID_TIME ALL MATCH (p:P) RETURN p.until AS until"
    with pytest.raises(tessel.KgError, match=r"node '1', property 'until': the to bound 10(\.0)? \(FLOAT\)"):
        g.select("P").calculate("amount * 2", store_as="until")
    with pytest.raises(tessel.KgError, match=r"node '1', the from bound 2020-01-01 \('s'\) is after the to bound"):
        g.select("P").calculate("day", store_as="until")
    assert g.cypher(stored).scalar() is None


def test_stub_nodes_of_a_relationship_load_are_judged_under_their_declaration():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["2020-01-01"]}), "P", "id", node_title_field="name")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 'title', to: 'until', convention: 'closed'})")
    with pytest.raises(tessel.KgError, match="node '2', property 'title': the from bound 'Bobby' \\(STRING\\)"):
        g.add_relationships(pd.DataFrame({"a": [1], "b": [2], "bn": ["Bobby"]}), "R", "P", "a", "P", "b",
                            target_title_field="bn")
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN count(n)").scalar() == 1


def test_extend_judges_relationships_it_merges_into_stored_ones():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})-[:R {f: date('2020-01-01'), t: date('2020-06-01')}]->(:P {id: 2})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'f', to: 't', convention: 'closed'})")
    other = tessel.KnowledgeGraph()
    other.cypher("CREATE (:P {id: 1})-[:R {t: date('2019-01-01')}]->(:P {id: 2})")
    with pytest.raises(tessel.ArgumentError, match="extend: R relationship from node '1' to node '2', the from bound"):
        g.extend(other)
    assert g.cypher("FOR VALID_TIME ALL MATCH ()-[r:R]->() RETURN r.t").scalar() == D(2020, 6, 1)
