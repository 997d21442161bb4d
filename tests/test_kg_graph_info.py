"""graph_info(): storage health before and after deletes and vacuum()."""

import json
import warnings

import tessel
from tessel import KnowledgeGraph

KEYS = [
    "node_count", "node_capacity", "node_tombstones", "edge_count", "edge_capacity", "edge_tombstones",
    "fragmentation_ratio", "type_count", "property_index_count", "composite_index_count", "format_version",
    "library_version", "user_schema_version", "storage_mode", "columnar_heap_bytes", "columnar_is_mapped",
    "edges_mapped", "edge_property_overlay_rows", "memory_limit", "columnar_total_rows", "columnar_live_rows",
    "auto_vacuum_threshold", "auto_vacuums_run", "valid_time_default",
]  # fmt: skip


def test_a_fresh_graph_reports_clean_storage_in_key_order():
    info = KnowledgeGraph().graph_info()
    assert list(info) == KEYS
    assert (info["node_tombstones"], info["fragmentation_ratio"], info["storage_mode"]) == (0, 0.0, "memory")
    assert info["edges_mapped"] is False and info["memory_limit"] is None
    assert "build" not in info and "advisories" not in info


def test_tombstones_rise_with_deletes_and_vacuum_clears_them():
    g = KnowledgeGraph()
    g.set_auto_vacuum(None)
    g.cypher("UNWIND range(1, 200) AS i CREATE (:N {id: i, x: i})-[:R]->(:M {id: i})")
    g.create_index("N", "x")
    g.cypher("MATCH (n:N) WHERE n.id <= 50 DETACH DELETE n")
    info = g.graph_info()
    assert (info["node_count"], info["node_tombstones"], info["edge_count"]) == (350, 50, 150)
    assert info["edge_tombstones"] == 50 and info["fragmentation_ratio"] == 50 / 400
    assert (info["type_count"], info["property_index_count"], info["auto_vacuum_threshold"]) == (2, 1, None)
    g.vacuum()
    info = g.graph_info()
    assert (info["node_tombstones"], info["edge_tombstones"], info["fragmentation_ratio"]) == (0, 0, 0.0)


def test_a_blueprint_build_report_and_the_storage_mode_of_a_disk_graph(tmp_path):
    (tmp_path / "p.csv").write_text("id,age\n1,2\n")
    (tmp_path / "bp.json").write_text(
        json.dumps(
            {
                "node": {},
                "files": {"p": {"path": "p.csv"}},
                "nodes": {"P": {"file": "p", "properties": {"age": "number"}}},
            }
        )
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g, _ = tessel.from_blueprint_native(str(tmp_path / "bp.json"))
    build = g.graph_info()["build"]
    assert list(build) == ["summary", "diagnostics"]
    assert build["summary"] == {"data_shape": 2}
    assert [list(d) for d in build["diagnostics"]] == [["group", "kind", "message"]] * 2
    assert {d["group"] for d in build["diagnostics"]} == {"data_shape"}
    assert any("unknown key 'node'" in d["message"] for d in build["diagnostics"])
    assert "advisories" not in g.graph_info()

    d = KnowledgeGraph()
    d.cypher("CREATE (:N {id: 1})-[:R]->(:N {id: 2})")
    d.enable_disk_mode(str(tmp_path / "g.tqz"))
    info = d.graph_info()
    assert (info["storage_mode"], info["edges_mapped"], info["node_count"]) == ("disk", True, 2)
    assert (info["edge_count"], info["edge_tombstones"]) == (1, 0), "a disk graph's edges are its arrays"
