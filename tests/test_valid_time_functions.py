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
            "MATCH (t:T) RETURN valid_at(t, date('2020-01-01'), 's', 'e')",
            "valid_at(): t.s on node '2': the from bound 42 (INTEGER) is not a date, a datetime or an ISO date string.",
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
