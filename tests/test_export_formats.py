"""export() and export_string() for other tools: D3 JSON and the two-file
CSV; to_text()."""

import json

import pandas as pd
import pytest

from tessel import KnowledgeGraph


def graph():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, title: 'A, B', x: 3.0, tiny: 0.0000001, d: date('2020-01-02'),"
        " at: localdatetime('2020-01-02T03:04:05.250'), s: 'l1\nl2'}),"
        " (b:P {id: 2, title: 'b'}), (c:Q {id: 3}),"
        " (a)-[:R {source: 'no', w: 1}]->(b), (b)-[:R]->(c), (c)-[:S]->(c)"
    )
    g.cypher("MATCH (n:P {id: 99}) DELETE n")
    return g


def test_d3_document_links_by_written_position():
    g = KnowledgeGraph()
    g.cypher("CREATE (:T {id: 0})")
    g.cypher("MATCH (n:T) DELETE n")  # leaves a vacant slot before the nodes below
    g.cypher("CREATE (a:T {id: 1}), (b:T {id: 2}), (a)-[:R]->(b)")
    doc = json.loads(g.export_string())
    assert [n["id"] for n in doc["nodes"]] == [1, 2]
    assert doc["links"] == [{"source": 0, "target": 1, "type": "R"}]

    doc = json.loads(graph().export_string("d3"))
    a = doc["nodes"][0]
    assert a == {"id": 1, "type": "P", "title": "A, B", "x": 3, "tiny": 0.0000001, "d": "2020-01-02",
                 "at": "2020-01-02T03:04:05.250", "s": "l1\nl2"}
    assert {"source": 0, "target": 1, "type": "R", "w": 1} in doc["links"]
    empty = KnowledgeGraph().export_string()
    assert empty == '{\n  "nodes": [\n    \n  ],\n  "links": [\n    \n  ]\n}'


def test_selection_and_two_file_csv(tmp_path):
    g = graph()
    doc = json.loads(g.select("P").export_string())
    assert len(doc["nodes"]) == 2 and [l["type"] for l in doc["links"]] == ["R"]
    g.export(str(tmp_path / "out.csv"))
    assert not (tmp_path / "out.csv").exists()
    nodes = pd.read_csv(tmp_path / "out_nodes.csv", dtype=str, keep_default_na=False)
    edges = pd.read_csv(tmp_path / "out_edges.csv", dtype=str, keep_default_na=False)
    assert list(nodes.columns) == ["id", "type", "title"] and "A, B" in nodes["title"].tolist()
    assert set(edges["source"]) <= set(nodes["id"]) and len(edges) == 3
    with pytest.raises(ValueError, match="export_string\\(\\) cannot produce 'csv'"):
        g.export_string("csv")
    with pytest.raises(ValueError, match="Unknown export format: 'xml'"):
        g.export(str(tmp_path / "x"), format="xml")
    g.export(str(tmp_path / "g.json"))
    assert json.loads((tmp_path / "g.json").read_text())["nodes"]


def test_text_listing_is_content_ordered():
    one = KnowledgeGraph()
    one.cypher("CREATE (:P {id: 2, title: 'B'}), (:P {id: 10}), (:P {id: 1, title: 'Alice', age: 30, city: 'Oslo',"
               " type: 'x'})")
    one.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K {since: 2020}]->(b), (b)-[:A]->(a)")
    two = KnowledgeGraph()
    two.cypher("CREATE (:P {id: 1, title: 'Alice', age: 30, city: 'Oslo', type: 'x'}), (:P {id: 10}),"
               " (:P {id: 2, title: 'B'})")
    two.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (b)-[:A]->(a), (a)-[:K {since: 2020}]->(b)")
    text = one.to_text()
    assert text == two.to_text()
    assert text == ("# P (3 node(s))\n  1 | Alice | age=30, city=Oslo\n  10 | P_10\n  2 | B\n\n"
                    "# edges (2)\n  (2)-[A]->(1)\n  (1)-[K]->(2) {since=2020}\n")
    assert KnowledgeGraph().to_text() == ""
