"""The phase lines a disk graph's save and open print under TESSEL_LOAD_TIMING,
and the work file a compaction builds its relationships in."""

import glob
import json
import os
import subprocess
import sys

import pytest

import tessel

BUILD = [
    "UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
    "MATCH (a:P), (b:P) WHERE b.id = a.id % 6 + 1 CREATE (a)-[:R {w: a.id}]->(b)",
]


def answers(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b").to_list()
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


def built(root):
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    for s in BUILD:
        g.cypher(s)
    g.close()


def stages(text):
    return [line.split()[1][len("stage="):] for line in text.splitlines() if line.startswith("[TIMING]")]


def in_order(seen, wanted):
    """Whether `wanted` appears in `seen` in this order (other lines between)."""
    rest = iter(seen)
    return all(any(s == w for s in rest) for w in wanted)


TIMED = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
g.cypher("MATCH (a:P {id: 1}) CREATE (a)-[:R]->(:P {id: 7})")
print("-- save", file=sys.stderr, flush=True)
g.save()
print("-- open", file=sys.stderr, flush=True)
tessel.load(sys.argv[1])
"""


OPEN_STAGES = ["metadata_json", "interner_load", "dg.meta_parse", "dg.segment_csr", "dg.edge_properties",
               "dg.overflow_edges", "dg.segment_manifest", "disk_graph_load", "type_indices_load",
               "column_stores_load", "id_indices_load", "type_connectivity_load", "load_disk_dir_total"]


def test_save_and_open_print_their_phases_in_order(tmp_path):
    root = str(tmp_path / "g")
    built(root)
    out = subprocess.run([sys.executable, "-c", TIMED, root], env=dict(os.environ, TESSEL_LOAD_TIMING=""),
                         capture_output=True, text=True, check=True)
    save, opened = out.stderr.split("-- save\n")[1].split("-- open\n")
    for line in save.splitlines() + opened.splitlines():
        if line.startswith("[TIMING]"):
            assert line.split()[2].startswith("dur_ms=") and len(line.split(".")[-1]) == 1, line
    save_stages = stages(save)
    assert in_order(save_stages, [
        "save_begin", "save_consolidate_edges_built", "save_consolidate_compact", "save_consolidate_drop_dead_rows",
        "save_consolidate_title_index", "save_consolidate_nid_index", "save_consolidate_refresh_indexes",
        "save_consolidate", "save_csr_and_edges", "save_type_metadata", "save_interner_and_metadata",
        "save_columns_files", "save_column_sidecars", "save_type_indices", "save_id_indices", "save_snapshot_total",
        "save_publish", "save_rebase", "save_finish_generation", "save_prune_generations"]), save_stages
    # The directory load's stages, the open of the generation's arrays inside its own.
    assert stages(opened) == OPEN_STAGES
    # Without the variable nothing is printed.
    quiet = dict(os.environ)
    quiet.pop("TESSEL_LOAD_TIMING", None)
    out = subprocess.run([sys.executable, "-c", TIMED, root], env=quiet, capture_output=True, text=True, check=True)
    assert stages(out.stderr) == []


OPENED = r"""
import sys, tessel
g = tessel.load(sys.argv[1])
print(g.cypher("MATCH (a)-[r]->(b) RETURN count(r) AS n").to_list()[0]["n"])
"""


@pytest.mark.parametrize("switches, wanted", [
    ({"TESSEL_LOAD_TIMING": ""}, OPEN_STAGES),
    ({"TESSEL_LOAD_TIMING": "1", "TESSEL_PREFETCH": ""},
     OPEN_STAGES[:8] + ["prefetch_hot_regions"] + OPEN_STAGES[8:]),
    ({"TESSEL_PREFETCH": "1"}, []),
    ({"TESSEL_EAGER_TYPE_CONNECTIVITY": "1"}, []),
])
def test_open_prints_its_stages_only_under_the_timing_switch(tmp_path, switches, wanted):
    root = str(tmp_path / "g")
    built(root)
    env = {k: v for k, v in os.environ.items()
           if k not in ("TESSEL_LOAD_TIMING", "TESSEL_PREFETCH", "TESSEL_EAGER_TYPE_CONNECTIVITY")}
    out = subprocess.run([sys.executable, "-c", OPENED, root], env=dict(env, **switches),
                         capture_output=True, text=True, check=True)
    assert stages(out.stderr) == wanted, out.stderr
    for line in out.stderr.splitlines():
        assert not line.startswith("[TIMING]") or len(line.split(".")[-1]) == 1, line
    # The prefetch changes nothing the graph answers.
    assert out.stdout.split() == ["6"]


def test_a_compaction_builds_its_relationships_in_a_work_file_of_the_working_directory(tmp_path):
    root = str(tmp_path / "g")
    built(root)
    g = tessel.load(root)
    g.cypher("MATCH (a:P {id: 2}), (b:P {id: 5}) CREATE (a)-[:S {k: 1}]->(b)")
    g.cypher("MATCH ()-[r:R {w: 3}]->() DELETE r")
    want = answers(g)
    (seg,) = glob.glob(os.path.join(root, f".working-{os.getpid()}-*", "seg_000"))
    current = open(os.path.join(root, "CURRENT")).read()
    # A directory where the work file goes: the compaction fails as such,
    # naming it, and publishes nothing.
    blocker = os.path.join(seg, "_compact_pending.bin")
    os.mkdir(blocker)
    open(os.path.join(blocker, "x"), "w").close()
    with pytest.raises(RuntimeError, match=r"disk compaction failed: .*_compact_pending\.bin"):
        g.compact()
    assert open(os.path.join(root, "CURRENT")).read() == current
    assert answers(g) == want
    os.remove(os.path.join(blocker, "x"))
    os.rmdir(blocker)
    # A work file a failed compaction left behind is made anew.
    with open(blocker, "wb") as f:
        f.write(b"\xff" * 100)
    assert g.compact() == 6  # the relationships beside the CSR arrays, the new one among them
    assert g.compact() == 0
    # The work file became the new generation's endpoint records.
    left = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f == "_compact_pending.bin"]
    assert left == []
    gen = os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip(), "seg_000")
    assert os.path.getsize(os.path.join(gen, "edge_endpoints.bin")) % 16 == 0
    assert not os.path.exists(os.path.join(gen, "..", "overflow_edges.bin.zst"))
    assert answers(g) == want
    g.close()
    assert answers(tessel.load(root)) == want
