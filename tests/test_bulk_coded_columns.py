"""A relationship load reads integer columns whose values lie in a narrow
range as codes into a dictionary of that range instead of one value per row.
The relationships, their endpoints, stubs, skips and property values must be
the ones the rows name, whichever form a column takes: each case loads a
frame whose columns are coded (values repeated over many rows) and compares
with what the rows say, and the same rows once more with a far-off value
added to every integer column, which keeps its cells as values."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tessel

PEOPLE = 300
ROWS = 140_000  # above the run length at which endpoints are resolved side by side
FAR = 10**12  # an id no node holds and no narrow range reaches


def people(ids):
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ids}), "P", "id")
    return g


def load(g, frame, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # stub, skip and identical-row notes
        return g.add_relationships(frame, "R", "P", "s", "P", "d", **kw)


def edges(g):
    rows = g.cypher("MATCH (a)-[r:R]->(b) RETURN a.id AS a, b.id AS b, r.w AS w")
    return sorted(zip(rows.column("a"), rows.column("b"), rows.column("w")), key=repr)


def expected(frame):
    """The (source, target, w) of every row with both ids, w None when empty."""
    kept = frame.dropna(subset=["s", "d"])
    ws = [None if pd.isna(w) else int(w) for w in kept["w"]]
    return sorted(zip((int(s) for s in kept["s"]), (int(d) for d in kept["d"]), ws), key=repr)


def frame_of(seed, low, high, rows=ROWS, null_every=0, dtype="int64"):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"s": rng.integers(low, high, rows), "d": rng.integers(low, high, rows),
                          "w": rng.integers(-3, 4, rows)})
    if null_every:
        frame = frame.astype({"s": "Int64", "d": "Int64", "w": "Int64"})
        frame.loc[::null_every, "w"] = pd.NA
        frame.loc[5::null_every * 3, "s"] = pd.NA
        frame.loc[7::null_every * 5, "d"] = pd.NA
    return frame.astype({"w": dtype}) if dtype != "int64" else frame


CASES = {
    # ids 0..PEOPLE-1 as unique ids, a small signed property
    "unique ids": (range(PEOPLE), dict(low=0, high=PEOPLE)),
    # negative ids stay signed integers
    "negative ids": (range(-PEOPLE, 0), dict(low=-PEOPLE, high=0)),
    # ids past the nodes: stubs for the missing ones
    "missing endpoints": (range(PEOPLE), dict(low=0, high=PEOPLE + 40)),
    # empty cells in ids and property, spread over every run of rows
    "empty cells": (range(PEOPLE), dict(low=0, high=PEOPLE, null_every=97)),
}


@pytest.mark.parametrize("case", CASES)
def test_coded_and_plain_columns_load_the_same_relationships(case):
    ids, shape = CASES[case]
    frame = frame_of(11, **shape)
    coded = people(ids)
    report = load(coded, frame)
    want = expected(frame)
    assert edges(coded) == want
    assert report["connections_created"] == len(want)
    assert report["connections_skipped"] == len(frame) - len(want)
    named = set(frame["s"].dropna().astype(int)) | set(frame["d"].dropna().astype(int))
    assert report["stubs_vivified"] == len(named - set(ids))
    assert {type(w) for _, _, w in edges(coded)} <= {int, type(None)}

    # One row more, with ids and a value far off: every column keeps values.
    far = pd.DataFrame({"s": [FAR], "d": [FAR], "w": [FAR]}).astype(frame.dtypes.to_dict())
    plain = people(ids)
    wide = load(plain, pd.concat([frame, far], ignore_index=True))
    assert wide["connections_created"] == report["connections_created"] + 1
    assert wide["stubs_vivified"] == report["stubs_vivified"] + 1
    assert [e for e in edges(plain) if e[0] != FAR] == want


def test_null_ids_refuse_the_load_at_their_row_under_error():
    frame = frame_of(3, 0, PEOPLE, null_every=97)
    g = people(range(PEOPLE))
    with pytest.raises(tessel.ArgumentError, match=r"row 5 \(0-based\) has <NA> in ID column 's'"):
        g.add_relationships(frame, "R", "P", "s", "P", "d", on_invalid="error")
    assert edges(g) == []


def test_distinct_and_titles_read_coded_cells():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"s": rng.integers(0, 20, 5_000), "d": rng.integers(0, 20, 5_000),
                          "w": rng.integers(0, 2, 5_000)})
    g = people(range(20))
    report = load(g, frame, distinct=True, source_title_field="s")
    kept = frame.drop_duplicates()
    assert report["connections_created"] == len(kept)
    assert edges(g) == expected(kept)
    titles = g.cypher("MATCH (a)-[:R]->() RETURN DISTINCT a.id AS id, a.title AS t")
    assert all(t == i for i, t in zip(titles.column("id"), titles.column("t")))


def test_a_later_load_of_the_type_merges_with_coded_rows():
    # The second load of a type goes through the batch, not the one pass.
    g = people(range(PEOPLE))
    first = frame_of(1, 0, PEOPLE, rows=2_000)
    second = frame_of(2, 0, PEOPLE, rows=2_000)
    load(g, first.drop_duplicates(subset=["s", "d"]))
    load(g, second.drop_duplicates(subset=["s", "d"]), conflict_handling="replace")
    merged = pd.concat([first.drop_duplicates(subset=["s", "d"]), second.drop_duplicates(subset=["s", "d"])])
    last = merged.drop_duplicates(subset=["s", "d"], keep="last")
    assert edges(g) == expected(last)
