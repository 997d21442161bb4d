"""define_schema / clear_schema, and what a saved graph keeps of its declarations."""

import os
import signal
import subprocess
import sys
import warnings

import pytest

import tessel
from tessel import KnowledgeGraph

ACCOUNT = {"nodes": {"Account": {"required": ["name"], "primary_key": "id", "unique": [["email"]]}}}


def create(g, text):
    return g.cypher(text)


def test_declared_schema_is_enforced_and_survives_save_and_load(tmp_path):
    g = KnowledgeGraph()
    assert g.define_schema(ACCOUNT) is g
    create(g, "CREATE (:Account {id: 1, name: 'a', email: 'x'})")
    with pytest.raises(tessel.ConstraintViolationError, match="NOT NULL constraint on Account.name"):
        create(g, "CREATE (:Account {id: 2, email: 'y'})")
    path = str(tmp_path / "g.tqz")
    g.save(path)
    for loaded in (tessel.load(path), tessel.from_bytes(g.to_bytes())):
        with pytest.raises(tessel.ConstraintViolationError, match="UNIQUE constraint on Account.email"):
            create(loaded, "CREATE (:Account {id: 3, name: 'c', email: 'x'})")
        loaded.clear_schema()
        create(loaded, "CREATE (:Account {id: 4, email: 'z'})")


@pytest.mark.parametrize(
    "document, error, text",
    [
        ("not a dict", TypeError, None),
        ({"nodes": {"A": {"requird": ["x"]}}}, KeyError, "requird"),
        ({"Account": {"required": ["x"]}}, KeyError, "inside a 'nodes' wrapper"),
        ({"nodes": {"A": {"required": "x"}}}, TypeError, "must be a list of property names"),
    ],
)
def test_refused_dictionaries_install_nothing(document, error, text):
    g = KnowledgeGraph()
    with pytest.raises(error) as caught:
        g.define_schema(document)
    if text is not None:
        assert text in str(caught.value)
    create(g, "CREATE (:A {id: 1})")


def test_replace_warns_about_the_constraints_it_stops_enforcing():
    g = KnowledgeGraph()
    g.define_schema(ACCOUNT)
    with pytest.warns(UserWarning, match=r"define_schema\(replace=True\) stops enforcing \d+ constraint\(s\)"):
        g.define_schema({"nodes": {"Other": {}}}, replace=True)
    create(g, "CREATE (:Account {id: 1, email: 'x'}), (:Account {id: 2, email: 'x'})")

    # A warning turned into an error leaves the schema as it was.
    h = KnowledgeGraph()
    h.define_schema(ACCOUNT)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            h.define_schema({"nodes": {"Other": {}}}, replace=True)
    with pytest.raises(tessel.ConstraintViolationError):
        create(h, "CREATE (:Account {id: 1, email: 'x'})")


def test_automatic_ids_continue_after_save_and_load(tmp_path):
    g = KnowledgeGraph()
    create(g, "CREATE (:P {id: 7}), (:P {name: 'b'}), (:Q {id: 5000000000}), (:Q {name: 'q'})")
    loaded = tessel.from_bytes(g.to_bytes())
    create(loaded, "CREATE (:P {name: 'c'})")
    ids = loaded.cypher("MATCH (p:P) RETURN p.id AS id ORDER BY id", to_df=True)["id"].tolist()
    assert ids == [7, 8, 10]


def run_killed_child(path, body):
    """Runs `body` on a durable graph opened at `path` in a child that is then
    killed, so nothing but the write-ahead log can carry what it did."""
    script = "import os, signal, sys, tessel\ng = tessel.open(sys.argv[1])\n" + body + (
        "\nos.kill(os.getpid(), signal.SIGKILL)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], env=dict(os.environ), timeout=60)
    assert done.returncode == -signal.SIGKILL


def test_schema_changes_on_a_durable_graph_replay_after_a_kill(tmp_path):
    path = str(tmp_path / "g.tqz")
    run_killed_child(path, f"g.define_schema({ACCOUNT!r})\ng.cypher(\"CREATE (:Account {{id: 1, name: 'a', email: 'x'}})\")")
    g = tessel.open(path)
    with pytest.raises(tessel.ConstraintViolationError, match="UNIQUE constraint on Account.email"):
        create(g, "CREATE (:Account {id: 3, name: 'c', email: 'x'})")
    with pytest.raises(tessel.ConstraintViolationError, match="NOT NULL constraint on Account.name"):
        create(g, "CREATE (:Account {id: 2, email: 'y'})")
    del g

    # A merge and then a clear, each in its own commit: the last one wins.
    run_killed_child(path, 'g.define_schema({"nodes": {"B": {"required": ["w"]}}})\ng.clear_schema()')
    g = tessel.open(path)
    create(g, "CREATE (:Account {id: 2, email: 'x'}), (:B {id: 1})")
    del g

    run_killed_child(path, 'g.define_schema({"nodes": {"B": {"required": ["w"]}}})')
    g = tessel.open(path)
    with pytest.raises(tessel.ConstraintViolationError, match="NOT NULL constraint on B.w"):
        create(g, "CREATE (:B {id: 2})")
