"""Damage to the files of a disk graph's generation: every file truncated, a
byte flipped in each of its pages, its first page zeroed, and the file
deleted. Each case either loads the very graph that was saved or is refused
with an error that names the damaged file; never other data, a crash or a
hang (the cases run in a child process under a time limit). An edit and a
save over each damaged graph are refused by name too, or save the edited
graph whole: the damage is never carried into the next generation."""

import json
import os
import subprocess
import sys

import tessel

PAGE = 4096


def type_column_file(type_name):
    """The column file of a node type: "type_columns/" and the 64-bit FNV-1a of its name in hex."""
    h = 0xCBF29CE484222325
    for b in type_name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"type_columns/{h:016x}.bin"


SWEEP = r"""
import json, os, shutil, sys
import tessel

source, work = sys.argv[1], sys.argv[2]

def dump(root):
    g = tessel.load(root)
    q = lambda text: sorted(json.dumps(r, sort_keys=True, default=str) for r in g.cypher(text).to_list())
    return {
        "nodes": q("MATCH (n) RETURN labels(n) AS l, n.id AS id, properties(n) AS p"),
        "out": q("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b"),
        "in": q("MATCH (b)<-[r]-(a) RETURN b.id AS b, count(r) AS n"),
        "count": q("MATCH ()-[r]->() RETURN count(r) AS n"),
        "by_name": q("MATCH (n:P {name: 'p17'}) RETURN n.id AS id"),
        "vectors": sorted(g.node_embeddings("Q", "t").items()),
    }

def current_generation(root):
    name = open(os.path.join(root, "CURRENT")).read().strip()
    return os.path.join(root, "generations", name)

def edit(root):
    g = tessel.open(root)
    g.cypher("MATCH (a:P {id: 4}), (b:P {id: 9}) CREATE (a)-[:K {x: -2}]->(b)")
    g.cypher("MATCH (p:P {id: 6}) SET p.w = -1.0")
    g.cypher("CREATE (:P {id: 300, name: 'p300'})")
    g.save()
    g.close()

def outcome_of(step):
    try:
        return step(), ""
    except tessel.KgError as e:
        return "refused", str(e)
    except Exception as e:
        return "refused with " + type(e).__name__, str(e)

expected = dump(source)
pristine = os.path.join(work, "pristine")
shutil.copytree(source, pristine)
edit(pristine)
edited = dump(pristine)
shutil.rmtree(pristine)
gen = current_generation(source)
files = sorted(os.path.relpath(os.path.join(d, f), gen) for d, _, fs in os.walk(gen) for f in fs)
case = 0
for name in files:
    size = os.path.getsize(os.path.join(gen, name))
    damages = [("delete", None)]
    if size > 0:
        damages.append(("truncate", size // 2))
        damages.append(("zero", None))
        damages += [("flip", page * %(page)d + min(%(page)d, size - page * %(page)d) // 2)
                    for page in range((size + %(page)d - 1) // %(page)d)]
    for kind, at in damages:
        case += 1
        root = os.path.join(work, f"case{case}")
        shutil.copytree(source, root)
        path = os.path.join(current_generation(root), name)
        if kind == "delete":
            os.remove(path)
        elif kind == "truncate":
            os.truncate(path, at)
        else:
            with open(path, "r+b") as f:
                if kind == "zero":
                    f.write(bytes(min(size, %(page)d)))
                else:
                    f.seek(at)
                    byte = f.read(1)[0]
                    f.seek(at)
                    f.write(bytes([byte ^ 0xFF]))
        outcome, message = outcome_of(lambda: "same" if dump(root) == expected else "different")
        # An edit and a save over the damaged graph: refused, or the saved
        # graph is the edited one (or refused by name when it loads again),
        # never the damage carried on as data.
        after, after_message = outcome_of(lambda: edit(root) or "saved")
        if after == "saved":
            after, after_message = outcome_of(lambda: "same" if dump(root) == edited else "different")
        print(json.dumps({"file": name, "damage": kind, "at": at, "outcome": outcome, "message": message,
                          "after_edit": after, "after_message": after_message}), flush=True)
        shutil.rmtree(root)
print("done", flush=True)
""" % {"page": PAGE}


def build(root):
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 299) AS i CREATE (:P {id: i, name: 'p' + toString(i), w: i * 0.5})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % 300 CREATE (a)-[:K {x: a.id, s: 'k'}]->(b)")
    g.cypher("MATCH (a:P) WHERE a.id % 5 = 0 CREATE (a)-[:L]->(:Q {id: a.id, t: 'q' + toString(a.id)})")
    g.enable_disk_mode(root)
    g.close()
    # Beside the arrays built then: a relationship of the overflow file, a
    # secondary label, vectors and a property index.
    g = tessel.open(root)
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K {x: -1}]->(b)")
    g.cypher("MATCH (p:P) WHERE p.id < 3 SET p:Top")
    g.set_node_embeddings("Q", "t", {i: [float(i), 1.0] for i in range(0, 300, 5)})
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save()
    g.close()


def test_every_damage_to_a_generation_loads_the_same_graph_or_is_refused_by_name(tmp_path):
    source = str(tmp_path / "g")
    build(source)
    work = tmp_path / "cases"
    work.mkdir()
    child = subprocess.run(
        [sys.executable, "-c", SWEEP, source, str(work)], capture_output=True, text=True, timeout=600
    )
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines and lines[-1] == "done", (child.returncode, lines[-3:], child.stderr[-2000:])
    cases = [json.loads(line) for line in lines[:-1]]
    wrong = [c for c in cases if c["outcome"] not in ("same", "refused") or c["after_edit"] not in ("same", "refused")]
    assert wrong == []
    unnamed = [c for c in cases if (c["outcome"] == "refused" and os.path.basename(c["file"]) not in c["message"])
               or (c["after_edit"] == "refused" and os.path.basename(c["file"]) not in c["after_message"])]
    assert unnamed == []
    # The arrays, the header, the metadata, the column, index and sidecar
    # files and the record itself were all among the damaged files.
    damaged_files = {c["file"] for c in cases}
    for name in ["seg_000/out_edges.bin", "seg_000/edge_endpoints.bin", "seg_000/edge_prop_heap.bin",
                 "seg_000/edge_prop_offsets.bin", "seg_000/" + type_column_file("P"),
                 "seg_000/columns_meta.v2.bin.zst", "overflow_edges.bin.zst",
                 "metadata.json", "disk_graph_meta.json", "interner.bin.zst", "checksums.txt", "embeddings.bin.zst",
                 "secondary_labels.bin.zst"]:
        assert name in damaged_files, name
    assert any(name.startswith("global_index_v2_") for name in damaged_files)
    refused = {c["file"] for c in cases if c["outcome"] == "refused"}
    for name in ["seg_000/out_edges.bin", "seg_000/edge_endpoints.bin", "seg_000/edge_prop_heap.bin",
                 "seg_000/edge_prop_offsets.bin", "overflow_edges.bin.zst"]:
        assert name in refused, name
