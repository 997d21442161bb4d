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


@pytest.mark.parametrize("name", ["db.cdc.enable", "DB.CDC.ENABLE", "tessel.db.cdc.enable", "Tessel.DB.cdc.Enable"])
def test_every_spelling_of_a_writing_procedure_runs_as_a_write(g, name):
    assert g.cypher(f"CALL {name}() YIELD enabled").scalar() is True
    assert g.cypher("CALL db.cdc.status() YIELD enabled").scalar() is True


def test_a_commit_s_events_follow_each_element_s_last_touch(g):
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CREATE (a:P {id: 1}), (b:P {id: 2}) WITH a, b SET a.w = 1")
    g.cypher("CREATE (c:P {id: 3}) WITH c DELETE c")
    events = [(e["operation"], e["nodeId"]) for e in read(g, start)]
    assert events == [("create", 2), ("create", 1), ("delete", 3)]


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


@pytest.mark.parametrize("count", [1, 16, 17, 40])
def test_each_element_a_statement_writes_is_one_event(g, count):
    # Every node and relationship is written twice in the statement; the
    # events name each once, in the order they were first written.
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i})-[:K]->(:P {id: 1000 + i})", params={"n": count})
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("MATCH (a:P)-[k:K]->(b:P) SET a.x = 1, k.w = 1, b.x = 1, a.y = 2, k.v = 2, b.y = 2")
    rows = read(g, start)
    nodes = [r["nodeId"] for r in rows if r["elementType"] == "node"]
    assert sorted(nodes) == sorted([*range(1, count + 1), *range(1001, 1001 + count)])
    assert sum(r["elementType"] == "relationship" for r in rows) == count
    assert {r["operation"] for r in rows} == {"update"}


def test_after_images_carry_the_aliased_id_and_title():
    import pandas as pd

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2], "name": ["a", "b"], "age": [3, 4]}), "Person", "pid", "name")
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("MATCH (p:Person {id: 1}) SET p.age = 9")
    (row,) = g.cypher("CALL db.cdc.query({from: $c}) YIELD nodeType, nodeId, state", params={"c": start}).to_list()
    assert (row["nodeType"], row["nodeId"]) == ("Person", 1)
    assert row["state"]["after"] == {"labels": [], "properties": {"age": 9, "name": "a", "pid": 1}, "title": "a"}


def test_after_images_show_each_node_as_stored():
    # Column-stored nodes (a null cell left out) and nodes that hold their
    # own properties; reserved names never show among the properties.
    import pandas as pd

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "age": [3, 4], "nick": ["a", None]}), "Person", "id")
    g.cypher("CREATE (:P:Tag {id: 7, title: 't', n: 1, s: 'x'})")
    start = g.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
    g.cypher("MATCH (p:Person {id: 1}) SET p.age = 9, p:VIP")
    g.cypher("MATCH (p:Person {id: 2}) SET p.nick = null")
    g.cypher("MATCH (p:P {id: 7}) SET p.n = 2 REMOVE p.s")
    g.cypher("MATCH (p:P {id: 7}) SET p.title = 5, p.type = 3")
    rows = g.cypher("CALL db.cdc.query({from: $c}) YIELD nodeId, state", params={"c": start}).to_list()
    assert [(r["nodeId"], r["state"]["after"]) for r in rows] == [
        (1, {"labels": ["VIP"], "properties": {"age": 9, "nick": "a"}, "title": 1}),
        (2, {"labels": [], "properties": {"age": 4}, "title": 2}),
        (7, {"labels": ["Tag"], "properties": {"n": 2}, "title": "t"}),
        (7, {"labels": ["Tag"], "properties": {"n": 2}, "title": 5}),
    ]


def test_after_images_of_column_stored_nodes_read_by_name():
    # Columns that do not arrive in name order: the after-image still finds
    # each property by name, so only the changed one reads as changed.
    import pandas as pd

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "zeta": ["z", "y"], "alpha": ["a", "b"], "mid": [0, 1]}), "Person", "id")
    start = g.cypher("CALL db.cdc.enable({enrichment: 'full'}) YIELD cursor").scalar()
    g.cypher("MATCH (p:Person {id: 1}) SET p.mid = 5")
    g.cypher("MATCH (p:Person {id: 2}) SET p.zeta = 'w'")

    def changed(name):
        q = "CALL db.cdc.query({from: $c, selectors: [{changesTo: [$n]}]}) YIELD nodeId RETURN nodeId"
        return g.cypher(q, params={"c": start, "n": name}).column("nodeId")

    assert [changed(n) for n in ("alpha", "mid", "zeta")] == [[], [1], [2]]
    after = g.cypher("CALL db.cdc.query({from: $c}) YIELD state RETURN state", params={"c": start}).column("state")
    assert after[0]["after"] == {"labels": [], "properties": {"alpha": "a", "mid": 5, "zeta": "z"}, "title": 1}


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


def test_a_cursor_is_read_by_its_two_hex_fields_and_checked_against_the_log(g):
    g.cypher("CALL db.cdc.enable({capacity: 2})")
    for i in range(4):
        g.cypher("CREATE (:P {id: $i, title: 't'})", params={"i": 10 + i})
    earliest = g.cypher("CALL db.cdc.earliest() YIELD id").scalar()  # after change 2; changes 3 and 4 kept
    epoch = earliest[4:20]
    # Either case of hex digits, and a '+' in place of a field's first digit.
    for spelling in (earliest.upper().replace("CDC:", "cdc:"), f"cdc:{epoch}:+000000000000002"):
        assert [r["nodeId"] for r in read(g, spelling)] == [12, 13], spelling
    not_a_cursor = (
        "db.cdc.query: '{}' is not a change-stream cursor. A cursor is the opaque string db.cdc.current() or "
        "db.cdc.earliest() returns \u2014 pass one of those back unmodified rather than building one."
    )
    refusals = [
        (earliest[:-1], not_a_cursor.format(earliest[:-1])),
        (earliest[:-1] + "g", not_a_cursor.format(earliest[:-1] + "g")),
        ("cdx" + earliest[3:], not_a_cursor.format("cdx" + earliest[3:])),
        (f"cdc:{epoch}:0000000000000005",
         "db.cdc.query: this cursor addresses change 5, and this log has published only up to change 4. A cursor "
         "is the opaque string db.cdc.current() or db.cdc.earliest() returns, and neither can name a change that "
         "does not exist \u2014 so this one was built, edited, or carried over from somewhere else. Pass back a "
         "cursor this log gave you."),
        (f"cdc:{epoch}:0000000000000000",
         "db.cdc.query: this cursor is too old \u2014 it asks for change 1 but the oldest change still retained is "
         "3. The log is a bounded ring, so a consumer that falls further behind than its capacity loses the gap for "
         "good. Resync with db.cdc.earliest() and accept the gap, or raise the retention with CALL "
         "db.cdc.enable({capacity: <larger>})."),
    ]
    for cursor, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            read(g, cursor)
        assert str(err.value).endswith(text), cursor


def test_selectors_filter_at_read_time(g):
    g.cypher("CALL db.cdc.enable()")
    start = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CREATE (:P:VIP {id: 1, title: 'a'})-[:K]->(:Q {id: 2, title: 'b'})")
    g.cypher("MATCH (n:Q) DETACH DELETE n")

    def select(selectors):
        q = "CALL db.cdc.query({from: $c, selectors: $s}) YIELD operation, elementType, nodeId, relationshipType"
        return [
            (r["operation"], r["nodeId"] or r["relationshipType"])
            for r in g.cypher(q, params={"c": start, "s": selectors}).to_list()
        ]

    assert select([{"operation": "delete"}]) == [("delete", "K"), ("delete", 2)]
    assert select([{"nodeType": "P"}, {"relationshipType": "K", "operation": "create"}]) == [
        ("create", 1),
        ("create", "K"),
    ]
    assert select([{"labels": ["VIP"]}]) == [("create", 1)]
    assert select([{"nodeId": 2, "elementType": "node"}]) == [("create", 2), ("delete", 2)]
    assert select([{"nodeId": 2.0}]) == []  # ids compare structurally
    refusals = [
        ({"s": [{}]}, "an empty selector map constrains nothing"),
        ({"s": [{"nodetype": "P"}]}, "unknown selector key 'nodetype'. Accepted: elementType, operation, nodeType"),
        ({"s": [{"operation": "d"}]}, "'operation' must be 'create', 'update' or 'delete', got 'd'."),
        ({"s": [{"labels": []}]}, "selector key 'labels' was given an empty list"),
        ({"s": [{"labels": "VIP"}]}, "selector key 'labels' must be a list of strings, got String(\"VIP\")."),
        ({"s": [{"labels": ["VIP", 3]}]}, "selector key 'labels' must be a string, got Int64(3)."),
        ({"s": [{"operation": 5}]}, "selector key 'operation' must be a string, got Int64(5)."),
        ({"s": [{"elementType": None}]}, "selector key 'elementType' must be a string, got Null."),
        ({"s": [{"changesTo": ["x"]}]}, "this log captures no before-image (enrichment is 'off')"),
        ({"s": {"nodeType": "P"}}, "'selectors' must be a list of maps"),
    ]
    for params, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher("CALL db.cdc.query({selectors: $s})", params=params)
        assert text in str(err.value), params


def test_full_enrichment_carries_before_images():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', n: 1}), (:P {id: 2, title: 'b', n: 5})")
    start = g.cypher("CALL db.cdc.enable({enrichment: 'full'}) YIELD cursor").scalar()
    g.cypher("MATCH (p:P {id: 1}) SET p.n = 2, p:VIP")
    g.cypher("MATCH (p:P {id: 1}) SET p.n = 3, p.title = 'c'")
    g.cypher("CREATE (:P {id: 3, n: 7})")
    g.cypher("MATCH (p:P {id: 2}) DELETE p")
    rows = g.cypher("CALL db.cdc.query({from: $c}) YIELD operation, nodeId, state RETURN operation, nodeId, state",
                    params={"c": start}).to_list()
    states = [(r["operation"], r["nodeId"], r["state"]["before"]) for r in rows]
    # The before-image carries the labels the node had then (VIP came with the statement).
    assert states[0] == ("update", 1, {"title": "a", "labels": [], "properties": {"n": 1}})
    # A second statement's before-image is the state the first one left.
    assert states[1] == ("update", 1, {"title": "a", "labels": ["VIP"], "properties": {"n": 2}})
    assert states[2] == ("create", 3, None)
    assert states[3] == ("delete", 2, {"title": "b", "labels": [], "properties": {"n": 5}})
    changed = g.cypher("CALL db.cdc.query({from: $c, selectors: [{changesTo: ['n']}]}) YIELD nodeId RETURN nodeId",
                       params={"c": start}).column("nodeId")
    assert changed == [1, 1, 3, 2]
    # A deleted node's image keeps its labels; relationship updates and
    # deletes carry the relationship's properties before the statement.
    g.cypher("CREATE (:P:VIP {id: 5, title: 'e', n: 8})")
    mark = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("MATCH (p:P {id: 5}) CREATE (p)-[:R {w: 1}]->(:Q {id: 9})")
    g.cypher("MATCH ()-[r:R]->() SET r.w = 2 SET r.w = 3")
    g.cypher("MATCH ()-[r:R]->() DELETE r")
    g.cypher("MATCH (p:P {id: 5}) DETACH DELETE p")
    rows = g.cypher("CALL db.cdc.query({from: $c}) YIELD operation, elementType, state "
                    "RETURN operation, elementType, state", params={"c": mark}).to_list()
    befores = [(r["operation"], r["elementType"], r["state"]["before"]) for r in rows]
    assert ("update", "relationship", {"properties": {"w": 1}}) in befores
    assert ("delete", "relationship", {"properties": {"w": 3}}) in befores
    assert ("delete", "node", {"title": "e", "labels": ["VIP"], "properties": {"n": 8}}) in befores
    # Under 'off' no before-image is kept.
    g.cypher("CALL db.cdc.enable({enrichment: 'off'})")
    mark = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("MATCH (p:P {id: 1}) SET p.n = 4")
    row = g.cypher("CALL db.cdc.query({from: $c}) YIELD state RETURN state", params={"c": mark}).to_list()
    assert [r["state"]["before"] for r in row] == [None]


def test_a_transaction_reaches_the_stream_only_when_it_commits(g):
    start = g.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
    types = lambda: [r["nodeType"] for r in read(g, start)]  # noqa: E731
    tx = g.begin()
    tx.cypher("CREATE (:Draft {id: 1})")
    assert types() == [], "an open transaction's changes are not published"
    tx.rollback()
    assert types() == []
    with pytest.raises(tessel.KgError):
        with g.begin() as tx:
            tx.cypher("CREATE (:Draft {id: 2})")
            tx.cypher("RETURN 1 / 0")
    assert types() == []
    tx = g.begin()
    tx.cypher("CREATE (:Kept {id: 3})")
    tx.cypher("CREATE (:Kept {id: 4})")
    tx.commit()
    g.cypher("CREATE (:After {id: 5})")
    assert [(r["seq"], r["nodeType"]) for r in read(g, start)] == [(1, "Kept"), (2, "Kept"), (3, "After")]


def test_capture_enabled_inside_a_transaction_survives_its_commit():
    g = tessel.KnowledgeGraph()
    with g.begin() as tx:
        start = tx.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
        tx.cypher("CREATE (:P {id: 1})")
    assert [r["nodeType"] for r in read(g, start)] == ["P"]


def test_an_independent_copy_captures_into_its_own_stream(g):
    start = g.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
    g.cypher("CREATE (:Before {id: 1})")
    copy = g.copy()
    copy.cypher("CREATE (:CopyOnly {id: 2})")
    g.cypher("CREATE (:SourceOnly {id: 3})")
    assert [r["nodeType"] for r in read(g, start)] == ["Before", "SourceOnly"]
    with pytest.raises(tessel.KgError, match="this is an independent copy"):
        read(copy, start)
    fresh = copy.cypher("CALL db.cdc.earliest() YIELD id").scalar()
    assert fresh[:20] != start[:20], "a new epoch"
    copy.cypher("CREATE (:CopyOnly {id: 4})")
    assert [(r["nodeType"], r["nodeId"]) for r in read(copy, fresh)] == [("CopyOnly", 2), ("CopyOnly", 4)]


def _relationship_events(g, cursor):
    q = ("CALL db.cdc.query({from: $c}) YIELD operation, elementType, relationshipType, srcId, tgtId, state "
         "RETURN operation, elementType, relationshipType, srcId, tgtId, state")
    return g.cypher(q, params={"c": cursor}).to_list()


@pytest.mark.parametrize("enrichment", ["full", "off"])
def test_bulk_relationship_merges_read_as_the_cypher_edit_does(enrichment):
    import warnings

    import pandas as pd

    def graph():
        g = tessel.KnowledgeGraph()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "P", "id")
            g.add_relationships(pd.DataFrame({"a": [1, 2], "b": [2, 3], "w": [1, 5], "k": ["x", "y"]}),
                                "R", "P", "a", "P", "b")
        return g, g.cypher(f"CALL db.cdc.enable({{enrichment: '{enrichment}'}}) YIELD cursor").scalar()

    cypher, start = graph()
    cypher.cypher("MATCH (:P {id: 1})-[r:R]->(:P {id: 2}) SET r.w = 7")
    cypher.cypher("MATCH (:P {id: 2})-[r:R]->(:P {id: 3}) SET r.w = 6")
    cypher.cypher("MATCH (a:P {id: 3}), (b:P {id: 1}) CREATE (a)-[:R {w: 2}]->(b)")
    expected = _relationship_events(cypher, start)

    bulk, start = graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bulk.add_relationships(pd.DataFrame({"a": [1], "b": [2], "w": [7]}), "R", "P", "a", "P", "b",
                               conflict_handling="update")
        bulk.add_relationships(pd.DataFrame({"a": [2, 3], "b": [3, 1], "w": [6, 2]}), "R", "P", "a", "P", "b",
                               conflict_handling="update")
    got = _relationship_events(bulk, start)
    assert got == expected
    assert [e["operation"] for e in got] == ["update", "update", "create"]
    before = {"properties": {"w": 1, "k": "x"}} if enrichment == "full" else None
    assert got[0]["state"] == {"before": before, "after": {"properties": {"w": 7, "k": "x"}}}
    # A delete and a create of the same pair in one Cypher statement stay two events.
    cursor = bulk.cypher("CALL db.cdc.current() YIELD id").scalar()
    bulk.cypher("MATCH (a:P {id: 1})-[r:R]->(b:P {id: 2}) DELETE r CREATE (a)-[:R {w: 8}]->(b)")
    assert [e["operation"] for e in _relationship_events(bulk, cursor)] == ["delete", "create"]


def test_a_save_records_where_the_live_stream_stood(tmp_path, g):
    g.cypher("CALL db.cdc.enable()")
    g.cypher("CREATE (:P {id: 1, title: 'a'})")
    seen = g.cypher("CALL db.cdc.current() YIELD id").scalar()
    g.cypher("CREATE (:P {id: 2, title: 'b'})")
    g.cypher("CREATE (:P {id: 3, title: 'c'})")
    epoch = int(seen.split(":")[1], 16)
    path = str(tmp_path / "g.tqz")
    g.save(path)
    data = open(path, "rb").read()
    head_len = int.from_bytes(data[9:13], "little")
    head = data[13 : 13 + head_len]
    assert f'"cdc_handoff":{{"epoch":{epoch},"last_seq":3}}'.encode() in head

    back = tessel.load(path)
    back.cypher("CALL db.cdc.enable()")
    with pytest.raises(tessel.KgError) as missed:
        read(back, seen)
    assert str(missed.value).endswith(
        "That epoch ended at change 3, recorded when this graph was last saved. You had consumed up to change 1, "
        "so 2 changes published before the save were never delivered \u2014 and are not recoverable, because the "
        "log is not persisted. Resync with db.cdc.earliest() to read what this log holds, or db.cdc.current() to "
        "take only what happens next.")
    # Saved again with capture on, the new stream's position replaces it.
    back.cypher("CREATE (:P {id: 4, title: 'd'})")
    again = back.to_bytes()
    now = back.cypher("CALL db.cdc.status() YIELD epoch").scalar()
    assert f'"cdc_handoff":{{"epoch":{now},"last_seq":1}}'.encode() in again


@pytest.mark.parametrize("seq, note", [
    (2, " You had consumed up to change 2, so 1 change published before the save were never delivered"),
    (3, " You were caught up at that point, so nothing published before the save was missed."),
    (4, ""),
])
def test_a_cursor_of_a_saved_epoch_says_where_that_epoch_ended(tmp_path, g, seq, note):
    g.cypher("CALL db.cdc.enable()")
    for i in (1, 2, 3):
        g.cypher(f"CREATE (:P {{id: {i}, title: 't'}})")
    epoch = g.cypher("CALL db.cdc.current() YIELD id").scalar()[4:20]
    path = str(tmp_path / "g.tqz")
    g.save(path)
    back = tessel.load(path)
    back.cypher("CALL db.cdc.enable()")
    with pytest.raises(tessel.KgError) as refused:
        read(back, f"cdc:{epoch}:{seq:016x}")
    message = str(refused.value)
    ended = " That epoch ended at change 3, recorded when this graph was last saved."
    assert ended + note in message
    assert message.endswith(
        " Resync with db.cdc.earliest() to read what this log holds, or db.cdc.current() to take only what happens "
        "next.")
    # A cursor of an epoch the graph has no record of only says how to resync.
    with pytest.raises(tessel.KgError) as unknown:
        read(back, "cdc:00000000000000ab:0000000000000001")
    assert "That epoch ended" not in str(unknown.value)
    assert str(unknown.value).endswith(
        " Resync with db.cdc.earliest() \u2014 the changes the old cursor addressed are not in this log.")
