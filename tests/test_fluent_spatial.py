"""Spatial filters and aggregates over a selection: points from latitude and
longitude properties (or named ones), shapes from WKT text."""

import math

import pytest

from tessel import KnowledgeGraph


@pytest.fixture(scope="module")
def places():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (:Place {id: 1, title: 'Oslo', latitude: 59.91, longitude: 10.75}),"
        " (:Place {id: 2, title: 'Bergen', latitude: '60.39', longitude: 5.32}),"
        " (:Place {id: 3, title: 'Edge', latitude: 60, longitude: 5}),"
        " (:Place {id: 4, title: 'Nowhere', latitude: 'north', longitude: 5}),"
        " (:Place {id: 5, title: 'Alt', lat: 1.0, lon: 2.0}),"
        " (:Area {id: 10, title: 'Square', geometry: 'POLYGON((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 2, 1 1))'}),"
        " (:Area {id: 11, title: 'Far', geometry: 'MULTIPOLYGON(((10 10, 11 10, 11 11, 10 10)))'}),"
        " (:Area {id: 12, title: 'Line', geometry: 'LINESTRING(0 0, 4 4)'}),"
        " (:Area {id: 13, title: 'Broken', geometry: 'POLYGON((0 0'}),"
        " (:Area {id: 14, title: 'Shape', shape: 'POLYGON((0 0, 9 0, 9 9, 0 0))'})"
    )
    return g


@pytest.mark.parametrize(
    "call,ids",
    [
        # box edges count; a text holding a number is that number; a text that is none gives no point
        (lambda p: p.within_bounds(59.0, 61.0, 5.0, 11.0), [1, 2, 3]),
        (lambda p: p.within_bounds(59.0, 61.0, 11.0, 5.0), []),  # no wrap-around
        (lambda p: p.near_point(60.0, 5.0, 0.0), [3]),
        (lambda p: p.near_point(60.0, 5.0, 0.6), [2, 3]),  # Bergen is 0.504 degrees away
        (lambda p: p.near_point_m(60.0, 5.0, 0), [3]),
        # Bergen is about 46 km from (60, 5); Oslo about 330 km
        (lambda p: p.near_point_m(60.0, 5.0, 50_000), [2, 3]),
        (lambda p: p.near_point_m(60.0, 5.0, 40_000), [3]),
        (lambda p: p.near_point(1, 2, 0, lat_field="lat", lon_field="lon"), [5]),
    ],
)
def test_point_filters(places, call, ids):
    assert call(places.select("Place")).ids() == ids


@pytest.mark.parametrize(
    "call,ids",
    [
        (lambda a: a.contains_point(3, 3), [10]),
        (lambda a: a.contains_point(1.5, 1.5), []),  # inside the hole
        (lambda a: a.contains_point(0, 2), []),  # on the edge
        (lambda a: a.contains_point(1, 3, geometry_field="shape"), [14]),
        (lambda a: a.intersects_geometry("POLYGON((3 3, 12 3, 12 12, 3 12, 3 3))"), [10, 11, 12]),
        (lambda a: a.intersects_geometry("POINT(10.2 10.1)"), [11]),
    ],
)
def test_shape_filters(places, call, ids):
    assert call(places.select("Area")).ids() == ids


class _Shape:
    def __init__(self, wkt):
        self._wkt = wkt

    @property
    def wkt(self):
        if isinstance(self._wkt, Exception):
            raise self._wkt
        return self._wkt


def test_geometry_arguments(places):
    area = places.select("Area")
    assert area.intersects_geometry(_Shape("POINT(10.2 10.1)")).ids() == [11]
    with pytest.raises(TypeError, match=r"^Expected a WKT string or a geometry object with a \.wkt property"):
        area.intersects_geometry(5)
    with pytest.raises(TypeError, match=r"^Object has a \.wkt attribute but it did not return a string$"):
        area.intersects_geometry(_Shape(b"POINT(1 1)"))
    with pytest.raises(KeyError):
        area.intersects_geometry(_Shape(KeyError("x")))
    # an invalid query fails even when nothing is selected
    with pytest.raises(ValueError, match="^Invalid WKT: "):
        places.select("Ghost").intersects_geometry("POLYGON((")
    with pytest.raises(TypeError):
        area.near_point("a", 1, 1)
    with pytest.raises(TypeError):
        area.contains_point(1, 1, geometry_field=5)


def test_result_is_one_root_level_and_the_caller_keeps_its_own(places):
    walked = places.select("Place").where({"id": {"<": 4}})
    before = walked.explain()
    near = walked.near_point(60.0, 5.0, 0.6)
    assert near.explain() == "NEAR_POINT (2 nodes)"
    assert walked.explain() == before and len(walked) == 3
    assert "        Custom: near_point\n" in near.selection()
    # nothing selected keeps nothing, and the empty result stays empty
    empty = places.near_point(60.0, 5.0, 1000.0)
    assert len(empty) == 0 and empty.explain() == "NEAR_POINT (0 nodes)"
    assert empty.where({"id": 1}).ids() == []


def test_bounds_and_centroid(places):
    p = places.select("Place").where({"id": {"in": [1, 2, 3]}})
    assert p.bounds() == {"min_lat": 59.91, "max_lat": 60.39, "min_lon": 5.0, "max_lon": 10.75}
    one = places.select("Place").where({"id": 3})
    assert one.bounds() == {"min_lat": 60.0, "max_lat": 60.0, "min_lon": 5.0, "max_lon": 5.0}
    c = p.centroid()
    assert list(c) == ["latitude", "longitude"]
    assert c["latitude"] == pytest.approx((59.91 + 60.39 + 60) / 3)
    assert places.select("Place").centroid(lat_field="lat", lon_field="lon") == {"latitude": 1.0, "longitude": 2.0}
    # no point: None, without looking for shapely
    assert places.select("Area").bounds(as_shapely=True) is None and places.select("Area").centroid() is None


@pytest.mark.parametrize(
    "wkt,expected",
    [
        ("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))", {"latitude": 0.5, "longitude": 0.5}),
        ("POINT(10 20)", {"latitude": 20.0, "longitude": 10.0}),
    ],
)
def test_wkt_centroid(places, wkt, expected):
    assert places.wkt_centroid(wkt) == expected


def test_wkt_centroid_refusals(places):
    with pytest.raises(ValueError, match="^Failed to calculate centroid: Could not calculate centroid for geometry$"):
        places.wkt_centroid("GEOMETRYCOLLECTION(POINT(1 1))")
    with pytest.raises(ValueError, match="^Failed to calculate centroid: Invalid WKT: "):
        places.wkt_centroid("POINT(")
    with pytest.raises(TypeError, match="^Expected a WKT string"):
        places.wkt_centroid(5)


def test_shapely_output(places):
    shapely = pytest.importorskip("shapely")
    box = places.select("Place").where({"id": {"in": [1, 3]}}).bounds(as_shapely=True)
    assert box.bounds == (5.0, 59.91, 10.75, 60.0)
    point = places.wkt_centroid(shapely.geometry.Point(3, 4), as_shapely=True)
    assert (point.x, point.y) == (3.0, 4.0)
    assert math.isclose(places.select("Place").where({"id": 3}).centroid(as_shapely=True).y, 60.0)


@pytest.mark.parametrize(
    "latitude,longitude,located",
    [
        ("'+60'", "'+4.5'", True),  # a sign may lead, plus as well as minus
        ("'-60'", "'4.5e0'", True),
        ("'INF'", "'nan'", True),  # the words count as numbers, in any case
        ("'60'", "'4,5'", False),
        ("'60'", "' 4.5'", False),  # no surrounding blanks
        ("'60'", "'+-4.5'", False),
        ("'60'", "'+'", False),
        ("'60'", "'nan(1)'", False),  # no payload after the word
    ],
)
def test_coordinate_texts(latitude, longitude, located):
    g = KnowledgeGraph()
    g.cypher(f"CREATE (:P {{id: 1, title: 'p', latitude: {latitude}, longitude: {longitude}}})")
    assert (g.select("P").bounds() is not None) == located
