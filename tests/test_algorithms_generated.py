"""The synthetic benchmark graph and the cluster procedure."""

import csv
import json
import os

import pytest

import tessel
from tessel import KnowledgeGraph


def read_dir(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


def test_graphgen_is_deterministic_and_counts_add_up(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b" / "nested"
    got = tessel.graphgen_to_dir(str(a), 1000)
    assert tessel.graphgen_to_dir(str(b), 1000) == {**got, "out": str(b)}
    assert read_dir(a) == read_dir(b)
    manifest = json.loads((a / "manifest.json").read_text())
    assert manifest["counts"]["nodes"] == got["nodes"] == 1270
    assert manifest["ranges"]["City"] == [1260, 1270]
    assert manifest["zipf_exp"] == 1.6 and manifest["degree_dist"] == "zipf"
    rows = {}
    for name in os.listdir(a):
        if name.endswith(".csv"):
            with open(a / name, newline="") as f:
                rows[name[:-4]] = list(csv.reader(f))
    people = rows["Person"]
    assert people[0] == ["gid", "name", "age", "city", "joined_year", "active", "score", "embedding"]
    assert all(len(r) == 8 and len(json.loads(r[7])) == 16 for r in people[1:])
    rels = ["KNOWS", "WORKS_AT", "CONTRIBUTES_TO", "HAS_SKILL", "OWNS", "DEPENDS_ON", "LOCATED_IN"]
    assert sum(len(rows[r]) - 1 for r in rels) == got["edges"] == manifest["counts"]["edges"]
    assert len(rows["OWNS"]) - 1 == 40 * 5
    knows = [tuple(r) for r in rows["KNOWS"][1:]]
    assert len(knows) == len(set(knows)) and all(s != d for s, d in knows)
    # Only the relationship files change with the target rule.
    c = tmp_path / "c"
    tessel.graphgen_to_dir(str(c), 1000, zipf=False)
    same = {n for n in ("City.csv", "Skill.csv", "Company.csv", "Project.csv", "Person.csv")}
    assert {n: v for n, v in read_dir(c).items() if n in same} == {n: v for n, v in read_dir(a).items() if n in same}
    assert read_dir(c)["KNOWS.csv"] != read_dir(a)["KNOWS.csv"]


def test_graphgen_small_cases(tmp_path):
    empty = tessel.graphgen_to_dir(str(tmp_path / "zero"), 0)
    assert empty["nodes"] == 8 + 20 + 20 + 10
    manifest = json.loads((tmp_path / "zero" / "manifest.json").read_text())
    assert manifest["params"]["lookup_ids"] == [] and manifest["params"]["sp_pairs"] == [[0, 0]] * 20
    assert len(manifest["params"]["seed_projects"]) == 20
    tessel.graphgen_to_dir(str(tmp_path / "one"), 1, zipf_exp=2.0)
    assert (tmp_path / "one" / "KNOWS.csv").read_text() == "src,dst\n"
    assert '"zipf_exp": 2,' in (tmp_path / "one" / "manifest.json").read_text()
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError, match="^graphgen: "):
        tessel.graphgen_to_dir(str(tmp_path / "file" / "x"), 5)


def test_graphgen_refuses_a_path_with_a_nul_byte_and_makes_nothing(tmp_path):
    # The system would stop reading the path at the NUL and write elsewhere.
    with pytest.raises(OSError, match=r"the path holds a NUL byte"):
        tessel.graphgen_to_dir(str(tmp_path / "out") + "\x00rest", 5)
    assert os.listdir(tmp_path) == []


@pytest.fixture
def points():
    g = KnowledgeGraph()
    g.cypher(
        "UNWIND [[1, 0.0, 0.0], [2, 1.0, 0.0], [3, 2.0, 0.0], [4, 10.0, 0.0], [5, 11.0, 0.0], [6, '42', 0.0]] AS r "
        "CREATE (:Pt {id: r[0], x: r[1], y: r[2]})"
    )
    return g


def clusters(result):
    return {r["id"]: r["c"] for r in result.to_list()}


def test_cluster_procedure(points):
    q = "MATCH (n:Pt) CALL cluster({{{}}}) YIELD node AS m, cluster AS c RETURN m.id AS id, c"
    assert clusters(points.cypher(q.format("properties: ['x'], eps: 1.5, min_points: 2"))) == {
        1: 0, 2: 0, 3: 0, 4: -1, 5: -1}
    assert clusters(points.cypher(q.format("method: 'KMeans', properties: ['x', 'y'], k: 2"))) == {
        1: 0, 2: 0, 3: 0, 4: 1, 5: 1}
    assert set(clusters(points.cypher(q.format("method: 'kmeans', properties: '[\"x\"]', k: 9"))).values()) == {
        0, 1, 2, 3, 4}
    # Normalized, the constant y column is 0 and x spans [0, 1].
    assert clusters(points.cypher(q.format("properties: ['x', 'y'], normalize: true, eps: 0.15, min_points: 1"))) == {
        1: 0, 2: 0, 3: 0, 4: 1, 5: 1}
    for call, text in [
        ("CALL cluster({properties: ['x']})", "cluster() requires a preceding MATCH clause that binds nodes"),
        ("MATCH (n:Pt) CALL cluster({method: 'hdbscan'}) YIELD node RETURN node",
         "Unknown clustering method 'hdbscan'. Available: dbscan, kmeans"),
        ("MATCH (n:Pt) CALL cluster({properties: ['nope', 'x']}) YIELD node RETURN node",
         'No nodes have all required numeric properties: ["nope", "x"]'),
        ("MATCH (n:Pt) CALL cluster({properties: 'x'}) YIELD node RETURN node", "No nodes have spatial data."),
    ]:
        with pytest.raises(tessel.KgError) as raised:
            points.cypher(call)
        assert text in str(raised.value)


def test_property_dbscan_refuses_more_nodes_than_its_pairwise_matrix_allows():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20001) AS i CREATE (:P {id: i, x: toFloat(i % 7)})")
    q = "MATCH (n:P) WHERE n.id <= $top CALL cluster({{{}}}) YIELD node RETURN count(*) AS n"
    with pytest.raises(tessel.KgError, match=r"20001 nodes matched \(cap 20000\)"):
        g.cypher(q.format("properties: ['x'], eps: 0.5"), params={"top": 20001})
    # K-means keeps no matrix, so it clusters them all.
    assert g.cypher(q.format("method: 'kmeans', properties: ['x'], k: 3"), params={"top": 20001}).scalar() == 20001
