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
    for marker in ("all", "ALL", "aLl"):
        assert run("MATCH (n:A) RETURN count(n) AS c", valid_at=marker).scalar() == 2
    # An instant is put in front as FOR VALID_TIME AS OF, which this graph
    # (no validity declarations) refuses with the engine's text.
    for instant in (datetime.date(2024, 1, 31), datetime.datetime(2024, 1, 31, 12, 30)):
        with pytest.raises(tessel.KgError, match=DECLARATION):
            run("MATCH (n:A) RETURN count(n) AS c", valid_at=instant)


@pytest.mark.parametrize(
    "valid_at, error, message",
    [
        ("al", ValueError, "valid_at: expected \"all\", a date or a datetime, got the text 'al'"),
        ("alls", ValueError, "valid_at: expected \"all\", a date or a datetime, got the text 'alls'"),
        (5, ValueError, "valid_at: expected \"all\", a date or a datetime, got a value of kind Int64"),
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
    [("all", "FOR VALID_TIME ALL"), (datetime.date(2024, 1, 31), "FOR VALID_TIME AS OF date('2024-01-31')")],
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
    with pytest.raises(ValueError, match="got a value of kind Int64"):
        g.freeze(valid_at=3)
    with pytest.raises(TypeError, match=r"\$valid_at has unsupported Python type 'object'"):
        g.freeze(valid_at=object())
    assert repr(g.freeze(valid_at=None)) == "FrozenGraph(nodes=2, types=1)"
    # A session's snapshot takes the same argument.
    with pytest.raises(ValueError, match="needs a validity declaration"):
        g.session().snapshot(valid_at=datetime.date(2024, 1, 31))
