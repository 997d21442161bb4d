"""Per-node time series loaded by add_nodes from the rows of the node frame."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tessel


def series(g, node_id, channel, node_type="Prod"):
    result = g.cypher(f"MATCH (n:{node_type}) WHERE n.id = {node_id!r} RETURN ts_series(n.{channel}) AS s")
    return [(p["time"], p["value"]) for p in result.column("s")[0]]


def nodes(g, node_type="Prod"):
    result = g.cypher(f"MATCH (n:{node_type}) RETURN n ORDER BY n.id")
    return [dict(n["properties"]) if "properties" in n else n for n in result.column("n")]


def resolution_refusal(g, node_id, channel, node_type="Prod"):
    with pytest.raises(Exception) as raised:
        g.cypher(f"MATCH (n:{node_type}) WHERE n.id = {node_id!r} RETURN ts_at(n.{channel}, '2020') AS v")
    return str(raised.value)


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "id": [1, 1, 2, 1],
            "name": ["a", "a-later", "b", "a-last"],
            "date": ["2020-03", "2020-01", "2020", "2020-03"],
            "output": [3.0, 1.0, 7.0, 4.0],
            "flow": [30, 10, 70, np.nan],
        }
    )


def test_rows_group_by_node_sorted_by_date_with_equal_dates_kept_in_frame_order(frame):
    g = tessel.KnowledgeGraph()
    report = g.add_nodes(frame, "Prod", "id", "name", timeseries={"time": "date", "channels": ["output", "flow"]})
    assert report["nodes_created"] == 2
    assert "timeseries" not in report
    assert series(g, 1, "output") == [("2020-01-01", 1.0), ("2020-03-01", 3.0), ("2020-03-01", 4.0)]
    assert series(g, 1, "flow") == [("2020-01-01", 10.0), ("2020-03-01", 30.0), ("2020-03-01", None)]
    assert series(g, 2, "output") == [("2020-01-01", 7.0)]
    # The node comes from its id's first row; the series columns are no properties.
    props = g.cypher("MATCH (n:Prod) WHERE n.id = 1 RETURN n.name AS name, n.output AS o, n.date AS d")
    assert [props.column(c)[0] for c in ("name", "o", "d")] == ["a", None, None]
    # The default resolution for a date column is the month, whatever the texts hold.
    assert "resolution 'month'" in resolution_refusal(g, 1, "output").replace("series resolution", "resolution")


def test_series_columns_stay_out_of_properties_even_when_listed(frame):
    g = tessel.KnowledgeGraph()
    g.add_nodes(
        frame,
        "Prod",
        "id",
        "name",
        columns=["output", "date", "name"],
        timeseries={"time": "date", "channels": ["output"]},
    )
    keys = g.cypher("MATCH (n:Prod) WHERE n.id = 2 RETURN keys(n) AS k").column("k")[0]
    assert "output" not in keys and "date" not in keys


def test_component_columns_give_day_resolution_and_ignore_the_hour():
    df = pd.DataFrame({"id": ["x", "x"], "y": [2021, 2021], "m": [2, 1], "d": [28, 5], "h": [23, 1], "v": [2, 1]})
    g = tessel.KnowledgeGraph()
    g.add_nodes(df, "Prod", "id", timeseries={"time": {"year": "y", "month": "m", "day": "d", "hour": "h"}, "channels": ["v"]})
    assert series(g, "x", "v") == [("2021-01-05", 1.0), ("2021-02-28", 2.0)]
    assert "resolution 'day'" in resolution_refusal(g, "x", "v").replace("series resolution", "resolution")


def test_a_later_load_replaces_the_series_and_the_resolution():
    g = tessel.KnowledgeGraph()
    days = pd.DataFrame({"id": ["p", "q"], "t": ["2020-01-02", "2020-01-03"], "a": [1.0, 2.0]})
    g.add_nodes(days, "Prod", "id", timeseries={"time": "t", "channels": ["a"], "resolution": "day"})
    again = pd.DataFrame({"id": ["p"], "t": ["2021-05"], "b": [5.0]})
    g.add_nodes(again, "Prod", "id", timeseries={"time": "t", "channels": ["b"], "units": {"b": "kg"}})
    assert series(g, "p", "b") == [("2021-05-01", 5.0)]
    with pytest.raises(Exception, match="channel 'a' not found"):
        series(g, "p", "a")
    assert series(g, "q", "a") == [("2020-01-03", 2.0)]
    assert "resolution 'month'" in resolution_refusal(g, "q", "a").replace("series resolution", "resolution")


def test_ids_found_neither_as_text_nor_as_integer_warn_once_with_the_group_count():
    g = tessel.KnowledgeGraph()
    # Whole float ids key the nodes as integers, but their str() ("1.0") is
    # neither a stored id text nor an integer literal.
    df = pd.DataFrame({"id": [1.0, 2.0, 1.0], "t": ["2020-01-02"] * 3, "v": [1.0, 2.0, 3.0]})
    with pytest.warns(UserWarning) as caught:
        report = g.add_nodes(df, "Prod", "id", timeseries={"time": "t", "channels": ["v"], "resolution": "day"})
    assert report["nodes_created"] == 2
    texts = [str(w.message) for w in caught]
    assert texts == ["add_nodes: timeseries data found for 2 groups but no matching nodes were created"]
    with pytest.raises(Exception, match="has no timeseries data"):
        g.cypher("MATCH (n:Prod) RETURN ts_series(n.v) AS s")


def test_empty_frame_changes_nothing_and_warns_nothing():
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({"id": pd.Series([], dtype="int64"), "t": pd.Series([], dtype=str), "v": pd.Series([], dtype=float)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = g.add_nodes(df, "Prod", "id", timeseries={"time": "t", "channels": ["v"]})
    assert report["nodes_created"] == 0


BAD_SPECS = [
    ({"channels": ["v"]}, ValueError, "requires a 'time' key"),
    ({}, ValueError, "requires a 'time' key"),
    ({"time": "t"}, ValueError, "requires a 'channels' key"),
    ({"time": 2020, "channels": ["v"]}, ValueError, "must be a column name \\(str\\) or dict"),
    ({"time": {"year": 2020}, "channels": ["v"]}, TypeError, None),
    ({"time": {"month": "m"}, "channels": ["v"]}, ValueError, "has 'month' but is missing a higher-level component"),
    ({"time": {"year": "y", "day": "d"}, "channels": ["v"]}, ValueError, "has 'day' but is missing"),
    ({"time": {"week": "w"}, "channels": ["v"]}, ValueError, "must contain at least 'year'"),
    ({"time": "t", "channels": []}, ValueError, "'channels' must not be empty"),
    ({"time": "t", "channels": "v"}, TypeError, None),
    ({"time": "t", "channels": ["v"], "resolution": "Month"}, ValueError, "Unknown timeseries resolution 'Month'. Expected: year, month, or day"),
    ({"time": "t", "channels": ["v"], "resolution": None}, TypeError, None),
    ({"time": "t", "channels": ["v"], "units": ["kg"]}, TypeError, None),
    ({"time": "t", "channels": ["missing"]}, KeyError, "missing"),
    ({"time": "nope", "channels": ["v"]}, KeyError, "nope"),
    ({"time": "t", "channels": ["text"]}, TypeError, None),
    ({"time": "bad", "channels": ["v"]}, tessel.ArgumentError, "^Invalid argument: "),
    ({"time": {"year": "y", "month": "m", "day": "d"}, "channels": ["v"]}, tessel.ArgumentError, "Invalid date: 2021-2-30"),
    ({"time": {"year": "fy"}, "channels": ["v"]}, TypeError, None),
]


@pytest.mark.parametrize("spec,error,text", BAD_SPECS)
def test_refusals_write_nothing(spec, error, text):
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame(
        {
            "id": [1, 2],
            "t": ["2020-01", "2020-02"],
            "bad": ["2020-01", "soon"],
            "v": [1.0, 2.0],
            "text": ["x", "y"],
            "y": [2021, 2021],
            "m": [2, 2],
            "d": [1, 30],
            "fy": [2021.0, 2021.5],
        }
    )
    with pytest.raises(error, match=text):
        g.add_nodes(df, "Prod", "id", timeseries=spec)
    assert g.cypher("MATCH (n) RETURN count(n) AS c").column("c")[0] == 0


def test_timeseries_must_be_a_dict():
    with pytest.raises(TypeError):
        tessel.KnowledgeGraph().add_nodes(pd.DataFrame({"id": [1]}), "Prod", "id", timeseries=["t"])


SERIES_LOADER = r"""
import sys
import pandas as pd
import tessel
g = tessel.open(sys.argv[1], durable="full")
for i in range(1000):
    df = pd.DataFrame({"id": [i, i, i], "t": ["2020-01", "2020-02", "2020-03"], "v": [i, i + 0.5, float("nan")]})
    g.add_nodes(df, "Prod", "id", timeseries={"time": "t", "channels": ["v"], "units": {"v": "MW"}})
    print(i, flush=True)
"""


def test_series_loaded_into_a_durable_graph_survive_a_kill(tmp_path):
    import os
    import random
    import signal
    import subprocess
    import sys

    rng = random.Random(24)
    for run in range(int(os.environ.get("TESSEL_KILL_RUNS", "4"))):
        path = str(tmp_path / f"g{run}.tqz")
        proc = subprocess.Popen([sys.executable, "-c", SERIES_LOADER, path], stdout=subprocess.PIPE, text=True)
        acked = []
        for _ in range(rng.randint(1, 6)):
            line = proc.stdout.readline()
            if not line:
                break
            acked.append(int(line))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()

        g = tessel.open(path, durable="full")
        present = g.cypher("MATCH (n:Prod) RETURN n.id AS id").column("id")
        assert set(acked) <= set(present)
        # A node that came back came back with its whole series and its type's units.
        for i in present:
            got = series(g, i, "v")
            assert [t for t, _ in got] == ["2020-01-01", "2020-02-01", "2020-03-01"]
            assert [v for _, v in got] == [i, i + 0.5, None]  # NaN reads back as null
        g.close()


REPLACER = r"""
import sys
import pandas as pd
import tessel
g = tessel.open(sys.argv[1], durable="full")
spec = {"time": "t", "channels": ["v"]}
g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "t": ["2020"] * 3, "v": [1.0, 2.0, 3.0]}), "Prod", "id", timeseries=spec)
g.save()  # a checkpoint: what follows is in the log only
g.add_nodes(pd.DataFrame({"id": [1, 3], "t": ["2022"] * 2, "v": [9.0] * 2}), "Prod", "id", timeseries=spec)
g.cypher("MATCH (n:Prod {id: 2}) DETACH DELETE n")
g.cypher("CREATE (:Prod {id: 2})")
g.cypher("MATCH (n:Prod {id: 3}) DETACH DELETE n CREATE (:Prod {id: 3})")
print("committed", flush=True)
sys.stdin.read()
"""


def test_series_replaced_or_dropped_after_a_checkpoint_replay_as_they_ended(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(REPLACER, path)
    g = tessel.open(path, durable="full")
    assert series(g, 1, "v") == [("2022-01-01", 9.0)]
    for gone in (2, 3):  # re-created nodes carry no series, in one statement or two
        with pytest.raises(tessel.CypherExecutionError, match="has no timeseries data"):
            g.cypher(f"MATCH (n:Prod {{id: {gone}}}) RETURN ts_series(n.v) AS s")




def test_add_nodes_bulk_reads_no_timeseries_key():
    # A spec's keys beyond the four it names are not read: the series words
    # change nothing and every column is a property.
    g = tessel.KnowledgeGraph()
    data = pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "date": ["2020-03", "2020"], "output": [3.0, 7.0]})
    spec = {"node_type": "Prod", "unique_id_field": "id", "node_title_field": "name", "data": data,
            "timeseries": {"time": "date", "channels": ["output"]}}
    assert g.add_nodes_bulk([spec]) == {"Prod": 2}
    assert nodes(g) == [
        {"id": 1, "title": "a", "type": "Prod", "name": "a", "date": "2020-03", "output": 3.0},
        {"id": 2, "title": "b", "type": "Prod", "name": "b", "date": "2020", "output": 7.0},
    ]
    with pytest.raises(Exception, match="has no timeseries data"):
        g.cypher("MATCH (n:Prod) WHERE n.id = 1 RETURN ts_series(n.output) AS s")
