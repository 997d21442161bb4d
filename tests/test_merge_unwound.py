"""UNWIND of many ids into a single-node MERGE gives what one MERGE per row
gives: the same node for every repeat of an id, existing nodes found in any
numeric form of their id, new nodes made in the order the rows first name
them, and a failing row leaving nothing behind."""

import pandas as pd
import pytest

import tessel

MERGE_ALL = "UNWIND $rows AS r MERGE (t:Item {id: r}) RETURN elementId(t) AS node, t.id AS id"
MERGE_ONE = "MERGE (t:Item {id: $r}) RETURN elementId(t) AS node, t.id AS id"


def seeded(kind):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Other {id: 1})")
    if kind == "cypher":
        g.cypher("UNWIND [3, 5, 8] AS i CREATE (:Item {id: i})")
    elif kind == "frame":  # ids loaded from a frame keep their own integer form
        g.add_nodes(pd.DataFrame({"id": [3, 5, 8]}), "Item", "id")
    elif kind == "float":
        g.cypher("UNWIND [3.0, 5.0, 8.0] AS i CREATE (:Item {id: i})")
    return g


ROWS = [
    list(range(20)),  # the seeded ids among new ones
    [7, 3, 7, 40, 3, 41, 7, 40] * 3,  # repeats of new and existing ids
    [100 + (i * 37) % 23 for i in range(60)],
    [-5, 9, -5, 0, 9, 3, -4, 10] * 3,  # negative ids, repeats at both ends of their range
    [(i % 7) * 10**12 - 3 * 10**12 for i in range(30)],  # ids far apart, repeated
    [2.0] + list(range(20)),  # a float id sends the rows one by one
    list(range(20)) + ["s", 2**53, 5],  # so do a text id and an integer past exact floats, late in the list
]


@pytest.mark.parametrize("kind", ["cypher", "frame", "float", "empty"])
@pytest.mark.parametrize("rows", ROWS, ids=["new", "repeats", "scattered", "negative", "far-apart", "float", "late-kinds"])
def test_batch_matches_one_merge_per_row(kind, rows):
    batch, single = seeded(kind), seeded(kind)
    view = batch.cypher(MERGE_ALL, params={"rows": rows})
    got = [(r["node"], r["id"]) for r in view]
    want, created = [], 0
    for r in rows:
        one = single.cypher(MERGE_ONE, params={"r": r})
        want += [(x["node"], x["id"]) for x in one]
        created += one.stats["nodes_created"]
    assert got == want
    assert view.stats["nodes_created"] == created
    count = "MATCH (t:Item) RETURN count(t)"
    assert batch.cypher(count).scalar() == single.cypher(count).scalar()
    # Every id is held once: a lookup by id answers each.
    for r in set(rows):
        assert batch.cypher("MATCH (t:Item {id: $r}) RETURN count(t)", params={"r": r}).scalar() == 1


def test_merged_nodes_answer_later_statements_and_other_types_stay_apart():
    g = seeded("cypher")
    g.cypher("UNWIND $rows AS r MERGE (t:Item {id: r})", params={"rows": list(range(1, 50))})
    assert g.cypher("MATCH (t:Item) RETURN count(t)").scalar() == 49
    assert g.cypher("MATCH (o:Other) RETURN count(o)").scalar() == 1
    again = g.cypher(MERGE_ALL, params={"rows": list(range(1, 50))})
    assert again.stats["nodes_created"] == 0
    assert g.cypher("MATCH (t:Item {id: 33}) RETURN t.id").scalar() == 33


@pytest.mark.parametrize("bad", [None, "late"])
def test_failing_row_leaves_nothing(bad):
    g = seeded("cypher")
    rows = list(range(10, 40))
    if bad is None:
        rows[20] = None
        with pytest.raises(tessel.CypherError, match="MERGE cannot use null for property 'id'"):
            g.cypher("UNWIND $rows AS r MERGE (t:Item {id: r})", params={"rows": rows})
    else:
        # The merge itself succeeds; a later clause fails the statement.
        with pytest.raises(tessel.CypherError):
            g.cypher("UNWIND $rows AS r MERGE (t:Item {id: r}) WITH t RETURN 1 / (t.id - 25)",
                     params={"rows": rows})
    assert g.cypher("MATCH (t:Item) RETURN count(t)").scalar() == 3
    assert g.cypher("MATCH (t:Item {id: 12}) RETURN count(t)").scalar() == 0


@pytest.mark.parametrize("kind", ["cypher", "float", "empty"])
@pytest.mark.parametrize("rows", ROWS, ids=["new", "repeats", "scattered", "negative", "far-apart", "float", "late-kinds"])
@pytest.mark.parametrize("tail", [" RETURN count(t) AS c", " RETURN count(*)", ""],
                         ids=["count-node", "count-rows", "no-return"])
def test_merge_straight_from_the_list_matches_the_clause_by_clause_statement(kind, rows, tail):
    # A WITH that adds a column keeps the statement on its clause-by-clause road.
    direct, stepped = seeded(kind), seeded(kind)
    a = direct.cypher("UNWIND $rows AS r MERGE (t:Item {id: r})" + tail, params={"rows": rows})
    b = stepped.cypher("UNWIND $rows AS r WITH r, 1 AS one MERGE (t:Item {id: r})" + tail, params={"rows": rows})
    assert a.columns == b.columns
    assert a.to_list() == b.to_list()
    assert a.stats == b.stats
    nodes = "MATCH (t:Item) RETURN elementId(t) AS node, t.id AS id ORDER BY node"
    assert direct.cypher(nodes).to_list() == stepped.cypher(nodes).to_list()


@pytest.mark.parametrize("text", ["UNWIND $rows AS r MERGE (t:Item {id: r}) RETURN count(t)",
                                  "UNWIND $rows AS r WITH r, 1 AS one MERGE (t:Item {id: r}) RETURN count(t)"])
def test_merge_refused_by_a_constraint_leaves_nothing(text):
    g = seeded("cypher")
    g.cypher("CREATE CONSTRAINT FOR (n:Fresh) REQUIRE n.flag IS NOT NULL")
    with pytest.raises(tessel.ConstraintViolationError, match="NOT NULL constraint on Fresh.flag"):
        g.cypher(text.replace("Item", "Fresh"), params={"rows": list(range(30))})
    assert g.cypher("MATCH (t:Fresh) RETURN count(t)").scalar() == 0
    assert g.cypher("MATCH (t:Fresh {id: 3}) RETURN count(t)").scalar() == 0
