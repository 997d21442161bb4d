"""Reads as of a valid-time instant through the visibility mask: the answers
equal a brute-force oracle and the graph's materialised slice at the instant,
on a seeded random graph, for scans, expansions, filters, aggregates and the
fused counts."""
import datetime
import random

import pytest

from tessel import KnowledgeGraph

INSTANTS = ["2018-06-01", "2019-12-31", "2020-01-01", "2020-07-15", "2021-03-01", "2023-01-01"]

# Each query runs as written (the mask route) and after a procedure call that
# sends the statement to the materialised slice.
QUERIES = [
    "MATCH (n) RETURN count(n) AS c",
    "MATCH (p:P) RETURN count(p) AS c",
    "MATCH (p:P) RETURN count(*) AS c",
    "MATCH (q:Q) RETURN count(q) AS c",
    "MATCH (p:P) WHERE p.w > 40 RETURN count(p) AS c",
    "MATCH (p:P) RETURN sum(p.w) AS c",
    "MATCH ()-[r]->() RETURN count(r) AS c",
    "MATCH ()-[r:R]->() RETURN count(r) AS c",
    "MATCH ()-[r:R]-() RETURN count(r) AS c",
    "MATCH (a:P)-[:R]->(b:P) RETURN count(*) AS c",
    "MATCH (a:P)-[:R]->(b) RETURN count(b) AS c",
    "MATCH (a:P)-[:R]->()-[:R]->(c) RETURN count(*) AS c",
    "MATCH (a:P)-[:R]->()-[:S]->(c) RETURN count(DISTINCT c) AS c",
    "MATCH (a:P)-[:R*1..2]->(b) RETURN count(*) AS c",
    "MATCH (a:P) WHERE EXISTS { (a)-[:R]->() } RETURN count(a) AS c",
    "MATCH (a:P) RETURN sum(COUNT { (a)-[:R]->() }) AS c",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) RETURN count(b) AS c",
    "MATCH (a:P {id: 7}) RETURN count(a) AS c",
    "MATCH (a:P) RETURN a.id AS k, count(*) AS c ORDER BY k LIMIT 5",
    "MATCH (a:P)-[:R]->(b) RETURN b.id AS k, count(a) AS c ORDER BY c DESC, k LIMIT 5",
    "MATCH (n) RETURN labels(n) AS k, count(*) AS c ORDER BY c",
    "MATCH ()-[r]->() RETURN type(r) AS k, count(*) AS c ORDER BY k",
    "MATCH (p:P) RETURN p.id AS k ORDER BY p.w DESC, k LIMIT 3",
    "MATCH (p:P) WITH p.w % 3 AS k, count(*) AS c RETURN k, c ORDER BY k",
    "UNWIND [1, 2, 3] AS x MATCH (p:P {id: x}) RETURN x AS k, p.w AS c ORDER BY k, c",
    "MATCH (p:P), (q:Q) WHERE p.w = q.w RETURN count(*) AS c",
    "MATCH (a:P)-[:R]->(b:P) WHERE a.w < b.w RETURN count(*) AS c",
    "MATCH (a:P), (b:P) WHERE a.seq < 6 AND b.seq < 12 AND a <> b MATCH p = shortestPath((a)-[*..5]->(b)) "
    "RETURN a.seq AS k, b.seq AS c, length(p) AS l ORDER BY k, c",
    "MATCH (a:P) RETURN a.seq AS k UNION MATCH (q:Q)-[:S]->() RETURN q.seq AS k",
    "MATCH (a:P) CALL { WITH a MATCH (a)-[:R]->(b) RETURN count(b) AS n } RETURN sum(n) AS c",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.w > 50 RETURN a.seq AS k, count(b) AS c ORDER BY k",
    "MATCH (a:P) RETURN a.seq AS k, size([(a)-[:R]->(b) | b.seq]) AS c ORDER BY k",
    "MATCH (a)<-[:R*2]-(b) RETURN count(*) AS c",
    "MATCH (a)-[r*1..3]-(b) RETURN count(*) AS c",
    "MATCH (n:P|Q) RETURN count(n) AS c",
    "MATCH (a:P) WHERE a.id IN [1, 2, 3] RETURN a.seq AS k ORDER BY k",
]

SLICE_PREFIX = "CALL pagerank() YIELD node WITH count(node) AS _ "


def day(text):
    return datetime.date.fromisoformat(text)


def random_graph(seed):
    """P nodes with (often repeated) ids and intervals, some open-ended; Q
    nodes undeclared; R relationships declared (some empty), S not."""
    rng = random.Random(seed)
    g = KnowledgeGraph()
    nodes = []
    for i in range(60):
        start = day("2018-01-01") + datetime.timedelta(days=rng.randrange(0, 1800))
        stop = start + datetime.timedelta(days=rng.randrange(0, 900))
        props = {"id": rng.randrange(0, 25), "w": rng.randrange(0, 100)}
        if rng.random() > 0.15:
            props["start"] = start
        if rng.random() > 0.25:
            props["stop"] = stop
        nodes.append(("P", props))
    for i in range(15):
        nodes.append(("Q", {"id": 100 + i, "w": rng.randrange(0, 100)}))
    for seq, (label, props) in enumerate(nodes):
        props["seq"] = seq
        keys = ", ".join(f"{k}: ${k}" for k in props)
        g.cypher(f"CREATE (:{label} {{{keys}}})", params=props)
    count = g.cypher("MATCH (n) RETURN count(n) AS c", valid_at="all").to_list()[0]["c"]
    assert count == len(nodes)
    edges = []
    for _ in range(220):
        a, b = rng.randrange(len(nodes)), rng.randrange(len(nodes))
        kind = "R" if rng.random() < 0.7 else "S"
        props = {}
        if kind == "R" and rng.random() > 0.2:
            since = day("2018-06-01") + datetime.timedelta(days=rng.randrange(0, 1500))
            props["since"] = since
            if rng.random() > 0.4:
                props["until"] = since + datetime.timedelta(days=rng.randrange(0, 700))
        edges.append((a, b, kind, props))
    for a, b, kind, props in edges:
        g.cypher(f"FOR VALID_TIME ALL MATCH (a {{seq: $a}}), (b {{seq: $b}}) CREATE (a)-[r:{kind}]->(b) SET r += $props",
                 params={"a": a, "b": b, "props": props})
    g.cypher("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({relationship: 'R', from: 'since', to: 'until', convention: 'half_open'})")
    return g, nodes, edges


def closed_holds(props, at):
    start, stop = props.get("start"), props.get("stop")
    if start is not None and stop is not None and stop < start:
        return False
    return (start is None or start <= at) and (stop is None or stop >= at)


def half_open_holds(props, at):
    since, until = props.get("since"), props.get("until")
    if since is not None and until is not None and until <= since:
        return False
    return (since is None or since <= at) and (until is None or until > at)


def rows(g, text, at):
    r = g.cypher(f"FOR VALID_TIME AS OF date('{at}') {text}")
    return [tuple(row.values()) for row in r.to_list()], r.diagnostics["temporal"]


@pytest.mark.parametrize("seed", [3, 17])
def test_masked_reads_equal_the_oracle_and_the_slice(seed):
    g, nodes, edges = random_graph(seed)
    for at in INSTANTS:
        d = day(at)
        visible = [label != "P" or closed_holds(props, d) for label, props in nodes]
        oracle_edges = [(a, b, k) for a, b, k, props in edges
                        if visible[a] and visible[b] and (k != "R" or half_open_holds(props, d))]
        (nodes_seen,), echo = rows(g, "MATCH (n) RETURN count(n) AS c", at)
        assert nodes_seen == (sum(visible),)
        assert echo["slice"] is False
        (edges_seen,), _ = rows(g, "MATCH ()-[r]->() RETURN count(r) AS c", at)
        assert edges_seen == (len(oracle_edges),)
        assert echo["hidden"]["(:P)"] == sum(1 for v, (label, _) in zip(visible, nodes) if label == "P" and not v)
        for text in QUERIES:
            masked, masked_echo = rows(g, text, at)
            sliced, sliced_echo = rows(g, SLICE_PREFIX + text, at)
            assert masked_echo["slice"] is False, text
            # The algorithm reaches every declaration; the statement alone
            # echoes those it reaches, counted alike.
            assert sliced_echo["targets"] == ["(:P)", "[:R]"], text
            assert sliced_echo["slice"] is (sliced_echo["route"] == "guarded"), text
            if masked_echo["targets"]:
                assert sliced_echo["slice"] is (masked_echo["route"] == "guarded"), text
            else:
                assert (masked_echo["hidden"], masked_echo["route"]) == ({}, "plain"), text
            assert sorted(masked) == sorted(sliced), (at, text)
            for target in masked_echo["targets"]:
                assert masked_echo["hidden"][target] == sliced_echo["hidden"][target], (text, target)
            if masked_echo["targets"] == sliced_echo["targets"]:
                assert masked_echo["endpoint_invalid"] == sliced_echo["endpoint_invalid"], text


@pytest.mark.parametrize("cap", [None, "0"])
def test_a_hidden_canonical_id_finds_the_version_valid_at_the_instant(cap, monkeypatch):
    if cap is not None:
        # No index, mask or id groups fit: the lookups scan and answer the same.
        monkeypatch.setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", cap)
    g = KnowledgeGraph()
    for year, name in [(2019, "a"), (2020, "b"), (2021, "c")]:
        g.cypher("CREATE (:V {id: 7, name: $n, start: $s, stop: $e})",
                 params={"n": name, "s": datetime.date(year, 1, 1), "e": datetime.date(year, 12, 31)})
    g.cypher("CREATE (:V {id: 7.0, name: 'd', start: date('2022-01-01')})")
    g.cypher("CREATE (:V {id: 7, name: 'e', start: date('2022-06-01')})")
    g.cypher("CALL db.temporal.declare({node: 'V', from: 'start', to: 'stop', convention: 'closed'})")
    found = {at: g.cypher("MATCH (v:V {id: 7}) RETURN v.name AS name", valid_at=day(at)).to_list()
             for at in ["2018-01-01", "2019-06-01", "2020-06-01", "2021-06-01", "2022-03-01", "2023-01-01"]}
    assert found == {
        "2018-01-01": [],
        "2019-06-01": [{"name": "a"}],
        "2020-06-01": [{"name": "b"}],
        "2021-06-01": [{"name": "c"}],
        "2022-03-01": [{"name": "d"}],
        # Two versions valid at once: the one added last.
        "2023-01-01": [{"name": "e"}],
    }
    assert g.cypher("MATCH (v:V {id: 8}) RETURN count(v) AS c", valid_at=day("2020-06-01")).to_list() == [{"c": 0}]


def test_a_write_between_reads_gives_a_fresh_mask():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {start: date('2020-01-01')}), (:P {start: date('2022-01-01')})")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})")
    count = "FOR VALID_TIME AS OF date('2021-01-01') MATCH (p:P) RETURN count(p) AS c"
    assert g.cypher(count).to_list() == [{"c": 1}]
    g.cypher("MATCH (p:P) SET p.start = date('2019-01-01')")
    assert g.cypher(count).to_list() == [{"c": 2}]
    g.cypher("CREATE (:P {start: date('2020-06-01'), stop: date('2020-12-31')})")
    assert g.cypher(count).to_list() == [{"c": 2}]


def disk_dated_graph(root):
    g = KnowledgeGraph(storage="disk", path=str(root))
    g.cypher("CREATE (a:P {name: 'a', start: date('2020-01-01'), stop: date('2020-12-31')}), "
             "(b:P {name: 'b', start: date('2019-01-01')}), (c:P {name: 'c', start: date('2022-01-01')}), "
             "(a)-[:K]->(b), (b)-[:K]->(c)")
    g.cypher("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})")
    return g


def test_a_disk_graph_reads_as_of_an_instant_through_its_mask(tmp_path):
    g = disk_dated_graph(tmp_path / "g")
    count = "MATCH (p:P) RETURN count(p) AS c"
    hops = "MATCH (:P)-[:K]->(x) RETURN x.name AS x ORDER BY x"
    assert g.cypher(count, valid_at=day("2020-06-01")).to_list() == [{"c": 2}]
    assert g.cypher(hops, valid_at=day("2020-06-01")).to_list() == [{"x": "b"}]
    assert g.cypher(hops, valid_at=day("2022-06-01")).to_list() == [{"x": "c"}]


def test_a_disk_mask_over_its_cap_is_refused_with_the_sizes(tmp_path, monkeypatch):
    g = disk_dated_graph(tmp_path / "g")
    monkeypatch.setenv("TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES", "0")
    with pytest.raises(Exception) as refused:
        g.cypher("MATCH (p:P) RETURN count(p) AS c", valid_at=day("2020-06-01"))
    assert ("a valid-time filter over this Disk-mode graph needs a mask of 16 bytes (3 node and 2 relationship "
            "slots), over the Disk mask cap of 0 bytes (TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES); run it on an "
            "in-memory graph") in str(refused.value)
    # A removed relationship still holds its slot: the mask spans every slot.
    g.cypher("MATCH (:P {name: 'b'})-[k:K]->(:P {name: 'c'}) DELETE k")
    with pytest.raises(Exception) as refused:
        g.cypher("MATCH (p:P) RETURN count(p) AS c", valid_at=day("2020-06-01"))
    assert "needs a mask of 16 bytes (3 node and 2 relationship slots)" in str(refused.value)
    monkeypatch.setenv("TESSEL_TEMPORAL_DISK_MASK_MAX_BYTES", "16")
    assert g.cypher("MATCH (p:P) RETURN count(p) AS c", valid_at=day("2020-06-01")).to_list() == [{"c": 2}]


def test_a_valid_at_view_counts_lists_and_slices_as_of_its_instant():
    g, nodes, edges = random_graph(5)
    g.cypher("CREATE (:Z {id: 1, start: date('2030-01-01')})")
    g.cypher("CALL db.temporal.declare({node: 'Z', from: 'start', to: 'stop', convention: 'closed'})")
    nodes.append(("Z", {"start": day("2030-01-01")}))
    for at in INSTANTS:
        d = day(at)
        visible = [label not in ("P", "Z") or closed_holds(props, d) for label, props in nodes]
        oracle_edges = [(a, b) for a, b, k, props in edges
                        if visible[a] and visible[b] and (k != "R" or half_open_holds(props, d))]
        view = g.freeze(valid_at=d)
        assert view.node_count() == sum(visible), at
        # Z has no node valid before 2030, so it is left out.
        assert view.node_types == ["P", "Q"]
        result = view.cypher("MATCH (n:P) RETURN count(n) AS c")
        assert result.to_list() == [{"c": sum(v for v, (label, _) in zip(visible, nodes) if label == "P")}]
        assert result.diagnostics["temporal"]["source"] == "view"
        assert result.diagnostics["temporal"]["slice"] is False
        sliced = view._valid_time_slice()
        assert sliced.cypher("MATCH (n) RETURN count(n) AS c", valid_at="all").scalar() == sum(visible)
        assert sliced.cypher("MATCH ()-[r]->() RETURN count(r) AS c", valid_at="all").scalar() == len(oracle_edges)
    assert g.freeze(valid_at=day("2031-01-01")).node_types == ["P", "Q", "Z"]


def test_the_slice_cap_refuses_a_slice_that_does_not_fit(monkeypatch):
    g, nodes, _ = random_graph(3)
    text = SLICE_PREFIX + "MATCH (n) RETURN count(n) AS c"
    at = "2021-03-01"
    visible = sum(label != "P" or closed_holds(props, day(at)) for label, props in nodes)
    monkeypatch.setenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES", "+1000")
    with pytest.raises(Exception) as refused:
        rows(g, text, at)
    assert "over the 0 MiB slice cap (TESSEL_TEMPORAL_SLICE_MAX_BYTES)" in str(refused.value)
    assert "the valid slice would take about 1 MiB" in str(refused.value)
    # The graph algorithm that needs the slice is named.
    assert "CALL pagerank() under FOR VALID_TIME AS OF: the valid slice would take" in str(refused.value)
    # The mask route needs no slice; a view's slice is refused alike.
    assert rows(g, "MATCH (n) RETURN count(n) AS c", at)[0] == [(visible,)]
    with pytest.raises(Exception, match="slice cap"):
        g.freeze(valid_at=day(at))._valid_time_slice()
    # A value with an exponent or a sign other than "+" means the default.
    for value in ("1e9", "-5"):
        monkeypatch.setenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES", value)
        assert rows(g, text, at)[0] == [(visible,)]


def test_a_disk_slice_over_its_element_cap_is_refused(tmp_path, monkeypatch):
    g = disk_dated_graph(tmp_path / "g")
    text = SLICE_PREFIX + "MATCH (n) RETURN count(n) AS c"
    # At 2020-06-01 the slice holds a and b and the relationship between them.
    monkeypatch.setenv("TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS", "2")
    with pytest.raises(Exception) as refused:
        rows(g, text, "2020-06-01")
    assert ("the valid slice would hold more than 2 nodes and relationships, the Disk-mode slice cap "
            "(TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS); run it on an in-memory graph, or narrow the declared types"
            ) in str(refused.value)
    monkeypatch.setenv("TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS", "+3")
    assert rows(g, text, "2020-06-01")[0] == [(2,)]
    # The variable bounds disk-mode slices only.
    memory = KnowledgeGraph()
    memory.cypher("CREATE (:P {name: 'a', start: date('2020-01-01'), stop: date('2021-01-01')}), (:P {name: 'b'}), "
                  "(:P {name: 'c'})")
    memory.cypher("CALL db.temporal.declare({node: 'P', from: 'start', to: 'stop', convention: 'closed'})")
    monkeypatch.setenv("TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS", "1")
    assert rows(memory, text, "2020-06-01")[0] == [(3,)]
