"""A saved graph, loaded again, answers every read as the graph it was saved
from, takes the same writes and saves to the same bytes. The graphs are
large enough that the file's parts, the column entries and the type lists
are read side by side, with types whose slots interleave across those runs."""
import datetime
import math
import os
import pathlib
import pickle
import subprocess
import sys

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

# Past the point where a type's column entries and the slot runs that make
# the type lists are read in parallel.
LARGE = 70_000


def create_mixed_types(g):
    """Every column kind on a large type A, with gaps, a Mixed column and
    UTF-8 text; B's slots interleave with A's; A and B are related."""
    g.cypher(
        "UNWIND range(0, $n - 1) AS i "
        "CREATE (:A {id: i, i: i, f: toFloat(i) / 4, s: 'grüße ' + toString(i), b: i % 3 = 0, "
        "d: date('2020-01-01') + duration({days: i % 400}), "
        "t: CASE WHEN i % 5 = 0 THEN null ELSE 'east' END, "
        "m: CASE i % 4 WHEN 0 THEN 1 WHEN 1 THEN 'one' WHEN 2 THEN [i, 'x'] ELSE 2.5 END})",
        params={"n": LARGE // 2},
    )
    g.cypher("UNWIND range(0, 9999) AS i CREATE (:B {id: 'b' + toString(i), bio: '東京 ' + toString(i), w: i})")
    g.cypher(
        "UNWIND range($n, 2 * $n - 1) AS i "
        "CREATE (:A {id: i, i: i, f: toFloat(i) / 4, s: 'grüße ' + toString(i), b: i % 3 = 0, "
        "d: date('2020-01-01') + duration({days: i % 400}), t: 'west', m: i})",
        params={"n": LARGE // 2},
    )
    g.cypher("UNWIND range(0, 9999) AS i MATCH (a:A {id: i * 7}), (b:B {id: 'b' + toString(i)}) "
             "CREATE (a)-[:R {since: i, tag: 'r' + toString(i)}]->(b)")


def with_deletions_indexes_and_embeddings(g):
    create_mixed_types(g)
    g.cypher("MATCH (a:A) WHERE a.i % 11 = 3 DETACH DELETE a")
    g.cypher("MATCH (b:B) WHERE b.w % 13 = 5 DETACH DELETE b")
    g.create_index("A", "s")
    g.create_range_index("A", "f")
    g.create_index("B", "w")
    g.set_embeddings("B", "bio", {f"b{i}": [float(i), 1.0, -0.5] for i in range(0, 10000, 3) if i % 13 != 5})


def with_valid_time(g):
    g.cypher(
        "UNWIND range(0, $n - 1) AS i CREATE (:C {id: i, start: date('2000-01-01') + duration({days: i % 3000}), "
        "stop: CASE WHEN i % 9 = 0 THEN null ELSE date('2000-01-01') + duration({days: i % 3000 + 30}) END})",
        params={"n": LARGE},
    )
    g.cypher("CALL db.temporal.declare({node: 'C', from: 'start', to: 'stop', convention: 'closed'})")


def from_frames(g):
    """Types loaded from frames carry id and title aliases."""
    g.add_nodes(pd.DataFrame({"pid": range(LARGE), "name": [f"p{i}" for i in range(LARGE)],
                              "age": [i % 90 for i in range(LARGE)]}), "P", "pid", "name")
    g.add_nodes(pd.DataFrame({"code": [f"c{i}" for i in range(500)], "score": [i / 7 for i in range(500)]}),
                "Q", "code")
    g.add_relationships(pd.DataFrame({"src": range(0, LARGE, 140), "dst": [f"c{i}" for i in range(500)]}),
                        "OWNS", "P", "src", "Q", "dst")


def frames_then_nodes_without_ids(g):
    """Types loaded from frames, then nodes made by statements without an
    id or a title, which leave gaps in the saved id and title columns; Z's
    first nodes have none, the frame's later ones do, and its titles are
    whole numbers (a frame without a title) and a text."""
    from_frames(g)
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Z {w: i})")
    g.add_nodes(pd.DataFrame({"id": range(100), "w": range(10, 110)}), "Z", "id")
    g.cypher("CREATE (:Z {w: 500, name: 'late'})")  # a text title among whole-number ones
    g.cypher("UNWIND range(0, 99) AS i CREATE (:P {age: 1000 + i})")
    g.cypher("MATCH (p:P) WHERE p.age = 17 DETACH DELETE p")


def relationships_with_shared_properties(g):
    """More relationships than one part of the file holds, most carrying a
    few numbers and booleans written alike (a loaded graph shares one block
    between such relationships), some a text as well, some nothing."""
    n = 140_000
    g.add_nodes(pd.DataFrame({"id": range(2000)}), "N", "id")
    g.add_relationships(pd.DataFrame({
        "src": [i % 2000 for i in range(n)],
        "dst": [(i * 7 + i // 2000) % 2000 for i in range(n)],
        "since": [1990 + i % 35 for i in range(n)],
        "w": [(i % 4) / 2 for i in range(n)],
        "ok": [i % 3 == 0 for i in range(n)],
    }), "K", "N", "src", "N", "dst")
    g.cypher("MATCH (a:N)-[r:K]->() WHERE a.id % 10 = 5 SET r.note = 'n' + toString(a.id)")


def streamed_with_embeddings_and_labels(g):
    """A graph past the size whose file is written while it is compressed,
    with sections after its topology: columns, embeddings, extra labels."""
    relationships_with_shared_properties(g)
    g.cypher("MATCH (n:N) WHERE n.id % 5 = 0 SET n:Fifth, n.name = 'n' + toString(n.id)")
    g.set_embeddings("N", "name", {i: [float(i), -1.0] for i in range(0, 2000, 5)})


K_READS = [
    "MATCH ()-[r:K]->() RETURN r.since AS s, count(*) AS c, sum(r.w) AS w, count(r.ok) AS o, "
    "count(r.note) AS t, count(r.extra) AS x ORDER BY s",
    "MATCH (a:N)-[r:K]->(b:N) WHERE a.id < 40 RETURN a.id, b.id, r.since, r.w, r.ok, r.note, r.extra "
    "ORDER BY a.id, b.id, r.since, r.w",
]
K_WRITES = [
    "MATCH (a:N)-[r:K]->() WHERE a.id % 7 = 0 SET r.since = r.since + 100",
    "MATCH (a:N)-[r:K]->() WHERE a.id % 7 = 1 REMOVE r.w",
    "MATCH (a:N)-[r:K]->() WHERE a.id % 7 = 2 SET r.extra = 'x', r.ok = NOT r.ok",
    "MATCH (a:N)-[r:K]->() WHERE a.id % 7 = 3 SET r = {since: -1}",
    "MATCH (a:N)-[r:K]->() WHERE a.id % 97 = 4 DELETE r",
    "MATCH (a:N {id: 5}), (b:N {id: 6}) CREATE (a)-[:K {since: 1990, w: 0.0, ok: true}]->(b)",
]

AB_READS = [
    "MATCH (n) RETURN labels(n)[0] AS t, count(*) AS c ORDER BY t",
    "MATCH (a:A) RETURN a.id, a.i, a.f, a.s, a.b, a.d, a.t, a.m ORDER BY a.id",
    "MATCH (b:B) RETURN b.id, b.bio, b.w ORDER BY b.w",
    "MATCH (a:A)-[r:R]->(b:B) RETURN a.id, r.since, r.tag, b.id ORDER BY r.since",
    "MATCH (a:A {id: 7}) RETURN a.s",
    "MATCH (a:A {id: 3}) RETURN a.s",
    "MATCH (b:B {id: 'b18'}) RETURN b.w",
    "MATCH (a:A) WHERE a.s = 'grüße 4242' RETURN a.id",
    "MATCH (a:A) WHERE a.f >= 100.0 AND a.f < 101.0 RETURN a.id ORDER BY a.id",
    "MATCH (b:B {w: 42}) RETURN b.id",
    "MATCH (a:A) WHERE a.t IS NULL RETURN count(*)",
]
AB_WRITES = [
    "MATCH (a:A) WHERE a.i % 1000 = 1 SET a.s = 'changed', a.extra = a.i",
    "MATCH (a:A) WHERE a.i % 1000 = 2 DETACH DELETE a",
    "CREATE (:A {id: -1, s: 'new'})-[:R {since: -1}]->(:B {id: 'new', w: -1})",
]
C_READS = [
    "MATCH (c:C) RETURN c.id, c.start, c.stop ORDER BY c.id",
    "MATCH (c:C {id: 4000}) RETURN c.start",
    "MATCH (c:C) WHERE valid_at(c, date('2003-05-01')) RETURN count(c)",
    "FOR VALID_TIME AS OF date('2001-02-03') MATCH (c:C) RETURN count(c)",
]
C_WRITES = [
    "MATCH (c:C) WHERE c.id % 500 = 0 SET c.stop = date('2100-01-01')",
    "CREATE (:C {id: -1, start: date('1999-01-01')})",
]
PQ_READS = [
    "MATCH (p:P) RETURN p.id, p.name, p.title, p.age ORDER BY p.id",
    "MATCH (p:P {id: 140})-[:OWNS]->(q:Q) RETURN p.name, q.id, q.score",
    "MATCH (q:Q {id: 'c3'}) RETURN q.score",
]
PQ_WRITES = [
    "MATCH (p:P) WHERE p.age = 89 SET p.name = 'old'",
    "CREATE (:Q {id: 'q-new', score: 1.5})",
    "MATCH (p:P {id: 280}) DETACH DELETE p",
]

PZ_READS = [
    "MATCH (p:P) RETURN p.id, p.name, p.title, p.age ORDER BY p.id, p.age",
    "MATCH (p:P {id: 140})-[:OWNS]->(q:Q) RETURN p.name, q.id, q.score",
    "MATCH (z:Z) RETURN z.id, z.title, z.name, z.w ORDER BY z.w",
    "MATCH (z:Z {id: 42}) RETURN z.w",
]

GRAPHS = {
    "every column kind": (create_mixed_types, AB_READS, AB_WRITES),
    "deleted nodes, indexes, embeddings": (with_deletions_indexes_and_embeddings, AB_READS, AB_WRITES),
    "valid time": (with_valid_time, C_READS, C_WRITES),
    "frames with aliases": (from_frames, PQ_READS, PQ_WRITES),
    "frames, then nodes without ids": (frames_then_nodes_without_ids, PZ_READS, PQ_WRITES),
    "relationships with shared properties": (relationships_with_shared_properties, K_READS, K_WRITES),
    "streamed, with embeddings and labels": (
        streamed_with_embeddings_and_labels,
        K_READS + ["MATCH (n:Fifth) RETURN n.id, n.name, labels(n) ORDER BY n.id"],
        K_WRITES + ["MATCH (n:N {id: 10}) REMOVE n:Fifth"],
    ),
}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, (list, tuple)):
        return isinstance(b, (list, tuple)) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def answers(g, reads):
    out = {query: g.cypher(query).to_list() for query in reads}
    out["shape"] = g.shape
    out["embeddings"] = [(store["type"], store["text_column"], g.node_embeddings(store["type"], store["text_column"]))
                         for store in g.cypher("CALL db.node_embeddings.list() YIELD * RETURN type, text_column")]
    return out


def assert_same_answers(before, after):
    assert before.keys() == after.keys()
    for key in before:
        assert same(before[key], after[key]), key


@pytest.mark.parametrize("case", GRAPHS)
def test_a_loaded_graph_reads_writes_and_saves_as_the_one_saved(tmp_path, case):
    build, reads, writes = GRAPHS[case]
    g = KnowledgeGraph()
    build(g)
    path = str(tmp_path / "g.tqz")
    g.save(path)
    saved = open(path, "rb").read()

    loaded = tessel.load(path)
    assert_same_answers(answers(g, reads), answers(loaded, reads))
    # Saved again untouched, the loaded graph writes the same bytes.
    assert loaded.to_bytes() == saved
    assert tessel.from_bytes(saved).to_bytes() == saved

    for query in writes:
        assert same(g.cypher(query).to_list(), loaded.cypher(query).to_list()), query
    after = answers(g, reads)
    assert_same_answers(after, answers(loaded, reads))
    # The written graph saved and loaded once more.
    again = str(tmp_path / "again.tqz")
    loaded.save(again)
    assert_same_answers(after, answers(tessel.load(again), reads))


def test_a_save_over_a_large_file_replaces_it_whole(tmp_path):
    g = KnowledgeGraph()
    streamed_with_embeddings_and_labels(g)
    path = tmp_path / "g.tqz"
    g.save(str(path))
    g.cypher("MATCH (a:N)-[r:K]->() WHERE a.id % 2 = 0 DELETE r")
    g.cypher("MATCH (n:N) WHERE n.id % 3 = 0 SET n.name = 'renamed'")
    g.save(str(path))
    reads = K_READS + ["MATCH (n:N) WHERE n.name = 'renamed' RETURN count(n)"]
    assert_same_answers(answers(g, reads), answers(tessel.load(str(path)), reads))
    assert not [p.name for p in tmp_path.iterdir() if ".tmp." in p.name]


def test_copies_of_a_loaded_graph_edit_their_relationships_apart(tmp_path):
    g = KnowledgeGraph()
    relationships_with_shared_properties(g)
    path = str(tmp_path / "g.tqz")
    g.save(path)
    loaded = tessel.load(path)
    copy = loaded.copy()
    before = answers(loaded, K_READS)
    for query in K_WRITES:
        copy.cypher(query)
    assert_same_answers(before, answers(loaded, K_READS))
    for query in K_WRITES:
        g.cypher(query)
    assert_same_answers(answers(g, K_READS), answers(copy, K_READS))


def edited_since_its_last_save(g, path):
    """Persons from a frame (whole-number titles), items made by statements
    after them in the slots, relationships with a property, saved once and
    then edited as a user edits between saves: properties set, persons and
    relationships deleted, persons made again by a statement (a text title
    among whole-number ones), relationships made anew."""
    n = 70_000
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [i % 90 for i in range(n)]}), "Person", "id")
    g.cypher("UNWIND range(0, 19999) AS i MERGE (:Item {id: i})")
    g.add_relationships(pd.DataFrame({"src": range(n), "dst": [(i * 7 + 1) % n for i in range(n)],
                                      "since": [1990 + i % 30 for i in range(n)]}),
                        "KNOWS", "Person", "src", "Person", "dst")
    g.save(path)
    g.cypher("MATCH (p:Person) WHERE p.id % 100 = 1 SET p.age = p.age + 1")
    g.cypher("MATCH (:Person)-[r:KNOWS]->() WHERE r.since = 1995 AND id(r) % 50 = 0 SET r.since = 2024")
    g.cypher("MATCH (p:Person) WHERE p.id >= 69900 DETACH DELETE p")
    g.cypher("UNWIND range(69900, 69949) AS i CREATE (:Person {id: i, name: 'again ' + toString(i), age: 1})")
    g.cypher("MATCH (a:Person {id: 69901}), (b:Person {id: 12}) CREATE (a)-[:KNOWS {since: 1}]->(b)")
    g.cypher("MATCH (i:Item) WHERE i.id % 1000 = 7 DETACH DELETE i")


EDITED_READS = [
    "MATCH (n) RETURN labels(n)[0] AS t, count(*) AS c ORDER BY t",
    "MATCH (p:Person) RETURN p.id, p.title, p.age ORDER BY p.id",
    "MATCH (i:Item) RETURN i.id, i.title ORDER BY i.id",
    "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN count(k), sum(k.since), sum(k.since * ((a.id + 2 * b.id) % 101))",
    "MATCH (p:Person {id: 69901})-[k:KNOWS]->(b) RETURN b.id, k.since",
]

ONE_THREAD_LOAD = """
import pickle, sys
sys.path.insert(0, sys.argv[3])
import tessel
from test_saved_graph_reads_as_before import EDITED_READS, answers
with open(sys.argv[2], "wb") as out:
    pickle.dump(answers(tessel.load(sys.argv[1]), EDITED_READS), out)
"""


def test_a_graph_edited_since_its_last_save_loads_alike_on_one_thread(tmp_path):
    # A load with one worker reads the file's parts one after another and
    # numbers each type's rows as it goes; with several, side by side.
    g = KnowledgeGraph()
    path = str(tmp_path / "g.tqz")
    edited_since_its_last_save(g, path)
    g.save(path)
    expected = answers(g, EDITED_READS)
    assert_same_answers(expected, answers(tessel.load(path), EDITED_READS))
    got = tmp_path / "answers.pickle"
    done = subprocess.run([sys.executable, "-c", ONE_THREAD_LOAD, path, str(got), str(pathlib.Path(__file__).parent)],
                          env=dict(os.environ, TESSEL_QUERY_THREADS="1"), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert_same_answers(expected, pickle.loads(got.read_bytes()))
