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


LOCKED = "\n  (the schema is locked \u2014 call unlock_schema() to make this a warning instead)"


def declared():
    """Person with a typed age, a node schema (a typed score, an optional nick,
    a unique email) and a validity declaration whose to bound no node carries
    yet; Prod with a time series."""
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, name: 'Al', age: 42, score: 2.5, valid_from: date('2020-01-01')})")
    g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.age IS :: INTEGER")
    g.define_schema({"nodes": {"Person": {"optional": ["nick"], "unique": [["email"]], "types": {"score": "float"}}}})
    g.set_temporal("Person", "valid_from", "valid_to")
    g.add_nodes(pd.DataFrame({"id": [7, 7], "name": ["p", "p"], "date": ["2020-01", "2020-02"], "output": [1.0, 2.0]}),
                "Prod", "id", "name", timeseries={"time": "date", "channels": ["output"]})
    return g


# (query, its warning): under the lock an unknown property and a comparison
# its declared type contradicts refuse the query; unlocked they warn.
REFUSED = [
    ("MATCH (n:Person) RETURN n.agee AS x",
     "RETURN projects property 'agee' which no Person node has \u2014 every value will be null. Did you mean 'age'?",
     "Unknown property 'agee' on Person, referenced in RETURN. Did you mean 'age'?\n"
     "  Valid properties: age, name, score, valid_from"),
    ("MATCH (n:Person) WHERE n.zip = 1 RETURN n.id AS x",
     "WHERE references property 'zip' which no Person node has \u2014 the comparison is null (always false), so this "
     "filters out every row.",
     "Unknown property 'zip' on Person, referenced in WHERE.\n  Valid properties: age, name, score, valid_from"),
    ("MATCH (n:Person) WHERE n.age = '3' RETURN n.id AS x",
     "WHERE compares n.age (declared INTEGER) with '3' \u2014 cross-type values are never equal, so this filters out "
     "every row that has the property.", None),
]


@pytest.mark.parametrize("query, warning, refusal", REFUSED)
def test_a_locked_schema_refuses_unknown_properties_and_declared_type_contradictions(query, warning, refusal):
    g = declared()
    assert g.cypher(query).warnings == [warning]
    g.lock_schema()
    with pytest.raises(tessel.SchemaError) as err:
        g.cypher(query)
    assert str(err.value) == "Schema error: " + (refusal or warning) + LOCKED


@pytest.mark.parametrize(
    "query, warnings",
    [
        # declared but carried by no node yet: a warning, never a refusal
        ("MATCH (n:Person) RETURN n.nick AS x",
         ["RETURN projects property 'nick' which no Person node has \u2014 every value will be null."]),
        ("MATCH (n:Person) RETURN n.email AS x",
         ["RETURN projects property 'email' which no Person node has \u2014 every value will be null."]),
        ("MATCH (n:Person) RETURN n.valid_to AS x",
         ["RETURN projects property 'valid_to' which no Person node has \u2014 every value will be null."]),
        ("MATCH (n:Person {email: 'x'}) RETURN n.id AS x", []),
        # a null test of a declared property says nothing
        ("MATCH (n:Person) WHERE n.nick IS NULL RETURN n.id AS x", []),
        # a schema's field type warns but never refuses
        ("MATCH (n:Person) WHERE n.score = 'x' RETURN n.id AS x",
         ["WHERE compares n.score (schema-defined float) with 'x' \u2014 cross-type values are never equal, so this "
          "filters out every row that has the property."]),
        # a time-series channel is read by the ts_ functions, not as a property
        ("MATCH (n:Prod) RETURN ts_sum(n.output) AS x", []),
    ],
)
def test_a_locked_schema_takes_what_the_graph_declares(query, warnings):
    g = declared()
    g.lock_schema()
    assert g.cypher(query).warnings == warnings


def test_a_locked_write_takes_values_of_the_recorded_type_and_the_declared_fields():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {id: 1, name: 'Al', age: 42, born: date('1980-01-01'), since: date('2000-01-01'), "
        "zip: 'x', code: 'y'})"
    )
    g.define_schema({"nodes": {"Person": {"required": ["zip"], "unique": [["code"]]}}})
    g.set_temporal("Person", "since", "until")
    g.lock_schema()
    refusals = [
        ("CREATE (:Person {id: 2, zip: 'z', age: 1.5})", "Schema violation: Person.age expects integer, got float."),
        ("CREATE (:Person {id: 2, zip: 'z', born: 'soon'})", "Schema violation: Person.born expects datetime, got string."),
        ("MATCH (n:Person) SET n.age = 'old'", "Schema violation: Person.age expects integer, got string."),
    ]
    for query, message in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(query)
        assert str(err.value).endswith(message), query
    # A Null passes a typed property; the validity bounds pass untyped.
    g.cypher("CREATE (:Person {id: 3, zip: 'z', age: null, until: date('2030-01-01')})")
    g.cypher("MATCH (n:Person {id: 3}) SET n.age = 7, n.until = null")
    assert g.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar() == 2
