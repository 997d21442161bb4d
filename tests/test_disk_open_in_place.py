"""A reopened disk graph reads its type lists in place from "type_indices.bin":
the open, the typed scans and the id lookups that rest on them give what a
memory graph given the same statements gives, before and after writes, and
when the generation keeps no id index of its own."""

import gc
import os
import shutil

import pandas as pd
import pytest

import tessel

N = 6_000


def current_generation(root):
    with open(os.path.join(root, "CURRENT")) as f:
        return os.path.join(root, "generations", f.read().strip())


def build(g):
    ages = [18 + i % 70 for i in range(N)]
    scores = [None if i % 11 == 0 else (i % 100) / 100 for i in range(N)]
    g.add_nodes(pd.DataFrame({"id": range(N), "age": ages, "score": scores}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": [f"b{i}" for i in range(500)], "age": range(500)}), "B", "id")
    g.cypher("MATCH (a:A) WHERE a.id % 17 = 4 DETACH DELETE a")


SCANS = [
    "MATCH (p:A) WHERE p.age >= 60 AND p.score < 0.25 RETURN count(p) AS c",
    "MATCH (p:A) WHERE p.age > 50 RETURN count(*) AS c, sum(p.age) AS s",
    "MATCH (p:A) WHERE p.score >= 0.5 RETURN p.age % 3 AS k, count(*) AS c ORDER BY k",
    "MATCH (p:B) WHERE p.age < 100 RETURN count(p) AS c",
    "MATCH (p:A {id: 5999}) RETURN p.age AS a",
    "MATCH (p:A {id: 4}) RETURN p.age AS a",
    "MATCH (p:B {id: 'b7'}) RETURN p.age AS a",
]
WRITES = [
    "UNWIND range(0, 299) AS i CREATE (:A {id: 100000 + i, age: 61 + i % 5, score: 0.1})",
    "MATCH (p:A) WHERE p.id % 29 = 1 DETACH DELETE p",
    "MATCH (p:A) WHERE p.id % 31 = 2 SET p.age = 99",
]


def answers(g):
    return [g.cypher(q).to_list() for q in SCANS] + [g.cypher("MATCH (p:A {id: 100007}) RETURN p.age AS a").to_list()]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("inplace") / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    for h in (g, memory):
        build(h)
    g.save()
    g.close()
    want = [answers(memory)]
    for w in WRITES:
        memory.cypher(w)
    want.append(answers(memory))
    return root, want


def without_id_index(root, rerecord):
    gen = current_generation(root)
    os.remove(os.path.join(gen, "id_indices.bin"))
    record = os.path.join(gen, "checksums.txt")
    lines = [line for line in open(record).read().splitlines() if not line.endswith(" id_indices.bin")]
    with open(record, "w") as f:
        f.write("\n".join(lines) + "\n")
    rerecord(gen)


@pytest.mark.parametrize("id_index", ["kept", "removed"])
def test_scans_and_lookups_over_lists_read_in_place_agree_with_a_memory_graph(saved, tmp_path, rerecord, id_index):
    source, (before, after) = saved
    root = str(tmp_path / "g")
    shutil.copytree(source, root)
    assert os.path.isfile(os.path.join(current_generation(root), "type_indices.bin"))
    if id_index == "removed":
        without_id_index(root, rerecord)
    g = tessel.load(root)
    assert answers(g) == before
    for w in WRITES:
        g.cypher(w)
    assert answers(g) == after
    g.save()
    g.close()
    again = tessel.load(root)
    assert answers(again) == after
    del g, again
    gc.collect()
