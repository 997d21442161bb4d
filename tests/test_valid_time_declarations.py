"""Validity declarations from Cypher, FOR VALID_TIME AS OF / ALL against a
brute-force oracle, valid-at snapshots, and declarations kept by save/load
and by the write-ahead log."""

import datetime
import itertools

import pytest

import tessel

D = datetime.date
DT = datetime.datetime

# Bounds of the Person rows: dates, date-times, open ends, an empty interval
# under half_open (from == to) and abutting rows of one id.
ROWS = [
    (1, D(2020, 1, 1), D(2020, 12, 31)),
    (1, D(2020, 12, 31), D(2021, 6, 30)),
    (2, D(2021, 1, 1), None),
    (3, None, D(2020, 6, 15)),
    (4, None, None),
    (5, DT(2020, 3, 1, 12, 0), DT(2020, 3, 2, 8, 30)),
    (6, D(2020, 3, 1), DT(2020, 3, 1, 0, 0)),
    (7, D(2022, 2, 2), D(2022, 2, 2)),
]
INSTANTS = [
    D(2019, 12, 31), D(2020, 1, 1), D(2020, 3, 1), D(2020, 3, 2), D(2020, 6, 15), D(2020, 6, 16),
    D(2020, 12, 31), D(2021, 1, 1), D(2021, 6, 30), D(2021, 7, 1), D(2022, 2, 2),
    DT(2020, 3, 1, 11, 59), DT(2020, 3, 1, 12, 0), DT(2020, 3, 2, 8, 30), DT(2020, 3, 2, 8, 31),
    DT(2020, 12, 31, 23, 59, 59), DT(2022, 2, 2, 0, 0),
]


def span(v, end):
    """A bound as an interval of the time line: a date covers its whole day."""
    if isinstance(v, DT):
        return v, v
    start = DT(v.year, v.month, v.day)
    return start, start + datetime.timedelta(days=1, microseconds=-1)


def oracle_valid(frm, to, at, convention):
    at_first, at_last = span(at, None)
    if frm is not None and span(frm, None)[0] > at_last:
        return False
    if to is None:
        return True
    if convention == "closed":
        return span(to, None)[1] >= at_first
    return span(to, None)[0] > at_first


def literal(v):
    if isinstance(v, DT):
        return f"datetime('{v.isoformat()}')"
    return f"date('{v.isoformat()}')"


def build(convention):
    g = tessel.KnowledgeGraph()
    for i, (pid, frm, to) in enumerate(ROWS):
        g.cypher(
            "CREATE (:Person {id: $id, title: $t, start: $f, stop: $to})",
            params={"id": pid, "t": f"p{i}", "f": frm, "to": to},
        )
    g.cypher("CREATE (:City {id: 1, title: 'c'})")
    g.cypher(
        "CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: $c})",
        params={"c": convention},
    )
    return g


@pytest.mark.parametrize("convention", ["closed", "half_open"])
def test_as_of_counts_match_the_oracle(convention):
    g = build(convention)
    for at in INSTANTS:
        expected = sorted(
            f"p{i}" for i, (_, frm, to) in enumerate(ROWS) if oracle_valid(frm, to, at, convention)
        )
        got = g.cypher(f"FOR VALID_TIME AS OF {literal(at)} MATCH (n:Person) RETURN n.title AS t")
        assert sorted(got.column("t")) == expected, at
        # Undeclared labels are always there; valid_at= gives the same answer.
        count = g.cypher("MATCH (n) RETURN count(n) AS c", valid_at=at).scalar()
        assert count == len(expected) + 1
    # ALL sees every row, and so does a write's read part.
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:Person) RETURN count(n) AS c").scalar() == len(ROWS)


def test_relationships_follow_their_declaration_and_their_ends():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'a', f: date('2000-01-01')}), (b:Person {id: 2, title: 'b'}), "
        "(t:Team {id: 3, title: 't'}), (a)-[:KNOWS {since: date('2020-01-01'), until: date('2020-12-31')}]->(b), "
        "(t)-[:KNOWS {since: date('2021-01-01'), until: null, x: date('2000-01-01')}]->(b)"
    )
    g.cypher("CALL db.temporal.declare({relationship: 'KNOWS', from: 'since', to: 'until', convention: 'closed'})")
    # A keyed declaration for Team sources reads other bounds (open-ended here).
    g.cypher(
        "CALL db.temporal.declare({relationship: 'KNOWS', source_type: 'Team', from: 'x', to: 'y', "
        "convention: 'closed'})"
    )

    def knows(at):
        q = "MATCH (s)-[:KNOWS]->(o) RETURN s.title AS s ORDER BY s"
        return g.cypher(q, valid_at=at).column("s")

    assert knows(D(2020, 6, 1)) == ["a", "t"]
    assert knows(D(2021, 6, 1)) == ["t"]
    g.cypher("CALL db.temporal.undeclare({relationship: 'KNOWS', source_type: 'Team'})")
    assert knows(D(2020, 6, 1)) == ["a"]  # Team's edge falls to the unkeyed declaration
    rows = g.cypher("CALL db.temporal.declarations() YIELD kind, name, source_type").to_list()
    assert rows == [{"kind": "relationship", "name": "KNOWS", "source_type": None}]
    # An edge goes with an end that is not valid.
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'f', to: 't', convention: 'closed'})")
    g.cypher("MATCH (a:Person {id: 1}) SET a.t = date('2019-01-01')")
    assert knows(D(2020, 6, 1)) == []


def test_declare_and_undeclare_answers_and_refusals():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:L {id: 1, title: 'x', a: date('2020-01-01'), b: date('2020-02-01')})")
    declare = "CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'closed'}) YIELD declared, rows"
    assert g.cypher(declare).to_list() == [{"declared": True, "rows": 1}]
    assert g.cypher(declare).to_list() == [{"declared": False, "rows": 0}]
    refusals = [
        (
            "{node: 'L', from: 'a', to: 'c', convention: 'closed'}",
            "CALL db.temporal.declare: node label 'L' is already declared with from 'a', to 'b', convention "
            "'closed'. Undeclare it first to change it.",
        ),
        ("{node: 'M', from: 'a', to: 'b'}", "CALL db.temporal.declare: missing parameter 'convention'"),
        (
            "{node: 'M', from: 'a', to: 'b', convention: 'Closed'}",
            "CALL db.temporal.declare: convention 'Closed' is not one of 'closed'",
        ),
        (
            "{node: 'M', source_type: 'X', from: 'a', to: 'b', convention: 'closed'}",
            "CALL db.temporal.declare: 'source_type' applies to a relationship target, not a node label",
        ),
        (
            "{node: 'M', from: 'a', to: 'b', convention: 'closed', empty_when: 'yes'}",
            "CALL db.temporal.declare: empty_when 'yes' is not 'to_before_from'",
        ),
        ("{from: 'a', to: 'b', convention: 'closed'}", "CALL db.temporal.declare: name the target kind"),
        ("{node: 'M', from: 1, to: 'b', convention: 'closed'}", "CALL db.temporal.declare: 'from' must be a string"),
    ]
    for params, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(f"CALL db.temporal.declare({params})")
        assert text in str(err.value), params
    with pytest.raises(tessel.KgError) as err:
        g.cypher("CALL db.temporal.undeclare({node: 'L', foo: 1})")
    assert (
        "CALL db.temporal.undeclare: unknown parameter 'foo'. Accepted: node, relationship, source_type." in str(err.value)
    )
    undeclare = "CALL db.temporal.undeclare({node: 'L'}) YIELD undeclared"
    assert g.cypher(undeclare).scalar() is True
    assert g.cypher(undeclare).scalar() is False


def test_stored_rows_that_cannot_bound_an_interval_refuse_the_declaration():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:L {id: 17, title: 'x', a: 3.5, b: date('2020-01-01')})")
    with pytest.raises(tessel.KgError) as err:
        g.cypher("CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'closed'})")
    assert "node '17', property 'a': the from bound 3.5 (FLOAT) is not a date, a datetime or an ISO date string" in str(
        err.value
    )
    g.cypher("MATCH (n:L) SET n.a = date('2020-01-02'), n.b = date('2020-01-01')")
    with pytest.raises(tessel.KgError, match="an inverted interval under convention 'closed'"):
        g.cypher("CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'closed'})")
    # The day before the from day is an empty interval when empty_when allows it.
    g.cypher(
        "CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'closed', empty_when: 'to_before_from'})"
    )
    assert g.cypher("MATCH (n:L) RETURN count(n) AS c", valid_at=D(2020, 1, 1)).scalar() == 0
    assert g.cypher("CALL db.temporal.declarations() YIELD empty_when").scalar() == "to_before_from"


def test_a_non_temporal_instant_is_refused():
    g = build("closed")
    for value, shown in ((5, "5 (INTEGER)"), ("soon", "'soon' (STRING)"), (None, "null (NULL)")):
        with pytest.raises(tessel.KgError) as info:
            g.cypher("FOR VALID_TIME AS OF $at MATCH (n) RETURN n", params={"at": value})
        assert str(info.value).endswith(f"FOR VALID_TIME AS OF: {shown} is not a date or datetime")
    assert g.cypher("FOR VALID_TIME AS OF $at MATCH (n) RETURN count(n)", params={"at": "2020-06-01"}).scalar() > 0


def test_the_default_is_today_and_writes_read_every_row():
    g = build("closed")
    today = datetime.date.today()
    expected = sum(oracle_valid(f, t, today, "closed") for _, f, t in ROWS)
    assert g.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar() == expected
    g.cypher("MATCH (n:Person) SET n.seen = true")
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:Person {seen: true}) RETURN count(n) AS c").scalar() == len(ROWS)


def test_a_valid_at_snapshot_counts_as_of_its_instant():
    g = build("half_open")
    for at in (D(2020, 6, 1), D(2021, 3, 1)):
        frozen = g.freeze(valid_at=at)
        expected = sum(oracle_valid(f, t, at, "half_open") for _, f, t in ROWS)
        assert frozen.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar() == expected
    # Later writes to the source do not reach the snapshot.
    g.cypher("CALL db.temporal.undeclare({node: 'Person'})")
    assert frozen.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar() == sum(
        oracle_valid(f, t, D(2021, 3, 1), "half_open") for _, f, t in ROWS
    )


def declarations(g):
    return g.cypher(
        "CALL db.temporal.declarations() YIELD kind, name, source_type, from, to, convention, abutting_rows"
    ).to_list()


def test_declarations_survive_save_and_load(tmp_path):
    g = build("half_open")
    g.cypher("CREATE (:P {id: 9, title: 'q'})-[:R {s: date('2020-01-01')}]->(:P {id: 10, title: 'r'})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', source_type: 'P', from: 's', to: 'e', convention: 'closed'})")
    before = declarations(g)
    assert before[0]["abutting_rows"] == 1  # id 1's first row ends where its second starts
    path = str(tmp_path / "g.tqz")
    g.save(path)
    loaded = tessel.load(path)
    assert declarations(loaded) == before
    at = D(2020, 6, 1)
    assert loaded.cypher("MATCH (n:Person) RETURN count(n) AS c", valid_at=at).scalar() == sum(
        oracle_valid(f, t, at, "half_open") for _, f, t in ROWS
    )


def test_declarations_replay_from_the_log(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:L {id: 1, title: 'x', a: date('2020-01-01'), b: date('2020-02-01')}), "
             "(:M {id: 2})-[:R {a: date('2020-01-01'), b: date('2020-02-01')}]->(:M {id: 3})")
    for step in (
        "CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'closed'})",
        "CALL db.temporal.undeclare({node: 'L'})",
        "CALL db.temporal.declare({node: 'L', from: 'a', to: 'b', convention: 'half_open'})",
        "CALL db.temporal.declare({relationship: 'R', from: 'a', to: 'b', convention: 'closed'})",
        "CALL db.temporal.undeclare({relationship: 'R'})",
    ):
        g.cypher(step)
    expected = declarations(g)
    del g  # no save: the log alone holds the declarations
    reopened = tessel.open(path)
    assert declarations(reopened) == expected
    assert [d["convention"] for d in expected] == ["half_open"]
    assert reopened.cypher("MATCH (n:L) RETURN count(n) AS c", valid_at=D(2020, 2, 1)).scalar() == 0


def test_set_temporal_declares_from_python():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {id: 1, title: 'a', s: date('2020-01-01'), e: date('2020-12-31')})"
        "-[:KNOWS {s: date('2020-01-01'), e: date('2020-01-31')}]->(:Team {id: 2, title: 't'})"
    )
    assert g.set_temporal("Person", "s", "e", convention="half_open") is None
    assert g.cypher("MATCH (n:Person) RETURN count(n) AS c", valid_at=D(2020, 12, 31)).scalar() == 0
    # Same bounds, no options: the reading is kept.
    g.set_temporal("Person", "s", "e")
    assert declarations(g)[0]["convention"] == "half_open"
    g.set_temporal("KNOWS", "s", "e", source_type="Person")
    assert [d["source_type"] for d in declarations(g) if d["kind"] == "relationship"] == ["Person"]
    refusals = [
        (("Nope", "s", "e"), {}, "'Nope' is not a known node type or connection type"),
        (("Person", "s", "e"), {"source_type": "X"}, "source_type applies to a relationship type, and 'Person' is not one"),
        (("Person", "s", "e"), {"convention": "Closed"}, "convention must be 'closed' or 'half_open', got 'Closed'"),
        (("Person", "s", "e"), {"empty_when": "x"}, "empty_when must be 'to_before_from', got 'x'"),
        (("Person", "s", "x"), {}, "node label 'Person' is already declared with from 's', to 'e'"),
    ]
    for args, kwargs, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.set_temporal(*args, **kwargs)
        assert text in str(err.value), args


@pytest.mark.parametrize("convention", ["closed", "half_open"])
def test_large_slices_match_the_oracle_through_the_index(convention):
    # Enough hidden rows that a slice drops them in one batch; relationships
    # go with a hidden end, and id lookups still answer inside the slice.
    base = D(2020, 1, 1)
    rows = []
    for i in range(400):
        frm = None if i % 7 == 0 else base + datetime.timedelta(days=(i * 37) % 300)
        to = None if i % 5 == 0 else (frm or base) + datetime.timedelta(days=(i * 11) % 90)
        if i % 13 == 0:
            to = frm  # empty under half_open
        if i % 17 == 0 and frm is not None:
            frm = DT(frm.year, frm.month, frm.day, 6, 30)
        rows.append((i, frm, to))
    g = tessel.KnowledgeGraph()
    g.cypher(
        "UNWIND $rows AS r CREATE (:Person {id: r[0], title: 'p' + toString(r[0]), start: r[1], stop: r[2]})",
        params={"rows": [list(r) for r in rows]},
    )
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = (a.id * 7 + 3) % 400 CREATE (a)-[:KNOWS]->(b)")
    g.cypher(
        "CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: $c})", params={"c": convention}
    )
    valid = {}
    for at in [base + datetime.timedelta(days=d) for d in (-1, 0, 45, 150, 299, 330)] + [DT(2020, 3, 15, 6, 30)]:
        ids = {i for i, frm, to in rows if oracle_valid(frm, to, at, convention)}
        valid[at] = ids
        assert g.cypher("MATCH (n:Person) RETURN count(n) AS c", valid_at=at).scalar() == len(ids), at
        edges = sum(1 for i in range(400) if i in ids and (i * 7 + 3) % 400 in ids)
        assert g.cypher("MATCH (:Person)-[:KNOWS]->(:Person) RETURN count(*) AS c", valid_at=at).scalar() == edges
        probe = next(iter(sorted(set(range(400)) - ids)), None)
        if probe is not None:
            assert g.cypher("MATCH (n:Person {id: $i}) RETURN count(n)", params={"i": probe}, valid_at=at).scalar() == 0
        kept = min(ids)
        assert g.cypher("MATCH (n:Person {id: $i}) RETURN n.title", params={"i": kept}, valid_at=at).scalar() == f"p{kept}"
    # The declarations listing counts the empty rows now.
    row = g.cypher("CALL db.temporal.declarations() YIELD empty_rows, unreadable_rows").to_list()[0]
    empty = sum(1 for _, frm, to in rows if frm is not None and to is not None and convention == "half_open"
                and span(to, None)[0] <= span(frm, None)[0])
    assert row == {"empty_rows": empty, "unreadable_rows": 0}


def test_an_id_lookup_finds_the_version_valid_at_the_instant():
    g = tessel.KnowledgeGraph()
    for year in (2019, 2020, 2021):
        g.cypher("CREATE (:V {id: 7, title: $t, s: $s, e: $e})",
                 params={"t": f"v{year}", "s": D(year, 1, 1), "e": D(year, 12, 31)})
    g.cypher("CALL db.temporal.declare({node: 'V', from: 's', to: 'e', convention: 'closed'})")
    q = "MATCH (n:V {id: 7}) RETURN n.title"
    assert g.cypher(q, valid_at=D(2020, 6, 1)).scalar() == "v2020"
    assert g.cypher(q, valid_at=D(2021, 2, 1)).scalar() == "v2021"
    assert g.cypher(q, valid_at=D(2018, 1, 1)).to_list() == []


def test_describe_counts_rows_left_with_an_empty_interval():
    # Under half_open, rows 6 (a date to its own midnight) and 7 (from == to)
    # are empty; under closed none is.
    head = next(line for line in build("half_open").describe().splitlines() if '<type name="Person"' in line)
    assert ' temporal_empty="2"' in head
    assert "temporal_unreadable" not in head
    closed = next(line for line in build("closed").describe().splitlines() if '<type name="Person"' in line)
    assert "temporal_empty" not in closed


def test_a_declaration_is_refused_for_a_bound_the_target_does_not_have():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:L {id: 1, title: 'x', a: date('2020-01-01'), b: date('2020-02-01')})"
        "-[:R {a: date('2020-01-01')}]->(:M {id: 2, title: 'y'})"
    )
    refusals = [
        ("{node: 'L', from: 'a', to: 'b', convention: 'half_open', empty_when: 'to_before_from'}",
         "empty_when 'to_before_from' applies to convention 'closed', where a to bound before the from bound is "
         "otherwise refused; convention 'half_open' already holds an empty interval (from equal to to) and needs no "
         "option"),
        ("{node: 'L', from: 'a', to: 'bb', convention: 'closed'}",
         "property 'bb' does not exist on node label 'L'. Did you mean 'b'?"),
        # a target the graph holds no rows of, and a from bound no row carries
        ("{node: 'Nobody', from: 'a', to: 'b', convention: 'closed'}", "there is no node label 'Nobody' in the graph"),
        ("{relationship: 'NONE', from: 'a', to: 'b', convention: 'closed'}",
         "there is no relationship type 'NONE' in the graph"),
        ("{relationship: 'R', source_type: 'M', from: 'a', to: 'b', convention: 'closed'}",
         "relationship type 'R' has no relationships from source type 'M' (its source types: L)"),
        ("{node: 'L', from: 'aa', to: 'b', convention: 'closed'}", "property 'aa' does not exist on node label 'L'"),
        ("{node: 'M', from: 'a', to: 'b', convention: 'closed'}", "property 'a' does not exist on node label 'M'"),
        ("{relationship: 'R', from: 'b', to: 'a', convention: 'closed'}",
         "property 'b' does not exist on relationship type 'R'"),
    ]
    for params, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(f"CALL db.temporal.declare({params})")
        assert str(err.value).endswith(f"CALL db.temporal.declare: {text}"), params
    assert declarations(g) == []
    # A to bound no row carries and no name is close to: every row is open-ended.
    result = g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'a', to: 'until', convention: 'closed'})")
    assert result.warnings == [
        "no row of relationship type 'R' carries 'until'; every row is open-ended until one is written"
    ]
    # A from bound the type records, though no row carries it now, is taken.
    g.cypher("MATCH (n:M) SET n.s = date('2020-01-01')")
    g.cypher("MATCH (n:M) REMOVE n.s")
    g.cypher("CALL db.temporal.declare({node: 'M', from: 's', to: 'e', convention: 'closed'})")
    assert [d["name"] for d in declarations(g)] == ["M", "R"]


def test_a_declaration_reports_abutting_and_empty_rows():
    g = tessel.KnowledgeGraph()
    rows = [(1, "2020-01-01", "2020-02-01"), (1, "2020-02-01", "2020-03-01"), (2, "2020-03-01", "2020-04-01"),
            (3, "2020-05-01", "2020-05-01")]
    for i, (pid, a, b) in enumerate(rows):
        g.cypher(f"CREATE (:P {{id: {pid}, title: 'p{i}', a: date('{a}'), b: date('{b}')}})")
    closed = g.cypher("CALL db.temporal.declare({node: 'P', from: 'a', to: 'b', convention: 'closed'}) YIELD *")
    assert closed.to_list() == [{"declared": True, "rows": 4, "abutting_rows": 1}]
    assert closed.warnings == [
        "1 of 4 rows of node label 'P' end on the day another row with the same node id begins; under convention "
        "'closed' both rows are valid on that day. A further 1 end on the day a row with a different node id begins "
        "and may be unrelated. If an end bound is its successor's start, declare the interval with convention: "
        "'half_open'."
    ]
    g.cypher("CALL db.temporal.undeclare({node: 'P'})")
    half_open = g.cypher("CALL db.temporal.declare({node: 'P', from: 'a', to: 'b', convention: 'half_open'}) YIELD *")
    assert half_open.to_list() == [{"declared": True, "rows": 4, "abutting_rows": 1}]
    assert half_open.warnings == [
        "1 of 4 rows of node label 'P' have an empty interval under convention 'half_open' (the from bound equals the "
        "to bound) and are valid at no instant; the first is node '3'. They are stored and counted in "
        "db.temporal.declarations() as empty_rows."
    ]
    # Relationships are grouped by their source node; set_temporal warns in Python.
    g.cypher(
        "MATCH (x:P {title: 'p0'}), (y:P {title: 'p2'}) CREATE (x)-[:W {a: date('2020-01-01'), b: date('2020-02-01')}]"
        "->(y), (x)-[:W {a: date('2020-02-01'), b: date('2020-03-01')}]->(y)"
    )
    with pytest.warns(UserWarning) as caught:
        g.set_temporal("W", "a", "b")
    assert [str(w.message) for w in caught] == [
        "1 of 2 rows of relationship type 'W' end on the day another row from the same source node begins; under "
        "convention 'closed' both rows are valid on that day. If an end bound is its successor's start, declare the "
        "interval with convention: 'half_open'."
    ]


def test_under_half_open_a_to_at_or_before_the_from_s_start_is_empty():
    # a date meeting a date-time on its own day: the date counts as the day's start
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, a: date('2020-03-01'), b: datetime('2020-03-01T00:00:00')}), "
             "(:P {id: 2, a: datetime('2020-03-01T10:00:00'), b: date('2020-03-01')}), "
             "(:P {id: 3, a: date('2020-03-01'), b: datetime('2020-03-01T10:00:00')})")
    closed = g.cypher("CALL db.temporal.declare({node: 'P', from: 'a', to: 'b', convention: 'closed'})")
    assert [w for w in closed.warnings if "empty interval" in w] == []
    g.cypher("CALL db.temporal.undeclare({node: 'P'})")
    half_open = g.cypher("CALL db.temporal.declare({node: 'P', from: 'a', to: 'b', convention: 'half_open'})")
    assert half_open.warnings == [
        "2 of 3 rows of node label 'P' have an empty interval under convention 'half_open' (the from bound equals the "
        "to bound) and are valid at no instant; the first is node '1'. They are stored and counted in "
        "db.temporal.declarations() as empty_rows."
    ]


def test_an_unkeyed_declaration_audits_only_the_source_types_without_their_own():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})-[:T {f: date('2021-01-01'), t: date('2020-01-01'), x: date('2020-01-01'), "
             "y: date('2020-02-01')}]->"
             "(:B {id: 2})-[:T {f: date('2020-01-01'), t: date('2020-06-01')}]->(:C {id: 3})")
    g.cypher("CALL db.temporal.declare({relationship: 'T', source_type: 'A', from: 'x', to: 'y', "
             "convention: 'closed'})")
    # the inverted f/t pair is on a relationship from an A node, which its keyed declaration governs
    declared = g.cypher("CALL db.temporal.declare({relationship: 'T', from: 'f', to: 't', convention: 'closed'}) "
                        "YIELD declared, rows").to_list()
    assert declared == [{"declared": True, "rows": 1}]
