"""Time series of one node by id (time_index, timeseries, set_time_index,
add_ts_channel) and the per-type configuration (set_timeseries,
timeseries_config)."""

import math

import pandas as pd
import pytest

import tessel


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Well {id: 1}), (:Well {id: 2}), (:Site {id: 'x'})")
    return g


def test_configuration_is_replaced_whole_and_read_back_in_key_order(g):
    assert g.timeseries_config() is None and g.timeseries_config("Well") is None
    g.set_timeseries("Well", resolution="month", channels=["oil", "gas"], units={"oil": "bbl"}, bin_type="odd")
    assert list(g.timeseries_config("Well").items()) == [
        ("resolution", "month"), ("channels", ["oil", "gas"]), ("units", {"oil": "bbl"}), ("bin_type", "odd")]
    g.set_timeseries("Well", resolution="day")
    g.set_timeseries("NoNodes", resolution="year")
    assert g.timeseries_config() == {"Well": {"resolution": "day"}, "NoNodes": {"resolution": "year"}}
    with pytest.raises(ValueError, match=r"^Unknown timeseries resolution 'Month'\. Expected: year, month, or day$"):
        g.set_timeseries("Well", resolution="Month")
    for bad in ({"channels": "oil"}, {"units": {"oil": 1}}, {"bin_type": 3}):
        with pytest.raises(TypeError):
            g.set_timeseries("Well", resolution="day", **bad)
    with pytest.raises(TypeError):
        g.set_timeseries("Well")
    assert g.timeseries_config("Well") == {"resolution": "day"}  # refusals changed nothing


def test_time_index_channels_and_ranges(g):
    assert g.time_index(1) is None and g.timeseries(1, start="2020-13") is None  # no series: bounds unread
    with pytest.raises(KeyError, match="No node found with id Int64\\(9\\)"):
        g.time_index(9)
    g.set_timeseries("Well", resolution="month", channels=["oil"])
    g.set_time_index(1, ["2020-01", "2020-2", "2020-03-01"])
    assert g.time_index(1) == ["2020-01-01", "2020-02-01", "2020-03-01"]
    g.add_ts_channel(1, "oil", [1, 2, 3.5])
    g.add_ts_channel(1, "gas", [float("nan"), 0, 1])
    assert g.timeseries_config("Well")["channels"] == ["oil", "gas"]
    assert g.timeseries(1, "oil") == {"keys": ["2020-01-01", "2020-02-01", "2020-03-01"], "values": [1.0, 2.0, 3.5]}
    cases = [
        ({"start": "2020-2"}, ["2020-02-01", "2020-03-01"]),
        ({"end": "2020-2"}, ["2020-01-01", "2020-02-01"]),
        ({"start": "2020", "end": "2020"}, ["2020-01-01", "2020-02-01", "2020-03-01"]),
        ({"start": "2021"}, []),
        ({"start": "2020-03", "end": "2020-01"}, []),
    ]
    for bounds, keys in cases:
        assert g.timeseries(1, **bounds)["keys"] == keys, bounds
    every = g.timeseries(1, start="2020-02")
    assert list(every) == ["keys", "channels"] and every["channels"]["oil"] == [2.0, 3.5]
    assert math.isnan(g.timeseries(1, "gas")["values"][0])
    with pytest.raises(ValueError, match="2020.*13"):
        g.timeseries(1, start="2020-13")
    with pytest.raises(KeyError, match="Channel 'water' not found"):
        g.timeseries(1, "water")
    # A new index drops the channels that no longer line up.
    g.set_time_index(1, [[2024], [2024, 2], [2024, 2, 29]])
    assert g.timeseries(1, end="2024-2") == {"keys": ["2024-01-01", "2024-02-01", "2024-02-29"], "channels": {}}
    g.set_time_index("x", [])
    g.add_ts_channel("x", "empty", [])
    assert g.timeseries("x") == {"keys": [], "channels": {"empty": []}}


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.set_time_index(1, [[2020, 1], [2020, 1]]), ValueError,
         "Time index keys are not strictly sorted: 2020-01-01 >= 2020-01-01"),
        (lambda g: g.set_time_index(1, [[2021, 2, 30]]), ValueError, "Invalid date: 2021-2-30"),
        (lambda g: g.set_time_index(1, ["2020", 2021]), TypeError,
         "keys must be a list of date strings or a list of integer lists"),
        (lambda g: g.set_time_index(1, "2020"), TypeError, "keys must be a list"),
        (lambda g: g.set_time_index(1, ["2020-13"]), ValueError, "2020"),
        (lambda g: g.add_ts_channel(2, "oil", [1.0]), ValueError,
         "Node has no time index. Call set_time_index() first."),
        (lambda g: g.add_ts_channel(1, "oil", [1.0, 2.0]), ValueError,
         "Channel 'oil' has 2 values but time index has 3 keys"),
        (lambda g: g.add_ts_channel(1, "oil", [1.0, None, 2.0]), TypeError, "values"),
        (lambda g: g.add_ts_channel(7, "oil", [1.0, 2.0, 3.0]), KeyError, "No node found with id Int64(7)"),
    ],
)
def test_refusals_leave_series_as_they_were(g, call, error, text):
    g.set_time_index(1, ["2020", "2021", "2022"])
    g.add_ts_channel(1, "oil", [1, 2, 3])
    before = g.timeseries(1)
    with pytest.raises(error) as raised:
        call(g)
    assert text in str(raised.value)
    assert g.timeseries(1) == before and g.timeseries(2) is None


CHANNEL_WRITER = r"""
import sys
import tessel
g = tessel.open(sys.argv[1], durable="full")
g.cypher("CREATE (:Well {id: 1})")
g.set_timeseries("Well", resolution="year", channels=["oil"], units={"oil": "bbl"})
g.set_time_index(1, ["2020", "2021"])
g.add_ts_channel(1, "gas", [1.5, 2.5])
print("committed", flush=True)
sys.stdin.read()
"""


def test_single_node_writes_survive_a_kill(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(CHANNEL_WRITER, path)
    g = tessel.open(path, durable="full")
    assert g.timeseries(1) == {"keys": ["2020-01-01", "2021-01-01"], "channels": {"gas": [1.5, 2.5]}}
    assert g.timeseries_config("Well") == {"resolution": "year", "channels": ["oil", "gas"], "units": {"oil": "bbl"}}


def test_series_loaded_by_add_nodes_read_back_by_id():
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({"id": ["a", "a", "b"], "t": ["2020-02", "2020-01", "2020"], "v": [2.0, 1.0, 5.0]})
    g.add_nodes(df, "Prod", "id", timeseries={"time": "t", "channels": ["v"], "resolution": "month"})
    assert g.timeseries("a", "v") == {"keys": ["2020-01-01", "2020-02-01"], "values": [1.0, 2.0]}
    assert g.timeseries_config("Prod") == {"resolution": "month", "channels": ["v"]}


def test_add_timeseries_groups_sorts_and_merges_the_configuration():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:W {id: '7'}), (:W {id: 8}), (:W {id: 9})")
    g.set_timeseries("W", resolution="day", channels=["rate", "level"], units={"rate": "m3", "level": "m"})
    g.set_time_index(9, ["2019"])
    g.add_ts_channel(9, "x", [1.0])
    df = pd.DataFrame({
        "well": pd.Series([7, 8, 8, 8, 7.5, 9], dtype=object),
        "y": [2020, 2021, 2020, 2020, 2020, 2022], "m": [1, 1, 5, 5, 1, 1],
        "f": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "r": [0, 1, 2, 3, 4, 5],
    })
    report = g.add_timeseries("W", data=df, fk="well", time_key=["y", "m"], channels={"flow": "f", "rate": "r"},
                              units={"flow": "l/s", "rate": "l"})
    assert list(report.items()) == [("nodes_loaded", 3), ("total_records", 5), ("total_rows", 6)]
    # The fk 7 finds the String id '7'; rows are stable-sorted by date; 7.5 finds nothing.
    assert g.timeseries("7") == {"keys": ["2020-01-01"], "channels": {"flow": [1.0], "rate": [0.0]}}
    assert g.timeseries(8, "flow") == {"keys": ["2020-05-01", "2020-05-01", "2021-01-01"], "values": [3.0, 4.0, 2.0]}
    assert set(g.timeseries(9)["channels"]) == {"flow", "rate"}  # the old channel x is gone
    units = {"rate": "l", "level": "m", "flow": "l/s"}  # one unit overwritten, the others kept
    assert g.timeseries_config("W") == {"resolution": "day", "channels": ["rate", "level", "x", "flow"], "units": units}


@pytest.mark.parametrize(
    "time_key, resolution",
    [(["t"], "month"), (["y", "m"], "month"), (["y", "m", "d"], "day")],
)
def test_add_timeseries_detects_the_resolution_and_installs_it_without_matches(time_key, resolution):
    g = tessel.KnowledgeGraph()
    df = pd.DataFrame({"id": [1], "t": ["2020-03-15"], "y": [2020], "m": [3], "d": [15], "v": [1.0]})
    report = g.add_timeseries("Nope", data=df, fk="id", time_key=time_key, channels=["v"])
    assert report == {"nodes_loaded": 0, "total_records": 0, "total_rows": 1}
    assert g.timeseries_config("Nope") == {"resolution": resolution, "channels": ["v"]}


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"time_key": "t"}, TypeError, "time_key"),
        ({"time_key": ["a", "b", "c", "d"]}, ValueError, "Cannot auto-detect resolution"),
        ({"resolution": "Day"}, ValueError, "Unknown timeseries resolution 'Day'"),
        ({"channels": {"v": 1}}, TypeError, "channels"),
        ({"fk": "missing"}, KeyError, "missing"),
        ({"data": pd.DataFrame({"id": [1], "t": ["2020-13"], "v": [1.0]})}, ValueError, "2020"),
        ({"data": pd.DataFrame({"id": [1], "t": ["2020"], "v": ["x"]})}, TypeError, None),
        ({"data": pd.DataFrame({"id": [1], "y": [2021], "m": [2], "d": [30], "v": [1.0]}), "time_key": ["y", "m", "d"]},
         ValueError, "Invalid date: 2021-2-30"),
    ],
)
def test_add_timeseries_refusals_write_nothing(kwargs, error, text):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:W {id: 1})")
    call = {"data": pd.DataFrame({"id": [1], "t": ["2020"], "v": [1.0]}), "fk": "id", "time_key": ["t"],
            "channels": ["v"], **kwargs}
    with pytest.raises(error, match=text):
        g.add_timeseries("W", **call)
    assert g.timeseries(1) is None and g.timeseries_config() is None
