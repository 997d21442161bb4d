"""The fluent API's dates: date() and the reads it scopes, valid_at and
valid_during, the graph's valid-time default (kept by save and by the log
when persisted), traverse(at=/during=), and compare's targets under a date."""

import datetime

import pytest

import tessel

D = datetime.date
TODAY = datetime.datetime.now(datetime.timezone.utc).date()

# title: (start, stop), closed intervals; None is an open end.
PEOPLE = {
    "a": (D(2010, 1, 1), D(2010, 12, 31)),
    "b": (D(2013, 1, 1), D(2013, 1, 1)),
    "c": (D(2020, 2, 29), D(2020, 2, 29)),
    "d": (D(2015, 12, 31), None),
    "e": (None, None),
    "f": (D(2009, 7, 1), D(2009, 7, 1)),
}


def build(graph=None):
    g = graph if graph is not None else tessel.KnowledgeGraph()
    for i, (title, (start, stop)) in enumerate(PEOPLE.items(), 1):
        g.cypher(
            "CREATE (:Person {id: $id, title: $t, start: $s, stop: $e, born: $s})",
            params={"id": i, "t": title, "s": start, "e": stop},
        )
    g.cypher("CREATE (:City {id: 100, title: 'x'})")
    g.set_temporal("Person", "start", "stop")
    return g


def titles(h):
    got = h.titles()
    return sorted(got if isinstance(got, list) else [t for ts in got.values() for t in ts])


@pytest.fixture(scope="module")
def people():
    return build()


UTC_MINUS_5 = datetime.timezone(datetime.timedelta(hours=-5))


@pytest.mark.parametrize(
    "args, want",
    [
        (("2013",), ["b", "e"]),
        (("2010", "2015"), ["a", "b", "d", "e"]),
        (("2020-02", "2020-02"), ["c", "d", "e"]),
        ((datetime.datetime(2009, 6, 30, 23, 30, tzinfo=UTC_MINUS_5),), ["e", "f"]),
        (("2009-06-30T23:00-05:00",), ["e", "f"]),
        ((D(2010, 6, 1), "2010-12"), ["a", "e"]),
        (("all", "not a date"), sorted(PEOPLE)),
        ((), ["d", "e"]),
    ],
)
def test_date_scopes_the_reads_of_the_handle_it_returns(people, args, want):
    dated = people.date(*args)
    assert titles(dated.select("Person")) == want
    # Handles derived from it keep the date; the caller has none.
    assert titles(dated.select("Person").where({"id": {">": 0}})) == want
    assert titles(people.select("Person")) == ["d", "e"]
    # An undeclared type is never filtered; temporal=False turns the filter off.
    assert len(dated.select("City")) == 1
    assert len(dated.select("Person", temporal=False)) == len(PEOPLE)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.date("ALL"), tessel.ArgumentError, "Invalid argument: date_str: Invalid year 'ALL'"),
        (lambda g: g.date(None, "2015"), tessel.ArgumentError,
         "Invalid argument: date() end_str requires a start date_str"),
        (lambda g: g.date(20200101), TypeError,
         "date_str must be a date string, a datetime.date or a datetime.datetime, not int"),
        (lambda g: g.date("2010", "2010-13"), tessel.ArgumentError, "end_str: Invalid date: 2010-13 out of range"),
        (lambda g: g.valid_at("junk"), tessel.ArgumentError, "also accepted"),
        (lambda g: g.valid_during("2010", 5), TypeError, "end_date must be a date string"),
        (lambda g: g.set_valid_time_default("yesterday"), tessel.ArgumentError,
         "Invalid argument: valid-time default \"yesterday\" is not 'today', 'all' or a date (ArgumentError: "
         "Invalid argument: value: Invalid year 'yesterday'"),
        (lambda g: g.set_valid_time_default(3), TypeError, "value must be a date string"),
        (lambda g: g.select("City").valid_at("2010"), ValueError,
         "valid_at(): node type 'City' has no declared validity interval"),
        (lambda g: g.select("Person").valid_at("2010", date_from_field="nope"), ValueError,
         "valid_at(): property 'nope' does not exist on node type 'Person'"),
    ],
)
def test_date_refusals(people, call, error, text):
    with pytest.raises(error) as caught:
        call(people)
    assert text in str(caught.value)
    assert people.get_valid_time_default() == "today"


def test_valid_at_and_valid_during_thin_the_selection(people):
    persons = people.select("Person", temporal=False)
    assert titles(persons.valid_at("2013-01-01")) == ["b", "e"]
    assert titles(persons.valid_during("2010", "2010")) == ["a", "e"]
    assert titles(persons.valid_during("2013-01-02", "2015-12-31")) == ["d", "e"]
    # Without a date: the handle's date (a range reads as valid_during), else today.
    ranged = people.date("2010", "2015").select("Person", temporal=False)
    assert titles(ranged.valid_at()) == titles(persons.valid_during("2010", "2015"))
    assert titles(persons.valid_at()) == ["d", "e"]
    assert titles(people.date("all").select("Person").valid_at()) == ["d", "e"]
    # Named bounds: both, or one with the declared other.
    assert titles(persons.valid_at("2013-01-01", date_from_field="born", date_to_field="born")) == ["b", "e"]
    assert titles(persons.valid_at("2009-07-01", date_from_field="born")) == ["e", "f"]
    kept = persons.valid_at("2013")
    assert "VALID_AT" in kept.explain() and "VALID_AT" not in persons.explain()
    assert len(persons) == len(PEOPLE)


def test_valid_at_thins_each_parent_group_after_traverse():
    g = build()
    g.cypher("CREATE (:Team {id: 1, title: 'T1'}), (:Team {id: 2, title: 'T2'})")
    g.cypher("MATCH (t:Team {id: 1}), (p:Person) WHERE p.title IN ['a', 'e'] CREATE (t)-[:HAS]->(p)")
    g.cypher("MATCH (t:Team {id: 2}), (p:Person {title: 'b'}) CREATE (t)-[:HAS]->(p)")
    members = g.select("Team").traverse("HAS", direction="outgoing", temporal=False)
    kept = members.valid_at("2010-05-05")
    assert kept.count(group_by_parent=True) == {"T1": 2, "T2": 0}


def test_the_default_moves_undated_reads_and_persists_only_when_asked(tmp_path):
    g = build()
    g.set_valid_time_default("  All ")
    assert g.get_valid_time_default() == "all"
    assert len(g.select("Person")) == len(PEOPLE)
    assert titles(g.select("Person", temporal=False).valid_at()) == ["d", "e"]  # all reads as today
    g.set_valid_time_default("2020")
    assert g.get_valid_time_default() == "2020-01-01"
    assert titles(g.select("Person")) == ["d", "e"]
    g.set_valid_time_default(datetime.datetime(2010, 5, 1, 12, 0))
    assert titles(g.select("Person")) == ["a", "e"]
    # Cypher's undated reads follow the same default.
    assert g.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar() == 2

    unsaved = str(tmp_path / "runtime.tqz")
    g.save(unsaved)
    assert tessel.load(unsaved).get_valid_time_default() == "today"
    g.set_valid_time_default("all", persist=True)
    kept = str(tmp_path / "kept.tqz")
    g.save(kept)
    assert tessel.load(kept).get_valid_time_default() == "all"
    assert len(tessel.load(kept).select("Person")) == len(PEOPLE)


def test_a_persisted_default_is_logged_on_a_durable_graph(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = build(tessel.open(path))
    g.set_valid_time_default("2013-01-01", persist=True)
    g.set_valid_time_default("all")  # runtime only: not logged
    del g
    reopened = tessel.open(path)
    assert reopened.get_valid_time_default() == "2013-01-01"
    assert titles(reopened.select("Person")) == ["b", "e"]
    reopened.set_valid_time_default("today", persist=True)
    del reopened
    assert tessel.open(path).get_valid_time_default() == "today"


def test_a_persisted_default_the_log_refuses_leaves_both_defaults_as_they_were(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = build(tessel.open(path))
    g.set_valid_time_default("2013-01-01", persist=True)
    tessel._fail_wal_append(g, True)
    try:
        with pytest.raises(Exception):
            g.set_valid_time_default("all", persist=True)
    finally:
        tessel._fail_wal_append(g, False)
    assert g.get_valid_time_default() == "2013-01-01"
    assert titles(g.select("Person")) == ["b", "e"]


@pytest.fixture(scope="module")
def friends():
    g = build()
    g.cypher(
        "MATCH (a:Person {title: 'a'}), (b:Person {title: 'b'}), (e:Person {title: 'e'}) "
        "CREATE (e)-[:KNOWS {since: date('2010-01-01'), until: date('2011-12-31')}]->(a), "
        "(e)-[:KNOWS {since: date('2012-01-01'), until: null}]->(b), "
        "(e)-[:LIKES]->(b)"
    )
    g.set_temporal("KNOWS", "since", "until")
    return g


def test_traverse_and_connection_reads_follow_the_date(friends):
    e = friends.select("Person", temporal=False).where({"title": "e"})
    known = lambda h, **kw: titles(h.traverse("KNOWS", direction="outgoing", **kw))  # noqa: E731
    assert known(e, at="2010-06-01") == ["a"]
    assert known(e, during=("2010", "2013")) == ["a", "b"]
    assert known(e, at="2013", temporal=False) == ["a", "b"]
    # b is valid only on 2013-01-01; the reached node must be valid too.
    assert known(e, at="2014") == []
    assert known(friends.date("2013").select("Person").where({"title": "e"})) == ["b"]
    with pytest.raises(tessel.ArgumentError, match="relationship type 'LIKES' has no declared validity interval"):
        e.traverse("LIKES", at="2013")
    dated = friends.date("2010-06-01")
    assert titles(dated.select("Person").where_connected("KNOWS", "outgoing")) == ["e"]
    # e has connections, but none valid in 2014 (b is valid on one day only).
    assert titles(friends.date("2014").select("Person").where_orphans()) == ["e"]
    assert titles(friends.date("2013").select("Person").where_orphans()) == []
    # b is not valid yet, so neither connection to it is listed.
    out = dated.select("Person").where({"title": "e"}).relationships()["e"]["outgoing"]
    assert {t: sorted(v) for t, v in out.items()} == {"KNOWS": ["a"]}
    out = friends.date("2013").select("Person").where({"title": "e"}).relationships()["e"]["outgoing"]
    assert {t: sorted(v) for t, v in out.items()} == {"KNOWS": ["b"], "LIKES": ["b"]}


def test_compare_reads_its_targets_as_of_the_handle_date():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Field {id: 1, title: 'F', wkt: 'POLYGON((4 59, 6 59, 6 61, 4 61, 4 59))'}), "
        "(:Well {id: 11, title: 'old', lat: 60.0, lon: 5.0, s: date('2000-01-01'), e: date('2005-01-01')}), "
        "(:Well {id: 12, title: 'new', lat: 60.1, lon: 5.1, s: date('2006-01-01'), e: null})"
    )
    g.set_spatial("Field", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    g.set_temporal("Well", "s", "e")
    assert g.date("2003").select("Field").compare("Well", "contains").ids() == [11]
    assert g.date("2010").select("Field").compare("Well", "contains").ids() == [12]
    assert sorted(g.date("all").select("Field").compare("Well", "contains").ids()) == [11, 12]


def test_select_reads_its_own_type_under_the_date_and_valid_at_without_a_date_reads_the_context():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'a', start: date('2010-01-01'), stop: date('2010-12-31'), "
             "b_from: date('2011-01-01'), b_to: null})")
    g.cypher("CREATE (:Person {id: 2, title: 'b', start: date('2010-01-01'), stop: date('2010-12-31')})")
    g.cypher("MATCH (n:Person {id: 1}) SET n:Badge")
    g.set_temporal("Person", "start", "stop")
    g.cypher("CALL db.temporal.declare({node: 'Badge', from: 'b_from', to: 'b_to', convention: 'closed'})")
    # select('Person') filters by Person's declaration only; the Badge label
    # that 'a' also carries (not valid until 2011) does not hide it there.
    assert titles(g.date("2010-06-01").select("Person")) == ["a", "b"]
    assert titles(g.date("2010-06-01").select("Person").valid_at()) == ["a", "b"]
    assert titles(g.date("2009").select("Person")) == []
    # Under an every-version context, valid_at() without a date reads today.
    assert titles(g.date("all").select("Person").valid_at()) == []
    assert titles(g.date("all").select("Person").valid_at("2010-03-01")) == ["a", "b"]


def test_to_subgraph_and_save_subset_keep_the_relationships_valid_at_the_handle_date(friends, tmp_path):
    count = "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c ORDER BY t"
    people = lambda date: friends.date(date).select("Person", temporal=False)  # noqa: E731
    # In mid-2010 e KNOWS a only; LIKES declares no validity and stays.
    assert people("2010-06-01").to_subgraph().cypher(count).to_list() == [
        {"t": "KNOWS", "c": 1}, {"t": "LIKES", "c": 1}]
    assert people("all").to_subgraph().cypher(count).to_list() == [{"t": "KNOWS", "c": 2}, {"t": "LIKES", "c": 1}]
    people("2013").save_subset(str(tmp_path / "s.tqz"))
    assert tessel.load(str(tmp_path / "s.tqz")).cypher(count).to_list() == [
        {"t": "KNOWS", "c": 1}, {"t": "LIKES", "c": 1}]


def test_degrees_and_expand_follow_the_handle_date(friends):
    e = lambda date: friends.date(date).select("Person", temporal=False).where({"title": "e"})  # noqa: E731
    # In mid-2010 only e KNOWS a counts: b is not valid then, so neither
    # relationship to it is seen.
    assert e("2010-06-01").degrees() == {"e": 1}
    assert e("all").degrees() == {"e": 3}
    assert titles(e("2010-06-01").expand()) == ["a", "e"]
    assert titles(e("all").expand()) == ["a", "b", "e"]
