"""Relationships with properties loaded into a disk graph and saved: the save
lets go of the copies the load made and the graph reads them from the
generation it published. They answer as the same loads and edits into an
in-memory graph: after the save, after writes over the saved ones, after a
failed statement, after a second save, in a copy and after a reopen."""

import json

import pandas as pd
import pytest

import tessel

pytestmark = pytest.mark.filterwarnings("ignore:relationship type:UserWarning")

N = 120
# More relationships than a save frees in place, so that the edits of each
# load are let go of on the road a large load takes.
PER_LOAD = 5000


def persons():
    return pd.DataFrame({"id": list(range(N)), "age": [20 + i % 50 for i in range(N)]})


def part(k):
    rows = range(k * PER_LOAD, (k + 1) * PER_LOAD)
    return pd.DataFrame({
        "s": [(i * 7) % N for i in rows],
        "t": [(i * 13 + k) % N for i in rows],
        "w": [i for i in rows],
        "tag": [f"t{i % 17}" for i in rows],
    })


def answers(g):
    def q(text):
        return g.cypher(text).to_list()

    rows = q("MATCH (a:P)-[r:KNOWS]->(b:P) RETURN a.id AS a, b.id AS b, r.w AS w, r.tag AS tag")
    into = q("MATCH (a:P) OPTIONAL MATCH (a)<-[r:KNOWS]-(b) RETURN a.id AS a, count(r) AS n, sum(r.w) AS w")
    out = q("MATCH (a:P) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a.id AS a, count(r) AS n, sum(r.w) AS w")
    by_tag = q("MATCH ()-[r:KNOWS {tag: 't3'}]->() RETURN count(r) AS n, min(r.w) AS lo, max(r.w) AS hi")
    hops = q("MATCH (a:P {id: 7})-[r:KNOWS]->()-[s:KNOWS]->(c) WHERE r.w < s.w RETURN count(DISTINCT c) AS n")
    return sorted(json.dumps(r, sort_keys=True) for r in rows + into + out + by_tag + hops)


EDITS = [
    "MATCH (a:P {id: 1})-[r:KNOWS]->(b:P) SET r.w = -r.w, r.extra = 'x'",
    "MATCH ()-[r:KNOWS]->(b:P {id: 2}) REMOVE r.tag",
    "MATCH (a:P {id: 3})-[r:KNOWS]->() DELETE r",
    "MATCH (a:P {id: 4}), (b:P {id: 5}) CREATE (a)-[:KNOWS {w: 1000000, tag: 'new'}]->(b)",
]


@pytest.mark.parametrize("chunk", [None, "7"])
def test_saved_relationship_properties_answer_as_in_memory(chunk, tmp_path, monkeypatch):
    if chunk:
        monkeypatch.setenv("TESSEL_CSR_CHUNK", chunk)
    memory = tessel.KnowledgeGraph()
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for graph in (memory, g):
        graph.add_nodes(persons(), "P", "id")
    g.save()
    # Each load saved before the next: the later ones meet the pairs of the
    # earlier ones (read back from the files) and merge into them.
    for k in range(3):
        for graph in (memory, g):
            graph.add_relationships(part(k), "KNOWS", "P", "s", "P", "t")
        assert answers(g) == answers(memory), k
        g.save()
        assert answers(g) == answers(memory), k

    # Writes over the saved relationships, one statement at a time.
    for s in EDITS:
        g.cypher(s)
        memory.cypher(s)
        assert answers(g) == answers(memory), s
    # A statement that fails after writing saved relationships leaves them as they were.
    with pytest.raises(Exception):
        g.cypher("MATCH (a:P {id: 6})-[r:KNOWS]->(b:P) SET r.w = 0 WITH a CREATE (a)-[:KNOWS]->(:P {id: 1/0})")
    assert answers(g) == answers(memory)
    g.save()
    assert answers(g) == answers(memory)

    # A copy and a reopen read the same.
    copy = g.copy()
    assert answers(copy) == answers(memory)
    del copy
    back = tessel.load(root)
    assert answers(back) == answers(memory)
    del back

    # The handle that saved twice goes on: another load and its save.
    for graph in (memory, g):
        graph.add_relationships(part(3), "KNOWS", "P", "s", "P", "t")
    g.save()
    assert answers(g) == answers(memory)
    g.close()
    assert answers(tessel.load(root)) == answers(memory)
