"""Change-data capture through CALL: enabling and its refusals, events read
after a cursor exactly once, maxRows and cursor adoption, and disabling."""

import re

import pytest

import tessel

CURSOR = re.compile(r"^cdc:[0-9a-f]{16}:[0-9a-f]{16}$")


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 0, title: 'z'})")  # before capture: never reported
    return g


def read(g, cursor, **extra):
    params = {"c": cursor, **extra}
    cap = ", maxRows: $m" if "m" in extra else ""
    q = f"CALL db.cdc.query({{from: $c{cap}}}) YIELD id, seq, operation, elementType, nodeType, nodeId, relationshipType"
    return g.cypher(q, params=params).to_list()


def test_enable_answers_and_refusals(g):
    row = g.cypher("CALL db.cdc.enable() YIELD enabled, capacity, enrichment, cursor").to_list()[0]
    assert (row["enabled"], row["capacity"], row["enrichment"]) == (True, 65536, "off")
    assert re.match(r"^cdc:[0-9a-f]{16}:0{16}$", row["cursor"])
    refusals = [
        ("CALL db.cdc.enable({capacity: 0})",
         "db.cdc.enable: 'capacity' must be a positive integer number of events, got Int64(0)."),
        ("CALL db.cdc.enable({capacity: 20000000})", "exceeds the maximum of 10000000 events"),
        ("CALL db.cdc.enable({enrichment: 'diff'})", "db.cdc.enable: 'enrichment' does not accept 'diff'."),
        ("CALL db.cdc.enable({enrichment: 1})", "'enrichment' must be the string 'off' or 'full', got Int64(1)."),
        ("CALL db.cdc.disable({x: 1})",
         "db.cdc.disable: unknown parameter 'x'. Accepted: (none \u2014 this procedure takes no parameters)."),
        ("CALL db.cdc.query({from: 'nope'})", "is not a change-stream cursor"),
        ("CALL db.cdc.query({maxRows: 0})", "'maxRows' must be a positive integer number of rows, got Int64(0)."),
    ]
    for query, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(query)
        assert text in str(err.value), query
    # Upper-case enrichment is accepted; a reconfiguration keeps the epoch.
    again = g.cypher("CALL db.cdc.enable({enrichment: 'FULL', capacity: 10}) YIELD cursor, enrichment").to_list()[0]
    assert again["enrichment"] == "full" and again["cursor"][:20] == row["cursor"][:20]


def test_events_after_a_cursor_come_back_exactly_once(g):
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CREATE (:P {id: 1, title: 'a'})-[:K {w: 1}]->(:P {id: 2, title: 'b'})")
    g.cypher("MATCH (n:P {id: 1}) SET n.x = 5")
    g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    rows = read(g, start)
    assert [(r["operation"], r["elementType"], r["nodeId"] or r["relationshipType"]) for r in rows] == [
        ("create", "node", 1),
        ("create", "node", 2),
        ("create", "relationship", "K"),
        ("update", "node", 1),
        ("delete", "relationship", "K"),
        ("delete", "node", 2),
    ]
    assert all(CURSOR.match(r["id"]) for r in rows)
    # A consumer that read in pages of two adopts the last row's id each time.
    seen, cursor = [], start
    while page := read(g, cursor, m=2):
        seen += [r["seq"] for r in page]
        cursor = page[-1]["id"]
    assert seen == [r["seq"] for r in rows]
    assert read(g, g.cypher("CALL db.cdc.current() YIELD id").scalar()) == []
    # A failed statement publishes nothing.
    with pytest.raises(tessel.KgError):
        g.cypher("CREATE (:P {id: 9, title: 'q'}) WITH 1 AS x RETURN 1 / 0")
    assert read(g, cursor) == []


def test_capacity_evicts_the_oldest_and_disable_discards_the_log(g):
    g.cypher("CALL db.cdc.enable({capacity: 2})")
    for i in range(4):
        g.cypher("CREATE (:P {id: $i, title: 't'})", params={"i": 10 + i})
    status = g.cypher("CALL db.cdc.status() YIELD buffered, earliest, current").to_list()[0]
    assert status == {"buffered": 2, "earliest": 3, "current": 4}
    assert [r["nodeId"] for r in read(g, g.cypher("CALL db.cdc.earliest() YIELD id").scalar())] == [12, 13]
    assert g.cypher("CALL db.cdc.disable() YIELD enabled, wasEnabled").to_list() == [
        {"enabled": False, "wasEnabled": True}
    ]
    assert g.cypher("CALL db.cdc.disable() YIELD wasEnabled").scalar() is False
    assert g.cypher("CALL db.cdc.status() YIELD enabled, epoch").to_list() == [{"enabled": False, "epoch": None}]
    with pytest.raises(tessel.KgError, match="db.cdc.query: change data capture is not enabled on this graph. "):
        g.cypher("CALL db.cdc.query()")
