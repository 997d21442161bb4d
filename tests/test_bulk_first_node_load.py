"""A node type's first load: the rows written in one pass into a new or
emptied type, read back equal, and taken back whole (slots, type list, id
index) when the call is refused after its rows were written."""

import numpy as np
import pandas as pd
import pytest

import tessel

ROWS = 20_000


def people(seed, rows=ROWS, first_id=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "id": np.arange(first_id, first_id + rows, dtype=np.int64),
        "name": [f"p{i}" for i in range(first_id, first_id + rows)],
        "age": rng.integers(18, 80, rows),
        "score": rng.random(rows),
        "city": np.where(rng.random(rows) < 0.3, None, "Oslo"),
    })


def graph_with(shape):
    """A graph whose P type is new, shares the graph with another type, or
    had nodes that were all deleted again (its column store stays)."""
    g = tessel.KnowledgeGraph()
    if shape != "empty graph":
        g.add_nodes(pd.DataFrame({"id": range(500), "k": range(500)}), "Q", "id")
    if shape == "emptied type":
        g.add_nodes(people(9, rows=300), "P", "id")
        g.add_relationships(pd.DataFrame({"s": range(100), "d": range(100)}), "R", "P", "s", "Q", "d")
        g.cypher("MATCH (n:P) DETACH DELETE n")
    return g


def declare_by_a_load(g, node_type):
    """Declares f/t validity on a type with no rows yet: only a load that
    brings its own bound columns may (here one of no rows)."""
    g.add_nodes(pd.DataFrame({"id": pd.Series([], dtype="int64"), "f": pd.Series([], dtype="datetime64[ns]"),
                              "t": pd.Series([], dtype="datetime64[ns]")}),
                node_type, "id", column_types={"f": "validFrom", "t": "validTo"})


def read_back(g):
    rows = g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN n.id AS id, n.name AS name, n.age AS age, "
                    "n.score AS score, n.city AS city ORDER BY id")
    return pd.DataFrame({c: rows.column(c) for c in ("id", "name", "age", "score", "city")})


def state(g):
    nodes = g.cypher("FOR VALID_TIME ALL MATCH (n) RETURN labels(n) AS l, n.id AS id ORDER BY id")
    edges = g.cypher("FOR VALID_TIME ALL MATCH ()-[r]->() RETURN count(r) AS c").column("c")
    return sorted(map(str, zip(nodes.column("l"), nodes.column("id")))), edges


@pytest.mark.parametrize("shape", ["empty graph", "other type", "emptied type"])
def test_a_refused_first_load_is_taken_back_and_a_good_one_reads_back_equal(shape):
    g = graph_with(shape)
    declare_by_a_load(g, "P")
    before = state(g)
    frame = people(1)
    frame["f"] = pd.Timestamp("2020-01-01")
    frame["t"] = pd.Timestamp("2021-01-01")
    broken = frame.copy()
    broken.loc[ROWS - 1, "t"] = pd.Timestamp("2019-01-01")
    with pytest.raises(tessel.ArgumentError, match="inverted interval"):
        g.add_nodes(broken, "P", "id")
    assert state(g) == before
    assert g.cypher("MATCH (n:P {id: 5}) RETURN n.name AS n").column("n") == []

    report = g.add_nodes(frame, "P", "id")
    assert (report["nodes_created"], report["nodes_updated"], report["nodes_skipped"]) == (ROWS, 0, 0)
    expected = frame[["id", "name", "age", "score", "city"]]
    pd.testing.assert_frame_equal(read_back(g), expected, check_dtype=False)
    # The id index answers for the new nodes, and later rows meet them.
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:P {id: 12345}) RETURN n.name AS n").column("n") == ["p12345"]
    again = g.add_nodes(people(2, rows=10, first_id=ROWS - 5), "P", "id")
    assert (again["nodes_created"], again["nodes_updated"]) == (5, 5)
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:P) RETURN count(n) AS c").column("c") == [ROWS + 5]
    # New nodes of another call land after them without touching them.
    g.cypher("CREATE (:P {id: -1, name: 'x'})")
    assert g.cypher("MATCH (n:P {id: -1}) RETURN n.name AS n").column("n") == ["x"]


def test_a_refused_spec_list_takes_back_every_first_load():
    g = graph_with("other type")
    declare_by_a_load(g, "B")
    before = state(g)
    second = people(4, rows=1_000).rename(columns={"name": "title"})
    second["f"] = pd.Timestamp("2020-01-01")
    second["t"] = pd.Timestamp("2019-01-01")
    specs = [
        {"node_type": "A", "unique_id_field": "id", "node_title_field": "name", "data": people(3)},
        {"node_type": "B", "unique_id_field": "id", "node_title_field": "title", "data": second},
    ]
    with pytest.raises(tessel.ArgumentError, match="inverted interval"):
        g.add_nodes_bulk(specs)
    assert state(g) == before
    second["t"] = pd.Timestamp("2021-01-01")
    assert g.add_nodes_bulk(specs) == {"A": ROWS, "B": 1_000}
    assert g.cypher("FOR VALID_TIME ALL MATCH (n:A {id: 7}) RETURN n.title AS t").column("t") == ["p7"]


def test_repeated_ids_null_ids_and_labels_in_a_first_load():
    g = tessel.KnowledgeGraph()
    frame = pd.DataFrame({"id": [1, 2, None, 2, 3], "v": [10, 20, 30, 40, None]})
    with pytest.warns(UserWarning):
        report = g.add_nodes(frame, "N", "id", labels=["Hot"])
    assert (report["nodes_created"], report["nodes_updated"], report["nodes_skipped"]) == (3, 1, 1)
    rows = g.cypher("MATCH (n:Hot) RETURN n.id AS id, n.v AS v ORDER BY id")
    assert list(zip(rows.column("id"), rows.column("v"))) == [(1, 10), (2, 40), (3, None)]

    report = g.add_nodes(pd.DataFrame({"id": [5, None, 6], "v": [1, 2, 3]}), "M", "id", labels=["Cold"])
    assert (report["nodes_created"], report["nodes_skipped"]) == (2, 1)
    assert g.cypher("MATCH (n:Cold) RETURN n.id AS id ORDER BY id").column("id") == [5, 6]
    assert g.cypher("MATCH (n:M) WHERE n.v = 3 RETURN n.id AS id").column("id") == [6]


def test_a_first_load_reads_back_as_the_batch_writes_it_also_over_columns_of_other_kinds():
    frame = people(5)
    frame["tags"] = [["a", "b"] if i % 3 else None for i in range(ROWS)]
    frame["flag"] = np.where(np.arange(ROWS) % 4 == 0, None, True)
    names = ("id", "name", "age", "score", "city", "tags", "flag")

    def loaded(g):
        rows = g.cypher("MATCH (n:P) WHERE n.id >= 0 RETURN " + ", ".join(f"n.{c} AS {c}" for c in names) +
                        " ORDER BY id")
        return list(zip(*(rows.column(c) for c in names)))

    batch = tessel.KnowledgeGraph()
    batch.add_nodes(pd.DataFrame({"id": [-1]}), "P", "id")  # the type has a node: the batch writes the rest
    batch.add_nodes(frame, "P", "id")
    # An emptied type whose store holds these properties as other kinds.
    emptied = tessel.KnowledgeGraph()
    emptied.add_nodes(pd.DataFrame({"id": [1, 2], "age": ["old", "young"], "score": ["x", "y"], "flag": [1, 2]}),
                      "P", "id")
    emptied.cypher("MATCH (n:P) DELETE n")
    emptied.add_nodes(frame, "P", "id")
    fresh = tessel.KnowledgeGraph()
    fresh.add_nodes(frame, "P", "id")
    expected = loaded(batch)
    assert len(expected) == ROWS
    assert loaded(fresh) == expected
    assert loaded(emptied) == expected
