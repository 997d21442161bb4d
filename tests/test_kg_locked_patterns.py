"""Pattern labels and keys against a locked schema, checked before a query runs."""

import re

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


def locked():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person:Admin {id: 1, name: 'Al', age: 42}), (:Company {id: 2, name: 'Acme'})")
    g.define_schema({"nodes": {"Person": {"optional": ["nick"]}}})
    g.lock_schema()
    return g


@pytest.mark.parametrize(
    "query, message",
    [
        ("MATCH (n:Persn) RETURN n", "Unknown node type 'Persn'. Did you mean 'Person'?\n  Valid types: Company, Person"),
        ("MATCH (n:Person {agee: 42}) RETURN n",
         "Unknown property 'agee' on Person. Did you mean 'age'?\n  Valid properties: age, name"),
        ("OPTIONAL MATCH (n:Company {zip: 1}) RETURN n", "Unknown property 'zip' on Company.\n  Valid properties: name"),
        ("MATCH (n:Person) WHERE EXISTS { (n)-->(:Robot) } RETURN n", "Unknown node type 'Robot'"),
        ("CREATE (n:Person {zzz: 1})", "Unknown property 'zzz' on Person.\n  Valid properties: age, name"),
        ("MERGE (n:Person {zzz: $v})",
         "Unknown property 'zzz' on Person.\n  Valid properties: age, name\n  The value supplied for 'zzz' was null. If "
         "this key came from a data row rather than a typo, MERGE cannot key on null — filter the row or supply a "
         "value."),
    ],
)
def test_a_locked_schema_refuses_unknown_labels_and_keys(query, message):
    g = locked()
    with pytest.raises(tessel.SchemaError, match=re.escape(message) + ("$" if "\n" in message else "")):
        g.cypher(query, params={"v": None})
    # Unlocked, the same reads match nothing with a warning instead.
    g.unlock_schema()
    if query.startswith(("MATCH", "OPTIONAL")):
        assert g.cypher(query).to_list() in ([], [{"n": None}])


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (n:Admin) RETURN n.id AS id",  # a secondary label
        "MATCH (n:Person {title: 'Al'}) RETURN n.id AS id",  # built in on every type
        "MATCH (n:Person {nick: 'x'}) RETURN n.id AS id",  # declared by the schema
        "MATCH (n:Person {age: 42}) RETURN n.id AS id",
        "MATCH (n {zzz: 1}) RETURN n.id AS id",  # no label: nothing to check against
    ],
)
def test_a_locked_schema_accepts_what_the_graph_knows_or_declares(query):
    locked().cypher(query)


def test_a_locked_write_may_key_on_the_id_alias():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2], "label": ["a", "b"]}), "Item", "pid", "label")
    g.lock_schema()
    assert g.cypher("MERGE (n:Item {pid: 1}) RETURN n.title AS t").to_list() == [{"t": "a"}]
