"""compare(): sources of the selection related to the nodes of one target
type by position, by embedded-text similarity, or clustered; every result is
a new level grouped by source node."""

import pytest

import tessel
from tessel import KnowledgeGraph

F1 = "POLYGON((4 59, 6 59, 6 61, 4 61, 4 59))"
F2 = "POLYGON((10 59, 12 59, 12 61, 10 61, 10 59))"


@pytest.fixture(scope="module")
def field():
    g = KnowledgeGraph()
    g.cypher(
        f"CREATE (:Field {{id: 1, title: 'F1', wkt: '{F1}'}}), (:Field {{id: 2, title: 'F2', wkt: '{F2}'}}),"
        " (:Field {id: 3, title: 'F3', wkt: 42}), (:Field {id: 4, title: 'F4', wkt: 'POLYGON((1'}),"
        " (:Well {id: 11, title: 'W1', lat: 60.0, lon: 5.0}),"
        " (:Well {id: 12, title: 'W2', lat: 60.001, lon: 5.0}),"
        " (:Well {id: 13, title: 'W3', lat: 60.0, lon: 11.0}),"
        " (:Well {id: 14, title: 'W4', lat: 'north', lon: 5.0}),"
        " (:Well {id: 15, title: 'W5', lat: '60.5', lon: '5.5'}),"
        " (:Plant {id: 21, title: 'P1', lat: 60.0, lon: 5.0})"
    )
    g.set_spatial("Field", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    return g


def groups(h):
    """{source title: [matched ids]} of the last level, read group by group."""
    counts = h.count(group_by_parent=True)
    ids, out, pos = h.ids(), {}, 0
    for parent, n in counts.items():
        out[parent] = ids[pos:pos + n]
        pos += n
    return out


@pytest.mark.parametrize(
    "source, target, method, kwargs, want",
    [
        ("Field", "Well", "contains", {}, {"F1": [11, 12, 15], "F2": [13]}),
        ("Field", ["Well"], "contains", {}, {"F1": [11, 12, 15], "F2": [13]}),
        # a target without a geometry field has no shape to test: nothing matches
        ("Field", "Well", {"type": "contains", "resolve": "geometry"}, {}, {}),
        ("Field", "Field", {"type": "contains", "resolve": "geometry"}, {}, {"F1": [1], "F2": [2]}),
        ("Field", "Field", "intersects", {}, {"F1": [1], "F2": [2]}),
        # every well with a point lies within 0 m of itself
        ("Well", "Well", {"type": "distance", "max_m": 0}, {},
         {"W1": [11], "W2": [12], "W3": [13], "W5": [15]}),
        ("Well", "Well", {"type": "distance", "max_m": 200}, {},
         {"W1": [11, 12], "W2": [11, 12], "W3": [13], "W5": [15]}),
        # closest: 0 from inside a shape, else metres to its nearest point
        ("Well", "Field", {"type": "distance", "max_m": 1, "resolve": "closest", "geometry": "wkt"}, {}, {}),
        # no location on fields: their centroids; W5 lies about 62 km from F1's
        ("Field", "Well", {"type": "distance", "max_m": 70_000}, {}, {"F1": [11, 12, 15], "F2": [13]}),
        # a resolve mode reads every point from a shape: wells have none
        ("Field", "Well", {"type": "distance", "max_m": 70_000, "resolve": "centroid"}, {}, {}),
        ("Field", "Well", "contains", {"filter": {"title": {"!=": "W1"}}, "limit": 1}, {"F1": [12], "F2": [13]}),
        ("Field", "Well", "contains", {"sort": ("title", False)}, {"F1": [15, 12, 11], "F2": [13]}),
        ("Field", "Well", "contains", {"limit": 0}, {}),
        ("Field", "Well", "contains", {"level_index": 5, "new_level": False}, {"F1": [11, 12, 15], "F2": [13]}),
    ],
)
def test_pairwise_methods(field, source, target, method, kwargs, want):
    assert groups(field.select(source).compare(target, method, **kwargs)) == want


def test_closest_distance_uses_the_shapes(field):
    g = field.copy()
    g.cypher("CREATE (:Site {id: 31, title: 'S1', wkt: 'POINT(6.001 60)'}),"
             " (:Site {id: 32, title: 'S2', wkt: 'POINT(5 60)'})")
    got = groups(g.select("Site").compare("Field", {"type": "distance", "max_m": 100, "resolve": "closest",
                                                     "geometry": "wkt"}))
    # S1 lies about 56 m east of F1's edge, S2 inside it; F4's text does not parse
    assert got == {"S1": [1], "S2": [1]}


def test_the_caller_keeps_its_selection_and_the_log_names_the_step(field):
    p = field.select("Field")
    before = p.explain()
    got = p.compare("Well", "contains")
    assert p.explain() == before and len(p) == 4
    assert "COMPARE" in got.explain()
    assert len(field.select("Ghost").compare("Nowhere", "contains")) == 0  # no sources: no target lookup


def test_cluster(field):
    w = field.select("Well")
    assert groups(w.compare("Well", {"type": "cluster", "algorithm": "kmeans", "features": ["lat", "lon"], "k": 1})) \
        == {"W1": [12, 13, 14, 15]}
    # lat and lon are the declared location: DBSCAN in metres (W1 and W2 lie 111 m apart); the noise
    # points form one group keyed by the first of them
    got = w.compare([], {"type": "cluster", "algorithm": "dbscan", "features": ["lat", "lon"], "eps": 200,
                         "min_samples": 1})
    assert groups(got) == {"W1": [12], "W3": [14, 15]}
    assert "COMPARE cluster (3 nodes)" in got.explain()
    # with min_samples 0 every point is a cluster of its own: single members share the root group
    got = w.compare("Well", {"type": "cluster", "algorithm": "dbscan", "features": ["lat", "lon"], "eps": 200,
                             "min_samples": 0})
    assert list(groups(got).values()) == [[12], [13, 14, 15]]
    # a feature nobody has is 0 everywhere: all at distance 0, one group
    one = w.compare([], {"type": "cluster", "algorithm": "dbscan", "features": ["nope"], "eps": 0.1,
                         "min_samples": 1})
    assert list(groups(one).values()) == [[12, 13, 14, 15]]
    empty = field.select("Ghost").compare([], {"type": "cluster", "algorithm": "dbscan", "features": ["x"]})
    assert len(empty) == 0


def test_text_score(field):
    g = field.copy()
    g.set_embeddings("Well", "name", {11: [1.0, 0.0], 12: [0.9, 0.1], 13: [0.0, 1.0], 15: [0.0, 0.0]})
    w = g.select("Well")
    assert groups(w.compare("Well", {"type": "text_score", "property": "name", "threshold": 0.9})) == {
        "W1": [12], "W2": [11]}
    # cosine with a zero vector scores 0 and meets a threshold of 0; a node never matches itself
    got = groups(w.compare("Well", {"type": "text_score", "property": "name", "threshold": 0.0}))
    assert got["W5"] == [11, 12, 13] and got["W1"] == [12, 13, 15]
    # euclidean scores are minus the distance: only equal vectors reach 0
    assert groups(w.compare("Well", {"type": "text_score", "property": "name", "metric": "euclidean"})) == {}


@pytest.mark.parametrize(
    "target, method, error, text",
    [
        ("Well", "Contains", tessel.ArgumentError,
         "Invalid argument: Unknown traversal method: 'Contains'. Valid: 'contains', 'intersects', 'distance', "
         "'text_score', 'cluster'"),
        ([], "contains", tessel.ArgumentError,
         "Invalid argument: method 'contains' requires a target_type (first arg to compare())"),
        ("Well", "distance", tessel.ArgumentError,
         "Invalid argument: method 'distance' requires 'max_m' (dict) or max_distance_m parameter"),
        ("Ghost", "contains", tessel.ArgumentError, "Invalid argument: Target type 'Ghost' not found in graph. "
                                                    "Available: ["),
        ("Plant", "intersects", tessel.ArgumentError,
         "Invalid argument: method 'intersects' requires target type 'Plant' to have a geometry. Set via "
         "set_spatial() or pass geometry='field' in method dict"),
        (["Well", "Plant"], "contains", tessel.ArgumentError,
         "Invalid argument: compare() supports one target_type; got 2. Pass a single type, or call compare() once "
         "per type."),
        (None, "contains", tessel.ArgumentError, "Invalid argument: target_type must be a string or list of strings"),
        ("Well", 42, TypeError,
         "method= must be a string (e.g. 'contains') or a dict (e.g. {'type': 'distance', 'max_m': 5000})"),
        ("Well", {"max_m": 5000}, ValueError, "method dict must contain 'type' key (e.g. {'type': 'contains'})"),
        ("Well", {"type": "contains", "resolve": "Centroid"}, tessel.ArgumentError,
         "Invalid argument: Unknown resolve mode: 'Centroid'. Valid: 'centroid', 'closest', 'geometry'"),
        ("Well", {"type": "distance", "max_m": None}, TypeError, ""),
        ("Well", {"type": "cluster", "features": ["lat"], "algorithm": "kmeans", "k": -1}, OverflowError, ""),
        ("Well", {"type": "text_score"}, tessel.ArgumentError, "Invalid argument: method 'text_score' requires 'property'"),
        ("Well", {"type": "text_score", "property": "name"}, tessel.ArgumentError,
         "Invalid argument: No embeddings found for type 'Field', property 'name'. Use set_embedder() first."),
        ("Well", {"type": "cluster", "features": ["lat"]}, tessel.ArgumentError,
         "Invalid argument: method 'cluster' requires 'algorithm' (e.g. 'kmeans')"),
        ("Well", {"type": "cluster", "algorithm": "kmeans"}, tessel.ArgumentError,
         "Invalid argument: method 'cluster' requires 'features'"),
        ("Well", {"type": "cluster", "algorithm": "kmeans", "features": ["lat"]}, tessel.ArgumentError,
         "Invalid argument: No nodes remain after type filter for clustering"),
        ("Field", {"type": "cluster", "algorithm": "kmeans", "features": ["lat"]}, tessel.ArgumentError,
         "Invalid argument: method='cluster' with algorithm='kmeans' requires k parameter"),
        ("Field", {"type": "cluster", "algorithm": "dbscan", "features": ["lat"]}, tessel.ArgumentError,
         "Invalid argument: method='cluster' with algorithm='dbscan' requires eps parameter"),
        ("Field", {"type": "cluster", "algorithm": "hdbscan", "features": ["lat"]}, tessel.ArgumentError,
         "Invalid argument: Unknown clustering algorithm: 'hdbscan'. Valid: 'kmeans', 'dbscan'"),
    ],
)
def test_refusals(field, target, method, error, text):
    with pytest.raises(error) as raised:
        field.select("Field").compare(target, method)
    assert str(raised.value).startswith(text)


def test_source_without_geometry_and_bad_keyword_values(field):
    with pytest.raises(tessel.ArgumentError, match=r"method 'contains' requires source type 'Well' to have a geometry"):
        field.select("Well").compare("Field", "contains")
    # the method's own geometry field serves both sides
    assert groups(field.select("Field").compare("Field", {"type": "intersects", "geometry": "wkt", "colour": "red"})) \
        == {"F1": [1], "F2": [2]}
    with pytest.raises(OverflowError):
        field.select("Field").compare("Well", "contains", level_index=-1)
    with pytest.raises(TypeError):
        field.select("Field").compare("Well", "contains", filter=[1])
