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
