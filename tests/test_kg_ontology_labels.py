"""materialize_ontology, ontology_diff, dematerialize_ontology and
clear_ontology: supertypes as managed secondary labels, their drift, their
withdrawal, and a durable graph that keeps them across a kill."""

import os
import signal
import subprocess
import sys

import pytest

import tessel
from tessel import KnowledgeGraph

ZOO = {
    "classes": {
        "Animal": {"abstract": True},
        "Dog": {"is_a": "Animal"},
        "Cat": {"is_a": "Animal"},
        "Puppy": {"is_a": "Dog"},
        "Rock": {},
    }
}


def zoo():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1}), (:Dog {id: 2}), (:Cat {id: 3}), (:Puppy {id: 4}), (:Rock {id: 5})")
    g.define_ontology(ZOO)
    return g


def count(g, label):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def test_supertypes_become_managed_labels_and_come_off_again():
    g = zoo()
    assert g.ontology_diff() == [] and g.dematerialize_ontology() == 0
    assert g.materialize_ontology() == [
        {"label": "Animal", "stamped": 4, "state": "closed", "warnings": []},
        {"label": "Dog", "stamped": 1, "state": "closed", "warnings": []},
    ]
    assert (count(g, "Animal"), count(g, "Dog")) == (4, 3)
    assert g.ontology_diff() == [
        {"label": "Animal", "state": "closed", "extra": 0, "missing": 0},
        {"label": "Dog", "state": "closed", "extra": 0, "missing": 0},
    ]
    # A node written later takes its class's materialized labels.
    g.cypher("CREATE (:Puppy {id: 6})")
    assert (count(g, "Animal"), count(g, "Dog")) == (5, 4)
    assert all(d["missing"] == 0 for d in g.ontology_diff())
    assert g.dematerialize_ontology() == 7
    assert g.ontology_diff() == [] and count(g, "Animal") == 0 and count(g, "Dog") == 2


def test_remove_refuses_a_managed_label_on_every_road():
    g = zoo()
    g.materialize_ontology()
    refused = (
        r"^label 'Animal' is managed by the materialized ontology; REMOVE would desynchronize it from the "
        r"declarations\. Use dematerialize_ontology\(\) to withdraw materialized labels\.$"
    )
    with pytest.raises(tessel.CypherExecutionError, match=refused.replace("^", "^Cypher execution error: ")):
        g.cypher("MATCH (d:Dog {id: 1}) REMOVE d:Animal")
    with pytest.raises(ValueError, match=refused):
        g.remove_label("Dog", [1], "Animal")
    assert count(g, "Animal") == 4 and g.ontology_diff()[0]["missing"] == 0
    # A label the ontology does not manage still comes off.
    g.cypher("MATCH (d:Dog {id: 1}) SET d:Pet")
    g.cypher("MATCH (d:Dog {id: 1}) REMOVE d:Pet")
    assert count(g, "Pet") == 0


def test_a_label_with_members_outside_its_closure_needs_adopt():
    g = zoo()
    g.cypher("MATCH (r:Rock) SET r:Animal")
    with pytest.raises(ValueError, match=r"^label 'Animal' already has 1 member\(s\) outside the declared closure"):
        g.materialize_ontology()
    assert g.ontology_diff() == [] and count(g, "Animal") == 1
    records = g.materialize_ontology(adopt=True)
    assert [(r["label"], r["state"]) for r in records] == [("Animal", "open"), ("Dog", "closed")]
    assert g.ontology_diff()[0] == {"label": "Animal", "state": "open", "extra": 1, "missing": 0}
    with pytest.raises(TypeError):
        g.materialize_ontology(adopt="yes")


def test_materializing_again_keeps_an_open_label_open_and_needs_a_declaration():
    g = zoo()
    g.cypher("MATCH (r:Rock) SET r:Animal")
    g.materialize_ontology(adopt=True)
    g.cypher("MATCH (r:Rock) DETACH DELETE r")  # no member outside the closure now
    again = g.materialize_ontology()
    assert [(r["label"], r["stamped"], r["state"]) for r in again] == [("Animal", 0, "open"), ("Dog", 0, "closed")]
    with pytest.raises(ValueError, match="^no ontology declared \u2014 call define_ontology first$"):
        KnowledgeGraph().materialize_ontology()


def test_a_label_with_declared_validity_takes_only_closure_nodes_whose_bounds_read():
    g = zoo()
    # the declaration audits a first Animal row, which then leaves the label
    g.cypher("MATCH (r:Rock) SET r:Animal, r.f = date('2019-01-01')")
    g.cypher("CALL db.temporal.declare({node: 'Animal', from: 'f', to: 't', convention: 'half_open'})")
    g.cypher("MATCH (r:Rock) REMOVE r:Animal, r.f")
    g.cypher("MATCH (n:Dog {id: 1}) SET n.f = date('2020-01-01'), n.t = date('2020-01-01')")
    g.cypher("MATCH (n:Cat {id: 3}) SET n.f = 'soon'")
    with pytest.raises(ValueError, match="^materializing label 'Animal': node '3', ") as refused:
        g.materialize_ontology()
    assert "soon" in str(refused.value)
    assert count(g, "Animal") == 0 and g.ontology_diff() == []
    g.cypher("MATCH (n:Cat {id: 3}) REMOVE n.f")
    animal = g.materialize_ontology()[0]
    assert (animal["label"], animal["stamped"]) == ("Animal", 4)
    assert animal["warnings"] == [
        "1 of 4 rows written have an empty interval under convention 'half_open' (the from bound equals the to "
        "bound) and are valid at no instant; the first is node '1'. They are stored and counted in "
        "db.temporal.declarations() as empty_rows."
    ]
    # Nodes that carry the label already are not judged again.
    assert g.materialize_ontology()[0]["warnings"] == []


def test_clear_ontology_withdraws_labels_and_rules():
    g = zoo()
    g.define_ontology({**ZOO, "closed_labels": True, "enforcement": "error"})
    g.materialize_ontology()
    assert g.clear_ontology() is None
    assert g.ontology() is None and g.ontology_diff() == [] and count(g, "Animal") == 0
    g.cypher("CREATE (:Robot {id: 9})")  # no longer a closed vocabulary


def test_a_durable_graph_keeps_materialized_labels_and_a_cleared_ontology(tmp_path):
    # The log replays the stamped labels, which labels the ontology manages
    # and the ontology's checks: a node written after the replay takes its
    # class's labels.
    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher('CREATE (:Dog {id: 1}), (:Cat {id: 2}), (:Rock {id: 3})')\n"
        f"g.define_ontology({ZOO!r})\n"
        "g.materialize_ontology()\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    g = tessel.open(path)
    assert count(g, "Animal") == 2 and g.ontology() is not None
    assert g.ontology_diff() == [
        {"label": "Animal", "state": "closed", "extra": 0, "missing": 0},
        {"label": "Dog", "state": "closed", "extra": 0, "missing": 0},
    ]
    g.cypher("CREATE (:Puppy {id: 4})")
    assert (count(g, "Animal"), count(g, "Dog")) == (3, 2)
    g.clear_ontology()
    g.close()
    assert tessel.open(path).ontology() is None


def test_a_managed_label_given_outside_its_closure_turns_open_and_stays_so_when_saved(tmp_path):
    g = zoo()
    g.materialize_ontology()
    g.cypher("MATCH (p:Puppy) SET p:Dog")  # inside the closure: nothing changes
    assert g.ontology_diff()[1] == {"label": "Dog", "state": "closed", "extra": 0, "missing": 0}
    g.cypher("MATCH (r:Rock) SET r:Animal")
    assert g.ontology_diff()[0] == {"label": "Animal", "state": "open", "extra": 1, "missing": 0}
    g.save(str(tmp_path / "g.tqz"))
    back = tessel.load(str(tmp_path / "g.tqz"))
    assert back.ontology_diff() == g.ontology_diff()


def test_a_managed_label_turned_open_by_a_failed_statement_is_closed_again(tmp_path):
    g = zoo()
    g.materialize_ontology()
    with pytest.raises(tessel.CypherExecutionError, match="division by zero"):
        g.cypher("MATCH (r:Rock) SET r:Animal WITH r RETURN 1 / 0 AS x")
    assert g.ontology_diff()[0] == {"label": "Animal", "state": "closed", "extra": 0, "missing": 0}
    assert count(g, "Animal") == 4

    # The same through the log: the rolled-back change is not replayed.
    path = str(tmp_path / "g.tqz")
    script = (
        "import os, signal, sys, tessel\n"
        "g = tessel.open(sys.argv[1])\n"
        "g.cypher('CREATE (:Dog {id: 1}), (:Rock {id: 3})')\n"
        f"g.define_ontology({ZOO!r})\n"
        "g.materialize_ontology()\n"
        "try:\n"
        "    g.cypher('MATCH (r:Rock) SET r:Animal WITH r RETURN 1 / 0 AS x')\n"
        "except Exception:\n"
        "    pass\n"
        "g.cypher('CREATE (:Cat {id: 2})')\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL
    back = tessel.open(path)
    assert back.ontology_diff()[0] == {"label": "Animal", "state": "closed", "extra": 0, "missing": 0}
    assert count(back, "Animal") == 2


def test_create_refuses_a_node_of_an_abstract_class():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1}), (:Cat {id: 2})")
    g.define_ontology(
        {
            "classes": {
                "Animal": {"abstract": True},
                "Pet": {"abstract": True, "is_a": "Animal"},
                "Dog": {"is_a": "Pet"},
                "Cat": {"is_a": "Animal"},
                "Ghost": {"abstract": True},
            }
        }
    )
    listed = "is an abstract ontology class \u2014 create one of:"
    cases = [
        # The concrete classes below, sorted; an abstract one between is not listed.
        ("CREATE (:Animal {id: 9})", f"'Animal' {listed} Cat, Dog"),
        ("CREATE (:Pet {id: 9})", f"'Pet' {listed} Dog"),
        ("CREATE (:Ghost {id: 9})", "'Ghost' is an abstract ontology class and cannot hold nodes"),
        # MERGE and a CREATE over unwound rows create nodes the same way.
        ("MERGE (:Ghost {id: 9})", "'Ghost' is an abstract ontology class and cannot hold nodes"),
        ("UNWIND [7, 8] AS i CREATE (:Animal {id: i})", f"'Animal' {listed} Cat, Dog"),
    ]
    for query, message in cases:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(query)
        assert str(info.value).endswith(message), query
    assert g.cypher("MATCH (n) RETURN count(n) AS c").scalar() == 2
    # A concrete class still takes nodes.
    g.cypher("CREATE (:Dog {id: 3})")
    assert g.cypher("MATCH (n:Dog) RETURN count(n) AS c").scalar() == 2
