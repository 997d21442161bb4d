"""`tessel-mcp-server` serving disk-graph directories and mapped graphs:
loading one, editing it over its maps and saving a new generation, creating
one with `create_graph`, and the refusals when another process holds the
directory's writer lock."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tessel

pytest.importorskip("mcp")

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")

INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


class Server:
    """One server over raw JSON-RPC lines; `call` waits for each answer, so
    the test can act on the graph between calls."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 1
        self._send(INIT)

    def _send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        while True:
            answer = json.loads(self.proc.stdout.readline())
            if answer.get("id") == request["id"]:
                return answer

    def call(self, name, arguments=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call", "params": {"name": name}}
        if arguments is not None:
            request["params"]["arguments"] = arguments
        result = self._send(request)["result"]
        return result["content"][0]["text"], result.get("isError", False)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self.proc.kill()
            self.proc.wait()


def make_disk_graph(root):
    g = tessel.KnowledgeGraph(storage="disk", path=str(root))
    g.cypher("CREATE (:Person {id: 1, name: 'Ann'})-[:KNOWS {since: 2001}]->(:Person {id: 2, name: 'Bo'})")
    g.save()
    g.close()


def current(root):
    return (Path(root) / "CURRENT").read_text().strip()


def names(path):
    rows = tessel.load(str(path)).cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n").to_list()
    return [r["n"] for r in rows]


def test_a_served_disk_graph_is_edited_and_saved_as_a_new_generation(tmp_path):
    root = tmp_path / "g"
    make_disk_graph(root)
    loaded_generation = current(root)
    with Server("--graph", str(root), "--writable") as s:
        assert s.call("save_graph")[0].startswith(f"Nothing to save: {root} is clean")
        text, error = s.call("cypher_query", {"query": "MATCH (a:Person {id: 1}) CREATE (a)-[:KNOWS]->(:Person {id: 3, name: 'Cy'})"})
        assert not error, text
        assert "unsaved changes — lease held since" in text
        # Nothing is published before the save.
        assert current(root) == loaded_generation
        assert s.call("save_graph") == (f"Saved {root} (3 nodes, 2 edges).", False)
        assert current(root) != loaded_generation
        # The saved generation is what the server now reads, and a second
        # round of edits saves on top of it.
        text, _ = s.call("cypher_query", {"query": "MATCH (p:Person {id: 2}) SET p.name = 'Bob'"})
        assert "1 property(ies) set" in text
        text, _ = s.call("cypher_query", {"query": "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n"})
        assert text.startswith("1 row(s):\nn\n2\n") and "· clean" not in text
        assert s.call("save_graph") == (f"Saved {root} (3 nodes, 2 edges).", False)
        text, _ = s.call("cypher_query", {"query": "RETURN 1 AS one"})
        assert text.rstrip().endswith("· clean")
    assert names(root) == ["Ann", "Bob", "Cy"]
    assert tessel.load(str(root)).graph_info()["storage_mode"] == "disk"


def test_load_graph_opens_a_disk_directory_and_refuses_a_plain_one(tmp_path):
    root = tmp_path / "g"
    make_disk_graph(root)
    plain = tmp_path / "plain"
    plain.mkdir()
    start = tmp_path / "start.tqz"
    tessel.KnowledgeGraph().save(str(start))
    with Server("--graph", str(start), "--writable") as s:
        text, error = s.call("load_graph", {"path": str(plain)})
        assert error and text.startswith("load_graph error: ") and "missing disk_graph_meta.json" in text
        assert s.call("load_graph", {"path": str(root)}) == (f"Loaded {root} (2 nodes, 1 edges).", False)
        text, _ = s.call("cypher_query", {"query": "MATCH (p:Person) RETURN p.name AS n ORDER BY n"})
        assert text.startswith("2 row(s):\nn\nAnn\nBo\n") and f"— active graph: {root}" in text
        assert " · file saved " in text
        s.call("cypher_query", {"query": "CREATE (:Person {id: 4, name: 'Dee'})"})
        # save_graph_as may replace another disk-graph directory, never a
        # plain one.
        other = tmp_path / "other"
        make_disk_graph(other)
        text, error = s.call("save_graph_as", {"path": str(plain)})
        assert error and "is not a graph file or disk-graph directory" in text
        assert s.call("save_graph_as", {"path": str(other)}) == (
            f"Saved {other} (3 nodes, 1 edges); save target rebound here.", False)
    assert names(other) == ["Ann", "Bo", "Dee"]
    assert names(root) == ["Ann", "Bo"]


@pytest.mark.parametrize("storage", ["disk", "mapped", "memory"])
def test_create_graph_makes_a_graph_of_the_asked_storage(tmp_path, storage):
    start = tmp_path / "start.tqz"
    tessel.KnowledgeGraph().save(str(start))
    target = tmp_path / ("new" if storage == "disk" else "new.tqz")
    with Server("--graph", str(start), "--writable") as s:
        assert s.call("create_graph", {"path": str(target), "storage": storage}) == (
            f"Created empty graph at {target} (active).", False)
        assert target.is_dir() == (storage == "disk")
        # The new graph's path is leased to this server from the start.
        assert "label=" in (tmp_path / (target.name + ".lock-owner")).read_text()
        text, error = s.call("cypher_query", {"query": "CREATE (:Person {id: 1, name: 'Ann'})"})
        assert not error, text
        assert s.call("save_graph") == (f"Saved {target} (1 nodes, 0 edges).", False)
        # Over something that is already there, create_graph refuses.
        text, error = s.call("create_graph", {"path": str(target), "storage": storage})
        assert error and text == f"create_graph error: {target} already exists; load_graph opens an existing graph"
    assert names(target) == ["Ann"]
    assert tessel.load(str(target)).graph_info()["storage_mode"] == storage


def test_reopening_the_served_path_keeps_its_lease(tmp_path):
    start = tmp_path / "start.tqz"
    tessel.KnowledgeGraph().save(str(start))
    target = tmp_path / "new"
    owner = tmp_path / "new.lock-owner"
    with Server("--graph", str(start), "--writable") as s:
        assert s.call("create_graph", {"path": str(target), "storage": "disk"})[1] is False
        # Reopening the created directory neither drops its lease nor waits
        # for it anew.
        for tool, arguments in (("reload_graph", None), ("load_graph", {"path": str(target)})):
            text, error = s.call(tool, arguments)
            assert not error, text
            assert "released=" not in owner.read_text()
        text = s.call("cypher_query", {"query": "CREATE (:Person {id: 1, name: 'Ann'})"})[0]
        assert "unsaved changes — lease held since" in text
        assert s.call("save_graph")[1] is False
        assert "released=" in owner.read_text()
    assert names(target) == ["Ann"]


def test_boot_storage_option_creates_a_disk_graph_and_refuses_an_unknown_mode(tmp_path):
    root = tmp_path / "fresh"
    with Server("--graph", str(root), "--storage", "disk", "--writable") as s:
        s.call("cypher_query", {"query": "CREATE (:Person {id: 1, name: 'Ann'})"})
        assert s.call("save_graph") == (f"Saved {root} (1 nodes, 0 edges).", False)
    assert names(root) == ["Ann"]
    proc = subprocess.run([SERVER, "--graph", str(tmp_path / "x"), "--storage", "Disk"], input="",
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert "Unknown storage mode 'Disk'. Expected 'memory', 'mapped', or 'disk'." in proc.stderr
    assert not (tmp_path / "x").exists()


ENGINE_LOCK = ("this disk graph's directory is held by another process (engine lock — the holder cannot be "
               "named).")


def test_a_directory_another_process_edits_refuses_writes_and_saves(tmp_path):
    root = tmp_path / "g"
    make_disk_graph(root)
    with Server("--graph", str(root), "--writable") as s:
        # Another process edits the directory: it holds its writer lock.
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, tessel; g = tessel.load(sys.argv[1]); g.cypher('CREATE (:X {id: 1})'); "
             "print('held', flush=True); sys.stdin.read()", str(root)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        text, error = s.call("cypher_query", {"query": "CREATE (:Person {id: 5, name: 'Eve'})"})
        assert error
        assert text.startswith(f"Cypher error: cypher_query refused: {ENGINE_LOCK} Nothing was changed here")
        # The refused write left nothing unsaved and nothing behind.
        text, _ = s.call("cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"})
        assert text.startswith("1 row(s):\nn\n2\n") and text.rstrip().endswith("· clean")
        text, error = s.call("save_graph", {"force": True})
        assert error and text == (f"save_graph refused: {ENGINE_LOCK} Nothing was changed here, and this graph is "
                                  "still readable — keep querying it. Retry once that server releases the file, or "
                                  "save_graph_as to a different path.")
        # The lock goes with the process, which published nothing.
        holder.kill()
        holder.wait()
        text, error = s.call("cypher_query", {"query": "CREATE (:Person {id: 5, name: 'Eve'})"})
        assert not error, text
        assert s.call("save_graph")[0] == f"Saved {root} (3 nodes, 1 edges)."
    assert names(root) == ["Ann", "Bo", "Eve"]


def publish_from_another_process(root, statement):
    return subprocess.run([sys.executable, "-c",
                           "import sys, tessel; g = tessel.load(sys.argv[1]); g.cypher(sys.argv[2]); g.save()",
                           str(root), statement], capture_output=True, text=True, timeout=60)


def test_a_generation_published_elsewhere_is_read_again_and_unsaved_edits_hold_the_directory(tmp_path):
    root = tmp_path / "g"
    make_disk_graph(root)
    with Server("--graph", str(root), "--writable") as s:
        # Clean: the next call reads the new generation.
        assert publish_from_another_process(root, "CREATE (:Person {id: 7, name: 'Gus'})").returncode == 0
        text, _ = s.call("cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"})
        assert text.startswith("1 row(s):\nn\n3\n") and "· load 2 ·" in text
        # Unsaved edits hold the directory's writer lock: nobody else
        # publishes over them until they are saved.
        s.call("cypher_query", {"query": "CREATE (:Person {id: 8, name: 'Hal'})"})
        refused = publish_from_another_process(root, "CREATE (:Person {id: 9, name: 'Ivy'})")
        assert refused.returncode != 0 and "already has an active writer" in refused.stderr
        assert s.call("save_graph") == (f"Saved {root} (4 nodes, 1 edges).", False)
        assert publish_from_another_process(root, "CREATE (:Person {id: 9, name: 'Ivy'})").returncode == 0
        text, _ = s.call("cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"})
        assert text.startswith("1 row(s):\nn\n5\n") and "· load 3 ·" in text
    assert names(root) == ["Ann", "Bo", "Gus", "Hal", "Ivy"]


@pytest.mark.parametrize(
    "storage, message",
    [
        ({"memory": None, "disk": None}, "invalid value: map, expected map with a single key"),
        ({}, "invalid value: map, expected map with a single key"),
        ({"memory": 5}, "invalid type: integer `5`, expected unit"),
        ({"Memory": None}, "unknown variant `Memory`, expected one of `memory`, `mapped`, `disk`"),
        (5, "invalid type: integer `5`, expected string or map"),
    ],
)
def test_create_graph_storage_forms_that_are_refused(tmp_path, storage, message):
    start = tmp_path / "start.tqz"
    tessel.KnowledgeGraph().save(str(start))
    with Server("--graph", str(start), "--writable") as s:
        assert s.call("create_graph", {"path": str(tmp_path / "n.tqz"), "storage": storage}) == (
            "invalid arguments: " + message, True)
        assert s.call("create_graph", {"path": str(tmp_path / "m.tqz"), "storage": {"mapped": None}}) == (
            f"Created empty graph at {tmp_path / 'm.tqz'} (active).", False)
    assert not (tmp_path / "n.tqz").exists()
