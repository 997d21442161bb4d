"""A disk graph whose generation keeps its type index opens without reading
its node slots: the live slots and the rows per type come from the type
index's node lists. Reads after such an open answer as a memory graph does
(several types, deleted nodes, a second segment), a damaged slot block is
refused by the first read that reaches it, and so is a slot that is not as
the type index lists it (another row, or vacant): every later statement
and the save are refused too."""

import gc
import os
import shutil
import struct

import pandas as pd
import pytest

import tessel

N = 40_000  # node slots of ten 64 KiB blocks
SLOT = 16


def current_generation(root):
    with open(os.path.join(root, "CURRENT")) as f:
        return os.path.join(root, "generations", f.read().strip())


def build(g):
    g.add_nodes(pd.DataFrame({"id": range(N), "x": range(N)}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": range(N, N + 9_000), "y": [f"b{i}" for i in range(9_000)]}), "B", "id")
    g.add_nodes(pd.DataFrame({"id": range(N + 9_000, N + 9_500)}), "C", "id")
    ids = pd.Series(range(N))
    g.add_connections(pd.DataFrame({"s": ids, "t": N + ids % 9_000}), "K", "A", "s", "B", "t")


QUERIES = [
    "MATCH (p:A) RETURN count(p) AS c, sum(p.x) AS x",
    "MATCH (p:B) RETURN count(p) AS c, min(p.y) AS y",
    "MATCH (p:C) RETURN count(p) AS c",
    "MATCH (p) RETURN count(p) AS c",
    "MATCH (p:A)-[:K]->(q:B) RETURN count(*) AS c, sum(q.id) AS s",
    "MATCH (p:B)<-[:K]-(q) WHERE p.id < $hi RETURN count(q) AS c",
    "MATCH (p:A {id: 39999}) RETURN p.x AS x",
    "MATCH (p:A {id: 3}) RETURN p.x AS x",
    "MATCH (p:D) RETURN count(p) AS c, sum(p.z) AS z",
    "MATCH (p:D)-[:L]->(q:A) RETURN count(*) AS c, sum(q.x) AS x",
]


def answers(g):
    return [g.cypher(q, params={"hi": N + 500}).to_list() for q in QUERIES]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """Three types saved, then a fourth type and its relationships sealed
    into a second segment ("sealed"), then deleted nodes of every type saved
    ("deleted"); each with the answers of a memory graph given the same
    statements."""
    base = tmp_path_factory.mktemp("typelists")
    root = str(base / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    for h in (g, memory):
        build(h)
    g.save()
    g.close()
    g = tessel.load(root)
    for h in (g, memory):
        h.cypher("UNWIND range(0, 2999) AS i CREATE (:D {id: 100000 + i, z: i})")
        h.cypher("MATCH (d:D) MATCH (a:A {id: d.z * 7}) CREATE (d)-[:L]->(a)")
    g.save()
    g.close()
    sealed = str(base / "sealed")
    shutil.copytree(root, sealed)
    assert os.path.isdir(os.path.join(current_generation(sealed), "seg_001"))
    graphs = {"sealed": (sealed, answers(memory))}
    g = tessel.load(root)
    for h in (g, memory):
        h.cypher("MATCH (p) WHERE p.id % 97 = 3 DETACH DELETE p")
    g.save()
    g.close()
    graphs["deleted"] = (root, answers(memory))
    return graphs


@pytest.mark.parametrize("which", ["sealed", "deleted"])
def test_reads_after_the_open_agree_with_a_memory_graph(saved, which, tmp_path):
    root, want = saved[which]
    root = copy_of(root, tmp_path)
    assert os.path.isfile(os.path.join(current_generation(root), "type_indices.bin"))
    back = tessel.load(root)
    assert answers(back) == want
    # Writes and a save over the open keep agreeing.
    back.cypher("MATCH (p:C) WHERE p.id % 2 = 0 DETACH DELETE p")
    back.cypher("CREATE (:C {id: 1})")
    c = back.cypher("MATCH (p:C) RETURN count(p) AS c").to_list()
    back.save()
    back.close()
    again = tessel.load(root)
    assert again.cypher("MATCH (p:C) RETURN count(p) AS c").to_list() == c
    assert answers(again)[:3] == want[:2] + [c]
    del again
    gc.collect()


def copy_of(root, tmp_path):
    out = str(tmp_path / "g")
    shutil.copytree(root, out)
    return out


def flip(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)[0]
        f.seek(at)
        f.write(bytes([b ^ 0xFF]))


def test_a_damaged_slot_block_is_refused_by_the_first_read_that_reaches_it(saved, tmp_path):
    root = copy_of(saved["sealed"][0], tmp_path)
    slots = os.path.join(current_generation(root), "seg_000", "node_slots.bin")
    node = 30_001  # an A in the eighth block
    flip(slots, SLOT * node + 2)
    g = tessel.open(root)  # the open reads no slot block
    assert g.cypher("MATCH (p:A {id: 5}) RETURN p.x AS x").to_list() == [{"x": 5}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher("MATCH (p:A) RETURN sum(p.x) AS x").to_list()
    assert "node_slots.bin" in str(refused.value)
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (p:A {id: 5}) RETURN p.x AS x").to_list()
    del g
    gc.collect()


def put_u32(path, at, value):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack("<I", value))


@pytest.mark.parametrize("patch, refusal", [
    # A live slot naming the row of the next node of its type.
    (lambda row, flags: (row + 1, flags), "node slot 20000 names row {r1} of its type, not {r}"),
    # A live slot marked vacant, and so a vacant slot the lists name.
    (lambda row, flags: (row, 0), "node slot 20000 is vacant but type_indices.bin lists it"),
])
@pytest.mark.parametrize("which", ["sealed", "deleted"])
def test_a_slot_that_is_not_as_the_type_index_lists_it_is_refused_when_read(saved, tmp_path, rerecord, which, patch,
                                                                             refusal):
    root = copy_of(saved[which][0], tmp_path)
    gen = current_generation(root)
    slots = os.path.join(gen, "seg_000", "node_slots.bin")
    node = 20_000
    with open(slots, "r+b") as f:
        f.seek(SLOT * node + 8)
        row, flags = struct.unpack("<II", f.read(8))
        f.seek(SLOT * node + 8)
        f.write(struct.pack("<II", *patch(row, flags)))
    rerecord(gen)
    refusal = refusal.format(r=row, r1=row + 1)
    if which == "deleted":
        # The open reads the slot blocks holding the free slots the header
        # lists (one is in that block): refused there.
        with pytest.raises(tessel.KgError, match=refusal):
            tessel.load(root)
        return
    # The open reads no slot; a statement that reads none of that block's
    # slots answers.
    g = tessel.load(root)
    assert g.cypher("MATCH (p:A {id: 5}) RETURN p.x AS x").to_list() == [{"x": 5}]
    with pytest.raises(tessel.KgError, match=refusal):
        g.cypher("MATCH (p:A) RETURN sum(p.x) AS x").to_list()
    with pytest.raises(tessel.KgError, match=refusal):
        g.cypher("MATCH (p:A {id: 5}) RETURN p.x AS x").to_list()
    with pytest.raises(tessel.KgError, match=refusal):
        g.save()
    del g
    gc.collect()
