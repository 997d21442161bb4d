"""UNWIND of a long parameter list into a MERGE of one node on its id: a run
stopped midway (its deadline passed while the nodes were stored) takes every
node it made back, and the type's ids, columns and slots serve the next
statements, also after a DETACH DELETE and the compaction that follows it;
the types of relationships a DETACH DELETE retired are read back by the
statement's own rows."""

import pytest

import tessel

MERGE = "UNWIND $ids AS x MERGE (m:M {id: x}) RETURN count(m) AS c"


def ids_and_names(g):
    return g.cypher("MATCH (m:M) RETURN m.id AS id, m.title AS t ORDER BY id").to_list()


def test_a_merge_stopped_midway_takes_its_nodes_back_and_the_type_serves_later_merges():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:M {id: i})")
    before = ids_and_names(g)
    ids = list(range(400_000)) + [5, 399_999]
    for timeout in (5, 20, 80, 320):
        try:
            assert g.cypher(MERGE, params={"ids": ids}, timeout_ms=timeout).scalar() == len(ids)
        except tessel.CypherTimeoutError:
            assert ids_and_names(g) == before
            continue
        # A finished run: every id once, then the new nodes go again.
        assert g.cypher("MATCH (m:M) RETURN count(m) AS c, count(DISTINCT m.id) AS d").to_list() == [
            {"c": 400_000, "d": 400_000}]
        g.cypher("MATCH (m:M) WHERE m.id >= 10 DETACH DELETE m")
        assert ids_and_names(g) == before
    assert g.cypher(MERGE, params={"ids": [5, 10, 11, 11] + list(range(20, 40))}).scalar() == 24
    assert g.cypher("MATCH (m:M {id: 11}) RETURN m.title AS t").scalar() == "M_11"
    assert g.cypher("MATCH (m:M) RETURN count(m) AS c").scalar() == 32


@pytest.mark.parametrize("hubs", [1, 30])
def test_a_detach_delete_reads_back_the_types_it_retired(hubs):
    # Few hubs retire few relationships among many slots; many retire most.
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 199) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % 200 CREATE (a)-[:R]->(b), (b)-[:S]->(a)")
    match = "MATCH (a:P) WHERE a.id < $k OPTIONAL MATCH (a)-[r]-() "
    expected = sorted(g.cypher(match + "RETURN type(r) AS t", params={"k": hubs}).column("t"))
    got = g.cypher(match + "DETACH DELETE a RETURN type(r) AS t", params={"k": hubs}).column("t")
    assert sorted(got) == expected and len(expected) >= 4 * hubs
    assert g.cypher("MATCH (a:P) WHERE a.id < $k RETURN count(a) AS c", params={"k": hubs}).scalar() == 0
