"""Node loads onto declared labels: each row is judged, before anything is
written, on the bounds its node will hold under the conflict mode, under the
declaration of the node type, of the labels the load adds and of the labels
the node carries already."""

import warnings

import pandas as pd
import pytest

import tessel

T = pd.Timestamp
MODES = ["update", "replace", "skip", "preserve", "sum"]


@pytest.fixture
def g():
    """P declared on [s, e] closed, L on [ls, le] half_open. Node 1 holds
    inverted ls/le and does not carry L; node 2 carries L with valid bounds."""
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:P {id: 1, s: date('2020-01-01'), e: date('2021-01-01'), "
        "ls: date('2022-01-01'), le: date('2021-01-01')}), "
        "(:P {id: 2, s: date('2020-01-01'), e: date('2021-01-01'), "
        "ls: date('2020-01-01'), le: date('2020-06-01')})"
    )
    g.add_label("P", [2], "L")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 's', to: 'e', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({node: 'L', from: 'ls', to: 'le', convention: 'half_open'})")
    return g


def state(g):
    return g.cypher(
        "FOR VALID_TIME ALL MATCH (n) RETURN n.id AS id, labels(n) AS labels, properties(n) AS props ORDER BY id"
    ).to_list()


TO_ONLY = {"e": [T("2019-06-01")]}  # before node 1's stored from
INVERTED = {"s": [T("2020-01-01")], "e": [T("2019-06-01")]}
NO_BOUNDS = {"x": [1]}
EMPTY_L = {"ls": [T("2020-03-01")], "le": [T("2020-03-01")]}  # empty under half_open

# (row id, label argument, columns, outcome per mode in MODES order):
# "R" refused, "W" written, "E" written with the empty-rows warning.
CASES = [
    # A new node: the row's own cells, whatever the mode.
    (3, [], TO_ONLY, "WWWWW"),
    (3, [], INVERTED, "RRRRR"),
    (3, [], NO_BOUNDS, "WWWWW"),
    (3, ["L"], EMPTY_L, "EEEEE"),
    # An existing node: the bounds it will hold under the mode.
    (1, [], TO_ONLY, "RWWWR"),
    (1, [], INVERTED, "RRWWR"),
    (1, [], NO_BOUNDS, "WWWWW"),
    # A label the node takes now: its stored bounds are judged (under
    # replace the row's missing cells leave the bounds open).
    (1, ["L"], NO_BOUNDS, "RWRRR"),
    # A label the node carries already: only what the load writes.
    (2, ["L"], NO_BOUNDS, "WWWWW"),
    (2, ["L"], EMPTY_L, "EEWWE"),
    (2, [], EMPTY_L, "EEWWE"),
]


@pytest.mark.parametrize("mode_at", range(len(MODES)), ids=MODES)
@pytest.mark.parametrize("row_id, labels, columns, outcomes", CASES)
def test_conflict_modes_judge_the_bounds_each_row_leaves(g, mode_at, row_id, labels, columns, outcomes):
    mode, expected = MODES[mode_at], outcomes[mode_at]
    frame = pd.DataFrame({"id": [row_id], **columns})
    before = state(g)
    if expected == "R":
        with pytest.raises(tessel.KgError, match=r"row 0 \(0-based\) of the load, "):
            g.add_nodes(frame, "P", "id", conflict_handling=mode, labels=labels)
        assert state(g) == before
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_nodes(frame, "P", "id", conflict_handling=mode, labels=labels)
    empty = [str(w.message) for w in caught if "empty interval" in str(w.message)]
    if expected == "E":
        assert empty == [
            "1 of 1 rows written have an empty interval under convention 'half_open' (the from bound equals the to "
            "bound) and are valid at no instant; the first is row 0 (0-based) of the load. They are stored and "
            "counted in db.temporal.declarations() as empty_rows."
        ]
    else:
        assert empty == []
    # Whatever was written, no governed node holds an inverted interval.
    for row in g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN n.s AS s, n.e AS e").to_list():
        assert row["s"] is None or row["e"] is None or row["s"] <= row["e"]
    for row in g.cypher("FOR VALID_TIME ALL MATCH (n:L) RETURN n.ls AS s, n.le AS e").to_list():
        assert row["s"] is None or row["e"] is None or row["s"] <= row["e"]


def test_a_refused_load_writes_nothing_of_its_valid_rows(g):
    cursor = g.cypher("CALL db.cdc.enable() YIELD cursor").scalar()
    before = state(g)
    frame = pd.DataFrame({
        "id": [5, 6, None, 1],
        "s": [T("2020-01-01")] * 4,
        "e": [T("2021-01-01"), T("2020-02-01"), T("2000-01-01"), T("2019-01-01")],
    })
    # The row without an id is not judged; the first bad row is named.
    with pytest.raises(tessel.KgError, match=r"row 3 \(0-based\) of the load, the from bound"):
        g.add_nodes(frame, "P", "id", labels=["L"])
    assert state(g) == before
    assert g.cypher("CALL db.cdc.query({from: $c}) YIELD operation RETURN count(*)",
                    params={"c": cursor}).scalar() == 0


def test_an_unknown_conflict_mode_is_refused_on_a_declared_graph(g):
    with pytest.raises(tessel.KgError, match="Unknown conflict handling mode: 'merge'"):
        g.add_nodes(pd.DataFrame({"id": [3]}), "P", "id", conflict_handling="merge")


def test_a_bulk_node_load_judges_each_load_before_writing_it(g):
    before = state(g)
    loads = [
        {"node_type": "P", "unique_id_field": "id", "node_title_field": "id",
         "data": pd.DataFrame({"id": [7], "s": [T("2020-01-01")], "e": [T("2020-02-01")]})},
        # Row 0 moves node 1's to before its stored from.
        {"node_type": "P", "unique_id_field": "id", "node_title_field": "id",
         "data": pd.DataFrame({"id": [1, 8], "e": [T("2019-01-01"), T("2022-01-01")]})},
    ]
    with pytest.raises(tessel.KgError, match=r"row 0 \(0-based\) of the load, the from bound 2020-01-01"):
        g.add_nodes_bulk(loads)
    assert state(g) == before


def test_a_load_is_judged_under_the_labels_its_new_nodes_take_from_the_ontology():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1, f: date('2020-01-01')})")
    g.define_ontology({"classes": {"Animal": {"abstract": True}, "Dog": {"is_a": "Animal"}}})
    g.materialize_ontology()
    g.cypher("CALL db.temporal.declare({node: 'Animal', from: 'f', to: 't', convention: 'closed'})")
    before = state(g)
    with pytest.raises(tessel.KgError, match=r"row 0 \(0-based\) of the load, the from bound 2021-01-01"):
        g.add_nodes(pd.DataFrame({"id": [9], "f": [T("2021-01-01")], "t": [T("2020-01-01")]}), "Dog", "id")
    assert state(g) == before
