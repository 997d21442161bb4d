"""Secondary labels kept by the graph file, the disk directory and the
write-ahead log: a saved or recovered graph carries the labels its nodes
had, and a saved materialised ontology its managed labels with them."""

import json
import os
import signal
import subprocess
import sys

import pytest

import tessel

ZOO = {"classes": {"Animal": {"abstract": True}, "Dog": {"is_a": "Animal"}, "Cat": {"is_a": "Animal"}}}


def labelled(storage=None, path=None):
    kwargs = {"storage": storage} if storage else {}
    if path:
        kwargs["path"] = path
    g = tessel.KnowledgeGraph(**kwargs)
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Dog {id: i})")
    g.cypher("CREATE (:Cat {id: 7}), (:Rock {id: 8})")
    g.cypher("MATCH (d:Dog) WHERE d.id % 2 = 0 SET d:Even")
    g.cypher("MATCH (d:Dog {id: 3}) SET d:Odd:Lucky")
    g.cypher("MATCH (r:Rock) SET r:Dog")  # a label that is also a node type
    return g


def labels_by_id(g):
    rows = g.cypher("MATCH (n) RETURN n.id AS id, labels(n) AS l ORDER BY id").to_list()
    return {r["id"]: r["l"] for r in rows}


def counts(g):
    return [g.cypher(f"MATCH (n:{lab}) RETURN count(n) AS c").to_list()[0]["c"] for lab in ("Even", "Lucky", "Dog")]


@pytest.mark.parametrize("how", ["file", "bytes", "mapped", "disk"])
def test_labels_survive_saving_and_loading(tmp_path, how):
    if how == "disk":
        root = str(tmp_path / "d")
        g = labelled("disk", root)
        g.save()
        back = tessel.load(root)
    else:
        g = labelled("mapped" if how == "mapped" else None)
        if how == "bytes":
            back = tessel.from_bytes(g.to_bytes())
        else:
            g.save(str(tmp_path / "g.tqz"))
            back = tessel.load(str(tmp_path / "g.tqz"))
    assert labels_by_id(back) == labels_by_id(g)
    assert labels_by_id(back)[4] == ["Dog", "Even"] and labels_by_id(back)[8] == ["Rock", "Dog"]
    assert counts(back) == counts(g) == [3, 1, 7]
    # The loaded labels are the graph's own: they come off and go on again.
    back.cypher("MATCH (d:Even) REMOVE d:Even")
    back.cypher("MATCH (c:Cat) SET c:Lucky")
    assert counts(back) == [0, 2, 7]


def test_deleted_and_vacuumed_nodes_leave_the_saved_labels(tmp_path):
    g = labelled()
    g.cypher("MATCH (d:Dog {id: 2}) DETACH DELETE d")
    g.vacuum()
    g.save(str(tmp_path / "g.tqz"))
    back = tessel.load(str(tmp_path / "g.tqz"))
    assert labels_by_id(back) == labels_by_id(g)
    assert counts(back) == [2, 1, 6]


def head_of(data):
    return json.loads(data[13 : 13 + int.from_bytes(data[9:13], "little")])


def test_a_graph_without_labels_writes_no_label_section(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1})")
    g.cypher("MATCH (d:Dog) SET d:Tmp")
    g.cypher("MATCH (d:Dog) REMOVE d:Tmp")
    assert head_of(g.to_bytes())["secondary_labels_compressed_size"] == 0
    assert head_of(labelled().to_bytes())["secondary_labels_compressed_size"] > 0


def test_materialised_ontology_reopens_managed(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1}), (:Cat {id: 2})")
    g.define_ontology(ZOO)
    g.materialize_ontology()
    g.save(str(tmp_path / "g.tqz"))
    back = tessel.load(str(tmp_path / "g.tqz"))
    assert back.cypher("MATCH (a:Animal) RETURN count(a) AS c").to_list()[0]["c"] == 2
    assert back.ontology_diff() == [{"label": "Animal", "state": "closed", "extra": 0, "missing": 0}]
    # Materialising again stamps nothing new; withdrawing takes both off.
    assert back.materialize_ontology()[0]["stamped"] == 0
    assert back.dematerialize_ontology() == 2


def run_and_kill(path, body):
    script = "import os, signal, sys, tessel\ng = tessel.open(sys.argv[1])\n" + body + "os.kill(os.getpid(), signal.SIGKILL)\n"
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL


def test_the_log_replays_labels(tmp_path):
    path = str(tmp_path / "g.tqz")
    run_and_kill(
        path,
        "g.cypher('CREATE (:Dog {id: 1}), (:Cat {id: 2}), (:Rock {id: 3})')\n"
        f"g.define_ontology({ZOO!r})\n"
        "g.materialize_ontology()\n"
        "g.cypher('MATCH (r:Rock) SET r:Shiny')\n",
    )
    g = tessel.open(path)
    assert labels_by_id(g) == {1: ["Dog", "Animal"], 2: ["Cat", "Animal"], 3: ["Rock", "Shiny"]}
    # A checkpoint writes them into the file, which reopens with them.
    g.save()
    g.cypher("MATCH (r:Rock) REMOVE r:Shiny")
    g.close()
    g = tessel.open(path)
    assert labels_by_id(g) == {1: ["Dog", "Animal"], 2: ["Cat", "Animal"], 3: ["Rock"]}


def test_a_disk_graph_with_a_vector_index_saves_its_vectors_and_labels(tmp_path):
    # The generation keeps no vector index file: saving one used to index past
    # the end of the sidecar table.
    root = str(tmp_path / "d")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(0, 19) AS i CREATE (:Doc {id: i, body: 'doc ' + toString(i)})")
    g.set_node_embeddings("Doc", "body", {i: [float(i), 1.0, 0.5] for i in range(20)})
    g.build_vector_index("Doc", "body", m=8)
    g.cypher("MATCH (d:Doc) WHERE d.id < 3 SET d:Top")
    g.save()
    back = tessel.load(root)
    assert back.node_embeddings("Doc", "body") == g.node_embeddings("Doc", "body")
    assert back.cypher("MATCH (d:Top) RETURN count(d) AS c").to_list()[0]["c"] == 3
