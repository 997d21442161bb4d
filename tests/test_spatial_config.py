"""Spatial declarations: set_spatial and spatial(), the replacement rule,
saving and the durable log, and the readers that take their field names
from a declaration (the fluent spatial filters, Cypher's node keys and the
cluster procedure)."""

import pytest

import tessel
from tessel import KnowledgeGraph


def wells():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (:Well {id: 1, title: 'A', lat: 60.0, lon: 5.0}),"
        " (:Well {id: 2, title: 'B', lat: '60.001', lon: 5.0}),"
        " (:Well {id: 3, title: 'C', lat: 61.0, lon: 5.0, outline: 'POLYGON((4 60, 6 60, 6 62, 4 62, 4 60))'}),"
        " (:Well {id: 4, title: 'D', outline: 'POINT(5 70)'})"
    )
    return g


FULL = {"location": ("lat", "lon"), "geometry": "outline", "points": {"top": ("tlat", "tlon")},
        "shapes": {"zone": "zwkt"}}


def test_a_declaration_replaces_the_previous_one_whole():
    g = KnowledgeGraph()
    assert g.spatial() is None
    assert g.set_spatial("Well", location=("lat", "lon")) is None
    assert g.spatial("Well") == {"location": ("lat", "lon")}
    g.set_spatial("Well", geometry="outline")
    assert g.spatial("Well") == {"geometry": "outline"}  # the location is gone
    g.set_spatial("Well", **FULL)
    assert g.spatial("Well") == FULL
    g.set_spatial("Empty")  # a type without nodes; nothing set
    assert g.spatial("Empty") == {}
    assert g.spatial("Ghost") is None
    assert g.spatial() == {"Well": FULL, "Empty": {}}


@pytest.mark.parametrize(
    "kwargs, noted",
    [
        ({"location": ["lat", "lon"]}, "location"),
        ({"location": ("lat",)}, "location"),
        ({"location": ("lat", 1)}, "location"),
        ({"geometry": 5}, "geometry"),
        ({"points": [("a", "b")]}, "points"),
        ({"shapes": "zwkt"}, "shapes"),
        ({"points": {"p": ("a",)}}, None),  # entries are not named after the argument
        ({"shapes": {"s": 1}}, None),
        ({"shapes": {1: "s"}}, None),
    ],
)
def test_refused_arguments_change_nothing(kwargs, noted):
    g = KnowledgeGraph()
    with pytest.raises(TypeError) as raised:
        g.set_spatial("Well", **kwargs)
    notes = " ".join(getattr(raised.value, "__notes__", []))
    if noted:
        assert noted in notes
    else:
        assert not any(name in notes for name in ("points", "shapes"))
    assert g.spatial() is None


def test_declarations_are_saved_and_replayed_from_the_log(tmp_path):
    g = wells()
    g.set_spatial("Well", **FULL)
    g.save(str(tmp_path / "saved.tqz"))
    assert tessel.load(str(tmp_path / "saved.tqz")).spatial() == {"Well": FULL}

    path = str(tmp_path / "durable.tqz")
    d = tessel.open(path)
    d.cypher("CREATE (:Well {id: 1})")
    d.set_spatial("Well", location=("lat", "lon"))
    d.set_spatial("Well", geometry="outline")  # the later declaration wins on replay
    d.set_spatial("Site", shapes={"zone": "z"})
    del d  # no save: only the log holds the declarations
    reopened = tessel.open(path)
    assert reopened.spatial() == {"Well": {"geometry": "outline"}, "Site": {"shapes": {"zone": "z"}}}


def test_the_filters_take_their_fields_from_the_declaration():
    g = wells()
    p = g.select("Well")
    assert p.near_point_m(60.0, 5.0, 200).ids() == []  # no latitude/longitude properties
    g.set_spatial("Well", location=("lat", "lon"), geometry="outline")
    p = g.select("Well")
    assert p.near_point_m(60.0, 5.0, 200).ids() == [1, 2]  # a text holding a number counts
    assert p.within_bounds(69, 71, 4, 6).ids() == [4]  # no location: the centroid of the geometry
    assert p.near_point_m(60.0, 5.0, 200, lat_field="lon").ids() == []  # a given name replaces one default
    assert p.contains_point(61.5, 5.0).ids() == [3]  # the declared geometry, not "geometry"
    assert p.bounds() == {"min_lat": 60.0, "max_lat": 70.0, "min_lon": 5.0, "max_lon": 5.0}


def test_cypher_reads_the_declared_keys():
    g = wells()
    assert g.cypher("MATCH (w:Well {id: 1}) RETURN w.location AS p").scalar() is None
    g.set_spatial("Well", location=("lat", "lon"), shapes={"area": "outline"})
    assert g.cypher("MATCH (w:Well {id: 1}) RETURN w.location AS p").scalar() == {"latitude": 60.0,
                                                                                    "longitude": 5.0}
    assert g.cypher("MATCH (w:Well {id: 3}) RETURN w.area AS a").scalar().startswith("POLYGON")


def test_cluster_procedure_by_position():
    g = wells()
    q = "MATCH (w:Well) CALL cluster({{{}}}) YIELD node AS m, cluster AS c RETURN m.id AS id, c"
    with pytest.raises(tessel.KgError, match="No nodes have spatial data"):
        g.cypher(q.format("eps: 500"))
    g.set_spatial("Well", location=("lat", "lon"), geometry="outline")
    # 1 and 2 lie 111 m apart; 3 is 111 km north; 4 has only a shape, read by its centroid
    got = {r["id"]: r["c"] for r in g.cypher(q.format("eps: 500, min_points: 1")).to_list()}
    assert got == {1: 0, 2: 0, 3: -1, 4: -1}
    got = {r["id"]: r["c"] for r in g.cypher(q.format("method: 'kmeans', k: 2")).to_list()}
    assert got[1] == got[2] == got[3] != got[4]
