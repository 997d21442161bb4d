"""valid_at, valid_during and valid_instant from Cypher."""

import datetime

import pytest

import tessel


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:P {id: 1, title: 'a', s: date('2020-01-01'), e: date('2020-12-31')}), "
        "(:H {id: 3, title: 'h', s: date('2020-01-01'), e: date('2021-01-01')}), "
        "(:T {id: 2, title: 't', s: 42})"
    )
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({node: 'H', from: 's', to: 'e', convention: 'half_open'})")
    return g


CASES = [
    # (expression over n, value for P, value for H)
    ("valid_at(n, date('2020-12-31'))", True, True),
    ("valid_at(n, date('2021-01-01'))", False, False),
    ("valid_at(n, '2020-12-31T23:59:59')", True, True),
    ("valid_at(n, datetime('2021-01-01T00:00:00'))", False, False),
    ("valid_during(n, date('2019-01-01'), date('2020-01-01'))", True, True),
    ("valid_during(n, date('2021-01-01'), date('2022-01-01'))", False, False),
    ("valid_at(n, date('2021-01-01'), 's', 'e')", False, False),
]


@pytest.mark.parametrize("label", ["P", "H"])
def test_interval_tests_by_declaration_and_by_named_bounds(g, label):
    for expression, on_p, on_h in CASES:
        got = g.cypher(f"FOR VALID_TIME ALL MATCH (n:{label}) RETURN {expression} AS v").scalar()
        assert got == (on_p if label == "P" else on_h), expression
    # A null entity gives null.
    assert g.cypher("OPTIONAL MATCH (n:Nope) RETURN valid_at(n, date()) AS v").scalar() is None


def test_valid_instant_is_the_statement_instant(g):
    assert g.cypher("FOR VALID_TIME AS OF date('2020-05-05') RETURN valid_instant() AS i").scalar() == datetime.date(
        2020, 5, 5
    )
    at = datetime.datetime(2020, 5, 5, 10, 30)
    assert g.cypher("RETURN valid_instant() AS i", valid_at=at).scalar() == at


@pytest.mark.parametrize(
    "query, text",
    [
        ("FOR VALID_TIME ALL RETURN valid_instant()", "valid_instant() needs a statement with a valid-time instant"),
        ("RETURN valid_instant(1)", "valid_instant() takes no arguments"),
        ("MATCH (t:T) RETURN valid_at(t)", "valid_at() takes (entity, date) on a type with a declared validity"),
        ("RETURN valid_at(1, date())", "valid_at(): first argument must be a node or relationship variable"),
        (
            "MATCH (t:T) RETURN valid_at(t, date('2020-01-01'))",
            "valid_at(t, date): node type 'T' has no declared validity interval, so there are no bounds to read. "
            "Declare one \u2014 CALL db.temporal.declare({node: 'T', from: 'valid_from', to: 'valid_to', convention: "
            "'half_open'}) \u2014 or name the bounds: valid_at(t, date, 'valid_from', 'valid_to')",
        ),
        (
            "MATCH (t:T) RETURN valid_at(t, date('2020-01-01'), 's', 's')",
            "valid_at(): t.s on node '2': the from bound 42 (INTEGER) is not a date, a datetime or an ISO date string.",
        ),
        # The argument is read before the bounds are converted.
        (
            "MATCH (t:T) RETURN valid_at(t, 'soon', 's', 's')",
            "valid_at(): the date argument 'soon' (STRING) is not a date or datetime, so it cannot be compared with "
            "t.s (INTEGER).",
        ),
        # A null bound is open only when the type knows the property.
        (
            "MATCH (t:T) RETURN valid_at(t, date('2020-01-01'), 's', 'e')",
            "valid_at(): property 'e' does not exist on node type 'T' \u2014 no element of that type has it \u2014 so "
            "it cannot bound an interval. Check the property name",
        ),
        (
            "FOR VALID_TIME ALL MATCH (n:P) RETURN valid_at(n, 'soon')",
            "valid_at(): the date argument 'soon' (STRING) is not a date or datetime, so it cannot be compared with "
            "n.s (DATE).",
        ),
        ("WITH {a: 1} AS m RETURN valid_at(m, date())", "valid_at(): first argument must be a node or relationship; m"),
    ],
)
def test_refusals(g, query, text):
    with pytest.raises(tessel.KgError) as err:
        g.cypher(query)
    assert text in str(err.value)


def test_instant_texts_read_as_the_date_reader_and_the_datetime_reader_read_them(g):
    # P is closed over 2020-01-01 .. 2020-12-31.
    cases = [
        ("'2020'", True),
        ("'2021'", False),
        ("'2020-6'", True),
        ("'20200615'", True),
        ("' 2020-06-15 '", True),
        ("'2020-06-15 10:30:00Z'", True),
        ("'2020-06-15T10:30'", True),
        # An offset moves the instant to UTC: 01:00 at +02:00 is still 2020.
        ("'2021-01-01T01:00:00+02:00'", True),
        ("'2021-01-01T03:00:00+02:00'", False),
        ("'2020-01-01T00:30Z'", True),
    ]
    for text, expected in cases:
        got = g.cypher(f"FOR VALID_TIME ALL MATCH (n:P) RETURN valid_at(n, {text}) AS v").scalar()
        assert got is expected, text
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN valid_during(n, '2021', '2022') AS v").scalar() is False
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN valid_during(n, '2019', '2020-1') AS v").scalar() is True


def test_a_map_with_named_bounds_is_a_closed_interval_over_its_keys(g):
    query = "WITH {a: date('2020-01-01'), b: date('2020-12-31')} AS m RETURN valid_at(m, $at, 'a', 'b') AS v"
    assert g.cypher(query, params={"at": "2020-12-31"}).scalar() is True
    assert g.cypher(query, params={"at": "2019-12-31"}).scalar() is False
    # A missing key is an open bound.
    open_end = "WITH {a: date('2020-01-01')} AS m RETURN valid_at(m, '2030', 'a', 'b') AS v"
    assert g.cypher(open_end).scalar() is True


def test_a_node_reference_is_a_node():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:P {id: 1, s: date('2020-01-01'), e: date('2020-12-31')})-[:R]->"
        "(:P {id: 2, s: date('2021-01-01'), e: date('2021-12-31')})"
    )
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed'})")
    got = g.cypher(
        "FOR VALID_TIME ALL MATCH ()-[r:R]->() WITH startNode(r) AS a, endNode(r) AS b "
        "RETURN valid_at(a, '2020-06-01') AS a, valid_at(b, '2020-06-01') AS b"
    ).to_list()
    assert got == [{"a": True, "b": False}]


def relationship_graph():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (p:Person {id: 'p1'}), (r:Robot {id: 'r1'}), (t:Team {id: 't1'}), "
        "(p)-[:MEMBER {s: date('2020-01-01')}]->(t), (r)-[:MEMBER {s: 42}]->(t), "
        "(p)-[:LIKES {x: date('2020-01-01')}]->(t), (r)-[:LIKES]->(t)"
    )
    return g


def test_relationship_bounds_messages():
    g = relationship_graph()
    g.cypher(
        "CALL db.temporal.declare({relationship: 'MEMBER', source_type: 'Person', from: 's', to: 'e', "
        "convention: 'closed'})"
    )
    # A declaration only for other source types says so.
    with pytest.raises(tessel.KgError) as err:
        g.cypher("FOR VALID_TIME ALL MATCH (:Robot)-[m:MEMBER]->() RETURN valid_at(m, '2020')")
    assert str(err.value).endswith(
        "valid_at(m, date): relationship type 'MEMBER' is declared only for source types [Person]; this "
        "relationship's source type Robot has no declaration \u2014 name the bounds: valid_at(m, date, 'valid_from', "
        "'valid_to'), or declare it for Robot with CALL db.temporal.declare({relationship: 'MEMBER', from: "
        "'valid_from', to: 'valid_to', source_type: 'Robot', convention: 'half_open'})"
    )
    # An unreadable bound names the relationship by its ends.
    with pytest.raises(tessel.KgError) as err:
        g.cypher("FOR VALID_TIME ALL MATCH (:Robot)-[m:MEMBER]->() RETURN valid_at(m, '2020', 's', 's')")
    assert "valid_at(): m.s on relationship from 'r1' to 't1': the from bound 42 (INTEGER) is not a date" in str(
        err.value
    )



def test_a_secondary_label_declares_the_bounds_of_a_type_without_one():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Doc:Draft {id: 1, ds: date('2020-01-01'), de: date('2020-12-31')}), "
        "(:Doc:Final {id: 2, fs: date('2021-01-01'), fe: date('2021-12-31')})"
    )
    g.cypher("CALL db.temporal.declare({node: 'Draft', from: 'ds', to: 'de', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({node: 'Final', from: 'fs', to: 'fe', convention: 'closed'})")
    # Nodes of one type read the declarations of their own labels within one query.
    got = g.cypher(
        "FOR VALID_TIME ALL MATCH (n:Doc) RETURN n.id AS id, valid_at(n, '2020-06-01') AS a, "
        "valid_at(n, '2021-06-01') AS b ORDER BY id"
    ).to_list()
    assert got == [{"id": 1, "a": True, "b": False}, {"id": 2, "a": False, "b": True}]
