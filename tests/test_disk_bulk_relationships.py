"""Relationships loaded in bulk into a new disk graph: kept as records in the
"_pending_edges.bin" file of its working directory until the save, read from
there before it, and equal to the same loads into an in-memory graph before
the save, after it and after a reopen; a writer killed before its save
leaves the last published generation whole."""

import glob
import json
import os
import signal
import subprocess
import sys

import pandas as pd
import pytest

import tessel

# The parts repeat pairs on purpose; the advisory about identical copies is not what is tested.
pytestmark = pytest.mark.filterwarnings("ignore:relationship type:UserWarning")

N = 40


def persons(lo, hi):
    return pd.DataFrame({"id": list(range(lo, hi)), "age": [20 + i % 50 for i in range(lo, hi)]})


def parts():
    """Relationship parts as a load feeds them: plain ones, one with a
    property, one meeting pairs the earlier parts made (the default
    "update" merges into them), and one of a second type."""
    first = pd.DataFrame({"s": [i % N for i in range(90)], "t": [(i * 7 + 1) % N for i in range(90)]})
    second = pd.DataFrame({"s": [(i * 3) % N for i in range(60)], "t": [(i * 11 + 2) % N for i in range(60)],
                           "w": [float(i) for i in range(60)]})
    again = first.head(25).assign(w=[100.0 + i for i in range(25)])
    other = pd.DataFrame({"s": [i for i in range(0, N, 3)], "t": [(i + 5) % N for i in range(0, N, 3)]})
    return [("KNOWS", first), ("KNOWS", second), ("KNOWS", again), ("LIKES", other)]


def answers(g):
    rows = g.cypher("MATCH (a:P)-[r]->(b:P) RETURN a.id AS a, type(r) AS t, r.w AS w, b.id AS b").to_list()
    out = g.cypher("MATCH (a:P) OPTIONAL MATCH (a)-[r]->() RETURN a.id AS a, count(r) AS d").to_list()
    into = g.cypher("MATCH (a:P) OPTIONAL MATCH (a)<-[r:KNOWS]-() RETURN a.id AS a, count(r) AS d").to_list()
    hops = g.cypher("MATCH (a:P {id: 1})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS n").to_list()
    counts = g.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n").to_list()
    return sorted(json.dumps(r, sort_keys=True) for r in rows + out + into + hops + counts)


def load(g):
    g.add_nodes(persons(0, N), "P", "id")
    for rel, frame in parts():
        g.add_relationships(frame, rel, "P", "s", "P", "t")


def pending_files(root):
    return glob.glob(os.path.join(root, ".working-*", "seg_000", "_pending_edges.bin"))


@pytest.mark.parametrize("chunk", [None, "3"])
def test_bulk_relationships_wait_in_the_pending_file_and_answer_as_in_memory(chunk, tmp_path, monkeypatch):
    if chunk:
        monkeypatch.setenv("TESSEL_CSR_CHUNK", chunk)
    memory = tessel.KnowledgeGraph()
    load(memory)
    want = answers(memory)
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(persons(0, N), "P", "id")
    for rel, frame in parts():
        g.add_relationships(frame, rel, "P", "s", "P", "t")
        # Every part's records go to the one file (16 bytes each).
        (pending,) = pending_files(root)
        assert os.path.getsize(pending) >= 16 * 90
    # Reads before the save see them.
    assert answers(g) == want
    g.save()
    assert pending_files(root) == []
    assert answers(g) == want
    assert answers(tessel.load(root)) == want
    # More parts after the save start a new file and fold in the same.
    extra = pd.DataFrame({"s": [1, 2, 3], "t": [4, 5, 6]})
    memory.add_relationships(extra, "LIKES", "P", "s", "P", "t")
    g.add_relationships(extra, "LIKES", "P", "s", "P", "t")
    assert len(pending_files(root)) == 1
    assert answers(g) == answers(memory)
    g.save()
    assert answers(tessel.load(root)) == answers(memory)


def test_a_part_past_the_index_rebuild_meets_the_earlier_parts(tmp_path):
    # Enough relationships that the pending records' index by node is built
    # as a base and then extended by the runs of later parts.
    n = 2000
    big = pd.DataFrame({"s": [i % n for i in range(80000)], "t": [(i * 13 + 7) % n for i in range(80000)]})
    later = [pd.DataFrame({"s": [(i * k) % n for i in range(300)], "t": [(i * 17 + k) % n for i in range(300)],
                           "w": [float(k)] * 300}) for k in (3, 5, 7)]
    memory = tessel.KnowledgeGraph()
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for graph in (memory, g):
        graph.add_nodes(pd.DataFrame({"id": list(range(n))}), "P", "id")
        graph.add_relationships(big, "KNOWS", "P", "s", "P", "t")
        for frame in later:
            graph.add_relationships(frame, "KNOWS", "P", "s", "P", "t")
    query = ("MATCH (a:P)-[r:KNOWS]->(b:P) WITH a.id % 97 AS k, count(r) AS n, sum(coalesce(r.w, 0.0)) AS w, "
             "sum(b.id) AS b RETURN k, n, w, b ORDER BY k")
    want = memory.cypher(query).to_list()
    assert g.cypher(query).to_list() == want
    g.save()
    assert tessel.load(root).cypher(query).to_list() == want


KILLED_LOAD = """
import sys
import pandas as pd
import tessel
root, saved = sys.argv[1], sys.argv[2] == "saved"
g = tessel.KnowledgeGraph(storage="disk", path=root)
g.add_nodes(pd.DataFrame({"id": list(range(30))}), "P", "id")
if saved:
    g.add_relationships(pd.DataFrame({"s": [0, 1], "t": [1, 2]}), "KNOWS", "P", "s", "P", "t")
    g.save()
for k in range(3):
    g.add_relationships(pd.DataFrame({"s": [(i + k) % 30 for i in range(50)], "t": [(i * 7) % 30 for i in range(50)]}),
                        "KNOWS", "P", "s", "P", "t")
print("added", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("saved", [True, False])
def test_a_load_killed_before_its_save_leaves_the_last_generation_whole(saved, tmp_path):
    root = str(tmp_path / "g")
    child = subprocess.Popen([sys.executable, "-c", KILLED_LOAD, root, "saved" if saved else "fresh"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "added"
    assert pending_files(root) != []
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdin.close()
    child.stdout.close()
    back = tessel.load(root)
    rels = back.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, b.id AS b ORDER BY a, b").to_list()
    if saved:
        assert back.cypher("MATCH (n:P) RETURN count(n) AS n").to_list() == [{"n": 30}]
        assert rels == [{"a": 0, "b": 1}, {"a": 1, "b": 2}]
    else:
        # Nothing was saved: the empty generation the graph was created with.
        assert back.shape[0] == 0 and rels == []
    # The next writer's first edit sweeps the killed one's working directory.
    back.cypher("CREATE (:Probe)")
    assert [p for p in pending_files(root) if f".working-{child.pid}-" in p] == []
    back.save()
    assert pending_files(root) == []


def test_a_part_refused_after_its_rows_are_written_leaves_the_graph_as_before(tmp_path):
    # The part's last row makes a stub whose title the nodes' declaration
    # refuses once the part is written: every relationship of the part,
    # already in the pending file, goes with it.
    def build(g):
        g.add_nodes(pd.DataFrame({"id": list(range(N)), "name": ["2020-01-01"] * N}), "P", "id",
                    node_title_field="name")
        g.cypher("CALL db.temporal.declare({node: 'P', from: 'title', to: 'until', convention: 'closed'})")
        g.add_relationships(parts()[0][1], "KNOWS", "P", "s", "P", "t")

    bad = pd.DataFrame({"s": [i % N for i in range(500)] + [1], "t": [(i * 5 + 3) % N for i in range(500)] + [N + 1],
                        "tn": ["2020-01-01"] * 500 + ["Bobby"]})
    good = parts()[3][1]
    memory = tessel.KnowledgeGraph()
    build(memory)
    memory.add_relationships(good, "LIKES", "P", "s", "P", "t")
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    build(g)
    before = answers(g)
    with pytest.raises(tessel.KgError, match="the from bound 'Bobby'"):
        g.add_relationships(bad, "KNOWS", "P", "s", "P", "t", target_title_field="tn")
    assert answers(g) == before
    assert g.cypher("MATCH (n:P) RETURN count(n) AS n").scalar() == N
    g.add_relationships(good, "LIKES", "P", "s", "P", "t")
    want = answers(memory)
    ids = "MATCH (a)-[r]->(b) RETURN id(r) AS r, a.id AS a, b.id AS b ORDER BY r"
    assert answers(g) == want
    assert g.cypher(ids).to_list() == memory.cypher(ids).to_list()
    g.save()
    back = tessel.load(root)
    assert answers(back) == want
    assert back.cypher(ids).to_list() == memory.cypher(ids).to_list()
