"""A UNIQUE or NODE KEY constraint refuses a duplicate on every road that
writes a node's keyed property, within one call and against stored nodes,
with the error Cypher CREATE gives."""

import os

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

DUPLICATE_X = ("a node with label 'P' and property 'email' = 'x' already exists — the UNIQUE constraint on "
               "P.email rejects the duplicate. Use MERGE to upsert an existing node instead of CREATE.")


def keyed(g=None):
    g = g or KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE")
    g.cypher("CREATE (:P {id: 1, email: 'x'}), (:P {id: 2, email: 'y'})")
    return g


def stored(g):
    return sorted((r["i"], r["e"]) for r in g.cypher("MATCH (p:P) RETURN p.id AS i, p.email AS e").to_list())


def frame(ids, emails):
    return pd.DataFrame({"id": ids, "email": emails})


@pytest.mark.parametrize("road, write", [
    ("cypher create", lambda g, ids, emails: g.cypher(
        "UNWIND $rows AS r CREATE (:P {id: r.i, email: r.e})",
        params={"rows": [{"i": i, "e": e} for i, e in zip(ids, emails)]})),
    ("add_nodes", lambda g, ids, emails: g.add_nodes(frame(ids, emails), "P", "id")),
    ("add_nodes_bulk", lambda g, ids, emails: g.add_nodes_bulk(
        [{"node_type": "P", "unique_id_field": "id", "node_title_field": "id", "data": frame(ids, emails)}])),
])
@pytest.mark.parametrize("ids, emails", [
    ([3], ["x"]),              # a value a stored node holds
    ([3, 4], ["z", "z"]),      # two new nodes of one call
    ([2], ["x"]),              # a stored node moved onto another's value
    ([3, 1], ["z", "z"]),      # a new node, then a stored one moved onto its value
])
def test_every_node_road_refuses_a_duplicate_and_writes_nothing(road, write, ids, emails):
    g = keyed()
    with pytest.raises(tessel.ConstraintViolationError) as refused:
        write(g, ids, emails)
    assert "UNIQUE constraint on P.email rejects the duplicate" in str(refused.value)
    assert stored(g) == [(1, "x"), (2, "y")]


def test_the_bulk_refusal_is_the_one_cypher_gives():
    g = keyed()
    with pytest.raises(tessel.ConstraintViolationError) as by_cypher:
        g.cypher("CREATE (:P {id: 3, email: 'x'})")
    with pytest.raises(tessel.ConstraintViolationError) as by_bulk:
        g.add_nodes(frame([3], ["x"]), "P", "id")
    assert str(by_bulk.value) == str(by_cypher.value) == DUPLICATE_X


@pytest.mark.parametrize("rows, mode, after", [
    # a node keeps its own value, and a row may repeat its own node's
    (frame([1, 1], ["x", "x"]), None, [(1, "x"), (2, "y")]),
    # a value an earlier row moved off is free for a later one
    (frame([1, 3], ["w", "x"]), None, [(1, "w"), (2, "y"), (3, "x")]),
    # nodes without the value never collide
    (pd.DataFrame({"id": [3, 4]}), None, [(1, "x"), (2, "y"), (3, None), (4, None)]),
    # a skipped row writes nothing, so it collides with nothing
    (frame([2], ["x"]), "skip", [(1, "x"), (2, "y")]),
    # preserve keeps the stored value
    (frame([2], ["x"]), "preserve", [(1, "x"), (2, "y")]),
])
def test_add_nodes_admits_what_leaves_the_values_unique(rows, mode, after):
    g = keyed()
    g.add_nodes(rows, "P", "id", conflict_handling=mode)
    assert stored(g) == after
    with pytest.raises(tessel.ConstraintViolationError):
        g.cypher("MATCH (p:P {id: 2}) SET p.email = 'x'")  # the key index followed the batch


def test_a_composite_key_is_judged_on_the_values_the_update_leaves():
    g = KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE (p.first, p.last) IS UNIQUE")
    g.cypher("CREATE (:P {id: 1, first: 'a', last: 'b'}), (:P {id: 2, first: 'a', last: 'c'})")
    with pytest.raises(tessel.ConstraintViolationError, match=r"UNIQUE constraint on P\.\(first, last\)"):
        g.add_nodes(pd.DataFrame({"id": [2], "last": ["b"]}), "P", "id")  # first stays 'a'
    assert sorted(r["l"] for r in g.cypher("MATCH (p:P) RETURN p.last AS l").to_list()) == ["b", "c"]


def test_fluent_updates_refuse_a_duplicate_within_the_call_and_against_stored_nodes():
    g = keyed()
    g.cypher("CREATE (:P {id: 3, email: 'w'})")
    for update in (lambda: g.select("P").where({"id": 2}).update({"email": "x"}),
                   lambda: g.select("P").where({"id": {"in": [2, 3]}}).update({"email": "q"})):
        with pytest.raises(tessel.ConstraintViolationError):
            update()
    assert stored(g) == [(1, "x"), (2, "y"), (3, "w")]


def test_a_replayed_log_keeps_the_key_index_of_a_saved_constraint(tmp_path):
    path = os.fspath(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE")
    g.save()
    g.cypher("CREATE (:P {id: 1, email: 'x'})")
    g.add_nodes(frame([2], ["y"]), "P", "id")
    g.cypher("MATCH (p:P {id: 2}) SET p.email = 'w'")
    g.close()
    reopened = tessel.open(path)  # the nodes come back from the log
    for write in (lambda: reopened.cypher("CREATE (:P {id: 3, email: 'x'})"),
                  lambda: reopened.cypher("CREATE (:P {id: 3, email: 'w'})"),
                  lambda: reopened.add_nodes(frame([3], ["x"]), "P", "id")):
        with pytest.raises(tessel.ConstraintViolationError):
            write()
    reopened.cypher("CREATE (:P {id: 3, email: 'y'})")  # the value the log moved off is free
    assert stored(reopened) == [(1, "x"), (2, "w"), (3, "y")]


TITLE_X = ("a node with label 'T' and property 'title' = 'x' already exists — the UNIQUE constraint on "
           "T.title rejects the duplicate. Use MERGE to upsert an existing node instead of CREATE.")


def titled_targets():
    g = KnowledgeGraph()
    g.cypher("CREATE CONSTRAINT FOR (t:T) REQUIRE t.title IS UNIQUE")
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": [10, 11], "name": ["x", "y"]}), "T", "id", "name")
    return g


def graph_state(g):
    return (g.cypher("MATCH (t:T) RETURN t.id AS i, t.title AS t ORDER BY i").to_list(),
            g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list())


@pytest.mark.parametrize("targets, titles, held", [
    ([20, 21], ["z", "z"], "z"),  # two stubs given one title
    ([20, 11], ["z", "z"], "z"),  # a stub and a stored node given one title
    ([10, 11], ["z", "z"], "z"),  # two stored nodes given one title
    ([11, 20], ["x", "q"], "x"),  # a stored node given the title another holds
    ([20, 1], ["x", "q"], "x"),  # a stub given the title a stored node holds
])
def test_relationship_loads_refuse_endpoint_titles_a_key_forbids_before_writing(targets, titles, held):
    g = titled_targets()
    before = graph_state(g)
    data = pd.DataFrame({"s": [1, 2], "t": targets, "tt": titles})
    with pytest.raises(tessel.ConstraintViolationError) as refused:
        g.add_relationships(data, "R", "P", "s", "T", "t", target_title_field="tt")
    assert str(refused.value) == TITLE_X.replace("'x'", f"'{held}'")
    assert graph_state(g) == before


def test_endpoint_titles_that_keep_keys_unique_are_written():
    g = titled_targets()
    # A node keeps its own title; a later row's title of one node is the one it ends with.
    data = pd.DataFrame({"s": [1, 2, 1], "t": [10, 20, 20], "tt": ["x", "x2", "w"]})
    report = g.add_relationships(data, "R", "P", "s", "T", "t", target_title_field="tt")
    assert (report["connections_created"], report["stubs_vivified"]) == (3, 1)
    assert graph_state(g)[0] == [{"i": 10, "t": "x"}, {"i": 11, "t": "y"}, {"i": 20, "t": "w"}]


def test_a_stub_title_a_key_forbids_is_refused_before_the_relationship_gate():
    g = titled_targets()
    g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
    # Both the stub's title and the missing relationship property are faults:
    # the title is judged first, and nothing is written.
    data = pd.DataFrame({"s": [1, 2], "t": [10, 30], "tt": ["x", "y"]})
    before = graph_state(g)
    with pytest.raises(tessel.ConstraintViolationError) as refused:
        g.add_relationships(data, "R", "P", "s", "T", "t", target_title_field="tt")
    assert str(refused.value) == TITLE_X.replace("'x'", "'y'")
    assert graph_state(g) == before
