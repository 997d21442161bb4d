"""The bulk write of a relationship type's first load: many rows written in
one pass into graphs with and without relationships, checked against
networkx, and taken back whole when the load is refused after its rows
were written."""

import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import tessel

PEOPLE = 2_000
ROWS = 140_000  # above the sizes at which lookups and linking run in parallel runs


def edge_frame(seed, rows=ROWS, missing=0):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, PEOPLE + missing, rows)
    dst = rng.integers(0, PEOPLE + missing, rows)
    return pd.DataFrame({"s": src, "d": dst, "w": rng.integers(0, 1000, rows)})


def graph_with(shape, storage="memory"):
    """A graph of PEOPLE persons and, by shape, no relationships, relationships
    of another type, or relationships of another type some of which were
    deleted again (vacant slots)."""
    g = tessel.KnowledgeGraph(storage=storage)
    g.add_nodes(pd.DataFrame({"id": range(PEOPLE)}), "P", "id")
    if shape != "empty":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the identical-rows advisory
            g.add_relationships(edge_frame(1, rows=5_000), "S", "P", "s", "P", "d")
    if shape == "vacant slots":
        g.cypher("MATCH ()-[r:S]->() WHERE r.w < 300 DELETE r")
    return g


def declare_by_a_load(g, rel):
    """Declares f/t validity on a relationship type with no rows yet: only a
    load that brings its own bound columns may (here one of no rows)."""
    g.add_relationships(pd.DataFrame({"s": pd.Series([], dtype="int64"), "d": pd.Series([], dtype="int64"),
                                      "f": pd.Series([], dtype="datetime64[ns]"),
                                      "t": pd.Series([], dtype="datetime64[ns]")}),
                        rel, "P", "s", "P", "d", column_types={"f": "validFrom", "t": "validTo"})


def edges_of(g):
    rows = g.cypher("FOR VALID_TIME ALL MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b, r.w AS w")
    return sorted(zip(*(rows.column(c) for c in ("a", "t", "b", "w"))))


def degrees(g, rel, direction):
    pattern = "(n:P)-[:%s]->()" % rel if direction == "out" else "(n:P)<-[:%s]-()" % rel
    rows = g.cypher(f"FOR VALID_TIME ALL MATCH {pattern} RETURN n.id AS id, count(*) AS d")
    return dict(zip(rows.column("id"), rows.column("d")))


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("shape", ["empty", "other relationships", "vacant slots"])
def test_a_first_load_matches_networkx_and_a_refused_one_is_taken_back(shape, storage):
    g = graph_with(shape, storage)
    before = edges_of(g)
    # Relationships of R must have f <= t: the load is judged after its rows
    # are written, and one inverted row refuses all of them.
    declare_by_a_load(g, "R")
    frame = edge_frame(7)
    frame["f"] = pd.Timestamp("2020-01-01")
    frame["t"] = pd.Timestamp("2021-01-01")
    broken = frame.copy()
    broken.loc[ROWS - 1, "t"] = pd.Timestamp("2019-01-01")
    with pytest.raises(tessel.ArgumentError, match="an inverted interval under convention 'closed'"):
        g.add_relationships(broken, "R", "P", "s", "P", "d")
    assert edges_of(g) == before
    assert degrees(g, "R", "in") == {}

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        report = g.add_relationships(frame, "R", "P", "s", "P", "d")
    assert report["connections_created"] == ROWS and report["property_fields_tracked"] == 3
    ref = nx.MultiDiGraph()
    ref.add_edges_from(zip(frame["s"], frame["d"]))
    assert degrees(g, "R", "out") == {int(k): v for k, v in ref.out_degree() if v}
    assert degrees(g, "R", "in") == {int(k): v for k, v in ref.in_degree() if v}
    # The relationships that were there are untouched, lists and all.
    assert [e for e in edges_of(g) if e[1] != "R"] == before
    assert degrees(g, "S", "in") == degrees(graph_with(shape, storage), "S", "in")


@pytest.mark.parametrize("grouped", [False, True], ids=["as drawn", "grouped by source"])
def test_a_large_first_load_with_stubs_copies_and_distinct_matches_networkx(grouped):
    frame = edge_frame(3, missing=50)
    frame = pd.concat([frame, frame.head(1_000)], ignore_index=True)  # identical rows
    if grouped:  # each source's rows, missing ones too, one after another
        frame = frame.sort_values("s", kind="stable", ignore_index=True)
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(PEOPLE)}), "P", "id")
    with pytest.warns(UserWarning) as caught:
        report = g.add_relationships(frame, "R", "P", "s", "P", "d", distinct=True)
    assert any("stub node(s) vivified" in str(w.message) for w in caught)
    kept = frame.drop_duplicates()
    assert report["connections_created"] == len(kept)
    assert report["stubs_vivified"] == len(set(kept["s"]) | set(kept["d"])) - PEOPLE
    ref = nx.MultiDiGraph()
    ref.add_edges_from(zip(kept["s"], kept["d"]))
    rows = g.cypher("MATCH (n)-[:R]->() RETURN n.id AS id, count(*) AS d")
    assert dict(zip(rows.column("id"), rows.column("d"))) == {int(k): v for k, v in ref.out_degree() if v}
    rows = g.cypher("MATCH (n)<-[:R]-() RETURN n.id AS id, count(*) AS d")
    assert dict(zip(rows.column("id"), rows.column("d"))) == {int(k): v for k, v in ref.in_degree() if v}
    # Deleting them all afterwards leaves every list empty.
    g.cypher("MATCH ()-[r:R]->() DELETE r")
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").column("c") == [0]


def test_a_refused_spec_list_takes_back_every_spec_and_its_stubs():
    g = graph_with("other relationships")
    before = edges_of(g)
    nodes = g.cypher("MATCH (n) RETURN count(n) AS c").column("c")
    declare_by_a_load(g, "T")
    first = edge_frame(11).rename(columns={"s": "source_id", "d": "target_id"})
    second = edge_frame(12, rows=1_000, missing=40).rename(columns={"s": "source_id", "d": "target_id"})
    second["f"] = pd.Timestamp("2020-01-01")
    second["t"] = pd.Timestamp("2019-01-01")
    specs = [
        {"source_type": "P", "target_type": "P", "connection_name": "R", "data": first},
        {"source_type": "P", "target_type": "P", "connection_name": "T", "data": second},
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(tessel.ArgumentError, match="an inverted interval"):
            g.add_relationships_bulk(specs)
    assert edges_of(g) == before
    assert g.cypher("MATCH (n) RETURN count(n) AS c").column("c") == nodes
    second["t"] = pd.Timestamp("2021-01-01")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert g.add_relationships_bulk(specs) == {"R": ROWS, "T": 1_000}
    assert len(edges_of(g)) == len(before) + ROWS + 1_000


def test_relationships_with_alike_properties_keep_their_own_values():
    # Many rows carry the same few property values; each relationship still
    # reads its own, and a write to one reaches no other.
    rows = ROWS
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"s": rng.integers(0, PEOPLE, rows), "d": rng.integers(0, PEOPLE, rows),
                          "year": rng.integers(1990, 1995, rows), "w": rng.choice([0.0, -0.0, 1.0], rows),
                          "ok": rng.integers(0, 2, rows).astype(bool)})
    frame.loc[7, "year"] = None  # an empty cell among the alike ones
    g = graph_with("empty")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_relationships(frame, "R", "P", "s", "P", "d")
        # A query's rows may mix kinds in one column: 1, 1.0 and true stay apart.
        g.add_relationships(None, "M", "P", "s", "P", "d", query="MATCH (a:P) WHERE a.id < 30 WITH a, toInteger(a.id) AS i RETURN i AS s, "
                            "i + 1 AS d, [1, 1.0, true][i % 3] AS v")
    got = g.cypher("MATCH (a)-[r:R]->(b) RETURN a.id AS a, b.id AS b, r.year AS y, r.w AS w, r.ok AS ok")
    want = frame.astype({"year": object}).where(frame.notna(), None)
    assert sorted(zip(*(got.column(c) for c in ("a", "b", "y", "ok")))) == sorted(
        zip(want["s"], want["d"], [None if y is None else int(y) for y in want["year"]], want["ok"]))
    signs = sorted((a, b, np.copysign(1.0, w), w) for a, b, w in zip(got.column("a"), got.column("b"), got.column("w")))
    assert signs == sorted(zip(frame["s"], frame["d"], np.copysign(1.0, frame["w"]), frame["w"]))
    kinds = g.cypher("MATCH (a)-[r:M]->() RETURN a.id AS a, r.v AS v ORDER BY a")
    assert [type(v) for v in kinds.column("v")] == [int, float, bool] * 10

    g.cypher("MATCH (a:P {id: $s})-[r:R]->(b:P {id: $d}) SET r.year = 1, r.w = 5.0",
             params={"s": int(frame["s"][0]), "d": int(frame["d"][0])})
    changed = g.cypher("MATCH ()-[r:R]->() WHERE r.year = 1 RETURN count(r) AS c").column("c")[0]
    assert changed == ((frame["s"] == frame["s"][0]) & (frame["d"] == frame["d"][0])).sum()
    assert g.cypher("MATCH ()-[r:R]->() WHERE r.w = 5.0 RETURN count(r) AS c").column("c") == [changed]


def test_a_title_taken_from_an_id_column_is_still_written():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ["a", "b", "c"]}), "P", "id")
    frame = pd.DataFrame({"s": ["a", "b", "x"], "d": ["b", "c", "a"]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        report = g.add_relationships(frame, "R", "P", "s", "P", "d", source_title_field="s")
    assert report["connections_created"] == 3 and report["stubs_vivified"] == 1
    rows = g.cypher("MATCH (a)-[:R]->(b) RETURN a.id AS a, a.title AS t, b.id AS b ORDER BY a")
    assert list(zip(rows.column("a"), rows.column("t"), rows.column("b"))) == [
        ("a", "a", "b"), ("b", "b", "c"), ("x", "x", "a")]
