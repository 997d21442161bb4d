"""Table-valued node properties: a DataFrame stored on one node as a list of
row maps, rebuilt with its column order and dtypes."""

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import tessel


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Site", "id")
    return g


def readings():
    # The first row lacks "v" and "n": the rebuilt frame keeps the stored order.
    return pd.DataFrame(
        {
            "t": [1, 2, 3],
            "v": [np.nan, 0.5, 1.5],
            "n": pd.array([None, 7, 8], dtype="Int64"),
            "ok": [True, False, True],
            "note": ["a", "b", "c"],
        }
    )


def test_a_frame_round_trips_and_reads_as_row_maps(g):
    assert g.set_table_property("Site", 1, "readings", readings()) == 3
    assert_frame_equal(g.get_table_property("Site", 1, "readings"), readings())
    rows = g.cypher("MATCH (s:Site {id: 1}) UNWIND s.readings AS r RETURN r AS r").column("r")
    assert rows[0] == {"t": 1, "ok": True, "note": "a"}  # missing cells have no entry
    assert rows[2] == {"t": 3, "v": 1.5, "n": 8, "ok": True, "note": "c"}


def test_empty_frames_and_missing_properties(g):
    empty = pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="object")})
    assert g.set_table_property("Site", 1, "empty", empty) == 0
    assert g.cypher("MATCH (s:Site {id: 1}) RETURN s.empty AS e").column("e") == [[]]
    assert_frame_equal(g.get_table_property("Site", 1, "empty"), empty)
    never = g.get_table_property("Site", 2, "readings")
    assert len(never) == 0 and list(never.columns) == []


def test_setting_again_replaces_value_and_shape(g):
    g.set_table_property("Site", 1, "readings", readings())
    other = pd.DataFrame({"x": ["p", "q"]})
    assert g.set_table_property("Site", 1, "readings", other) == 2
    assert_frame_equal(g.get_table_property("Site", 1, "readings"), other)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("Person Type", 1, "p", None), ValueError, 'node_type "Person Type" must be a plain identifier'),
        (("1abc", 1, "p", None), ValueError, 'node_type "1abc" must be a plain identifier'),
        (("Site", 1, "", None), ValueError, 'property "" must be a plain identifier'),
        (("Site", 1, "p", [{"a": 1}]), TypeError, r"expects a pandas DataFrame \(no .columns.tolist\(\)\)"),
        (("Site", 1, "p", {"a": [1]}), TypeError, "expects a pandas DataFrame"),
        (("Site", 1, "p", pd.DataFrame()), ValueError, "set_table_property: the DataFrame has no columns"),
        (("Site", 1, "p", pd.DataFrame({"a\x1fb": [1]})), ValueError, "contains the reserved separator U\\+001F"),
        (("Site", 99, "p", pd.DataFrame({"a": [1]})), ValueError, "set_table_property: no Site node with id 99"),
    ],
)
def test_refusals_write_nothing(g, args, error, text):
    with pytest.raises(error, match=text):
        g.set_table_property(*args)
    assert g.cypher("MATCH (s:Site) WHERE s.p IS NOT NULL RETURN count(s) AS c").column("c") == [0]


def test_identifier_rules_and_missing_node_on_read(g):
    g.add_nodes(pd.DataFrame({"id": [1]}), "Größe", "id")
    assert g.set_table_property("Größe", 1, "_x1", pd.DataFrame({"a": [1]})) == 1
    with pytest.raises(ValueError, match="get_table_property: no Site node with id 99"):
        g.get_table_property("Site", 99, "readings")
    with pytest.raises(ValueError, match="must be a plain identifier"):
        g.get_table_property("Site", 1, "a b")


def test_shape_survives_save_and_load(g, tmp_path):
    g.set_table_property("Site", 1, "readings", readings())
    path = str(tmp_path / "g.tqz")
    g.save(path)
    assert_frame_equal(tessel.load(path).get_table_property("Site", 1, "readings"), readings())


TABLE_WRITER = r"""
import sys
import numpy as np
import pandas as pd
import tessel
g = tessel.open(sys.argv[1], durable="full")
g.add_nodes(pd.DataFrame({"id": [1]}), "Site", "id")
g.set_table_property("Site", 1, "readings", pd.DataFrame({"t": [1, 2], "n": pd.array([None, 7], dtype="Int64")}))
print("committed", flush=True)
sys.stdin.read()
"""


def test_table_properties_are_logged_with_their_shape(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(TABLE_WRITER, path)
    expected = pd.DataFrame({"t": [1, 2], "n": pd.array([None, 7], dtype="Int64")})
    reopened = tessel.open(path, durable="full")
    assert_frame_equal(reopened.get_table_property("Site", 1, "readings"), expected)
    # After a checkpoint the shape comes from the graph file.
    reopened.save()
    reopened.close()
    assert_frame_equal(tessel.open(path, durable="full").get_table_property("Site", 1, "readings"), expected)
