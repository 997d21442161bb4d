"""The CSR arrays of a disk generation built from the endpoint records in
files: both algorithms (TESSEL_CSR_ALGO), their partitions and chunks
(TESSEL_CSR_CHUNK, TESSEL_CSR_CHUNK_MB, TESSEL_CSR_FORCE_CHUNKS), and a
build killed on the way."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

import tessel

CSR_FILES = ("out_offsets.bin", "in_offsets.bin", "out_edges.bin", "in_edges.bin")

# Every way through both builds, with partitions and chunks small enough to
# cut these graphs into several.
BUILDS = {
    "partitioned": {},
    "partitioned, partitions of 3 nodes": {"TESSEL_CSR_CHUNK": "3"},
    "partitioned, a bad width": {"TESSEL_CSR_CHUNK": "-3"},
    "merge_sort": {"TESSEL_CSR_ALGO": "merge_sort"},
    "merge_sort, 4 chunks": {"TESSEL_CSR_ALGO": "merge_sort", "TESSEL_CSR_FORCE_CHUNKS": "4"},
    "merge_sort, 1 MiB chunks": {"TESSEL_CSR_ALGO": "merge_sort", "TESSEL_CSR_CHUNK_MB": "1"},
}
BUILD_VARIABLES = ("TESSEL_CSR_ALGO", "TESSEL_CSR_CHUNK", "TESSEL_CSR_CHUNK_MB", "TESSEL_CSR_FORCE_CHUNKS")
# What the progress lines of each build show.
BUILD_LINES = {
    "partitioned": ["CSR step 3a/4: out_edges scatter", "in sort single-chunk", "[partitioned]"],
    "partitioned, partitions of 3 nodes": ["CSR step 3b/4: out_edges sort by type", "[partitioned]"],
    "partitioned, a bad width": ["[partitioned]"],
    "merge_sort": ["out single-chunk sort+write", "in single-chunk sort+write", "[merge_sort]"],
    "merge_sort, 4 chunks": ["out sort 4 chunks", "out merge", "in sort 4 chunks", "in merge", "[merge_sort]"],
    "merge_sort, 1 MiB chunks": ["out single-chunk sort+write", "[merge_sort]"],
}


@pytest.fixture(autouse=True)
def no_build_variables(monkeypatch):
    for name in BUILD_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def current_generation(root):
    with open(os.path.join(root, "CURRENT")) as f:
        return os.path.join(root, "generations", f.read().strip())


def csr_bytes(root):
    seg = os.path.join(current_generation(root), "seg_000")
    out = {}
    for name in CSR_FILES:
        with open(os.path.join(seg, name), "rb") as f:
            out[name] = f.read()
    return out


def leftovers(root):
    """Build directories anywhere below the generations."""
    found = []
    for dirpath, dirnames, _ in os.walk(os.path.join(root, "generations")):
        found += [os.path.join(dirpath, d) for d in dirnames if d.startswith(("_csr_", "_in_sort"))]
    return found


def answers(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.k AS k, b.id AS b").to_list()
    degrees = g.cypher("MATCH (a:P) OPTIONAL MATCH (a)<-[r]-() RETURN a.id AS a, count(r) AS d").to_list()
    return sorted(json.dumps(r, sort_keys=True) for r in rows + degrees)


def conn_type_index_line(g):
    """The progress line of the connection-type index built with the CSR
    arrays: one source entry per (type, node with out-edges of that type)."""
    types = g.cypher("MATCH ()-[r]->() RETURN count(DISTINCT type(r)) AS n").to_list()[0]["n"]
    entries = g.cypher("MATCH (a)-[r]->() RETURN count(DISTINCT [type(r), a.id]) AS n").to_list()[0]["n"]
    return re.compile(rf"^    Built conn-type inverted index: {types} types, {entries} source entries \(\d+\.\ds\)$", re.M)


def memory_graph():
    """60 nodes, about 400 relationships of three types: parallel ones,
    self-loops, a hub, and removed ones leaving vacant slots."""
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, 59) AS i CREATE (:P {id: i})")
    for t, step in (("B", 7), ("A", 13), ("C", 1)):
        g.cypher(
            f"UNWIND range(0, 139) AS k MATCH (a:P {{id: CASE WHEN k % 4 = 0 THEN 0 ELSE (k * {step}) % 60 END}}), "
            f"(b:P {{id: (k * 11) % 60}}) CREATE (a)-[:{t} {{k: k}}]->(b)"
        )
    g.cypher("MATCH ()-[r:A]->() WHERE r.k % 5 = 0 DELETE r")
    return g


@pytest.mark.parametrize("build", list(BUILDS))
def test_each_build_gives_the_same_arrays(build, tmp_path, monkeypatch, capfd):
    g = memory_graph()
    want = answers(g)
    reference = str(tmp_path / "reference")
    memory_graph().enable_disk_mode(reference)
    for name, value in BUILDS[build].items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("TESSEL_BUILD_DEBUG", "")
    root = str(tmp_path / "g")
    capfd.readouterr()
    g.enable_disk_mode(root)
    err = capfd.readouterr().err
    for line in BUILD_LINES[build]:
        assert line in err, err
    assert conn_type_index_line(g).search(err), err
    # Same neighbours in the same order, byte for byte, as the default build.
    assert csr_bytes(root) == csr_bytes(reference)
    assert leftovers(root) == []
    back = tessel.load(root)
    assert answers(back) == want


@pytest.mark.parametrize("build", ["partitioned, partitions of 3 nodes", "merge_sort, 4 chunks"])
def test_a_compaction_folds_through_each_build(build, tmp_path, monkeypatch, capfd):
    def grown(root):
        memory_graph().enable_disk_mode(root)
        g = tessel.load(root)
        g.cypher("UNWIND range(0, 29) AS k MATCH (a:P {id: k}), (b:P {id: (k * 7) % 60}) CREATE (a)-[:B {k: 200 + k}]->(b)")
        g.save()  # kept beside the CSR arrays
        return g

    reference = str(tmp_path / "reference")
    assert grown(reference).compact() == 30
    g = grown(str(tmp_path / "g"))
    for name, value in BUILDS[build].items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("TESSEL_BUILD_DEBUG", "")
    capfd.readouterr()
    assert g.compact() == 30
    err = capfd.readouterr().err
    for line in BUILD_LINES[build]:
        assert line in err, err
    assert conn_type_index_line(g).search(err), err
    assert csr_bytes(str(tmp_path / "g")) == csr_bytes(reference)
    assert leftovers(str(tmp_path / "g")) == []
    assert answers(tessel.load(str(tmp_path / "g"))) == answers(tessel.load(reference))


E = "<http://example.org/{}>"


def dump(path, n=80):
    lines = []
    for i in range(n):
        lines.append(f'{E.format(f"e{i}")} <http://www.w3.org/2000/01/rdf-schema#label> "entity {i}"@en .\n')
        for j, p in enumerate(("knows", "likes", "knows")):
            lines.append(f"{E.format(f'e{i}')} {E.format(p)} {E.format(f'e{(i * (j + 3) + 1) % n}')} .\n")
    path.write_text("".join(lines))
    return str(path)


@pytest.mark.parametrize("build", ["partitioned, partitions of 3 nodes", "merge_sort, 4 chunks"])
def test_the_ntriples_disk_build_takes_each_build(build, tmp_path, monkeypatch):
    source = dump(tmp_path / "d.nt")
    reference = str(tmp_path / "reference")
    tessel.KnowledgeGraph(storage="disk", path=reference).load_ntriples(source)
    for name, value in BUILDS[build].items():
        monkeypatch.setenv(name, value)
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.load_ntriples(source)
    assert csr_bytes(root) == csr_bytes(reference)
    assert leftovers(root) == []
    query = "MATCH (a)-[r]->(b) RETURN a.title AS a, type(r) AS t, b.title AS b ORDER BY a, t, b"
    assert tessel.load(root).cypher(query).to_list() == tessel.load(reference).cypher(query).to_list()


WD = "<http://www.wikidata.org/entity/Q{}>"
WP = "<http://www.wikidata.org/prop/direct/P{}>"


def wikidata_dump(path, n=4000):
    """Items with a class (an item outside the dump), a literal and 12 links
    of two predicates each (parallel ones, self-loops, a hub): enough
    relationships that a 1 MiB sort chunk (43,690 entries) cuts them in two."""
    lines = []
    for i in range(1, n + 1):
        q = WD.format(i)
        lines.append(f"{q} {WP.format(31)} {WD.format(n + 1)} .\n")
        lines.append(f'{q} {WP.format(1082)} "{i}"^^<http://www.w3.org/2001/XMLSchema#integer> .\n')
        for j in range(12):
            target = 1 if j == 0 else i if j == 1 else (i * (j + 7) + j) % n + 1
            lines.append(f"{q} {WP.format(17 if j % 3 else 18)} {WD.format(target)} .\n")
    path.write_text("".join(lines))
    return str(path)


def relationship_answers(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b").to_list()
    degrees = g.cypher("MATCH (a) OPTIONAL MATCH (a)<-[r]-() RETURN a.id AS a, count(r) AS d").to_list()
    return sorted(json.dumps(r, sort_keys=True) for r in rows), sorted(json.dumps(r, sort_keys=True) for r in degrees)


# Every path of the disk build's CSR arrays: partitions of a few nodes with
# the in-edges sorted in two chunks, and both directions sorted in several.
NTRIPLES_BUILDS = {
    "partitioned, partitions of 7 nodes, in-edges in 2 chunks": {"TESSEL_CSR_CHUNK": "7", "TESSEL_CSR_CHUNK_MB": "1"},
    "merge_sort, 5 chunks": {"TESSEL_CSR_ALGO": "merge_sort", "TESSEL_CSR_FORCE_CHUNKS": "5"},
    "merge_sort, 1 MiB chunks": {"TESSEL_CSR_ALGO": "merge_sort", "TESSEL_CSR_CHUNK_MB": "1"},
}
NTRIPLES_BUILD_LINES = {
    "partitioned, partitions of 7 nodes, in-edges in 2 chunks": ["in sort 2 chunks", "[partitioned]"],
    "merge_sort, 5 chunks": ["out sort 5 chunks", "in sort 5 chunks", "[merge_sort]"],
    "merge_sort, 1 MiB chunks": ["out sort 2 chunks", "in sort 2 chunks", "[merge_sort]"],
}


@pytest.fixture(scope="module")
def wikidata_source(tmp_path_factory):
    source = wikidata_dump(tmp_path_factory.mktemp("wd") / "d.nt")
    g = tessel.KnowledgeGraph()
    g.load_ntriples(source)
    return source, relationship_answers(g)


@pytest.mark.parametrize("build", list(NTRIPLES_BUILDS))
def test_the_ntriples_disk_build_equals_the_memory_load_on_every_path(build, wikidata_source, tmp_path, monkeypatch,
                                                                      capfd):
    source, want = wikidata_source
    monkeypatch.setenv("TESSEL_BUILD_DEBUG", "1")
    for name, value in NTRIPLES_BUILDS[build].items():
        monkeypatch.setenv(name, value)
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    out = g.load_ntriples(source)
    err = capfd.readouterr().err
    for line in NTRIPLES_BUILD_LINES[build]:
        assert line in err, err
    assert out["edges"] == 4000 * 12
    assert leftovers(root) == []
    assert relationship_answers(g) == want
    assert relationship_answers(tessel.load(root)) == want


# Opens the published graph, adds relationships enough that its save builds
# the CSR anew (from a query's rows, which the load leaves for the save to
# fold), and saves with the build's progress lines on.
KILL_CHILD = """
import sys
import tessel
g = tessel.load(sys.argv[1])
g.add_relationships(None, "X", "P", "s", "P", "t",
                    query="UNWIND range(0, 199999) AS i RETURN i % 60 AS s, (i * 13) % 60 AS t")
print("added", flush=True)
g.save()
print("saved", flush=True)
"""

KILL_POINTS = [
    ("partitioned", "CSR step 2/3"),
    ("partitioned", "CSR step 3a/4"),
    ("partitioned", "CSR step 3b/4"),
    ("partitioned", "CSR total"),
    ("merge_sort, 4 chunks", "CSR step 3/4"),
    ("merge_sort, 4 chunks", "in sort 4 chunks"),
    ("merge_sort, 4 chunks", "CSR step 4/4"),
]


def kill_save_at(root, build, line):
    """Runs the child's save and kills it as it prints `line`; True when the
    kill landed before the save ended."""
    env = dict(os.environ, TESSEL_BUILD_DEBUG="1", **BUILDS[build])
    for name in BUILD_VARIABLES:
        if name not in BUILDS[build]:
            env.pop(name, None)
    child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, root], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    seen = []
    for text in child.stderr:
        seen.append(text)
        if line in text:
            child.send_signal(signal.SIGKILL)
            break
    child.wait()
    out = child.stdout.read()
    child.stdout.close()
    child.stderr.close()
    assert any(line in text for text in seen), "".join(seen)
    return child.returncode == -signal.SIGKILL and "saved" not in out


@pytest.mark.parametrize(("build", "line"), KILL_POINTS)
def test_a_build_killed_on_the_way_leaves_the_last_generation_whole(build, line, tmp_path):
    # The kill follows the line at once; on a machine so loaded that the
    # save ended first, the run is made again.
    for attempt in range(3):
        root = str(tmp_path / f"g{attempt}")
        memory_graph().enable_disk_mode(root)
        published = current_generation(root)
        before = csr_bytes(root)
        want = answers(tessel.load(root))
        if kill_save_at(root, build, line):
            break
    else:
        pytest.fail("every save ended before its kill")
    # The last published generation, whole and unchanged.
    assert current_generation(root) == published
    assert csr_bytes(root) == before
    back = tessel.load(root)
    assert answers(back) == want
    # The next save goes through and takes the killed save's stage away.
    back.cypher("CREATE (:P {id: 60})")
    back.save()
    assert current_generation(root) != published
    stages = [d for d in os.listdir(os.path.join(root, "generations")) if d.startswith(".stage-")]
    assert stages == []
    assert leftovers(root) == []


def folds(root):
    """The CSR arrays relationship loads built ahead in the working directory."""
    found = []
    for entry in os.listdir(root):
        if entry.startswith(".working-"):
            work = os.path.join(root, entry)
            # In the order they were built: csr-10 after csr-9.
            names = [d for d in os.listdir(work) if d.startswith("csr-") and d[4:].isdigit()]
            found += [os.path.join(work, d) for d in sorted(names, key=lambda d: int(d[4:]))]
    return found


def test_a_relationship_load_folds_its_relationships_into_arrays_the_save_takes_over(tmp_path):
    import pandas as pd

    root = str(tmp_path / "g")
    memory_graph().enable_disk_mode(root)
    g = tessel.load(root)
    rows = pd.DataFrame({"s": [1, 2, 3], "t": [2, 3, 1], "k": [500, 501, 502]})
    g.add_relationships(rows, "D", "P", "s", "P", "t")
    (first,) = folds(root)
    g.replace_relationships(rows.assign(k=[600, 601, 602]), "D", "P", "s", "P", "t")
    (fold,) = folds(root)  # the earlier fold's arrays are gone with it
    assert fold != first
    # A query's rows are not folded.
    g.add_relationships(None, "E", "P", "s", "P", "t", query="MATCH (a:P {id: 4}), (b:P {id: 5}) RETURN a.id AS s, b.id AS t")
    assert folds(root) == [fold]
    # The next load folds that one's relationships in too.
    g.add_relationships(rows.head(1), "E", "P", "s", "P", "t")
    (fold,) = folds(root)
    ino = {name: os.stat(os.path.join(fold, "seg_000", name)).st_ino for name in CSR_FILES}
    want = answers(g)
    g.save()
    seg = os.path.join(current_generation(root), "seg_000")
    assert {name: os.stat(os.path.join(seg, name)).st_ino for name in CSR_FILES} == ino
    assert not os.path.exists(os.path.join(current_generation(root), "overflow_edges.bin.zst"))
    assert answers(tessel.load(root)) == want



def test_a_relationship_load_whose_fold_fails_raises_and_keeps_its_relationships(tmp_path):
    import pandas as pd

    root = str(tmp_path / "g")
    memory_graph().enable_disk_mode(root)
    g = tessel.load(root)
    rows = pd.DataFrame({"s": [1, 2], "t": [2, 3]})
    g.add_relationships(rows, "D", "P", "s", "P", "t")
    (first,) = folds(root)
    # The next fold's directory is taken by a file.
    work, name = os.path.split(first)
    blocked = os.path.join(work, f"csr-{int(name[len('csr-'):]) + 1}")
    with open(blocked, "w"):
        pass
    with pytest.raises(OSError, match=f"^disk CSR build failed: .*{re.escape(blocked)}"):
        g.add_relationships(rows, "E", "P", "s", "P", "t")
    # The relationships written stay, the earlier fold's arrays are kept, and
    # the next load folds them in and lets those go.
    assert g.cypher("MATCH ()-[r:E]->() RETURN count(r) AS n").to_list() == [{"n": 2}]
    assert folds(root) == [first, blocked]
    os.remove(blocked)
    g.add_relationships(rows.head(1), "F", "P", "s", "P", "t")
    (fold,) = folds(root)
    assert fold != first
    want = answers(g)
    g.save()
    assert answers(tessel.load(root)) == want
