"""A graph file loaded into mapped storage keeps the large arrays of its
columns in spill files of a directory of its own, removed with the graph; a
memory load keeps every array on the heap and writes no file."""

from __future__ import annotations

import gc
import re

import pytest

import tessel

ROWS = 40_000  # 8-byte values of 320,000 bytes: past the spill threshold
SUFFIXES = {"i64", "f64", "ts", "u32", "i32", "bool", "null", "off", "str"}
QUERIES = [
    "MATCH (n:Big) WHERE n.v % 1000 = 3 RETURN n.id AS id, n.v AS v, n.name AS name ORDER BY id",
    "MATCH (n:Big) RETURN count(n) AS c, sum(n.v) AS s, max(n.name) AS m",
    "MATCH (n:Small) RETURN n.id AS id, n.w AS w ORDER BY id",
]


@pytest.fixture
def saved(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {ROWS - 1}) AS i CREATE (:Big {{id: i, v: i * 7 - 5, name: 'n' + toString(i)}})")
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Small {id: i, w: i * 0.5})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


@pytest.fixture
def temp_base(tmp_path, monkeypatch):
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TESSEL_TMPDIR", str(base))
    return base


def spill_files(base):
    return sorted(p.name for p in base.rglob("*") if p.is_file())


def test_mapped_and_memory_loads_answer_alike_and_leave_no_files(saved, temp_base):
    answers = {}
    for mode in ("memory", "mapped"):
        g = tessel.load(str(saved), storage=mode)
        answers[mode] = [g.cypher(q).to_list() for q in QUERIES]
        names = spill_files(temp_base)
        if mode == "memory":
            assert names == [] and list(temp_base.iterdir()) == []
        else:
            # The large arrays of the large type, each in a file of its own
            # numbered by one counter; the small type's stay on the heap.
            assert names, "the large arrays are spilled"
            assert all(re.fullmatch(r"column_\d+\.[a-z0-9]+", n) for n in names), names
            assert {n.split(".")[1] for n in names} <= SUFFIXES and "i64" in {n.split(".")[1] for n in names}
            assert len({n.split(".")[0] for n in names}) == len(names)
            (portable,) = temp_base.iterdir()
            assert portable.name.startswith("tessel_portable_")
            assert {p.parent.name for p in portable.rglob("column_*")} == {"type_0"}
            # A write after the load grows the spilled arrays in place.
            g.cypher(f"CREATE (:Big {{id: {ROWS}, v: 1, name: 'last'}})")
            assert g.cypher(f"MATCH (n:Big {{id: {ROWS}}}) RETURN n.name AS name").to_list() == [{"name": "last"}]
            g.cypher(f"MATCH (n:Big {{id: {ROWS}}}) DELETE n")
        del g
        gc.collect()
        assert list(temp_base.iterdir()) == [], f"{mode}: nothing is left after the graph is gone"
    assert answers["mapped"] == answers["memory"]
    assert answers["memory"][1] == [{"c": ROWS, "s": sum(i * 7 - 5 for i in range(ROWS)), "m": "n9999"}]


def test_a_spill_directory_that_cannot_be_made_fails_the_mapped_load_and_names_it(saved, tmp_path, monkeypatch):
    # A temporary base that is a regular file: nothing can be made below it.
    blocked = tmp_path / "not-a-dir"
    blocked.write_text("x")
    monkeypatch.setenv("TESSEL_TMPDIR", str(blocked))
    with pytest.raises(Exception) as caught:
        tessel.load(str(saved), storage="mapped")
    assert re.search(
        r"creating the spill directory '" + re.escape(str(blocked)) + r"/tessel_portable_[0-9a-f_]+': Not a directory",
        str(caught.value),
    ), str(caught.value)
    # A memory load needs no spill directory.
    g = tessel.load(str(saved), storage="memory")
    assert g.cypher(QUERIES[1]).to_list()[0]["c"] == ROWS
