"""Communities, components and structure measures: exact fixtures, networkx
oracles on random graphs with parallel edges and self-loops (in memory and in
mapped storage), the Cypher procedures against the Python methods, and the
timeout."""

import random
import tempfile

import networkx as nx
import pytest

import tessel
from tessel import KnowledgeGraph

from test_graph_paths import TIMEOUT_TEXT

STORAGES = ["memory", "mapped"]


def build(n, edges, storage="memory"):
    """Nodes 0..n-1 of type N and one E relationship per edge (a, b, w)."""
    if storage == "disk":
        g = KnowledgeGraph(storage="disk", path=tempfile.mkdtemp(prefix="algorithms-") + "/g")
    else:
        g = KnowledgeGraph(storage=storage)
    g.cypher("UNWIND $ids AS i CREATE (:N {id: i, title: 'n' + toString(i)})", params={"ids": list(range(n))})
    if edges:
        g.cypher(
            "UNWIND $edges AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:E {w: e[2]}]->(b)",
            params={"edges": [list(e) for e in edges]},
        )
    return g


def random_edges(seed, n=24, m=60):
    rng = random.Random(seed)
    # Two dense halves joined sparsely, so there is structure to find.
    edges = []
    for _ in range(m):
        half = rng.randrange(2) * (n // 2)
        edges.append((half + rng.randrange(n // 2), half + rng.randrange(n // 2), round(rng.uniform(0.5, 3), 2)))
    edges += [(0, n - 1, 1.0), edges[0], (edges[1][0], edges[1][0], 2.0)]  # a bridge, a parallel edge, a self-loop
    return edges


def multigraph(n, edges):
    ref = nx.MultiGraph()
    ref.add_nodes_from(range(n))
    ref.add_edges_from((a, b, {"w": w}) for a, b, w in edges)
    return ref


def simple_graph(n, edges):
    ref = nx.Graph()
    ref.add_nodes_from(range(n))
    ref.add_edges_from((a, b) for a, b, _ in edges if a != b)
    return ref


def partition(answer):
    """{community id: set of node ids} of a communities dict."""
    return {c: {m["id"] for m in members} for c, members in answer["communities"].items()}


def two_triangles():
    return [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0), (3, 4, 1.0), (4, 5, 1.0), (5, 3, 1.0), (2, 3, 1.0)]


@pytest.mark.parametrize("storage", STORAGES + ["disk"])
def test_louvain_and_leiden_fixtures(storage):
    g = build(6, two_triangles(), storage)
    got = g.louvain_communities()
    assert got["num_communities"] == 2
    assert got["modularity"] == pytest.approx(5 / 14, abs=1e-12)
    assert sorted(map(sorted, partition(got).values())) == [[0, 1, 2], [3, 4, 5]]
    assert got["communities"][0][0] == {"type": "N", "title": "n0", "id": 0}
    for name in ("louvain", "leiden"):
        rows = g.cypher(f"CALL {name}() YIELD node, community, level RETURN node.id AS id, community, level")
        assert sorted((r["id"], r["community"], r["level"]) for r in rows.to_list()) == [
            (0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 1, 0), (4, 1, 0), (5, 1, 0)]

    # Six triangles in a ring: each triangle is a community, one level.
    ring = []
    for c in range(6):
        a = 3 * c
        ring += [(a, a + 1, 1.0), (a + 1, a + 2, 1.0), (a + 2, a, 1.0), (a + 2, (a + 3) % 18, 1.0)]
    g = build(18, ring, storage)
    got = g.louvain_communities()
    assert (got["num_communities"], got["modularity"]) == (6, pytest.approx(7 / 12, abs=1e-12))
    leiden = g.cypher("CALL leiden() YIELD node, community, level RETURN node.id AS id, community, level").to_list()
    assert {r["level"] for r in leiden} == {0}
    assert all(r["community"] == r["id"] // 3 for r in leiden)


def test_community_edge_cases():
    g = build(3, [])
    got = g.louvain_communities()
    assert (got["num_communities"], got["modularity"]) == (3, 0.0)
    assert KnowledgeGraph().louvain_communities() == {"communities": {}, "modularity": 0.0, "num_communities": 0}
    g = build(6, two_triangles())
    # An empty type list admits no edge; a single str is refused.
    assert g.louvain_communities(connection_types=[])["num_communities"] == 6
    assert g.label_propagation(connection_types=[])["num_communities"] == 6
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        g.louvain_communities(connection_types="E")
    # Two nodes and one edge: one community after two sweeps.
    pair = build(2, [(0, 1, 1.0)]).label_propagation()
    assert (pair["num_communities"], pair["modularity"]) == (1, 0.0)
    singles = g.label_propagation(max_iterations=0)
    assert singles["num_communities"] == 6
    # Louvain at resolution 0 merges whatever it can reach; the reported
    # modularity still uses resolution 1.
    assert g.louvain_communities(resolution=0.0)["num_communities"] == 1


@pytest.mark.parametrize("seed", range(4))
def test_communities_agree_with_networkx(seed):
    n = 24
    edges = random_edges(seed, n)
    ref = multigraph(n, edges)
    for storage in STORAGES:
        g = build(n, edges, storage)
        for weight in (None, "w"):
            got = g.louvain_communities(weight_property=weight)
            ours = list(partition(got).values())
            assert got["modularity"] == pytest.approx(nx.community.modularity(ref, ours, weight=weight), abs=1e-12)
            theirs = nx.community.louvain_communities(ref, weight=weight, seed=seed)
            assert got["modularity"] >= nx.community.modularity(ref, theirs, weight=weight) - 0.02
        leiden = g.cypher("CALL leiden() YIELD node, community RETURN node.id AS id, community").to_list()
        groups = {}
        for r in leiden:
            groups.setdefault(r["community"], set()).add(r["id"])
        assert nx.community.modularity(ref, list(groups.values()), weight=None) >= got["modularity"] - 0.05
        lp = g.label_propagation()
        assert lp["modularity"] == pytest.approx(
            nx.community.modularity(ref, list(partition(lp).values()), weight=None), abs=1e-12)



@pytest.mark.parametrize("storage, scoped, want", [
    ("memory", False, [{0, 2}, {1}]),
    ("memory", True, [{0, 2}, {1}]),
    ("mapped", False, [{0, 1, 2}]),
    ("mapped", True, [{0, 2}, {1}]),
    ("disk", False, [{0, 1, 2}]),
    ("disk", True, [{0, 2}, {1}]),
])
def test_label_propagation_self_loop_votes_only_with_a_neighbour_table(storage, scoped, want):
    # The path 0 - 2 - 1 with a self-loop on 1: held as a vote for node 1's
    # own label, it keeps node 1 apart; read from storage, it is left out.
    g = build(3, [(2, 1, 1.0), (1, 1, 1.0), (2, 0, 1.0)], storage)
    if scoped:
        rows = g.cypher("CALL label_propagation({node_type: 'N'}) YIELD node, community "
                        "RETURN node.id AS id, community").to_list()
        groups = {}
        for r in rows:
            groups.setdefault(r["community"], set()).add(r["id"])
        got = list(groups.values())
    else:
        got = list(partition(g.label_propagation()).values())
    assert sorted(got, key=min) == want


def test_community_procedures_answer_as_the_methods_do():
    edges = random_edges(7)
    g = build(24, edges)
    for name, method in (("louvain", g.louvain_communities), ("label_propagation", g.label_propagation)):
        rows = g.cypher(f"CALL {name}() YIELD node, community RETURN node.id AS id, community").to_list()
        assert {r["id"]: r["community"] for r in rows} == {
            m: c for c, members in partition(method()).items() for m in members}


@pytest.mark.parametrize("storage", STORAGES)
def test_a_passed_deadline_raises(storage):
    n = 30_000
    g = build(n, [(i, (i * 7 + 1) % n, 1.0) for i in range(n)], storage)
    before = g.shape
    for method in (g.louvain_communities, g.label_propagation):
        with pytest.raises(Exception) as raised:
            method(timeout_ms=1)
        assert type(raised.value).__name__ == "ArgumentError" and str(raised.value) == TIMEOUT_TEXT
    assert g.louvain_communities(timeout_ms=0)["num_communities"] > 1
    assert g.shape == before


def test_a_passed_deadline_fails_the_call_as_its_other_failures_do():
    n = 30_000
    g = build(n, [(i, (i * 7 + 1) % n, 1.0) for i in range(n)])
    message = TIMEOUT_TEXT.replace("Invalid argument: ", "Cypher execution error: ", 1)
    reached = []
    for name in ("louvain", "label_propagation", "pagerank", "closeness"):
        with pytest.raises(tessel.CypherError) as raised:
            g.cypher(f"CALL {name}() YIELD node RETURN count(node)", timeout_ms=1)
        # The query's own deadline check may fire first; the algorithm's
        # time-out is otherwise the call's execution failure.
        if "Query timed out" not in str(raised.value):
            assert type(raised.value) is tessel.CypherExecutionError and str(raised.value) == message
            reached.append(name)
    assert reached


def test_components_fixtures():
    g = build(5, [(3, 4, 1.0)])
    comps = g.connected_components()
    assert [len(c) for c in comps] == [2, 1, 1, 1]
    assert {m["id"] for m in comps[0]} == {3, 4}
    assert g.connected_components(titles_only=True)[0] in (["n3", "n4"], ["n4", "n3"])
    # A directed cycle and one node pointing into it.
    g = build(4, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0), (3, 0, 1.0)])
    strong = sorted(sorted(m["id"] for m in c) for c in g.connected_components(weak=False))
    assert strong == [[0, 1, 2], [3]]
    assert KnowledgeGraph().connected_components(weak=False) == []
    with pytest.raises(TypeError):
        g.connected_components(weak=1)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("seed", range(3))
def test_components_agree_with_networkx(seed, storage):
    rng = random.Random(seed)
    n = 30
    edges = [(rng.randrange(n), rng.randrange(n), 1.0) for _ in range(28)] + [(5, 5, 1.0)]
    g = build(n, edges, storage)
    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(n))
    directed.add_edges_from((a, b) for a, b, _ in edges)

    def as_sets(comps):
        return sorted(sorted(m["id"] for m in c) for c in comps)

    weak = g.connected_components()
    assert [len(c) for c in weak] == sorted((len(c) for c in weak), reverse=True)
    assert as_sets(weak) == sorted(sorted(c) for c in nx.weakly_connected_components(directed))
    assert as_sets(g.connected_components(weak=False)) == sorted(
        sorted(c) for c in nx.strongly_connected_components(directed))


def by_id(result, column):
    return {r["id"]: r[column] for r in result.to_list()}


@pytest.mark.parametrize("storage", STORAGES)
def test_structure_procedures_on_a_triangle_with_a_pendant(storage):
    # A-B-C triangle (ids 0, 1, 2), D (3) hanging off A, E (4) alone;
    # a parallel edge and a self-loop change nothing.
    g = build(5, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0), (3, 0, 1.0), (0, 1, 1.0), (2, 2, 1.0)], storage)
    core = by_id(g.cypher("CALL k_core() YIELD node, coreness RETURN node.id AS id, coreness"), "coreness")
    assert core == {0: 2, 1: 2, 2: 2, 3: 1, 4: 0}
    cc = by_id(g.cypher("CALL clustering_coefficient() YIELD node, coefficient RETURN node.id AS id, coefficient"),
               "coefficient")
    assert cc == {0: pytest.approx(1 / 3), 1: 1.0, 2: 1.0, 3: 0.0, 4: 0.0}
    ecc = by_id(g.cypher("CALL eccentricity() YIELD node, eccentricity RETURN node.id AS id, eccentricity"),
                "eccentricity")
    assert ecc == {0: 1, 1: 2, 2: 2, 3: 2, 4: 0}
    assert g.cypher("CALL diameter() YIELD diameter").scalar() == 2
    tri = g.cypher("CALL triangle_count() YIELD triangles, transitivity").to_list()[0]
    assert tri == {"triangles": 1, "transitivity": pytest.approx(3 / 5)}
    # Scoping by relationship type: only the endpoints of its edges.
    g.cypher("MATCH (a:N {id: 3}), (b:N {id: 4}) CREATE (a)-[:F]->(b)")
    assert g.cypher("CALL diameter({relationship: 'F'}) YIELD diameter").scalar() == 1
    assert len(g.cypher("CALL k_core({relationship: 'F'}) YIELD node").to_list()) == 2


@pytest.mark.parametrize("seed", range(3))
def test_structure_procedures_agree_with_networkx(seed):
    n = 24
    edges = random_edges(seed, n)
    g = build(n, edges)
    ref = simple_graph(n, edges)
    core = by_id(g.cypher("CALL coreness() YIELD node, coreness RETURN node.id AS id, coreness"), "coreness")
    assert core == nx.core_number(ref)
    cc = by_id(g.cypher("CALL clustering_coefficient() YIELD node, coefficient RETURN node.id AS id, coefficient"),
               "coefficient")
    assert cc == pytest.approx(nx.clustering(ref), abs=1e-12)
    ecc = by_id(g.cypher("CALL eccentricity() YIELD node, eccentricity RETURN node.id AS id, eccentricity"),
                "eccentricity")
    want = {}
    for comp in nx.connected_components(ref):
        want.update(nx.eccentricity(ref.subgraph(comp)))
    assert ecc == want
    assert g.cypher("CALL diameter() YIELD diameter").scalar() == max(want.values())
    tri = g.cypher("CALL transitivity() YIELD triangles, transitivity").to_list()[0]
    assert tri["triangles"] == sum(nx.triangles(ref).values()) // 3
    assert tri["transitivity"] == pytest.approx(nx.transitivity(ref), abs=1e-12)


def test_eccentricity_node_cap():
    g = build(20_001, [])
    with pytest.raises(Exception, match=r"the scoped subgraph has 20001 nodes \(cap 20000\)"):
        g.cypher("CALL diameter() YIELD diameter")
    g.cypher("MATCH (n:N {id: 0}) DELETE n")
    assert g.cypher("CALL diameter() YIELD diameter").scalar() == 0


def test_ready_set():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:T {id: 'a', status: 'done'}), (b:T {id: 'b', status: 'open'}), (c:T {id: 'c', status: 'open'}), "
        "(d:T {id: 'd', status: 'open'}), (e:T {id: 'e', status: 'open'}), "
        "(b)-[:DEPENDS_ON]->(a), (b)-[:DEPENDS_ON]->(a), (c)-[:DEPENDS_ON]->(a), (c)-[:DEPENDS_ON]->(d)"
    )
    g.cypher("CREATE (:T {id: 'f', status: 'open'})-[:BLOCKS]->(:T {id: 'g', status: 'open'})")
    # "edge" names the dependency relationship as "relationship" does.
    for key in ("relationship", "edge"):
        rows = g.cypher(
            f"CALL ready_set({{{key}: 'DEPENDS_ON', done: 'n.status = \"done\"'}}) YIELD node, dependency_count "
            "RETURN node.id AS id, dependency_count"
        )
        assert by_id(rows, "dependency_count") == {"b": 2, "d": 0, "e": 0, "f": 0, "g": 0}
    for call in ("CALL ready_set()", "CALL ready_set({done: '  '})"):
        with pytest.raises(Exception, match="requires a `done` predicate over `n`"):
            g.cypher(call)


def test_selection_shape_methods():
    g = build(5, [(0, 1, 1.0), (1, 2, 1.0), (1, 2, 1.0), (3, 3, 1.0)])
    g.cypher("MATCH (a:N {id: 2}), (b:N {id: 4}) CREATE (a)-[:F]->(b)")
    assert g.degrees() == {}
    picked = g.select("N").where({"id": {"<": 3}})
    assert picked.degrees() == {"n0": 1, "n1": 3, "n2": 3}
    assert picked.subgraph_stats() == {
        "node_count": 3, "edge_count": 3, "node_types": {"N": 3}, "connection_types": {"E": 3}}
    one = g.select("N").where({"id": 0})
    grown = one.expand()
    assert sorted(grown.subgraph_stats()["node_types"].items()) == [("N", 2)]
    assert one.subgraph_stats()["node_count"] == 1  # the handle expand was called on keeps its selection
    assert grown.expand(hops=2).subgraph_stats()["node_count"] == 4
    assert "EXPAND" in grown.explain()
    g.cypher("MATCH (n:N {id: 4}) SET n.title = 'n0'")
    with pytest.raises(Exception, match="degrees\\(\\) found two nodes sharing title 'n0'"):
        g.select("N").degrees()
