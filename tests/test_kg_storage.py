"""Storage switches and upkeep of a graph: read-only mode, the column memory
limit, id indexes built ahead, the rebuilt type caches, clear() and
trim_memory()."""

import os
import threading

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

READ_ONLY = (
    "Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema DDL (CREATE INDEX / DROP INDEX) "
    "are disabled. Use kg.read_only(False) to re-enable mutations."
)


def test_read_only_refuses_writes_and_keeps_reads():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1})")
    g.set_skill("s", "a skill")
    assert g.read_only() is False
    assert g.read_only(True) is True and g.read_only() is True
    for query in ["CREATE (:N {id: 2})", "MATCH (n) SET n.x = 1", "CREATE INDEX FOR (n:N) ON (n.id)"]:
        with pytest.raises(tessel.ReadOnlyError) as caught:
            g.cypher(query)
        assert str(caught.value) == READ_ONLY and isinstance(caught.value, tessel.ArgumentError)
    assert g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list() == [{"c": 1}]
    skill_refusal = "Graph is in read-only mode — skills cannot be created, updated or deleted."
    recipe_refusal = "Graph is in read-only mode — recipes cannot be created, updated or deleted."
    for call, refusal in [
        (lambda: g.set_skill("t", "another"), skill_refusal),
        (lambda: g.delete_skill("s"), skill_refusal),
        (lambda: g.set_recipe("r", "q", "Q", "MATCH (n) RETURN n", recipe_description="R"), recipe_refusal),
        (lambda: g.delete_recipe("r", "q"), recipe_refusal),
    ]:
        with pytest.raises(tessel.ReadOnlyError, match=refusal):
            call()
    assert [s["name"] for s in g.list_skills()] == ["s"]
    assert "  <read-only>Cypher mutations are disabled</read-only>\n" in g.describe()
    assert g.read_only(False) is False
    g.cypher("CREATE (:N {id: 2})")
    assert g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list() == [{"c": 2}] and "<read-only>" not in g.describe()
    with pytest.raises(TypeError, match="enabled"):
        g.read_only("yes")


def test_read_only_stays_with_the_handle_that_set_it():
    g = KnowledgeGraph()
    other = g.copy()
    g.read_only(True)
    other.cypher("CREATE (:N {id: 1})")
    assert other.read_only() is False
    with pytest.raises(tessel.ReadOnlyError):
        g.cypher("CREATE (:N {id: 1})")


def test_memory_limit_spills_columns_after_a_write_and_can_be_switched_off(tmp_path):
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(2000), "n": range(2000)}), "N", "id")
    before = g.graph_info()["columnar_heap_bytes"]
    assert g.set_memory_limit(1, spill_dir=tmp_path / "spill") is None
    info = g.graph_info()
    assert (info["memory_limit"], info["columnar_heap_bytes"], info["columnar_is_mapped"]) == (1, before, False)
    g.cypher("CREATE (:M {id: 0})")
    info = g.graph_info()
    assert info["columnar_heap_bytes"] < before / 4 and info["columnar_is_mapped"] is True
    assert any(name.endswith(".i64") for _, _, files in os.walk(tmp_path / "spill") for name in files)
    assert g.cypher("MATCH (n:N {id: 1500}) RETURN n.n AS v").to_list() == [{"v": 1500}]
    g.set_memory_limit(None)
    assert g.graph_info()["memory_limit"] is None
    with pytest.raises(OverflowError, match="limit_bytes"):
        g.set_memory_limit(-1)


def test_build_id_indices_and_rebuild_caches():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})-[:R]->(:B {id: 2}), (:C {id: 3})")
    assert g.build_id_indices() is None and g.build_id_indices(["A", "Missing"]) is None
    with pytest.raises(TypeError, match="node_types"):
        g.build_id_indices("A")
    g.cypher("MATCH (c:C) CREATE (c)-[:R]->(:B {id: 4})")
    assert g.rebuild_caches() is None
    [r] = g.relationship_types()
    assert (r["count"], r["source_types"], r["target_types"]) == (2, ["A", "C"], ["B"])


def test_clear_resets_the_selection_only():
    g = KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1}), (:A {id: 2})")
    selected = g.select("A")
    assert len(selected.sample().to_list()) == 2
    assert selected.clear() is None
    with pytest.raises(tessel.ArgumentError, match="requires either a selection"):
        selected.sample()
    assert len(selected) == 2


def test_trim_memory_from_several_threads():
    threads = [threading.Thread(target=tessel.trim_memory) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert tessel.trim_memory() is None


def test_closing_a_disk_graph_frees_its_directory_for_the_next_writer(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1})")  # the first edit takes the writer lock
    with pytest.raises(Exception, match="already has an active writer"):
        tessel.load(root).cypher("CREATE (:B {id: 1})")
    g.close()
    g.close()  # a second release finds nothing to release
    nxt = tessel.load(root)
    nxt.cypher("CREATE (:B {id: 2})")  # at once, without waiting
    nxt.save()
    with tessel.load(root) as w:
        w.cypher("CREATE (:C {id: 3})")
    last = tessel.load(root)
    last.cypher("CREATE (:D {id: 4})")
    last.save()
    assert tessel.load(root).shape == (4, 0)
    # The closed handle goes on in memory, apart from the directory.
    g.cypher("CREATE (:Z {id: 9})")
    assert g.shape == (2, 0) and tessel.load(root).shape == (4, 0)


def test_a_mapped_graph_keeps_its_written_columns_in_files(tmp_path):
    made = KnowledgeGraph(storage="mapped")
    made.cypher("UNWIND range(1, 50) AS i CREATE (:N {id: i, x: i * 1.5})")
    memory = KnowledgeGraph()
    memory.cypher("UNWIND range(1, 50) AS i CREATE (:N {id: i, x: i * 1.5})")
    memory.save(str(tmp_path / "g.tqz"))
    loaded = tessel.load(str(tmp_path / "g.tqz"), storage="mapped")
    loaded.cypher("CREATE (:N {id: 99, x: 0.5})")
    for g in (made, loaded):
        info = g.graph_info()
        assert (info["storage_mode"], info["memory_limit"], info["columnar_heap_bytes"]) == ("mapped", 0, 0)
        assert g.cypher("MATCH (n:N {id: 40}) RETURN n.x AS x").to_list() == [{"x": 60.0}]
    back = tessel.load(str(tmp_path / "g.tqz"), storage="memory")
    assert back.graph_info()["memory_limit"] is None


def test_a_fresh_disk_directory_that_cannot_begin_its_first_generation_names_the_step(tmp_path):
    root = tmp_path / "g"
    root.mkdir()
    (root / "generations").write_text("not a directory")
    with pytest.raises(tessel.ArgumentError) as raised:
        KnowledgeGraph(storage="disk", path=str(root))
    assert str(raised.value) == (
        f"Invalid argument: Failed to publish the initial generation for disk graph at '{root}': begin: "
        f"'{root}/generations' exists and is not a directory"
    )
    assert not (root / "CURRENT").exists()
    # A path that is a file cannot be made a disk graph either.
    (tmp_path / "file").write_text("x")
    with pytest.raises(tessel.ArgumentError, match=r"^Invalid argument: Failed to create disk graph at '"):
        KnowledgeGraph(storage="disk", path=str(tmp_path / "file"))


def test_saving_into_a_missing_folder_names_the_folder(tmp_path):
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1})")
    target = tmp_path / "missing" / "deeper" / "g.tqz"
    with pytest.raises(tessel.FileIoError) as raised:
        g.save(str(target))
    assert str(raised.value) == (
        f"File I/O error: the folder '{target.parent}' of '{target}' does not exist (os error 2)"
    )
    assert not (tmp_path / "missing").exists()
