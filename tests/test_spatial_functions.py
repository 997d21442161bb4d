import pytest

import tessel
from tessel import KnowledgeGraph

SQUARE = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"


@pytest.mark.parametrize(
    "query, expected",
    [
        ("RETURN point(52.5, 13.4) AS p", {"latitude": 52.5, "longitude": 13.4}),
        ("RETURN centroid($g) AS c", {"latitude": 2.0, "longitude": 2.0}),
        ("RETURN contains($g, point(1, 2)) AS c", True),
        ("RETURN contains($g, point(0, 2)) AS c", False),  # on the edge
        ("RETURN distance(point(0, 0), point(0, 1)) AS d", pytest.approx(111319.49, abs=0.01)),
        ("RETURN distance(point(2, 2), $g) AS d", 0.0),
        ("RETURN area(null) AS a", None),
    ],
)
def test_spatial_functions(query, expected):
    assert KnowledgeGraph().cypher(query, params={"g": SQUARE}).scalar() == expected


def test_spatial_function_errors():
    g = KnowledgeGraph()
    with pytest.raises(tessel.CypherExecutionError, match=r"point\(\): lat must be numeric"):
        g.cypher("RETURN point(null, 1) AS p")
    with pytest.raises(tessel.CypherExecutionError, match="first arg must be a geometry, not a point"):
        g.cypher("RETURN contains(point(0, 0), point(0, 0)) AS c")


def test_a_polygon_argument_is_read_afresh_by_each_statement():
    # The parameter's geometry is resolved once per statement, for every row
    # and every parameter apart: a cached plan run again with other polygons
    # must see them.
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Spot {id: i, latitude: 0.5, longitude: i + 0.5})")
    q = ("MATCH (s:Spot) WHERE contains($a, point(s.latitude, s.longitude)) "
         "AND NOT contains($b, point(s.latitude, s.longitude)) RETURN count(s)")

    def box(x0, x1):
        return f"POLYGON(({x0} 0, {x1} 0, {x1} 1, {x0} 1, {x0} 0))"

    assert g.cypher(q, params={"a": box(0, 10), "b": box(0, 3)}).scalar() == 7
    assert g.cypher(q, params={"a": box(0, 5), "b": box(4, 10)}).scalar() == 4
    assert g.cypher(q, params={"a": box(0, 5), "b": "not a shape"}).scalar() == 5
    # The same for polygons written into the statement.
    for x1, expected in ((2, 2), (6, 6)):
        literal = f"MATCH (s:Spot) WHERE contains('{box(0, x1)}', point(s.latitude, s.longitude)) RETURN count(s)"
        assert g.cypher(literal).scalar() == expected


HOLED = "POLYGON((0 0, 20 0, 20 10, 0 10, 0 0), (5 2, 15 2, 15 8, 5 8, 5 2))"


@pytest.fixture(scope="module")
def spots():
    """8,000 spots over and around a polygon with a hole: float and integer
    coordinates, some on the rings, some outside the polygon's box."""
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 7999) AS i CREATE (:Spot {id: i, latitude: (i % 97) * 0.125 - 1.0, "
             "longitude: (i / 97) * 0.3 - 1.0})")
    g.cypher("UNWIND range(0, 199) AS i CREATE (:Spot {id: 10000 + i, latitude: i % 12, longitude: i % 23})")
    g.cypher("MATCH (s:Spot) WHERE s.id % 50 = 7 DELETE s")
    return g


@pytest.mark.parametrize(
    "where",
    [
        "contains($poly, point(s.latitude, s.longitude))",
        "NOT contains($poly, point(s.latitude, s.longitude))",
        "contains($poly, point(s.latitude, s.longitude)) AND s.id % 3 = 0",
        "contains('" + HOLED + "', point(s.latitude, s.longitude))",
        "contains($poly, point(s.longitude, s.latitude))",
        "contains($text, point(s.latitude, s.longitude))",
    ],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_a_scan_tests_points_against_a_constant_shape_as_the_unfused_plan(spots, where, parallel):
    params = {"poly": HOLED, "text": "not a shape"}
    for ret in ("count(s)", "s.id ORDER BY s.id DESC LIMIT 7"):
        q = f"MATCH (s:Spot) WHERE {where} RETURN {ret}"
        want = spots.cypher(q, params=params, disable_optimizer=True).to_list()
        assert spots.cypher(q, params=params, parallel=parallel).to_list() == want
    inside = spots.cypher("MATCH (s:Spot) WHERE contains($poly, point(s.latitude, s.longitude)) RETURN count(s)",
                          params=params).scalar()
    assert 0 < inside < 8000


def test_a_scan_over_unreadable_coordinates_fails_as_the_unfused_plan():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 5999) AS i CREATE (:Spot {id: i, latitude: 1.5, longitude: 2.5})")
    q = "MATCH (s:Spot) WHERE contains($poly, point(s.latitude, s.longitude)) RETURN count(s)"
    assert g.cypher(q, params={"poly": HOLED}).scalar() == 6000
    g.cypher("MATCH (s:Spot {id: 4321}) SET s.latitude = 'north'")
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(tessel.CypherExecutionError, match=r"point\(\): lat must be numeric"):
            g.cypher(q, params={"poly": HOLED}, **options)
    with pytest.raises(tessel.CypherExecutionError, match="first arg must be a geometry, not a point"):
        g.cypher("MATCH (s:Spot) WHERE contains(point(1, 2), point(s.latitude, s.longitude)) RETURN count(s)")
