"""The spatial join: a containment MATCH over types with declared spatial
fields runs as one R-tree join. The plan names it, its rows agree with the
written plan's on a grid large enough for the tree to matter, and its budget
reads as its own. Rows and errors of the small shapes are pinned by the
query cases (spatial_join) in every storage mode."""

import pytest

import tessel
from tessel import KnowledgeGraph

JOIN = "MATCH (b:Block), (w:Well) WHERE contains(b, w) RETURN b.id AS b, w.id AS w"


@pytest.fixture(scope="module")
def grid():
    g = KnowledgeGraph()
    # 10 x 10 unit squares, overlapping by half a unit to the east, and wells
    # on a finer grid, some on the squares' edges.
    g.cypher(
        "UNWIND range(0, 9) AS x UNWIND range(0, 9) AS y "
        "CREATE (:Block {id: x * 10 + y, wkt: 'POLYGON((' + x + ' ' + y + ', ' + (x + 1.5) + ' ' + y + ', ' "
        "+ (x + 1.5) + ' ' + (y + 1) + ', ' + x + ' ' + (y + 1) + ', ' + x + ' ' + y + '))'})"
    )
    g.cypher(
        "UNWIND range(0, 39) AS i UNWIND range(0, 39) AS j "
        "CREATE (:Well {id: i * 100 + j, lat: j * 0.25 + 0.1, lon: i * 0.25})"
    )
    g.set_spatial("Block", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    return g


def operations(g, text, **kw):
    return [row["operation"] for row in g.cypher("EXPLAIN " + text, **kw)]


def test_the_plan_names_the_join(grid):
    ops = operations(grid, JOIN)
    assert ops[0] == "SpatialJoin :Block \u2287 :Well"
    assert "OptimizerPass fuse_spatial_join" in ops
    assert operations(grid, JOIN, disabled_passes=["fuse_spatial_join"])[0].startswith("Match :")


def test_the_join_gives_the_written_plans_rows(grid):
    fused = [(r["b"], r["w"]) for r in grid.cypher(JOIN)]
    written = [(r["b"], r["w"]) for r in grid.cypher(JOIN, disabled_passes=["fuse_spatial_join"])]
    assert fused == written
    assert len(fused) > 1600  # the overlaps hold some wells twice


def test_the_join_charges_its_rows_to_the_budget(grid):
    with pytest.raises(tessel.CypherExecutionError,
                       match="while executing spatial join, exceeding the max_work_units budget of 1"):
        grid.cypher(JOIN, max_work_units=1)


def test_a_type_without_declared_fields_is_not_joined():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Area {id: 1, wkt: 'POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))'}), (:Spot {id: 2, lat: 0.5, lon: 0.5})")
    text = "MATCH (a:Area), (s:Spot) WHERE contains(a, s) RETURN s.id AS s"
    assert operations(g, text)[0].startswith("Match :")
    assert g.cypher(text)[0]["s"] == 2
    g.set_spatial("Area", geometry="wkt")
    g.set_spatial("Spot", location=("lat", "lon"))
    assert operations(g, text)[0] == "SpatialJoin :Area \u2287 :Spot"
    assert g.cypher(text)[0]["s"] == 2
