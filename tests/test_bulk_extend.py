"""extend: another graph merged into this one in place, with its labels,
relationships and validity declarations."""

import warnings

import networkx as nx
import pandas as pd
import pytest

import tessel

REPORT_KEYS = [
    "operation",
    "nodes_created",
    "nodes_updated",
    "nodes_skipped",
    "edges_created",
    "edges_updated",
    "edges_skipped",
    "node_types_merged",
    "connection_types_merged",
    "labels_unioned",
    "processing_time_ms",
]


def people(rows, edges=()):
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame(rows), "Person", "id", "name")
    if edges:
        g.add_connections(pd.DataFrame(edges, columns=["src", "tgt", "w"]), "KNOWS", "Person", "src", "Person", "tgt")
    return g


def records(g, query, names):
    result = g.cypher(query)
    return [dict(zip(names, row)) for row in zip(*(result.column(n) for n in names))]


def state(g):
    nodes = records(g, "MATCH (p:Person) RETURN p.id AS id, p.name AS name, p.age AS age ORDER BY id", ["id", "name", "age"])
    edges = records(g, "MATCH (a)-[k:KNOWS]->(b) RETURN a.id AS a, b.id AS b, k.w AS w ORDER BY a, b", ["a", "b", "w"])
    return nodes, edges


@pytest.fixture
def pair():
    target = people({"id": [1, 2], "name": ["Ann", "Bob"], "age": [30, 40]}, [(1, 2, 1.0)])
    source = people({"id": [2, 3], "name": ["Bobby", "Cy"], "age": [None, 50]}, [(1, 2, 5.0), (2, 3, 2.0)][1:])
    source.add_nodes(pd.DataFrame({"id": ["acme"]}), "Company", "id")
    source.add_connections(
        pd.DataFrame({"p": [3], "c": ["acme"]}), "WORKS_AT", "Person", "p", "Company", "c"
    )
    source.add_label("Person", [2, 3], "Admin")
    return target, source


def test_merge_unions_nodes_labels_and_relationships(pair):
    target, source = pair
    report = target.extend(source)
    assert list(report) == REPORT_KEYS + ["has_errors"]
    assert report["operation"] == "extend" and report["has_errors"] is False
    assert (report["nodes_created"], report["nodes_updated"], report["nodes_skipped"]) == (2, 1, 0)
    assert (report["edges_created"], report["node_types_merged"], report["connection_types_merged"]) == (2, 2, 2)
    assert report["labels_unioned"] == 2
    nodes, edges = state(target)
    # update: the incoming name wins, a missing incoming value keeps the stored one
    assert nodes[1] == {"id": 2, "name": "Bobby", "age": 40}
    assert [(e["a"], e["b"]) for e in edges] == [(1, 2), (2, 3)]
    assert sorted(target.cypher("MATCH (n:Admin) RETURN n.id AS id").column("id")) == [2, 3]
    # The source is untouched.
    assert state(source)[0][0]["name"] == "Bobby" and source.cypher("MATCH (n) RETURN count(n) AS c").column("c") == [3]
    # Counts and degrees agree with networkx over the union of both edge lists.
    oracle = nx.DiGraph([(1, 2), (2, 3), (3, "acme")])
    merged = target.cypher("MATCH (a)-[]->(b) RETURN a.id AS a, b.id AS b").to_df()
    assert nx.DiGraph(list(merged.itertuples(index=False, name=None))).edges == oracle.edges


def test_conflict_modes(pair):
    target, source = pair
    none, update = people({"id": [2], "name": ["B"]}), people({"id": [2], "name": ["B"]})
    assert none.extend(source)["nodes_updated"] == update.extend(source, "update")["nodes_updated"] == 1
    assert state(none) == state(update)
    skipped = target.extend(source, "skip")
    assert (skipped["nodes_created"], skipped["nodes_updated"], skipped["has_errors"]) == (2, 0, False)
    assert state(target)[0][1]["name"] == "Bob"


def test_refusals_leave_the_target_as_it_was(pair):
    target, source = pair
    before = state(target)
    with pytest.raises(tessel.ArgumentError, match="Invalid argument: Unknown conflict handling mode: 'Update'. "
                       "Valid options: 'update' \\(default\\), 'replace', 'skip', 'preserve', 'sum'"):
        target.extend(source, "Update")
    with pytest.raises(TypeError):
        target.extend({"nodes": []})
    assert state(target) == before
    mapped = tessel.KnowledgeGraph(storage="mapped")
    for into, other, side in ((mapped, source, "target"), (target, mapped, "source")):
        with pytest.raises(tessel.ArgumentError, match=f"but the {side} graph is mapped/disk-backed"):
            into.extend(other)
    assert state(target) == before


def test_extending_a_graph_with_itself_matches_every_node(pair):
    target, _ = pair
    before = state(target)
    report = target.extend(target)
    assert (report["nodes_created"], report["nodes_updated"], report["edges_created"]) == (0, 2, 0)
    assert state(target) == before


def test_embedding_stores_are_named_and_left_behind(pair):
    target, source = pair
    source.set_embeddings("Person", "name", {2: [1.0, 0.0], 3: [0.0, 1.0]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        target.extend(source)
    assert [str(w.message) for w in caught if "embedding store" in str(w.message)] == [
        "extend: the source graph has 1 embedding store(s) which are NOT merged. Re-run "
        "set_embeddings()/add_embeddings() on the merged graph to rebuild them."
    ]


def test_validity_declarations_are_copied_unless_they_conflict():
    rows = {"id": [1], "name": ["A"], "start": ["2020-01-01"], "stop": ["2021-01-01"]}
    declare = "CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: '%s'})"
    source = people(rows)
    source.cypher(declare % "half_open")
    fresh = people({"id": [9], "name": ["Z"]})
    assert "errors" not in fresh.extend(source)
    assert "Person" in str(fresh.cypher("CALL db.temporal.declarations()").to_df().to_dict("records"))
    conflicting = people(rows)
    conflicting.cypher(declare % "closed")
    report = conflicting.extend(source)
    assert report["has_errors"] is True
    assert report["errors"][0].startswith("the temporal declaration of node label 'Person' was not copied: ")


EXTEND_WRITER = r"""
import sys
import pandas as pd
import tessel
g = tessel.open(sys.argv[1], durable="full")
g.add_nodes(pd.DataFrame({"id": [1], "name": ["Ann"]}), "Person", "id", "name")
other = tessel.KnowledgeGraph()
other.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["Anna", "Bo"]}), "Person", "id", "name")
other.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "KNOWS", "Person", "s", "Person", "t")
other.add_label("Person", [2], "Admin")
g.extend(other)
print("committed", flush=True)
sys.stdin.read()
"""


def test_extend_is_logged(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(EXTEND_WRITER, path)
    g = tessel.open(path, durable="full")
    assert g.cypher("MATCH (a:Person)-[:KNOWS]->(b:Admin) RETURN a.name AS a, b.name AS b").to_df().to_dict(
        "records"
    ) == [{"a": "Anna", "b": "Bo"}]


def test_a_label_union_checks_a_declaration_bounded_by_the_title():
    target = people({"id": [1, 2], "name": ["2020-01-01", "Bob"]})
    target.add_label("Person", [1], "Admin")
    target.cypher("CALL db.temporal.declare({node: 'Admin', from: 'title', to: 'until', convention: 'closed'})")
    source = people({"id": [2], "name": ["Bobby"]})
    source.add_label("Person", [2], "Admin")
    with pytest.raises(tessel.ArgumentError, match="extend: node '2', property 'title': the from bound 'Bobby' "
                       "\\(STRING\\) is not a date, a datetime or an ISO date string"):
        target.extend(source)
    assert records(target, "MATCH (n:Admin) RETURN n.id AS id", ["id"]) == [{"id": 1}]
