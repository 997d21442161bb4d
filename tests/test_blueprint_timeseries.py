"""Time series declared on a blueprint node type: many rows per node become one series per node."""

import math

import pytest

from test_blueprint import build, rows

READINGS = (
    "station,year,month,temp,rain,name\n"
    "s1,2024,2,4.0,,North\n"
    "s1,2024,1,3.5,10,North\n"
    "s1,2024,0,7.5,100,North\n"
    "s2,2024,1,1.0,2,South\n"
    "s2,x,2,5,5,South\n"
    "s2,2023,12,0.5,1,South\n"
    "s3,,3,1,1,East\n"
)


def station(**timeseries):
    return {"nodes": {"Station": {"csv": "readings.csv", "pk": "station", "title": "name", "timeseries": timeseries}}}


def test_component_key_series_and_screening(tmp_path):
    spec = station(time_key={"year": "year", "month": "month"}, channels={"temp": "temp", "rainfall": "rain"},
                   units={"temp": "C"})
    g, _, caught = build(tmp_path, spec, {"readings.csv": READINGS})
    # One node per station; the rows of s3 all lacked a year.
    assert rows(g, "MATCH (s:Station) RETURN s.id, s.title, s.temp, s.year ORDER BY s.id") == [
        ("s1", "North", None, None),
        ("s2", "South", None, None),
    ]
    s1 = g.timeseries("s1")
    assert s1["keys"] == ["2024-01-01", "2024-02-01"]
    assert s1["channels"]["temp"] == [3.5, 4.0]
    assert s1["channels"]["rainfall"][0] == 10.0 and math.isnan(s1["channels"]["rainfall"][1])
    assert g.timeseries("s2")["keys"] == ["2023-12-01", "2024-01-01"]
    assert g.timeseries_config("Station") == {"resolution": "month", "channels": ["temp", "rainfall"],
                                              "units": {"temp": "C"}}
    shape = [w for w in caught if "aggregate row(s)" in w]
    assert len(shape) == 1
    assert ('[Station] dropped 1 aggregate row(s) (month=0) — to keep them, load them as a yearly series with a '
            'sibling sub-node: "filter": {"month": 0} and a year-only time_key {"year": "year"}') in shape[0]
    quality = [w for w in caught if "is not a whole number" in w]
    assert ("[Station] dropped 2 row(s) whose time component in column(s) year is not a whole number "
            "(e.g. 'x', ''); they are not loaded into the series") in quality[0]


def test_column_key_drops_rows_without_a_time(tmp_path):
    text = "id,day,v\na,2024-03-02,2\na,,9\na,2024-03-01,1\n"
    spec = {"nodes": {"P": {"csv": "p.csv", "timeseries": {"time_key": "day", "channels": {"v": "v"}}}}}
    g, _, caught = build(tmp_path, spec, {"p.csv": text})
    assert g.timeseries("a") == {"keys": ["2024-03-01", "2024-03-02"], "channels": {"v": [1.0, 2.0]}}
    assert g.timeseries_config("P")["resolution"] == "month"
    assert any("[P] dropped 1 row(s) whose time component in column(s) day" in w for w in caught)


@pytest.mark.parametrize(
    "time_key, message",
    [
        ({"month": "month"}, "timeseries time_key has 'month' but is missing a higher-level component"),
        ({"year": "year", "day": "month"}, "timeseries time_key has 'day' but is missing a higher-level component"),
        ({}, "timeseries time_key must contain at least 'year'"),
    ],
)
def test_plan_failures_are_build_errors(tmp_path, time_key, message):
    g, _, caught = build(tmp_path, station(time_key=time_key, channels={"temp": "temp"}), {"readings.csv": READINGS})
    assert any(f"[Station] {message}" in w for w in caught)
    assert rows(g, "MATCH (s:Station) RETURN count(s)") == [(0,)]


def test_an_impossible_date_fails_the_build(tmp_path):
    text = "station,year,month,temp,name\ns1,2024,13,1,North\n"
    with pytest.raises(ValueError, match=r"Invalid date: 2024-13-1"):
        build(tmp_path, station(time_key={"year": "year", "month": "month"}, channels={"temp": "temp"}),
              {"readings.csv": text})
