"""Graphs kept as a disk-mode directory: creation, generations, reopening,
writer lock, stale handles, pruning and crashes in the middle of a save."""

import gc
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import networkx as nx
import pandas as pd
import pytest

import tessel

GEN1 = "gen_00000000000000000001"


def type_column_file(type_name):
    """The column file of a node type: "type_columns/" and the 64-bit FNV-1a of its name in hex."""
    h = 0xCBF29CE484222325
    for b in type_name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"type_columns/{h:016x}.bin"


def gen_dir(root, n):
    return os.path.join(root, "generations", f"gen_{n:020d}")


def answers(g):
    """Every node and relationship as sorted text: what a reopened graph must give alike."""
    rows = g.cypher(
        "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
        "RETURN labels(n) AS l, n.id AS id, properties(n) AS p, type(r) AS t, properties(r) AS rp, m.id AS mid"
    ).to_list()
    return sorted(json.dumps(r, sort_keys=True, default=str) for r in rows)


STATEMENTS = [
    "CREATE (:Person {id: 1, name: 'Ann', age: 31}), (:Person {id: 2, name: 'Bo'}), (:City {id: 'x', pop: 2.5})",
    "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2001, tags: ['a', 'b']}]->(b)",
    "MATCH (a:Person), (c:City) CREATE (a)-[:LIVES_IN]->(c)",
    "CREATE (:Tmp {id: 9})-[:T]->(:Tmp {id: 10})",
    "MATCH (t:Tmp) DETACH DELETE t",
    "MATCH (p:Person {id: 2}) SET p.age = 40",
]


def test_create_save_reopen_answers_like_memory(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    assert open(os.path.join(root, "CURRENT")).read() == GEN1 + "\n"
    header = json.load(open(os.path.join(gen_dir(root, 1), "disk_graph_meta.json")))
    assert list(header) == [
        "serde_codec_version", "node_count", "node_slots_len", "edge_count", "next_edge_idx", "out_offsets_len",
        "out_edges_len", "in_offsets_len", "in_edges_len", "edge_endpoints_len", "free_node_slots",
        "free_edge_slots", "csr_sorted_by_type", "has_tombstones", "edge_properties_format",
        "edge_properties_meta", "csr_layout_version", "sealed_nodes_bound", "disk_format", "edge_properties_node_refs"]
    assert header["disk_format"] == 2
    assert header["edge_properties_node_refs"] is False

    memory = tessel.KnowledgeGraph()
    for s in STATEMENTS:
        g.cypher(s)
        memory.cypher(s)
    g.save()
    assert open(os.path.join(root, "CURRENT")).read() == "gen_00000000000000000002\n"
    back = tessel.load(root)
    assert answers(back) == answers(memory)
    assert back.shape == memory.shape
    # Traversals over the reopened graph match the in-memory graph's.
    query = "MATCH (a:Person)-[*1..2]->(b) RETURN a.id AS a, b.id AS b ORDER BY a, b"
    assert back.cypher(query).to_list() == memory.cypher(query).to_list()

    # A second creation opens the directory as it is, publishing nothing.
    again = tessel.KnowledgeGraph(storage="disk", path=root)
    assert answers(again) == answers(memory)
    assert sorted(os.listdir(os.path.join(root, "generations"))) == [GEN1, "gen_00000000000000000002"]


def test_neighbours_and_degrees_of_a_reopened_graph_match_networkx(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    rng = random.Random(3)
    oracle = nx.MultiDiGraph()
    g.cypher("UNWIND range(0, 59) AS i CREATE (:N {id: i})")
    oracle.add_nodes_from(range(60))
    pairs = [(rng.randrange(60), rng.randrange(60)) for _ in range(240)]
    g.cypher("UNWIND $pairs AS p MATCH (a:N {id: p[0]}), (b:N {id: p[1]}) CREATE (a)-[:E]->(b)",
             params={"pairs": [list(p) for p in pairs]})
    oracle.add_edges_from(pairs)
    # Removed nodes and relationships leave vacant slots behind.
    g.cypher("MATCH (n:N) WHERE n.id % 7 = 3 DETACH DELETE n")
    oracle.remove_nodes_from([i for i in range(60) if i % 7 == 3])
    g.cypher("MATCH (a:N)-[r:E]->(b:N) WHERE a.id = b.id DELETE r")
    oracle.remove_edges_from([(u, v) for u, v in list(oracle.edges()) if u == v])
    g.close()
    back = tessel.load(root)
    rows = back.cypher("MATCH (n:N) OPTIONAL MATCH (n)-[:E]->(m) RETURN n.id AS n, collect(m.id) AS out").to_list()
    assert {r["n"]: sorted(r["out"]) for r in rows} == {
        n: sorted(v for _, v in oracle.out_edges(n)) for n in oracle.nodes}
    degrees = back.cypher("MATCH (n:N) RETURN n.id AS n, COUNT { (n)<-[:E]-() } AS d").to_list()
    assert {r["n"]: r["d"] for r in degrees} == dict(oracle.in_degree())


def test_networkx_export_of_an_edited_reopened_graph_matches_memory(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    edits = ["MATCH (p:Person {id: 2}), (c:City) CREATE (p)-[:VISITED {times: 3}]->(c)",
             "MATCH (:Person {id: 1})-[r:LIVES_IN]->() DELETE r",
             "MATCH ()-[r:KNOWS]->() SET r.since = 1999"]
    for s in STATEMENTS:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    back = tessel.load(root)
    for s in edits:
        back.cypher(s)
        memory.cypher(s)

    def exported(kg):
        x = kg.to_networkx(node_key="type_id")
        return (sorted(json.dumps(n, sort_keys=True, default=str) for n in x.nodes(data=True)),
                sorted(json.dumps(e, sort_keys=True, default=str) for e in x.edges(keys=True, data=True)))

    assert exported(back) == exported(memory)


def test_a_save_without_edits_takes_over_the_arrays_it_reads(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for s in STATEMENTS:
        g.cypher(s)
    g.close()
    back = tessel.load(root)
    expected = answers(back)
    back.save()
    seg2, seg3 = (os.path.join(gen_dir(root, n), "seg_000") for n in (2, 3))
    for name in ("node_slots.bin", "out_edges.bin", "edge_prop_heap.bin", "peer_count_entries.bin"):
        assert os.stat(os.path.join(seg3, name)).st_ino == os.stat(os.path.join(seg2, name)).st_ino, name
    assert answers(tessel.load(root)) == expected
    for _ in range(3):
        back.save()
    assert answers(back) == expected
    # After an edit the save writes the arrays it changed (the new
    # relationship goes beside the CSR, which stays linked).
    back.cypher("MATCH (p:Person {id: 1}) CREATE (p)-[:KNOWS]->(:Person {id: 5})")
    back.save()
    seg6, seg7 = (os.path.join(gen_dir(root, n), "seg_000") for n in (6, 7))
    ino = lambda seg, name: os.stat(os.path.join(seg, name)).st_ino
    assert ino(seg7, "edge_endpoints.bin") != ino(seg6, "edge_endpoints.bin")
    assert ino(seg7, "out_edges.bin") == ino(seg6, "out_edges.bin")
    assert os.path.exists(os.path.join(gen_dir(root, 7), "overflow_edges.bin.zst"))
    assert answers(tessel.load(root)) == answers(back) != expected


def test_an_edited_save_releases_the_generation_it_loaded(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for s in STATEMENTS:
        g.cypher(s)
    g.close()
    before = answers(g)
    back = tessel.load(root)
    back.cypher("MATCH (p:Person {id: 1}) CREATE (p)-[:KNOWS]->(:Person {id: 5})")
    back.save()
    back.save()
    # The closed handle keeps its data, read from generation 2: pruning leaves it.
    assert answers(g) == before
    assert os.path.isdir(gen_dir(root, 2))
    # Once that handle is gone nothing reads generation 2 (the edited handle
    # moved to the generations it saved), so the next save removes it.
    del g
    back.cypher("MATCH (p:Person {id: 5}) SET p.age = 7")
    back.save()
    assert sorted(os.listdir(os.path.join(root, "generations"))) == [
        os.path.basename(gen_dir(root, n)) for n in (4, 5)]
    assert answers(tessel.load(root)) == answers(back)


def test_close_publishes_and_the_next_handle_edits_on(tmp_path):
    root = str(tmp_path / "g")
    with tessel.KnowledgeGraph(storage="disk", path=root) as g:
        g.cypher("CREATE (:A {id: 1})")
    g = tessel.load(root)
    assert g.cypher("MATCH (a:A) RETURN a.id AS id").to_list() == [{"id": 1}]
    g.cypher("CREATE (:A {id: 2})")
    g.close()
    assert tessel.load(root).shape == (2, 0)


def test_open_creates_and_reopens_a_disk_directory(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.open(root, storage="disk", durable="off")
    g.cypher("CREATE (:A {id: 1})-[:R {w: 2}]->(:A {id: 2})")
    g.close()
    g = tessel.open(root)
    assert g.shape == (2, 1)
    assert g.cypher("MATCH ()-[r:R]->() RETURN r.w AS w").to_list() == [{"w": 2}]
    g.cypher("CREATE (:A {id: 3})")
    g.save()
    assert tessel.load(root).shape == (3, 1)


def test_stale_handle_and_second_writer_are_refused(tmp_path):
    root = str(tmp_path / "g")
    tessel.KnowledgeGraph(storage="disk", path=root).close()
    a, b = tessel.load(root), tessel.load(root)
    a.cypher("CREATE (:A {id: 1})")
    with pytest.raises(Exception, match="already has an active writer"):
        b.cypher("CREATE (:B {id: 1})")
    a.save()
    b.cypher("CREATE (:B {id: 1})")
    with pytest.raises(ValueError, match=r"\(generation 2, now 3\); reload and reapply"):
        b.save()
    assert tessel.load(root).shape == (1, 0)


def lock_is_free(root):
    import fcntl

    with open(os.path.join(root, ".tessel.lock"), "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def test_a_stale_handle_refused_by_save_or_close_keeps_no_writer_lock(tmp_path):
    root = str(tmp_path / "g")
    tessel.KnowledgeGraph(storage="disk", path=root).close()
    stale, other = tessel.load(root), tessel.load(root)
    other.cypher("CREATE (:A {id: 1})")
    other.save()
    stale.cypher("CREATE (:B {id: 1})")
    assert not lock_is_free(root)
    for refused in (stale.save, stale.close):
        with pytest.raises(ValueError, match="reload and reapply"):
            refused()
        assert lock_is_free(root)
    # The next writer of the directory goes ahead while the stale handle lives.
    other.cypher("CREATE (:A {id: 2})")
    other.save()
    stale.cypher("CREATE (:B {id: 2})")  # takes the lock again, and is refused again
    with pytest.raises(ValueError, match="reload and reapply"):
        stale.close()
    assert lock_is_free(root)
    assert tessel.load(root).shape == (2, 0)


def test_a_writer_in_another_process_holds_the_directory(tmp_path):
    root = str(tmp_path / "g")
    tessel.KnowledgeGraph(storage="disk", path=root).close()
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, tessel; g = tessel.load(sys.argv[1]); g.cypher('CREATE (:X {id: 1})'); "
         "print('held', flush=True); sys.stdin.read()", root],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        g = tessel.load(root)
        with pytest.raises(Exception, match=r"disk graph .* already has an active writer"):
            g.cypher("CREATE (:Y {id: 1})")
    finally:
        holder.kill()
        holder.wait()
    # The lock went with the process.
    g.cypher("CREATE (:Y {id: 1})")
    g.save()


def test_pruning_keeps_what_another_process_reads(tmp_path):
    root = str(tmp_path / "g")
    w = tessel.KnowledgeGraph(storage="disk", path=root)
    reader = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, tessel; g = tessel.load(sys.argv[1]); print('loaded', flush=True); sys.stdin.read(); "
         "print(g.shape[0], flush=True)", root],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline().strip() == "loaded"
        for i in range(3):
            w.cypher(f"CREATE (:N {{id: {i}}})")
            w.save()
        # Generation 2 is pruned; 1 is read elsewhere, 3 is the one kept before 4.
        names = sorted(os.listdir(os.path.join(root, "generations")))
        assert names == [GEN1, "gen_00000000000000000003", "gen_00000000000000000004"]
        reader.stdin.close()
        assert reader.stdout.readline().strip() == "0"
    finally:
        reader.kill()
        reader.wait()
    w.cypher("CREATE (:N {id: 9})")
    w.save()
    assert GEN1 not in os.listdir(os.path.join(root, "generations"))


CHILD = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
print("ready", flush=True)
for i in range(1000):
    g.cypher(f"MATCH (a:A) WITH a ORDER BY a.id DESC LIMIT 1 CREATE (a)-[:NEXT {{w: {i}}}]->(:A {{id: a.id + 1}})")
    g.save()
    print("saved", flush=True)
"""


def digests(root):
    out = {}
    gens = os.path.join(root, "generations")
    for name in os.listdir(gens):
        if not name.startswith("gen_"):
            continue
        for base, _, files in os.walk(os.path.join(gens, name)):
            for f in files:
                p = os.path.join(base, f)
                out[p] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


def test_a_save_killed_at_random_points_leaves_a_whole_generation(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 0})")
    g.close()
    rng = random.Random(7)
    env = dict(os.environ, TESSEL_KEEP_GENERATIONS="all")
    for run in range(20):
        before = digests(root)
        child = subprocess.Popen([sys.executable, "-c", CHILD, root], env=env, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        # Every other run lets one save finish first, so the chain grows
        # however slowly the machine saves; the kill then falls somewhere
        # in the next few saves, each of which writes a whole generation.
        if run % 2:
            assert child.stdout.readline().strip() == "saved"
        time.sleep(rng.random() * 0.5)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        back = tessel.load(root)
        # A chain 0 -> 1 -> ... -> n with one NEXT per step: whole, whatever the step.
        nodes, edges = back.shape
        assert edges == nodes - 1, run
        ids = [r["id"] for r in back.cypher("MATCH (a:A) RETURN a.id AS id ORDER BY id").to_list()]
        assert ids == list(range(nodes)), run
        after = digests(root)
        # No published file ever changes.
        assert all(after[p] == d for p, d in before.items() if p in after), run
    # The kills fell among the saves: the chain grew across the runs.
    assert nodes > 3


def test_enable_disk_mode_converts_and_refuses_twice(tmp_path):
    g = tessel.KnowledgeGraph()
    for s in STATEMENTS:
        g.cypher(s)
    expected = answers(g)
    root = str(tmp_path / "converted")
    g.enable_disk_mode(root)
    assert open(os.path.join(root, "CURRENT")).read() == GEN1 + "\n"
    with pytest.raises(ValueError, match="already disk-backed"):
        g.enable_disk_mode(root)
    g.cypher("CREATE (:Late {id: 1})")
    g.save()  # the save target is the directory now
    back = tessel.load(root)
    late = [r for r in answers(back) if "Late" in r]
    assert len(late) == 1 and answers(back) == sorted(expected + late)

    scratch = tessel.KnowledgeGraph()
    scratch.cypher("CREATE (:A {id: 1})")
    with pytest.warns(UserWarning, match="without a path"):
        scratch.enable_disk_mode()
    assert scratch.compact() == 0


def test_enable_disk_mode_at_a_path_refuses_a_log_beside_it_holding_commits(tmp_path):
    root = str(tmp_path / "converted")
    # A durable writer that logged a commit at the path and ended without a save.
    script = "import os, sys, tessel\ng = tessel.open(sys.argv[1])\ng.cypher('CREATE (:P {id: 1})')\nos._exit(0)\n"
    subprocess.run([sys.executable, "-c", script, root], check=True, env=dict(os.environ), timeout=60)
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    with pytest.raises(ValueError) as refused:
        g.enable_disk_mode(root)
    assert str(refused.value) == (
        f"the write-ahead log at '{root}-wal' holds commits its destination checkpoint does not contain; open that "
        "destination at level 'full' or 'normal' to recover them before save-as, or move the sidecar aside first "
        "to deliberately discard those commits."
    )
    assert not os.path.exists(os.path.join(root, "CURRENT"))
    # Nothing changed: the graph converts elsewhere.
    other = str(tmp_path / "other")
    g.enable_disk_mode(other)
    assert answers(tessel.load(other)) == answers(g)


def test_compressed_arrays_and_phase_timing(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for s in STATEMENTS:
        g.cypher(s)
    g.close()
    expected = answers(tessel.load(root))
    # Arrays kept only as multi-frame .bin.zst are expanded into the
    # generation's decompression cache, in a directory of the open's own,
    # removed with the graph. (Compressed here by hand, as a writer before
    # checksum records left them: no record.)
    os.remove(os.path.join(gen_dir(root, 2), "checksums.txt"))
    seg = os.path.join(gen_dir(root, 2), "seg_000")
    for name in ("node_slots", "edge_endpoints", "out_edges"):
        raw = os.path.join(seg, name + ".bin")
        data = open(raw, "rb").read()
        half = len(data) // 2
        frames = b"".join(
            subprocess.run(["zstd", "-q", "-c"], input=part, capture_output=True, check=True).stdout
            for part in (data[:half], data[half:]))
        open(raw + ".zst", "wb").write(frames)
        os.remove(raw)
    before = set(os.listdir(gen_dir(root, 2)))
    cache = os.path.join(gen_dir(root, 2), "_zst_cache")
    held = tessel.load(root)
    assert answers(held) == expected
    assert set(os.listdir(gen_dir(root, 2))) == before | {"_zst_cache"}
    (mine,) = os.listdir(cache)
    assert mine.startswith(f"{os.getpid()}-")
    assert {"node_slots.bin", "edge_endpoints.bin"} <= set(os.listdir(os.path.join(cache, mine)))
    # A second open expands on its own; each goes with its graph.
    other = tessel.load(root)
    assert answers(other) == expected and len(os.listdir(cache)) == 2
    del held, other
    gc.collect()
    assert os.listdir(cache) == []
    # What a dead process left there is removed by the next open.
    os.mkdir(os.path.join(cache, "999999999-1"))
    open(os.path.join(cache, "999999999-1", "node_slots.bin"), "wb").close()
    assert answers(tessel.load(root)) == expected
    gc.collect()
    assert os.listdir(cache) == []

    out = subprocess.run(
        [sys.executable, "-c", "import sys, tessel; tessel.load(sys.argv[1])", root],
        env=dict(os.environ, TESSEL_LOAD_TIMING=""), capture_output=True, text=True, check=True)
    stages = [line.split()[1] for line in out.stderr.splitlines() if line.startswith("[TIMING]")]
    assert stages == ["stage=metadata_json", "stage=interner_load", "stage=dg.meta_parse", "stage=dg.segment_csr",
                      "stage=dg.edge_properties", "stage=dg.overflow_edges", "stage=dg.segment_manifest",
                      "stage=disk_graph_load", "stage=type_indices_load", "stage=column_stores_load",
                      "stage=id_indices_load", "stage=type_connectivity_load", "stage=load_disk_dir_total"]


def test_removals_keep_the_built_csr_and_additions_go_beside_it(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    build = ["UNWIND range(1, 12) AS i CREATE (:P {id: i})",
             "MATCH (a:P), (b:P) WHERE b.id = a.id % 12 + 1 OR b.id = (a.id * 5) % 12 + 1 CREATE (a)-[:R {w: a.id}]->(b)"]
    for s in build:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    seg = lambda n, name: os.stat(os.path.join(gen_dir(root, n), "seg_000", name))
    steps = [
        # Removals only: the CSR arrays stay as built (linked), readers pass over the removed entries.
        (["MATCH (:P {id: 3})-[r]->() DELETE r", "MATCH (p:P {id: 7}) DETACH DELETE p", "CREATE (:P {id: 13})"], True),
        (["MATCH (a:P {id: 1})-[r]->() DELETE r"], True),
        # Additions (reusing freed slots, one from the node past the CSR) are kept beside it.
        (["MATCH (a:P {id: 13}), (b:P {id: 2}) CREATE (a)-[:R {w: 0}]->(b), (b)-[:S]->(a)",
          "MATCH (a:P {id: 4}), (b:P {id: 5}) CREATE (a)-[:R]->(b)"], True),
    ]
    for n, (edits, kept) in enumerate(steps, start=3):
        back = tessel.load(root)
        for s in edits:
            back.cypher(s)
            memory.cypher(s)
        back.save()
        for name in ("out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin"):
            assert (seg(n, name).st_ino == seg(n - 1, name).st_ino) == kept, (n, name)
        assert seg(n, "edge_endpoints.bin").st_ino != seg(n - 1, "edge_endpoints.bin").st_ino
        reread = tessel.load(root)
        assert answers(reread) == answers(back) == answers(memory), n
        for q in ["MATCH (a:P)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.w AS w, b.id AS b ORDER BY a, b, t, w",
                  "MATCH (a:P)<-[r]-(b) RETURN a.id AS a, count(r) AS c ORDER BY a",
                  "MATCH (a:P) RETURN a.id AS a, size([(a)-[]-() | 1]) AS d ORDER BY a"]:
            assert reread.cypher(q).to_list() == memory.cypher(q).to_list(), (n, q)


def test_compact_folds_new_relationships_into_a_generation(tmp_path, monkeypatch, capfd):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1})-[:R]->(:A {id: 2})")
    g.save()
    # The save kept the new relationship beside the (empty) CSR.
    assert os.path.exists(os.path.join(gen_dir(root, 2), "overflow_edges.bin.zst"))
    assert g.compact() == 1
    assert g.compact() == 0
    g.cypher("MATCH (a:A {id: 1}), (b:A {id: 2}) CREATE (b)-[:R]->(a), (a)-[:S]->(b)")
    monkeypatch.setenv("TESSEL_BUILD_DEBUG", "")
    assert g.compact() == 2
    err = capfd.readouterr().err
    assert "Compacting: 1 CSR edges + 2 overflow edges" in err
    assert "Compaction done: 3 live edges (removed 0 tombstoned)" in err
    assert g.compact() == 0
    assert tessel.load(root).shape == (2, 3)


def read_everything(kg):
    """What every reader answers: Cypher, the fluent engine, algorithms and the networkx export."""
    q = lambda text: kg.cypher(text).to_list()
    out = {
        "rels": sorted(json.dumps(r, sort_keys=True) for r in q(
            "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b")),
        "degrees": q("MATCH (a:P) RETURN a.id AS a, COUNT { (a)-->() } AS o, COUNT { (a)<--() } AS i ORDER BY a"),
        "two_hops": q("MATCH (a:P)-[*2]->(b) RETURN a.id AS a, count(*) AS c ORDER BY a"),
        "shortest": q("MATCH p = shortestPath((a:P {id: 1})-[*..20]->(b:P)) WHERE b.id <> 1 "
                      "RETURN b.id AS b, length(p) AS n ORDER BY b"),
        "typed": q("MATCH (a:P)-[:S]->(b) RETURN a.id AS a, b.id AS b ORDER BY a, b"),
        "fluent": sorted(kg.select("P").where({"id": {"in": [1, 2, 5, 13]}}).traverse("R", direction="outgoing").ids()),
        "fluent_in": sorted(kg.select("P").where({"id": 2}).traverse("S", direction="incoming").ids()),
        "components": sorted(sorted(m["id"] for m in c) for c in kg.connected_components()),
        "pagerank": sorted((r["id"], round(r["score"], 9)) for r in kg.pagerank().to_dicts()),
        "path": kg.shortest_path("P", 1, "P", 13),
    }
    x = kg.to_networkx(node_key="type_id")
    out["networkx"] = sorted(json.dumps([u, v, d], sort_keys=True, default=str) for u, v, d in x.edges(data=True))
    return out


def test_new_relationships_stay_in_the_overflow_file_until_compacted(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSEL_KEEP_GENERATIONS", "all")
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    build = ["UNWIND range(1, 14) AS i CREATE (:P {id: i})",
             "MATCH (a:P), (b:P) WHERE b.id = a.id % 14 + 1 OR b.id = (a.id * 3) % 14 + 1 CREATE (a)-[:R {w: a.id}]->(b)"]
    for s in build:
        g.cypher(s)
        memory.cypher(s)
    assert g.compact() > 0  # the CSR is built from here on
    g.close()
    overflow = lambda n: os.path.join(gen_dir(root, n), "overflow_edges.bin.zst")
    csr = lambda n: os.stat(os.path.join(gen_dir(root, n), "seg_000", "out_edges.bin")).st_ino
    steps = [
        # New relationships (a removed one made again between the same nodes,
        # parallel ones, a self-loop, from a node past the CSR, with and without properties).
        ["MATCH (:P {id: 3})-[r:R]->(:P {id: 4}) DELETE r",
         "MATCH (a:P {id: 3}), (b:P {id: 4}) CREATE (a)-[:S {w: 30}]->(b)",
         "MATCH (a:P {id: 2}), (b:P {id: 5}) CREATE (a)-[:R]->(b), (a)-[:R {w: 25}]->(b), (b)-[:S]->(b)",
         "CREATE (:P {id: 15})",
         "MATCH (a:P {id: 15}), (b:P {id: 1}) CREATE (a)-[:S]->(b), (b)-[:R {w: 1}]->(a)"],
        # Kept ones removed, changed, their nodes removed; more added.
        ["MATCH (:P {id: 2})-[r:R {w: 25}]->() DELETE r",
         "MATCH (:P {id: 3})-[r:S]->() SET r.w = 31",
         "MATCH (p:P {id: 15}) DETACH DELETE p",
         "MATCH (a:P {id: 13}), (b:P {id: 2}) CREATE (a)-[:S {w: 0}]->(b)",
         "MATCH (a:P {id: 7}) DETACH DELETE a"],
        # A save without edits links everything, the overflow file too.
        [],
    ]
    # Generation 2 is the compaction, 3 the close.
    for n, edits in enumerate(steps, start=4):
        back = tessel.load(root)
        for s in edits:
            back.cypher(s)
            memory.cypher(s)
        before = read_everything(back)
        assert before == read_everything(memory), n
        back.save()
        assert csr(n) == csr(2), n
        assert os.path.exists(overflow(n)), n
        assert read_everything(back) == before, n
        assert read_everything(tessel.load(root)) == before, n
    assert os.stat(overflow(6)).st_ino == os.stat(overflow(5)).st_ino

    # compact() folds them into new CSR arrays; answers stay.
    back = tessel.load(root)
    # Left outside the CSR: 3-[:S {w: 31}]->4, 2-[:R]->5, 5-[:S]->5 and 13-[:S {w: 0}]->2.
    assert back.compact() == 4
    assert not os.path.exists(overflow(7)) and csr(7) != csr(2)
    assert back.compact() == 0
    assert read_everything(back) == read_everything(tessel.load(root)) == read_everything(memory)


def test_a_save_killed_after_writing_the_overflow_file_loses_nothing_acknowledged(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 19) AS i CREATE (:A {id: i})")
    g.cypher("MATCH (a:A), (b:A) WHERE b.id = (a.id + 1) % 20 CREATE (a)-[:NEXT]->(b)")
    g.compact()
    g.close()
    rng = random.Random(11)
    env = dict(os.environ, TESSEL_KEEP_GENERATIONS="all")
    for run in range(12):
        before = digests(root)
        child = subprocess.Popen([sys.executable, "-c", OVERFLOW_CHILD, root], env=env, stdout=subprocess.PIPE,
                                 text=True)
        assert child.stdout.readline().strip() == "ready"
        # Every other run waits for one finished save first, so an overflow
        # generation is published however slow the machine is.
        first = child.stdout.readline() if run % 2 == 0 else ""
        time.sleep(rng.random() * 0.4)
        child.send_signal(signal.SIGKILL)
        child.wait()
        acknowledged = [int(line) for line in (first + child.stdout.read()).split()]
        child.stdout.close()
        back = tessel.load(root)
        links = back.cypher("MATCH (a:A)-[r:LINK]->(b:A) RETURN r.k AS k ORDER BY k").to_list()
        ks = [r["k"] for r in links]
        # Every save the child saw succeed is there, whole: one LINK per step, in order.
        assert ks == list(range(len(ks))), run
        assert (max(acknowledged) + 1 if acknowledged else 0) <= len(ks), run
        assert back.shape[1] == 20 + len(ks), run
        after = digests(root)
        assert all(after[p] == d for p, d in before.items() if p in after), run
    assert os.path.exists(os.path.join(gen_dir(root, int(open(os.path.join(root, "CURRENT")).read()[4:])),
                                       "overflow_edges.bin.zst"))


OVERFLOW_CHILD = """
import sys, tessel
g = tessel.load(sys.argv[1])
k = len(g.cypher("MATCH ()-[r:LINK]->() RETURN r").to_list())
print("ready", flush=True)
while True:
    g.cypher("MATCH (a:A {id: $a}), (b:A {id: $b}) CREATE (a)-[:LINK {k: $k}]->(b)",
             params={"a": k % 20, "b": (k * 7) % 20, "k": k})
    g.save()
    print(k, flush=True)
    k += 1
"""


NODE_EDITS = [
    "CREATE (:Person {id: 7, name: 'Cy', age: 50})",
    "MATCH (p:Person {id: 1}) SET p.age = 32, p.nick = 'A'",
    "MATCH (p:Person {id: 2}) REMOVE p.age",
    "MATCH (c:City) SET c.title = 'Capital'",
    "MATCH (p:Person {id: 2}) DETACH DELETE p",
    "MATCH (p:Person {id: 7}), (c:City) CREATE (p)-[:LIVES_IN]->(c)",
    "CREATE (:Robot {id: 'r1', serial: 12})",
]


def test_node_edits_over_the_maps_save_and_reopen(tmp_path):
    # Nodes are read from the generation's slots; edits of node records and
    # columns (created, changed, removed, deleted nodes) sit over them until a
    # save, and the saved generation answers the same when reopened, edited
    # again and saved again.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    for s in STATEMENTS:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    back = tessel.load(root)
    for s in NODE_EDITS:
        back.cypher(s)
        memory.cypher(s)
        assert answers(back) == answers(memory), s
    # A failed statement leaves the node edits as they were.
    with pytest.raises(Exception):
        back.cypher("MATCH (p:Person {id: 1}) SET p.age = 99 WITH p CREATE (p)-[:X]->(q:Person {id: 1/0})")
    assert answers(back) == answers(memory)
    back.save()
    assert answers(back) == answers(memory)
    again = tessel.load(root)
    assert answers(again) == answers(memory)
    assert again.shape == memory.shape
    del again
    # The handle that saved goes on over the generation it wrote.
    for s in ["MATCH (p:Person {id: 1}) DETACH DELETE p", "CREATE (:Person {id: 8, name: 'Di'})",
              "MATCH (p:Person {id: 7}) SET p.name = 'Cyd'"]:
        back.cypher(s)
        memory.cypher(s)
    assert answers(back) == answers(memory)
    back.save()
    third = tessel.load(root)
    assert answers(third) == answers(memory)
    rows = "MATCH (p:Person) RETURN p.id AS id, p.name AS name ORDER BY id"
    assert third.cypher(rows).to_list() == memory.cypher(rows).to_list()


def test_integer_and_text_titles_save_after_removals(tmp_path):
    # A frame's nodes take their integer ids as titles, a created node given
    # a text title keeps it: the type's column file is written again after
    # removals and reads back alike, in the handle that saved and reopened.
    import pandas as pd

    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": list(range(40)), "age": [i % 9 for i in range(40)]}), "Person", "id")
    g.close()
    back = tessel.load(root)
    for s in ["CREATE (:Person {id: 100, age: 30, title: 'Person_100'})",
              "MATCH (p:Person) WHERE p.id IN [0, 7, 33] DETACH DELETE p",
              "MATCH (p:Person {id: 20}) SET p.age = 99"]:
        back.cypher(s)
    titles = "MATCH (p:Person) RETURN p.id AS id, p.title AS title, p.age AS age ORDER BY id"
    want = back.cypher(titles).to_list()
    assert {type(r["title"]) for r in want} == {int, str}
    back.save()
    assert back.cypher(titles).to_list() == want
    assert tessel.load(root).cypher(titles).to_list() == want


def test_a_generation_stays_readable_while_a_newer_one_is_published(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 199) AS i CREATE (:N {id: i, v: i * 2})")
    g.cypher("MATCH (a:N), (b:N) WHERE b.id = a.id + 1 CREATE (a)-[:NEXT]->(b)")
    g.close()
    del g  # a closed handle goes on reading its generation
    reader = tessel.load(root)
    before = answers(reader)
    writer = tessel.load(root)
    for i in range(3):
        writer.cypher(f"MATCH (n:N) WHERE n.id % 5 = {i} DETACH DELETE n")
        writer.cypher(f"MATCH (n:N) SET n.v = n.v + {i + 1}")
        writer.cypher(f"CREATE (:N {{id: {1000 + i}, v: 0}})")
        writer.save()
        # The reader's generation is kept while it reads it, and reads as it did.
        assert os.path.isdir(gen_dir(root, 2))
        assert answers(reader) == before
    assert answers(tessel.load(root)) == answers(writer) != before
    del reader
    writer.cypher("CREATE (:N {id: 2000})")
    writer.save()
    assert not os.path.isdir(gen_dir(root, 2))


def test_a_copy_keeps_its_generation_read_after_its_source_is_dropped(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 99) AS i CREATE (:N {id: i, v: i * 3})")
    g.cypher("MATCH (a:N), (b:N) WHERE b.id = a.id + 1 CREATE (a)-[:NEXT]->(b)")
    g.save()
    read = max(os.listdir(os.path.join(root, "generations")))
    copy = g.copy()
    before = answers(copy)
    g.close()
    del g
    gc.collect()
    writer = tessel.load(root)
    for i in range(3):
        writer.cypher(f"MATCH (n:N) WHERE n.id % 7 = {i} DETACH DELETE n")
        writer.cypher(f"MATCH (n:N) SET n.v = n.v - {i}")
        writer.save()
        # Newer generations are published and older ones pruned; the one the
        # copy reads is held for it alone.
        assert os.path.isdir(os.path.join(root, "generations", read))
        assert answers(copy) == before
    copy.cypher("CREATE (:N {id: 500})")  # the copy's own edits go on as well
    assert len(answers(copy)) == len(before) + 1
    del copy
    gc.collect()
    writer.cypher("CREATE (:N {id: 1000})")
    writer.save()
    assert not os.path.isdir(os.path.join(root, "generations", read))


def test_a_save_after_removals_reads_on_and_links_what_it_wrote(tmp_path):
    # Removing early nodes moves every later node of the type down a row in
    # the generation written; the handle that saved reads on with the rows it
    # holds, a save without edits then links the node slots and the column
    # file, and later edits save and reopen alike.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    memory = tessel.KnowledgeGraph()
    setup = [
        "UNWIND range(0, 59) AS i CREATE (:Person {id: i, age: i % 7})",
        "MATCH (a:Person), (b:Person) WHERE b.id = (a.id * 7 + 3) % 60 CREATE (a)-[:KNOWS {w: a.id}]->(b)",
    ]
    for s in setup:
        g.cypher(s)
        memory.cypher(s)
    g.close()
    back = tessel.load(root)
    edits = [
        "MATCH (p:Person) WHERE p.id IN [0, 1, 5] DETACH DELETE p",
        "CREATE (:Person {id: 100, age: 3, name: 'New'})",
        "MATCH (p:Person {id: 40}) SET p.age = 99",
    ]
    for s in edits:
        back.cypher(s)
        memory.cypher(s)
    back.save()
    assert answers(back) == answers(memory)
    back.save()
    ino = lambda n, name: os.stat(os.path.join(gen_dir(root, n), "seg_000", name)).st_ino  # noqa: E731
    for name in ("node_slots.bin", type_column_file("Person")):
        assert ino(4, name) == ino(3, name), name
    assert answers(tessel.load(root)) == answers(memory)
    for s in ["MATCH (p:Person {id: 59}) SET p.age = 1", "MATCH (p:Person {id: 2}) DETACH DELETE p",
              "CREATE (:Person {id: 101})"]:
        back.cypher(s)
        memory.cypher(s)
    assert answers(back) == answers(memory)
    back.save()
    assert answers(back) == answers(memory)
    assert answers(tessel.load(root)) == answers(memory)


def test_refusals_name_what_they_refuse(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(1, 3) AS i CREATE (:A {id: i})")
    g.close()
    header = os.path.join(gen_dir(root, 2), "disk_graph_meta.json")
    current = os.path.join(root, "CURRENT")
    # The header's own checks, behind the checksum record: as a generation
    # written before records were kept meets them.
    record = os.path.join(gen_dir(root, 2), "checksums.txt")
    kept_record = open(record, "rb").read()
    os.remove(record)
    damaged = [
        (header, '"node_slots_len": 3', '"node_slots_len": 5', "File too small: 48 bytes for 5 elements of size 16"),
        (header, '"disk_format": 2', '"disk_format": 3',
         "disk graph uses on-disk format 3, but this library only supports up to format 2. Please upgrade tessel."),
        (current, "\n", "", "CURRENT must end with one newline"),
        (current, "2\n", "7\n", "CURRENT selects incomplete or missing generation gen_00000000000000000007"),
    ]
    for path, old, new, message in damaged:
        before = open(path).read()
        open(path, "w").write(before.replace(old, new))
        with pytest.raises(Exception) as refused:
            tessel.load(root)
        assert message in str(refused.value), message
        open(path, "w").write(before)
    assert tessel.load(root).shape == (3, 0)
    open(record, "wb").write(kept_record)
    assert tessel.load(root).shape == (3, 0)

    a, b = tessel.load(root), tessel.load(root)
    a.cypher("CREATE (:A {id: 4})")
    with pytest.raises(Exception) as second:
        b.cypher("CREATE (:A {id: 5})")
    assert f"disk graph {root} already has an active writer: " in str(second.value)
    a.close()

    with pytest.raises(ValueError) as disk_backed:
        tessel.load(root).enable_disk_mode(str(tmp_path / "elsewhere"))
    assert str(disk_backed.value) == (
        "this graph is already disk-backed — there is nothing to convert. Use save(path) to publish it into "
        "another directory, or save() to publish a new generation into the one it already has.")
    durable = tessel.open(str(tmp_path / "d.tqz"))
    durable.cypher("CREATE (:A {id: 1})")
    for args in [(), (str(tmp_path / "converted"),)]:
        with pytest.raises(ValueError) as refused:
            durable.enable_disk_mode(*args)
        assert str(refused.value) == (
            "a durable graph cannot be converted to disk mode: disk mode keeps no write-ahead log, so the conversion "
            "would drop the capture layer along with anything it has buffered. Open the graph with durable=False (or "
            "tessel.load(path)) and convert that handle, or build into disk storage directly with "
            "KnowledgeGraph(storage='disk', path=...).")
    assert not os.path.exists(tmp_path / "converted")
    durable.close()


COMPACT_CHILD = """
import sys, tessel
g = tessel.load(sys.argv[1])
k = len(g.cypher("MATCH ()-[r:LINK]->() RETURN r").to_list())
print("ready", flush=True)
while True:
    g.cypher("MATCH (a:A {id: $a}), (b:A {id: $b}) CREATE (a)-[:LINK {k: $k}]->(b)",
             params={"a": (k * 13) % 3000, "b": (k * 7 + 1) % 3000, "k": k})
    assert g.compact() == 1
    print(k, flush=True)
    k += 1
"""


def test_a_compaction_killed_at_random_points_leaves_a_whole_generation(tmp_path):
    # Each compaction builds new CSR arrays over every relationship and
    # publishes them; a kill anywhere in it leaves the generation before or
    # the one it built, read the same from both ends.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 2999) AS i CREATE (:A {id: i})")
    g.cypher("UNWIND range(0, 2999) AS i MATCH (a:A {id: i}), (b:A {id: (i + 1) % 3000}), "
             "(c:A {id: (i * 17) % 3000}) CREATE (a)-[:NEXT]->(b), (a)-[:JUMP {w: i}]->(c)")
    g.compact()
    g.close()
    del g
    rng = random.Random(23)
    count = lambda kg, q: kg.cypher(q).to_list()[0]["c"]  # noqa: E731
    for run in range(16):
        before = digests(root)
        child = subprocess.Popen([sys.executable, "-c", COMPACT_CHILD, root], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        # Every other run waits for one finished compaction first, so the runs
        # make progress however slow the machine is.
        first = child.stdout.readline() if run % 2 == 0 else ""
        time.sleep(rng.random() * 0.6)
        child.send_signal(signal.SIGKILL)
        child.wait()
        acknowledged = [int(line) for line in (first + child.stdout.read()).split()]
        child.stdout.close()
        back = tessel.load(root)
        ks = [r["k"] for r in back.cypher("MATCH ()-[r:LINK]->() RETURN r.k AS k ORDER BY k").to_list()]
        assert ks == list(range(len(ks))), run
        assert (max(acknowledged) + 1 if acknowledged else 0) <= len(ks), run
        assert back.shape == (3000, 6000 + len(ks)), run
        # Everything is in the CSR arrays, listed alike from both ends.
        assert count(back, "MATCH (a)-[r]->() RETURN count(r) AS c") == count(
            back, "MATCH ()<-[r]-(b) RETURN count(r) AS c") == 6000 + len(ks), run
        assert count(back, "MATCH (a:A {id: 5})-[:NEXT]->(b) RETURN b.id AS c") == 6, run
        number = int(open(os.path.join(root, "CURRENT")).read()[4:])
        assert not os.path.exists(os.path.join(gen_dir(root, number), "overflow_edges.bin.zst")), run
        assert back.compact() == 0
        del back
        after = digests(root)
        assert all(after[p] == d for p, d in before.items() if p in after), run
    assert len(ks) >= 8


FULL_DISK_CHILD = r"""
import errno, os, sys, tessel
kind, root, filler, dump, step = sys.argv[1:6]
def answers(kg):
    # Every row as the repr of its cells in column order: exact for these
    # kinds (1, 1.0 and True differ), and cheap enough to take after every
    # failed save.
    return sorted(map(repr, map(tuple, map(dict.values, kg.cypher(
        "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n.id AS id, n.nid AS nid, n.s AS s, type(r) AS t, "
        "m.id AS m, m.nid AS mn").to_list()))))
g = tessel.KnowledgeGraph(storage="disk", path=root)
g.cypher("UNWIND range(0, 99) AS i CREATE (:A {id: i, s: 'a'})")
g.cypher("UNWIND range(0, 98) AS i MATCH (a:A {id: i}), (b:A {id: i + 1}) CREATE (a)-[:R]->(b)")
g.close()
old = answers(tessel.load(root))
current = open(os.path.join(root, "CURRENT")).read()
g = tessel.load(root)
if kind == "edits":
    g.cypher("UNWIND range(100, 2099) AS i CREATE (:A {id: i, s: 'x' * 300})")
    g.cypher("UNWIND range(100, 2098) AS i MATCH (a:A {id: i}), (b:A {id: i + 1}) CREATE (a)-[:R]->(b)")
    g.cypher("MATCH (a:A {id: 7}) SET a.s = 'changed'")
else:
    # A bulk load stopped before its last phase keeps its relationships as
    # plain records; the save writes their arrays through mapped files.
    def stop(event):
        if event["kind"] == "start" and event["phase"] == "phase3":
            raise KeyboardInterrupt
    try:
        g.load_ntriples(dump, progress=stop)
    except KeyboardInterrupt:
        pass
new = answers(g)
assert new != old
with open(filler, "wb") as f:
    try:
        while True:
            f.write(b"\0" * 65536)
            f.flush()
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
failures = 0
while True:
    try:
        g.save()
        break
    except Exception as e:
        failures += 1
        assert "No space left on device" in str(e), str(e)
        assert open(os.path.join(root, "CURRENT")).read() == current
        assert answers(tessel.load(root)) == old
        assert answers(g) == new
        # Room comes back a little at a time until the save fits.
        size = os.path.getsize(filler)
        assert size > 0
        os.truncate(filler, max(0, size - int(step)))
assert failures > 1
assert open(os.path.join(root, "CURRENT")).read() != current
assert answers(tessel.load(root)) == answers(g) == new
print("ok", failures, flush=True)
"""


# Every failed save reads all the handle's rows back, so the bulk graph is
# kept small (5,000 entities, 15,000 links: well past the sizes at which
# arrays are mapped) and room comes back to it in smaller steps: some thirty
# failed saves spread over the whole save.
@pytest.mark.parametrize("kind, step", [("edits", 128 * 1024), ("bulk", 40 * 1024)], ids=["edits", "bulk"])
def test_a_save_onto_a_full_file_system_keeps_the_old_generation_until_it_fits(tmp_path, kind, step):
    # A real file system running out of room (a small tmpfs; mounting needs
    # root) fails the save at whatever write meets it: the old generation
    # stays current and readable, the handle keeps its edits, and the same
    # save goes through once there is room.
    mnt = tmp_path / "small"
    mnt.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mnt)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs root to mount a small tmpfs")
    dump = tmp_path / "dump.nt"
    entity, link = "<http://www.wikidata.org/entity/Q{}>", "<http://www.wikidata.org/prop/direct/P{}>"
    dump.write_text("".join(
        f'{entity.format(i)} <http://www.w3.org/2000/01/rdf-schema#label> "e{i}"@en .\n'
        + "".join(f"{entity.format(i)} {link.format(p)} {entity.format((i * p + 1) % 5000)} .\n" for p in (7, 11, 13))
        for i in range(5000)))
    try:
        # In a child: a crash there (a store through a map into a file the
        # disk has no room for is SIGBUS) fails this test alone.
        env = dict(os.environ, TESSEL_TMPDIR=str(tmp_path))
        done = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, kind, str(mnt / "g"), str(mnt / "filler"),
                               str(dump), str(step)], capture_output=True, text=True, timeout=300, env=env)
        assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
        assert done.stdout.startswith("ok ")
    finally:
        subprocess.run(["umount", str(mnt)], check=False)


def current_dir(root):
    return os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())


def csr_graph(root):
    """A disk graph whose CSR arrays hold 40 relationships with properties and
    whose overflow file holds one more."""
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 39) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % 40 CREATE (a)-[:R {w: a.id}]->(b)")
    g.enable_disk_mode(root)
    g.close()
    g = tessel.open(root)
    g.cypher("MATCH (a:P {id: 0}), (b:P {id: 2}) CREATE (a)-[:R {w: 99}]->(b)")
    g.close()
    return answers(tessel.load(root))


def test_a_directory_without_a_disk_graph_is_refused_as_such(tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "notes.txt").write_text("x")
    for opener in (tessel.load, lambda p: tessel.open(p, durable=False, lock=False)):
        with pytest.raises(tessel.FileFormatError) as refused:
            opener(str(plain))
        assert "Directory does not contain a valid disk graph (missing disk_graph_meta.json)" in str(refused.value)
    assert sorted(os.listdir(plain)) == ["notes.txt"]


def test_the_older_flat_layout_opens_and_its_save_publishes_a_first_generation(tmp_path):
    root = str(tmp_path / "g")
    expected = csr_graph(root)
    # The files of the generation directly in the directory, no CURRENT and
    # no checksum record, as the flat layout kept them.
    gen = current_dir(root)
    os.remove(os.path.join(gen, "checksums.txt"))
    for name in os.listdir(gen):
        os.rename(os.path.join(gen, name), os.path.join(root, name))
    shutil.rmtree(os.path.join(root, "generations"))
    os.remove(os.path.join(root, "CURRENT"))
    assert answers(tessel.load(root)) == expected
    g = tessel.open(root, durable=False, lock=False)
    assert answers(g) == expected
    g.cypher("CREATE (:P {id: 100})")
    g.close()
    assert open(os.path.join(root, "CURRENT")).read() == "gen_00000000000000000001\n"
    assert len(answers(tessel.load(root))) == len(expected) + 1


@pytest.mark.parametrize("name", ["seg_000/out_edges.bin", "seg_000/edge_endpoints.bin", "seg_000/edge_prop_heap.bin",
                                  "seg_000/edge_prop_offsets.bin", "seg_000/in_edges.bin", "seg_000/node_slots.bin",
                                  "overflow_edges.bin.zst", "seg_manifest.json", "type_indices.bin",
                                  "id_indices.bin"])
def test_a_flipped_byte_or_a_lost_file_of_a_generation_is_refused_by_name(tmp_path, name):
    root = str(tmp_path / "g")
    csr_graph(root)
    path = os.path.join(current_dir(root), name)
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x10
    open(path, "wb").write(data)
    with pytest.raises(tessel.KgError, match=os.path.basename(name) + "' is damaged"):
        tessel.load(root)
    os.remove(path)
    with pytest.raises(tessel.KgError, match=os.path.basename(name) + "' is missing"):
        tessel.load(root)


def test_a_generation_written_before_checksums_were_recorded_opens_as_before(tmp_path):
    root = str(tmp_path / "g")
    expected = csr_graph(root)
    os.remove(os.path.join(current_dir(root), "checksums.txt"))
    g = tessel.load(root)
    assert answers(g) == expected
    # The next generation records every file again, the ones it links too.
    g.cypher("MATCH (p:P {id: 5}) SET p.seen = true")
    g.save()
    record = open(os.path.join(current_dir(root), "checksums.txt")).read().splitlines()
    names = {line.split(" ", 3)[3] for line in record if line.startswith("file ")}
    on_disk = {os.path.relpath(os.path.join(d, f), current_dir(root))
               for d, _, fs in os.walk(current_dir(root)) for f in fs} - {"checksums.txt"}
    assert names == on_disk
    assert answers(tessel.load(root)) == answers(g)


def test_a_disk_graph_refuses_to_become_one_byte_stream_or_one_backup_file(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(1, 3) AS i CREATE (:A {id: i})")
    backup = (
        "online backup writes a single .tqz file, which a disk-mode graph cannot be: its storage is a directory of "
        "generations. Save it with save(<directory>) instead, or open a memory or mapped copy to back up.")
    to_bytes = ("to_bytes() is not supported for disk-mode graphs (a disk graph is a directory, not a single byte "
                "stream). Use save('dir/') instead.")
    dest = tmp_path / "copy.tqz"
    # Edited and not saved (read through an overlay), saved, and reopened.
    for handle in [g, None, None]:
        if handle is None:
            g.save()
            handle = tessel.load(root)
        with pytest.raises(ValueError) as refused:
            handle.to_bytes()
        assert str(refused.value) == to_bytes
        with pytest.raises(ValueError) as refused:
            handle.backup(str(dest))
        assert str(refused.value) == backup
        assert not dest.exists() and sorted(p.name for p in tmp_path.iterdir()) == ["g"]
        # The destination checks come first.
        with pytest.raises(ValueError, match="is the live graph's checkpoint"):
            handle.backup(root)


def id_answers(g, ids):
    """Each (type, id) of `ids` as the node it names, looked up by id."""
    return [(t, i, g.cypher(f"MATCH (n:{t} {{id: $i}}) RETURN n.name AS name", params={"i": i}).to_list())
            for t, i in ids]


def test_the_type_and_id_index_files_are_written_read_and_linked_while_unchanged(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 29) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("UNWIND range(0, 9) AS i CREATE (:S {id: 's' + toString(i), name: 'n' + toString(i)})")
    g.cypher("MATCH (p:P) WHERE p.id % 7 = 3 DETACH DELETE p")
    g.cypher("MATCH (s:S {id: 's4'}) DETACH DELETE s")
    ids = [("P", i) for i in range(-1, 31)] + [("S", f"s{i}") for i in range(11)]
    expected = id_answers(g, ids)
    g.save()
    gen = current_dir(root)
    record = open(os.path.join(gen, "checksums.txt")).read()
    for name in ["type_indices.bin", "id_indices.bin"]:
        assert f" {name}\n" in record
    typed = open(os.path.join(gen, "type_indices.bin"), "rb").read()
    assert typed[:8] == b"TQZTIDXR" and int.from_bytes(typed[16:24], "little") == 30 - 4 + 10 - 1

    back = tessel.load(root)
    assert id_answers(back, ids) == expected
    assert back.cypher("MATCH (p:P) RETURN count(p) AS c").to_list() == [{"c": 26}]
    assert answers(back) == answers(g)
    # A save without changes links both files from the generation before.
    back.save()
    again = current_dir(root)
    assert again != gen
    for name in ["type_indices.bin", "id_indices.bin"]:
        assert os.stat(os.path.join(again, name)).st_ino == os.stat(os.path.join(gen, name)).st_ino, name
    # Edits after the reopen are written out and read back alike.
    back.cypher("CREATE (:P {id: 100, name: 'new'})")
    back.cypher("MATCH (p:P {id: 5}) DETACH DELETE p")
    ids += [("P", 100)]
    expected = id_answers(back, ids)
    back.save()
    assert os.stat(os.path.join(current_dir(root), "type_indices.bin")).st_ino != \
        os.stat(os.path.join(again, "type_indices.bin")).st_ino
    reopened = tessel.load(root)
    assert id_answers(reopened, ids) == expected
    assert answers(reopened) == answers(back)


def test_a_generation_written_without_index_files_opens_and_the_next_save_writes_them(tmp_path):
    root = str(tmp_path / "g")
    expected = csr_graph(root)
    ids = [("P", 7), ("P", 39), ("P", 40)]
    found = id_answers(tessel.load(root), ids)
    assert [len(rows) for _, _, rows in found] == [1, 1, 0]
    gen = current_dir(root)
    for name in ["type_indices.bin", "id_indices.bin", "checksums.txt"]:
        os.remove(os.path.join(gen, name))
    g = tessel.load(root)
    assert answers(g) == expected
    assert id_answers(g, ids) == found
    g.cypher("MATCH (p:P {id: 5}) SET p.seen = true")
    g.save()
    for name in ["type_indices.bin", "id_indices.bin"]:
        assert os.path.exists(os.path.join(current_dir(root), name))
    assert answers(tessel.load(root)) == answers(g)


def test_the_id_file_s_text_ids_are_checked_at_open_only_when_no_record_vouches_for_them(tmp_path):
    # Text ids are kept in the file's variable-length form, decoded on the
    # first lookup when the generation's record vouches for the bytes. A
    # generation without a record decodes and checks them as it opens.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 9) AS i CREATE (:S {id: 's' + toString(i), name: 'n' + toString(i)})")
    id_answers(g, [("S", "s0")])  # the id index a save writes
    g.save()
    g.close()
    assert id_answers(tessel.load(root), [("S", "s3"), ("S", "s10")]) == [
        ("S", "s3", [{"name": "n3"}]), ("S", "s10", [])]
    path = os.path.join(current_dir(root), "id_indices.bin")
    data = bytearray(open(path, "rb").read())
    (kind, count, offset) = data[40], int.from_bytes(data[48:56], "little"), int.from_bytes(data[56:64], "little")
    assert (kind, count, data[offset]) == (1, 10, 10)
    data[offset] = 11  # one element more than the payload holds
    os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(data)
    with pytest.raises(tessel.FileFormatError, match="id_indices.bin' is damaged"):
        tessel.load(root)
    os.remove(os.path.join(current_dir(root), "checksums.txt"))
    with pytest.raises(tessel.FileFormatError, match="invalid id_indices.bin: general payload Postcard is malformed"):
        tessel.load(root)


def working_dirs(root):
    return sorted(n for n in os.listdir(root) if n.startswith(".working-"))


def test_edits_work_in_a_private_directory_that_a_save_or_close_removes(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    assert working_dirs(root) == []
    numbers = []
    for i in range(2):
        g.cypher(f"CREATE (:A {{id: {i}, name: 'n{i}'}})")
        (name,) = working_dirs(root)
        pid, n = name[len(".working-"):].split("-")
        assert pid == str(os.getpid()) and os.listdir(os.path.join(root, name)) == ["seg_000"]
        numbers.append(int(n))
        g.create_index("A", "name")
        assert os.listdir(os.path.join(root, name, "seg_000"))  # the index build went there
        g.save()
        assert working_dirs(root) == []
    assert numbers[1] > numbers[0]
    g.cypher("CREATE (:A {id: 9})")
    g.close()
    assert working_dirs(root) == []
    # The closed handle reads on, but builds nothing into the directory.
    with pytest.raises(tessel.FileIoError, match="disk writer ownership has ended"):
        g.create_index("A", "name")
    assert working_dirs(root) == []
    back = tessel.load(root)
    assert back.shape == (3, 0)
    assert back.cypher("MATCH (a:A {name: 'n1'}) RETURN a.id AS id").to_list() == [{"id": 1}]
    # A handle let go without a save takes its working directory with it.
    back.cypher("MATCH (a:A {id: 0}), (b:A {id: 1}) CREATE (a)-[:R]->(b)")
    assert len(working_dirs(root)) == 1
    other = tessel.load(root)
    with pytest.raises(Exception, match="disk mutation lease failed: disk graph .* already has an active writer: "):
        other.cypher("CREATE (:B {id: 1})")
    del back
    assert working_dirs(root) == []
    other.cypher("CREATE (:B {id: 1})")
    assert len(working_dirs(root)) == 1


def test_a_session_write_takes_the_disk_mutation_lease(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1})")
    g.close()
    holder = tessel.load(root)
    holder.cypher("CREATE (:A {id: 2})")
    session = tessel.load(root).session()
    with pytest.raises(Exception, match="disk mutation lease failed: disk graph .* already has an active writer: "):
        session.execute("CREATE (:B {id: 1})")
    assert session.cypher("MATCH (b:B) RETURN count(b) AS n").to_list() == [{"n": 0}]
    del holder
    assert working_dirs(root) == []
    session.execute("CREATE (:B {id: 1})")
    assert len(working_dirs(root)) == 1
    assert session.cypher("MATCH (b:B) RETURN count(b) AS n").to_list() == [{"n": 1}]


def test_a_session_cursor_of_a_disk_graph_writes_under_the_mutation_lease(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1})")
    g.close()
    session = tessel.load(root).session()
    cursor = session.cursor()
    assert cursor.graph_info()["storage_mode"] == "disk"
    holder = tessel.load(root)
    holder.cypher("CREATE (:A {id: 2})")
    with pytest.raises(Exception, match="disk mutation lease failed: disk graph .* already has an active writer: "):
        cursor.cypher("CREATE (:B {id: 1})")
    del holder
    cursor.cypher("CREATE (:B {id: 1})")
    assert len(working_dirs(root)) == 1
    assert cursor.cypher("MATCH (b:B) RETURN count(b) AS n").to_list() == [{"n": 1}]
    # Its writes stay its own.
    assert session.cypher("MATCH (b:B) RETURN count(b) AS n").to_list() == [{"n": 0}]


# The bulk writes of a disk graph, each refused while another handle holds
# the directory's writer lock.
BULK_WRITES = {
    "add_nodes": lambda g: g.add_nodes(pd.DataFrame({"id": [9], "x": [1]}), "P", "id"),
    "add_nodes_bulk": lambda g: g.add_nodes_bulk(
        [{"node_type": "Q", "unique_id_field": "id", "node_title_field": "id", "data": pd.DataFrame({"id": [9]})}]
    ),
    "add_connections": lambda g: g.add_connections(pd.DataFrame({"s": [1], "t": [8]}), "R", "P", "s", "P", "t"),
    "add_relationships from a query": lambda g: g.add_relationships(
        None, "S", "P", "s", "P", "t", query="MATCH (a:P {id: 1}), (b:P {id: 3}) RETURN a.id AS s, b.id AS t"
    ),
    "add_relationships_bulk": lambda g: g.add_relationships_bulk(
        [{"connection_name": "S", "source_type": "P", "target_type": "P",
          "data": pd.DataFrame({"source_id": [1], "target_id": [3]})}]
    ),
    "add_properties": lambda g: g.select("P").traverse("R").add_properties({"P": {"x": "from_x"}}),
    "update": lambda g: g.select("P").update({"x": 0}),
    "create_connections": lambda g: g.select("P").traverse("R").create_connections("C"),
    "purge_provisional": lambda g: g.purge_provisional(),
}


def graph_state(g):
    nodes = g.cypher("MATCH (n) RETURN labels(n) AS l, n.id AS id, n.x AS x, n.from_x AS f ORDER BY id").to_list()
    rels = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b ORDER BY a, t, b").to_list()
    return nodes, rels


@pytest.mark.parametrize("write", list(BULK_WRITES))
def test_a_bulk_write_of_a_disk_graph_takes_the_mutation_lease(write, tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "x": [10, 20, 30]}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "R", "P", "s", "P", "t")
    g.save()
    g.close()
    holder = tessel.load(root)
    holder.cypher("CREATE (:Z {id: 1})")
    (held,) = working_dirs(root)
    other = tessel.load(root)
    want = graph_state(other)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(
            tessel.FileIoError, match=f"disk mutation lease failed: disk graph {re.escape(root)} already has an active writer: "
        ):
            BULK_WRITES[write](other)
        # Nothing written, no working directory of its own.
        assert graph_state(other) == want
        assert working_dirs(root) == [held]
        del holder
        BULK_WRITES[write](other)
    assert len(working_dirs(root)) == 1


def test_a_compaction_and_a_stored_calculation_take_the_mutation_lease(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": [1, 2], "x": [1, 2]}), "P", "id")
    g.save()
    g.close()
    holder = tessel.load(root)
    holder.cypher("CREATE (:Z {id: 1})")
    other = tessel.load(root)
    refused = "disk mutation lease failed: disk graph .* already has an active writer: "
    # Even with nothing to fold.
    with pytest.raises(RuntimeError, match=refused):
        other.compact()
    # The stored calculation reports its engine's failures as its own.
    with pytest.raises(tessel.ArgumentError, match="Error evaluating expression 'x \\+ 1': .*" + refused):
        other.select("P").calculate("x + 1", store_as="y")
    assert other.cypher("MATCH (p:P) WHERE p.y IS NOT NULL RETURN count(p) AS n").to_list() == [{"n": 0}]
    del holder
    assert other.compact() == 0
    assert len(working_dirs(root)) == 1
    stored = other.select("P").calculate("x + 1", store_as="y")
    assert sorted(r["y"] for r in stored.cypher("MATCH (p:P) RETURN p.y AS y").to_list()) == [2, 3]


def test_a_bulk_write_refused_by_its_arguments_takes_no_mutation_lease(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.save()
    g.close()
    holder = tessel.load(root)
    holder.cypher("CREATE (:Z {id: 1})")
    (held,) = working_dirs(root)
    other = tessel.load(root)
    rows = pd.DataFrame({"s": [1], "t": [2]})
    # The argument checks come before the lease: their own errors, not the lease's.
    refusals = [
        (lambda: other.add_relationships(rows, "R", "P", "s", "P", "t", on_invalid="Warn"), tessel.ArgumentError,
         "^on_invalid must be 'warn', 'error' or 'skip'. Got 'Warn'.$"),
        (lambda: other.add_relationships(None, "R", "P", "s", "P", "t"), ValueError,
         r"^Must specify either 'data' \(DataFrame\) or 'query' \(Cypher query string\).$"),
        (lambda: other.add_nodes(rows, "P", "id", on_invalid="never"), tessel.ArgumentError,
         "^on_invalid must be 'warn', 'error' or 'skip'. Got 'never'.$"),
        (lambda: other.add_nodes_bulk([{"node_type": "P", "unique_id_field": "id", "data": rows}]), KeyError,
         "Missing 'node_title_field' in node spec"),
    ]
    for call, error, text in refusals:
        with pytest.raises(error, match=text):
            call()
    # A check that writes nothing takes no lease at all.
    assert other._check_relationships(pd.DataFrame({"src": [1], "dst": [2]}), "R", "P", "P") is None
    assert working_dirs(root) == [held]


def test_a_node_batch_keyed_by_another_field_is_refused_before_the_mutation_lease(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    g.save()
    g.close()
    holder = tessel.load(root)
    holder.cypher("CREATE (:Z {id: 1})")
    (held,) = working_dirs(root)
    other = tessel.load(root)
    # The key-field check protects the stored nodes whoever holds the lease.
    with pytest.raises(tessel.ArgumentError, match="add_nodes: node type 'P' already has 2 nodes keyed by 'id'; declaring 'pid'"):
        other.add_nodes(pd.DataFrame({"pid": [3]}), "P", "pid")
    assert working_dirs(root) == [held]
    with pytest.raises(tessel.FileIoError, match="disk mutation lease failed: disk graph .* already has an active writer: "):
        other.add_nodes(pd.DataFrame({"id": [3]}), "P", "id")
    del holder
    other.add_nodes(pd.DataFrame({"id": [3]}), "P", "id")
    assert other.cypher("MATCH (p:P) RETURN count(p) AS n").to_list() == [{"n": 3}]



def test_two_handles_of_one_directory_save_and_write_from_two_threads(tmp_path):
    import threading

    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 199) AS i CREATE (:A {id: i})")
    g.save()
    other = g.select("A")  # a second handle over the same directory
    failures = []

    def saving():
        try:
            for i in range(25):
                g.cypher(f"CREATE (:S {{id: {i}}})")
                g.save()
        except Exception as e:  # pragma: no cover - the failure is reported below
            failures.append(e)

    def writing():
        try:
            for i in range(200):
                other.cypher(f"CREATE (:W {{id: {i}}})")
        except Exception as e:  # pragma: no cover
            failures.append(e)

    threads = [threading.Thread(target=saving), threading.Thread(target=writing)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    g.close()
    back = tessel.load(root)
    assert back.cypher("MATCH (s:S) RETURN count(s) AS n").to_list() == [{"n": 25}]
    assert back.cypher("MATCH (a:A) RETURN count(a) AS n").to_list() == [{"n": 200}]


def test_a_working_directory_left_by_an_earlier_build_is_ignored_then_removed(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1, name: 'x'})")
    g.close()
    legacy = os.path.join(root, "working")
    os.mkdir(legacy)
    open(os.path.join(legacy, "property_index_v2_" + "0" * 64 + "_meta.bin"), "wb").write(b"TQPIDX2\0damaged")
    g = tessel.load(root)
    assert g.cypher("MATCH (a:A {name: 'x'}) RETURN a.id AS id").to_list() == [{"id": 1}]
    g.cypher("CREATE (:A {id: 2})")
    assert not os.path.exists(legacy)
    g.close()
    assert tessel.load(root).shape == (2, 0)


def test_a_copy_of_a_closed_graph_edits_in_a_scratch_root_of_its_own(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 1})")
    copy = g.select("A")
    g.close()
    listed = sorted(os.listdir(root))
    scratch_before = set(os.listdir(tempfile.gettempdir()))
    copy.cypher("CREATE (:A {id: 2})")
    assert sorted(os.listdir(root)) == listed  # nothing of the copy's lands in the owner's directory
    (scratch,) = [n for n in set(os.listdir(tempfile.gettempdir())) - scratch_before
                  if n.startswith(f"tessel_copy_{os.getpid()}_")]
    scratch = os.path.join(tempfile.gettempdir(), scratch)
    assert working_dirs(scratch)
    # The owner's directory is free for another writer meanwhile.
    other = tessel.load(root)
    other.cypher("CREATE (:B {id: 1})")
    other.cypher("MATCH (b:B) DELETE b")
    del other
    # The copy's save into that directory takes the lock there anew; the
    # scratch root goes with the publication.
    copy.save()
    assert not os.path.exists(scratch)
    assert tessel.load(root).shape == (2, 0)


KILLED_WRITER = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
n = g.shape[0]
print("ready", flush=True)
while True:
    g.cypher("UNWIND range($a, $a + 49) AS i CREATE (:A {id: i, name: 'n' + toString(i)})", params={"a": n})
    g.create_index("A", "name")
    n += 50
    if n % 200 == 0:
        g.save()
        print(n, flush=True)
"""


def test_a_writer_killed_between_saves_leaves_the_last_one_whole_and_its_directory_swept(tmp_path):
    root = str(tmp_path / "g")
    tessel.KnowledgeGraph(storage="disk", path=root).close()
    rng = random.Random(11)
    saved = 0
    swept = 0
    for run in range(6):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, root], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        if run % 2:
            saved = int(child.stdout.readline())
        time.sleep(rng.random() * 0.3)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        back = tessel.load(root)
        nodes = back.shape[0]
        assert nodes >= saved and nodes % 200 == 0, run
        ids = [r["id"] for r in back.cypher("MATCH (a:A) RETURN a.id AS id ORDER BY id").to_list()]
        assert ids == list(range(nodes)), run
        saved = nodes
        # The next writer's first edit removes what the killed one left.
        left = [n for n in working_dirs(root) if n.startswith(f".working-{child.pid}-")]
        back.cypher("CREATE (:Probe)")
        assert not set(left) & set(working_dirs(root)), run
        swept += len(left)
        back.cypher("MATCH (p:Probe) DELETE p")
        back.save()
        back.close()
        assert working_dirs(root) == []
    assert swept > 0


def split_into_two_segments(gen, first_nodes, first_edges):
    """Rewrites a generation's "seg_000" as two segments, the way a generation
    whose later nodes and relationships were written apart holds them: the
    first `first_nodes` node slots and `first_edges` endpoint records stay in
    "seg_000", the rest go to "seg_001"; both segments' CSR arrays are indexed
    by global node and each lists only its own relationships (numbered inside
    the segment). The record of checksums goes, as in a generation written
    before records were kept."""
    seg0, seg1 = os.path.join(gen, "seg_000"), os.path.join(gen, "seg_001")
    os.mkdir(seg1)

    def read(name):
        path = os.path.join(seg0, name + ".bin")
        return open(path, "rb").read() if os.path.exists(path) else b""

    def write(seg, name, data):
        path = os.path.join(seg, name + ".bin")
        if os.path.exists(path):
            os.remove(path)  # a link to the previous generation's file
        with open(path, "wb") as f:
            f.write(data)

    slots, ends = read("node_slots"), read("edge_endpoints")
    write(seg0, "node_slots", slots[:16 * first_nodes])
    write(seg1, "node_slots", slots[16 * first_nodes:])
    write(seg0, "edge_endpoints", ends[:16 * first_edges])
    write(seg1, "edge_endpoints", ends[16 * first_edges:])
    for side in ("out", "in"):
        offs, entries = read(side + "_offsets"), read(side + "_edges")
        offsets = [int.from_bytes(offs[8 * i:8 * i + 8], "little") for i in range(len(offs) // 8)]
        parts = {seg0: ([0], bytearray()), seg1: ([0], bytearray())}
        for v in range(len(offsets) - 1):
            for k in range(offsets[v], offsets[v + 1]):
                peer = entries[8 * k:8 * k + 4]
                edge = int.from_bytes(entries[8 * k + 4:8 * k + 8], "little")
                seg, local = (seg0, edge) if edge < first_edges else (seg1, edge - first_edges)
                parts[seg][1].extend(peer + local.to_bytes(4, "little"))
            for seg, (o, e) in parts.items():
                o.append(len(e) // 8)
        for seg, (o, e) in parts.items():
            write(seg, side + "_offsets", b"".join(x.to_bytes(8, "little") for x in o))
            write(seg, side + "_edges", bytes(e))
    os.remove(os.path.join(gen, "checksums.txt"))


def test_a_generation_of_two_segments_answers_like_one(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 29) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % 30 CREATE (a)-[:R {w: a.id}]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % 30 AND a.id % 3 = 0 CREATE (a)-[:S]->(b)")
    g.enable_disk_mode(root)
    g.close()
    memory = tessel.KnowledgeGraph()
    memory.cypher("UNWIND range(0, 29) AS i CREATE (:P {id: i})")
    memory.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % 30 CREATE (a)-[:R {w: a.id}]->(b)")
    memory.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % 30 AND a.id % 3 = 0 CREATE (a)-[:S]->(b)")
    queries = [
        "MATCH (a:P)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.w AS w, b.id AS b ORDER BY a, t, b",
        "MATCH (a:P)<-[r:R]-(b) RETURN a.id AS a, b.id AS b ORDER BY a, b",
        "MATCH (a:P) RETURN a.id AS a, COUNT { (a)<-[:R]-() } AS i, COUNT { (a)-[:S]->() } AS s ORDER BY a",
        "MATCH ()-[r:S]->() RETURN count(r) AS n",
        "MATCH (a:P {id: 4})-[:R]->()-[:R]->(c) RETURN c.id AS c",
    ]
    expected = [memory.cypher(q).to_list() for q in queries]
    split_into_two_segments(current_dir(root), first_nodes=20, first_edges=25)

    back = tessel.load(root)
    assert [back.cypher(q).to_list() for q in queries] == expected
    # A save without edits keeps both segments; an edited one writes the
    # arrays whole again; both read the same.
    back.save()
    gen = current_dir(root)
    assert sorted(n for n in os.listdir(gen) if os.path.isdir(os.path.join(gen, n))) == ["seg_000", "seg_001"]
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected
    back.cypher("MATCH (a:P {id: 29}), (b:P {id: 0}) CREATE (a)-[:S]->(b)")
    memory.cypher("MATCH (a:P {id: 29}), (b:P {id: 0}) CREATE (a)-[:S]->(b)")
    back.save()
    expected = [memory.cypher(q).to_list() for q in queries]
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected


# Properties of the first generation's relationships and of the sealed ones:
# the property store is empty before, after, or on both sides of the seal.
@pytest.mark.parametrize("old_props, new_props", [
    ("{w: a.id}", ""),
    ("{w: a.id}", "{k: a.id, tag: 'q' + toString(a.id), l: [a.id, 1.5]}"),
    ("", "{k: a.id}"),
])
def test_a_save_of_new_nodes_and_relationships_seals_them_into_a_new_segment(tmp_path, old_props, new_props):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph()
    memory = tessel.KnowledgeGraph()
    first = [
        "UNWIND range(0, 19) AS i CREATE (:P {id: i})",
        f"MATCH (a:P), (b:P) WHERE b.id = (a.id * 3 + 1) % 20 CREATE (a)-[:R {old_props}]->(b)",
    ]
    for q in first:
        g.cypher(q)
        memory.cypher(q)
    g.enable_disk_mode(root)
    g.close()
    queries = [
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, t, b",
        "MATCH (a) RETURN a.id AS a, labels(a) AS l, COUNT { (a)<--() } AS i, COUNT { (a)-[:S]->() } AS s ORDER BY a",
        "MATCH ()-[r:S]->() RETURN count(r) AS n",
        "MATCH (a:Q {id: 21})-[:S]->()-[:R]->(c) RETURN c.id AS c ORDER BY c",
    ]
    rounds = [
        # New nodes with relationships among themselves and to old nodes.
        ["UNWIND range(20, 24) AS i CREATE (:Q {id: i})",
         f"MATCH (a:Q), (b) WHERE b.id = (a.id * 5) % 25 CREATE (a)-[:S {new_props}]->(b)"],
        # One more node, and relationships between old nodes.
        ["CREATE (:Q {id: 25})",
         f"MATCH (a:P), (b:P) WHERE a.id % 4 = 0 AND b.id = a.id + 1 CREATE (a)-[:S {new_props}]->(b)"],
    ]
    for n, statements in enumerate(rounds, start=1):
        g = tessel.load(root)
        for q in statements:
            g.cypher(q)
            memory.cypher(q)
        g.save()
        gen = current_dir(root)
        segments = sorted(d for d in os.listdir(gen) if d.startswith("seg_") and os.path.isdir(os.path.join(gen, d)))
        assert segments == [f"seg_{i:03d}" for i in range(n + 1)]
        manifest = json.load(open(os.path.join(gen, "seg_manifest.json")))
        assert len(manifest["segments"]) == n + 1
        header = json.load(open(os.path.join(gen, "disk_graph_meta.json")))
        assert header["sealed_nodes_bound"] == header["node_slots_len"]
        expected = [memory.cypher(q).to_list() for q in queries]
        assert [g.cypher(q).to_list() for q in queries] == expected
        assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected
        g.close()
    # Relationships without a new node are not sealed: the segments are
    # written whole as one again.
    g = tessel.load(root)
    g.cypher("MATCH (a:Q {id: 25}), (b:P {id: 3}) CREATE (a)-[:S]->(b)")
    memory.cypher("MATCH (a:Q {id: 25}), (b:P {id: 3}) CREATE (a)-[:S]->(b)")
    g.close()
    gen = current_dir(root)
    assert [d for d in os.listdir(gen) if d.startswith("seg_") and os.path.isdir(os.path.join(gen, d))] == ["seg_000"]
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == [memory.cypher(q).to_list() for q in queries]
    # A removal is no addition either.
    g = tessel.load(root)
    g.cypher("MATCH ()-[r:S]->() WHERE r IS NOT NULL WITH r LIMIT 1 DELETE r")
    memory.cypher("MATCH ()-[r:S]->() WHERE r IS NOT NULL WITH r LIMIT 1 DELETE r")
    g.save()
    gen = current_dir(root)
    assert [d for d in os.listdir(gen) if d.startswith("seg_") and os.path.isdir(os.path.join(gen, d))] == ["seg_000"]
    assert tessel.load(root).cypher(queries[2]).to_list() == memory.cypher(queries[2]).to_list()


def segment_dirs(gen):
    return sorted(d for d in os.listdir(gen) if d.startswith("seg_") and os.path.isdir(os.path.join(gen, d)))


def test_sealed_segments_read_in_place_answer_like_a_compacted_copy(tmp_path, monkeypatch):
    # Small CSR chunks, so that the builds of the first segment and of the
    # compacted copy go through several partitions.
    monkeypatch.setenv("TESSEL_CSR_CHUNK", "7")
    root = str(tmp_path / "g")
    g, memory = tessel.KnowledgeGraph(), tessel.KnowledgeGraph()
    for q in ["UNWIND range(0, 39) AS i CREATE (:P {id: i, v: i % 5})",
              "MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % 40 CREATE (a)-[:R {w: a.id}]->(b)"]:
        g.cypher(q)
        memory.cypher(q)
    g.enable_disk_mode(root)
    g.close()
    rounds = [
        # New nodes joined only among themselves: a segment indexed from its
        # first node.
        "UNWIND range(40, 49) AS i CREATE (:Q {id: i}) WITH collect(i) AS ids "
        "MATCH (a:Q), (b:Q) WHERE b.id = 40 + (a.id * 3) % 10 CREATE (a)-[:S {k: a.id * 10}]->(b)",
        # New nodes joined to old ones both ways: a segment over every node.
        "UNWIND range(50, 54) AS i CREATE (:Q {id: i}) WITH collect(i) AS ids "
        "MATCH (a:Q), (b:P) WHERE a.id >= 50 AND b.id % 10 = a.id % 10 "
        "CREATE (a)-[:R {w: -a.id}]->(b), (b)-[:S]->(a)",
        # One node more, and relationships between old nodes of two segments.
        "CREATE (:P {id: 55, v: 0}) WITH 1 AS one "
        "MATCH (a:P), (b:Q) WHERE a.id % 13 = 0 AND b.id = 41 + a.id % 3 CREATE (a)-[:R {w: 0}]->(b)",
    ]
    for n, statement in enumerate(rounds, start=1):
        g = tessel.load(root)
        g.cypher(statement)
        memory.cypher(statement)
        g.save()
        g.close()
        assert segment_dirs(current_dir(root)) == [f"seg_{i:03d}" for i in range(n + 1)]
    queries = [
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, t, b, p.w, p.k",
        "MATCH (a)<-[r]-(b) RETURN a.id AS a, type(r) AS t, b.id AS b ORDER BY a, t, b",
        "MATCH (a {id: 3})-[:R]->()-[r]-(c) RETURN type(r) AS t, c.id AS c ORDER BY t, c",
        "MATCH (a:Q)-[:S]->()-[:R|S]->(c) RETURN a.id AS a, count(c) AS n ORDER BY a",
        "MATCH ()-[r:S]->() RETURN count(r) AS n",
        "MATCH ()-[r:R]->(:Q) RETURN count(r) AS n",
        "MATCH (a) RETURN a.id AS a, COUNT { (a)<-[:R]-() } AS i, COUNT { (a)-[:S]->() } AS s ORDER BY a",
        "MATCH (a:P)-[r:R]->(b) WHERE r.w < 0 OR b:Q RETURN a.id AS a, b.id AS b, r.w AS w ORDER BY a, b",
        "MATCH (a {id: 44})-[r]-(b) RETURN type(r) AS t, b.id AS b ORDER BY t, b",
    ]
    # The first seal's CSR covers its 10 nodes alone, the others every node.
    offsets = [os.path.getsize(os.path.join(current_dir(root), f"seg_{i:03d}", "out_offsets.bin")) // 8
               for i in (1, 2, 3)]
    assert offsets == [11, 56, 57]
    sealed = tessel.load(root)
    got = [sealed.cypher(q).to_list() for q in queries]
    sealed.close()
    assert got == [memory.cypher(q).to_list() for q in queries]
    copy = str(tmp_path / "copy")
    shutil.copytree(root, copy)
    joined = tessel.load(copy)
    assert joined.compact() > 0
    assert segment_dirs(current_dir(copy)) == ["seg_000"]
    assert [joined.cypher(q).to_list() for q in queries] == got
    joined.close()
    assert [tessel.load(copy).cypher(q).to_list() for q in queries] == got
    assert got[4] == [{"n": 10 + 5 * 4}]
    # The sealed generation is left as it was by the copy's compaction.
    assert segment_dirs(current_dir(root)) == ["seg_000", "seg_001", "seg_002", "seg_003"]

    # Two more seals by one handle, rebased onto the first before the second:
    # new nodes titled by their ids, then new nodes given no title (which
    # take their ids too) beside an edit of an earlier node. The handle, a
    # reopen and a compacted copy answer as the memory graph does.
    more = [
        "UNWIND range(60, 64) AS i CREATE (:T {id: i, title: i}) WITH i MATCH (p:P {id: i - 60}) "
        "CREATE (p)-[:S {k: i}]->(:T {id: i + 10, title: i + 10})",
        "UNWIND range(80, 83) AS i CREATE (:T {id: i}) WITH i MATCH (t:T {id: i - 20}) "
        "CREATE (t)-[:R {w: i}]->(:T {id: i + 10}) WITH 1 AS one MATCH (p:P {id: 3}) SET p.v = 42",
    ]
    queries += ["MATCH (n) RETURN n.id AS id, n.title AS t, n.v AS v ORDER BY id",
                "MATCH (a:T)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, b"]
    handle = tessel.load(root)
    for n, statement in enumerate(more, start=4):
        handle.cypher(statement)
        memory.cypher(statement)
        handle.save()
        assert segment_dirs(current_dir(root)) == [f"seg_{i:03d}" for i in range(n + 1)]
        expected = [memory.cypher(q).to_list() for q in queries]
        assert [handle.cypher(q).to_list() for q in queries] == expected
    handle.close()
    assert {type(r["t"]) for r in expected[-2] if r["id"] >= 60} == {int}
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected
    copy = str(tmp_path / "copy2")
    shutil.copytree(root, copy)
    joined = tessel.load(copy)
    assert joined.compact() > 0
    assert [joined.cypher(q).to_list() for q in queries] == expected
    joined.close()


def holes_survive_mapped_reads(folder):
    """Whether a hole of a file in folder stays one once the file is mapped and read (a RAM file
    system fills it with pages as it is read)."""
    import mmap
    path = os.path.join(folder, "hole_probe")
    with open(path, "wb") as f:
        f.truncate(1 << 16)
        f.seek((1 << 16) - 1)
        f.write(b"x")
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert m[:].count(0) == (1 << 16) - 1
    blocks = os.stat(path).st_blocks
    os.unlink(path)
    return blocks * 512 < (1 << 16)


def test_a_large_seal_over_old_nodes_writes_no_leading_zero_offsets_and_leaves_the_next_save_linking(tmp_path):
    # 3,000 saved persons; a seal of 100 new ones with 5,000 relationships
    # to them, so that the segment's offsets cover every node and its edits
    # are many.
    root = str(tmp_path / "g")
    g, memory = tessel.KnowledgeGraph(), tessel.KnowledgeGraph()
    setup = ["UNWIND range(0, 2999) AS i CREATE (:P {id: i, v: i % 7})",
             "MATCH (a:P), (b:P) WHERE a.id % 100 = 0 AND b.id = (a.id * 13 + 5) % 3000 CREATE (a)-[:R {w: a.id}]->(b)"]
    for q in setup:
        g.cypher(q)
        memory.cypher(q)
    g.enable_disk_mode(root)
    g.close()
    seal = ["UNWIND range(3000, 3099) AS i CREATE (:Q {id: i})",
            "UNWIND range(0, 4999) AS k MATCH (a:Q {id: 3000 + k % 100}), (b:P {id: (k * 7) % 3000}) "
            "CREATE (a)-[:R {w: k}]->(b)"]
    queries = [
        "MATCH (a)-[r]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a, w, b",
        "MATCH (a:P)<-[r:R]-(b:Q) WHERE a.id % 97 = 0 RETURN a.id AS a, count(b) AS n ORDER BY a",
        "MATCH (q:Q {id: 3042})-[:R]->(p) RETURN count(p) AS n",
        "MATCH (p:P {id: 2999}) RETURN p.v AS v",
    ]
    g = tessel.load(root)
    for q in seal:
        g.cypher(q)
        memory.cypher(q)
    g.save()
    sealed = current_dir(root)
    assert segment_dirs(sealed) == ["seg_000", "seg_001"]
    expected = [memory.cypher(q).to_list() for q in queries]
    assert [g.cypher(q).to_list() for q in queries] == expected
    # The new persons' outgoing offsets are zero over the 3,000 old nodes:
    # a hole of the file, which reads as the zeros it stands for.
    out = os.stat(os.path.join(sealed, "seg_001", "out_offsets.bin"))
    assert out.st_size == 3101 * 8
    if holes_survive_mapped_reads(str(tmp_path)):
        assert out.st_blocks * 512 < out.st_size
    # A save that adds no node nor id after the seal links the id and type
    # indexes and both column files the seal published.
    more = "MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: -1}]->(b)"
    g.cypher(more)
    memory.cypher(more)
    g.save()
    after = current_dir(root)
    linked = ["id_indices.bin", "type_indices.bin", os.path.join("seg_000", type_column_file("P")),
              os.path.join("seg_000", type_column_file("Q"))]
    for name in linked:
        assert os.stat(os.path.join(after, name)).st_ino == os.stat(os.path.join(sealed, name)).st_ino, name
    expected = [memory.cypher(q).to_list() for q in queries]
    assert [g.cypher(q).to_list() for q in queries] == expected
    assert g.cypher("MATCH (q:Q {id: 3099}) RETURN q.id AS id").to_list() == [{"id": 3099}]
    g.close()
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected


def id_index_kinds(gen):
    """(kind byte, count) of each type of a generation's id_indices.bin."""
    data = open(os.path.join(gen, "id_indices.bin"), "rb").read()
    count = int.from_bytes(data[12:16], "little")
    return [(data[32 + 48 * i + 8], int.from_bytes(data[32 + 48 * i + 16:32 + 48 * i + 24], "little"))
            for i in range(count)]


def test_seals_over_frame_ids_keep_the_id_index_fixed_width_and_found(tmp_path):
    # Frame ids (uniqueid) joined by CREATE ids (int64) over two seals, then
    # frame ids again: every id is found by its number after each reopen, in
    # the sealed generation and in a compacted copy alike.
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": list(range(50)), "v": [i % 7 for i in range(50)]}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": [i for i in range(50)], "t": [(i * 3) % 50 for i in range(50)]}), "R",
                        "P", "s", "P", "t")
    g.save()
    g.close()
    assert id_index_kinds(current_dir(root)) == [(0, 50)]  # Integer
    rounds = [
        ("UNWIND range(50, 54) AS i MATCH (b:P {id: i - 50}) CREATE (:P {id: i, v: 1})-[:R]->(b)", None),
        ("UNWIND range(60, 62) AS i MATCH (a:P {id: i - 60}) CREATE (a)-[:R {w: i}]->(:P {id: i, v: 2})", None),
        (None, pd.DataFrame({"id": [70, 71], "v": [3, 4]})),
    ]
    for statement, frame in rounds:
        g = tessel.load(root)
        before = g.cypher("MATCH (n:P) RETURN count(n) AS n").to_list()[0]["n"]
        if statement:
            g.cypher(statement)
        else:
            g.add_nodes(frame, "P", "id")
            g.cypher("MATCH (a:P {id: 70}), (b:P {id: 1}) CREATE (a)-[:R]->(b)")
        g.save()
        g.close()
        after = tessel.load(root)
        count = after.cypher("MATCH (n:P) RETURN count(n) AS n").to_list()[0]["n"]
        assert count > before
        kinds = id_index_kinds(current_dir(root))
        assert kinds == [(2, count)], kinds  # one Int64 array, as the column file widens the ids
        ids = [r["id"] for r in after.cypher("MATCH (n:P) RETURN n.id AS id ORDER BY id").to_list()]
        assert len(ids) == count
        for i in ids:
            assert after.cypher("MATCH (n:P {id: $i}) RETURN n.id AS id", params={"i": i}).to_list() == [{"id": i}]
        assert after.cypher("MATCH (n:P {id: 55}) RETURN n").to_list() == []
        after.close()
    assert len(segment_dirs(current_dir(root))) > 1
    queries = ["MATCH (a:P)-[r:R]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a, b, w",
               "MATCH (a:P {id: 71}) RETURN a.v AS v", "MATCH (a:P {id: 61})<-[:R]-(b) RETURN b.id AS b"]
    sealed = tessel.load(root)
    got = [sealed.cypher(q).to_list() for q in queries]
    sealed.close()
    assert got[1] == [{"v": 4}] and got[2] == [{"b": 1}]
    copy = str(tmp_path / "copy")
    shutil.copytree(root, copy)
    joined = tessel.load(copy)
    joined.compact()
    assert [joined.cypher(q).to_list() for q in queries] == got
    joined.close()
    assert [tessel.load(copy).cypher(q).to_list() for q in queries] == got


def compress_arrays(seg, names):
    """Replaces each array file of a segment by its ".bin.zst" form in two
    zstd frames, as a writer before checksum records left them."""
    for name in names:
        raw = os.path.join(seg, name + ".bin")
        data = open(raw, "rb").read()
        half = len(data) // 2
        frames = b"".join(
            subprocess.run(["zstd", "-q", "-c"], input=part, capture_output=True, check=True).stdout
            for part in (data[:half], data[half:]))
        os.remove(raw)  # a link to the previous generation's file
        open(raw + ".zst", "wb").write(frames)


def test_compressed_arrays_of_several_segments_open_and_are_carried_by_a_seal(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph()
    memory = tessel.KnowledgeGraph()
    rounds = [
        ["UNWIND range(0, 19) AS i CREATE (:P {id: i})",
         "MATCH (a:P), (b:P) WHERE b.id = (a.id * 3 + 1) % 20 CREATE (a)-[:R {w: a.id}]->(b)"],
        ["UNWIND range(20, 24) AS i CREATE (:Q {id: i})",
         "MATCH (a:Q), (b) WHERE b.id = (a.id * 5) % 25 CREATE (a)-[:S {k: a.id}]->(b)"],
        ["CREATE (:Q {id: 25})", "MATCH (a:Q {id: 25}), (b:Q {id: 20}) CREATE (a)-[:S]->(b)"],
    ]
    for q in rounds[0]:
        g.cypher(q)
        memory.cypher(q)
    g.enable_disk_mode(root)
    g.close()
    g = tessel.load(root)
    for q in rounds[1]:
        g.cypher(q)
        memory.cypher(q)
    g.close()
    gen = current_dir(root)
    os.remove(os.path.join(gen, "checksums.txt"))
    # The same names in both segments: their expansions must not meet.
    for seg in ("seg_000", "seg_001"):
        compress_arrays(os.path.join(gen, seg), ["node_slots", "out_offsets", "out_edges", "in_offsets", "in_edges",
                                                 "edge_endpoints"])
    queries = [
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, t, b",
        "MATCH (a) RETURN a.id AS a, COUNT { (a)<--() } AS i, COUNT { (a)-[:S]->() } AS s ORDER BY a",
    ]
    expected = [memory.cypher(q).to_list() for q in queries]
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected
    gc.collect()
    assert os.listdir(os.path.join(gen, "_zst_cache")) == []  # the expansions go with the graphs
    # A seal on top carries the compressed files as they are.
    g = tessel.load(root)
    for q in rounds[2]:
        g.cypher(q)
        memory.cypher(q)
    g.close()
    gen = current_dir(root)
    assert os.path.exists(os.path.join(gen, "seg_001", "out_edges.bin.zst"))
    assert os.path.isdir(os.path.join(gen, "seg_002"))
    expected = [memory.cypher(q).to_list() for q in queries]
    assert [tessel.load(root).cypher(q).to_list() for q in queries] == expected


SEAL_CHILD = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
lo = g.shape[0]
print("ready", flush=True)
for _ in range(1000):
    g.cypher("MATCH (r:A {id: 0}) UNWIND range($lo, $lo + 299) AS i "
             "CREATE (r)<-[:TO {w: i, tag: 'n' + toString(i)}]-(:A {id: i})", params={"lo": lo})
    lo += 300
    g.save()
    print("saved", flush=True)
"""


def test_a_seal_killed_at_random_points_leaves_the_last_generation_whole(tmp_path):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("CREATE (:A {id: 0})")
    g.close()
    rng = random.Random(11)
    env = dict(os.environ, TESSEL_KEEP_GENERATIONS="all")
    for run in range(12):
        before = digests(root)
        child = subprocess.Popen([sys.executable, "-c", SEAL_CHILD, root], env=env, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        if run % 2:
            assert child.stdout.readline().strip() == "saved"
        time.sleep(rng.random() * 0.3)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        back = tessel.load(root)
        # Node 0 and every later node with its one relationship to node 0,
        # carrying its own id: whole, whatever the step.
        nodes, edges = back.shape
        assert edges == nodes - 1, run
        assert back.cypher("MATCH (a:A) RETURN count(a) AS n, min(a.id) AS lo, max(a.id) AS hi").to_list() == [
            {"n": nodes, "lo": 0, "hi": nodes - 1}], run
        assert back.cypher("MATCH (a:A)-[r:TO]->(:A {id: 0}) WHERE r.w = a.id AND r.tag = 'n' + toString(a.id) "
                           "RETURN count(r) AS n").to_list() == [{"n": edges}], run
        after = digests(root)
        assert all(after[p] == d for p, d in before.items() if p in after), run
    # The saves were seals: the current generation holds several segments.
    gen = current_dir(root)
    assert nodes > 1 and os.path.isdir(os.path.join(gen, "seg_001"))


def test_saves_after_a_node_takes_a_freed_slot_say_nothing_and_keep_answering(tmp_path, capfd):
    """A new node in the slot a deleted one left lists its type out of order: the saves stay quiet."""
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(1, 50) AS i CREATE (:P {id: i, k: i % 7})")
    g.save()
    memory = tessel.KnowledgeGraph()
    memory.cypher("UNWIND range(1, 50) AS i CREATE (:P {id: i, k: i % 7})")
    for s in ["MATCH (p:P) WHERE p.id IN [3, 17, 40] DETACH DELETE p",
              "CREATE (:P {id: 100, k: 1}), (:P {id: 101, k: 2})"]:
        g.cypher(s)
        memory.cypher(s)
    capfd.readouterr()
    g.save()
    g.save()  # nothing changed since: the published files are taken over
    assert "warning" not in capfd.readouterr().err
    assert answers(g) == answers(memory)
    assert answers(tessel.load(root)) == answers(memory)
