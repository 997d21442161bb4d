"""Geodesic measures against pyproj's WGS-84 geodesic, constructions against shapely."""

import pytest

pyproj = pytest.importorskip("pyproj")
shapely = pytest.importorskip("shapely")
from shapely import wkt as shapely_wkt  # noqa: E402

from tessel import KnowledgeGraph  # noqa: E402

GEOD = pyproj.Geod(ellps="WGS84")


def scalar(query, **params):
    return KnowledgeGraph().cypher(query, params=params).scalar()


def ring_area(coords):
    lons, lats = zip(*coords)
    area, _ = GEOD.polygon_area_perimeter(lons, lats)
    return abs(area)


def line_length(coords):
    lons, lats = zip(*coords)
    return GEOD.line_length(lons, lats)


OSLO = [(10.70, 59.90), (10.80, 59.90), (10.80, 59.95), (10.70, 59.95), (10.70, 59.90)]
HOLE = [(10.73, 59.91), (10.76, 59.91), (10.76, 59.93), (10.73, 59.93), (10.73, 59.91)]
WIDE = [(-170, -60), (170, -60), (170, 70), (-170, 70), (-170, -60)]


def wkt_ring(coords):
    return "(" + ", ".join(f"{x} {y}" for x, y in coords) + ")"


@pytest.mark.parametrize(
    "rings",
    [
        [OSLO],
        [OSLO[::-1]],  # clockwise: the same city, never the rest of the Earth
        [OSLO, HOLE],
        [OSLO[::-1], HOLE[::-1]],
        [WIDE],
        [[(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]],
    ],
)
def test_polygon_area_and_lengths_match_the_geodesic(rings):
    text = "POLYGON(" + ", ".join(wkt_ring(r) for r in rings) + ")"
    expected_area = ring_area(rings[0]) - sum(ring_area(h) for h in rings[1:])
    assert scalar("RETURN area($g) AS a", g=text) == pytest.approx(expected_area, rel=1e-6)
    assert scalar("RETURN perimeter($g) AS p", g=text) == pytest.approx(line_length(rings[0]), rel=1e-6)
    total = sum(line_length(r) for r in rings)
    assert scalar("RETURN geom_length($g) AS l", g=text) == pytest.approx(total, rel=1e-6)


def test_multipolygon_area_and_distances():
    text = f"MULTIPOLYGON(({wkt_ring(OSLO)}), ({wkt_ring(WIDE[::-1])}))"
    expected = ring_area(OSLO) + ring_area(WIDE)
    assert scalar("RETURN area($g) AS a", g=text) == pytest.approx(expected, rel=1e-6)
    for (lat1, lon1), (lat2, lon2) in [((59.9, 10.7), (-33.9, 151.2)), ((0, 0), (0.5, 179.5)), ((89, 0), (-89, 1))]:
        _, _, metres = GEOD.inv(lon1, lat1, lon2, lat2)
        got = scalar(f"RETURN distance(point({lat1}, {lon1}), point({lat2}, {lon2})) AS d")
        assert got == pytest.approx(metres, rel=1e-6)


@pytest.mark.parametrize(
    "function, a, b",
    [
        ("geom_union", "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", "POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))"),
        ("geom_intersection", "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", "POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))"),
        ("geom_difference", "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", "POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))"),
        ("geom_intersection", "POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))", "POLYGON((5 5, 6 5, 6 6, 5 6, 5 5))"),
    ],
)
def test_set_operations_match_shapely(function, a, b):
    got = shapely_wkt.loads(scalar(f"RETURN {function}($a, $b) AS g", a=a, b=b))
    sa, sb = shapely_wkt.loads(a), shapely_wkt.loads(b)
    expected = {"geom_union": sa.union, "geom_intersection": sa.intersection, "geom_difference": sa.difference}[
        function
    ](sb)
    assert got.symmetric_difference(expected).area == pytest.approx(0.0, abs=1e-12)
    assert got.area == pytest.approx(expected.area, rel=1e-9, abs=1e-12)


def test_convex_hull_and_buffer_match_shapely():
    got = shapely_wkt.loads(scalar("RETURN geom_convex_hull(['POINT(0 0)', 'LINESTRING(2 0, 2 2)', 'POINT(1 3)']) AS h"))
    expected = shapely.MultiPoint([(0, 0), (2, 0), (2, 2), (1, 3)]).convex_hull
    assert got.equals(expected)

    # A buffer is the disc of the radius in degrees: 111320 m per degree at the
    # equator, 32 segments to the circle.
    disc = shapely_wkt.loads(scalar("RETURN geom_buffer('POINT(0 0)', 111320.0) AS b"))
    reference = shapely.Point(0, 0).buffer(1.0, quad_segs=8)
    assert disc.area == pytest.approx(reference.area, rel=1e-6)
    assert disc.symmetric_difference(reference).area < 1e-6
