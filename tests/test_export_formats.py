"""export() and export_string() for other tools: D3 JSON and the two-file
CSV; to_text()."""

import json
import sqlite3
import subprocess

import networkx
import pandas as pd
import pytest

import tessel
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


def sql_graph(**storage):
    g = KnowledgeGraph(**storage)
    g.add_nodes(pd.DataFrame({"person_id": [2, 10, 1], "name": ["O'Brien", "b", "c"],
                              "score": [1, 2.5, float("nan")], "Score": ["x", None, None]}),
                "Person", "person_id", "name")
    g.cypher("CREATE (:Doc {id: 'd1', title: 'D', type: 5, at: date('2024-01-31'), f: 3.0,"
             " dur: duration({months: 1, days: 2, seconds: 3}), ok: true})")
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}), (d:Doc) CREATE (a)-[:Person {w: 1}]->(b),"
             " (a)-[:cites {source_id: 'own', git_sha: 'abc'}]->(d), (d)-[:CITES]->(a)")
    return g


def test_sql_script_loads_in_sqlite(tmp_path):
    g = sql_graph()
    script = g.export_string("sqlite")
    assert script.startswith(f"-- tessel {tessel.__version__} SQL export\n-- Ingest with: sqlite3 target.db"
                             " < this-file.sql\n-- 2 node type(s), 4 node(s) exported.\n")
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    tables = {name: db.execute(f'SELECT COUNT(*) FROM "{name}"').fetchone()[0]
              for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    # "cites" and "CITES" are one name to SQLite; Person the relationship
    # type shares its name with a node type.
    assert tables == {"Person": 3, "Doc": 1, "Person_edge": 1, "CITES": 1, "cites_2": 1}
    # Columns come in byte order, so "Score" keeps its name and "score" takes the suffix.
    rows = db.execute('SELECT id, title, person_id, name, score_2, Score FROM Person').fetchall()
    assert rows == [(1, "c", 1, "c", None, None), (10, "b", 10, "b", 2.5, None), (2, "O'Brien", 2, "O'Brien", 1.0, "x")]
    assert db.execute("SELECT type, at, f, dur, ok FROM Doc").fetchone() == (
        "5", "2024-01-31", 3.0, '{"months":1,"days":2,"seconds":3}', 1)
    assert db.execute("SELECT source_id, target_id, source_id_2 FROM cites_2").fetchone() == ("1", "d1", "own")
    assert "git_sha" not in [c[1] for c in db.execute("PRAGMA table_info(cites_2)")]
    kinds = {c[1]: c[2] for c in db.execute("PRAGMA table_info(Person)")}
    assert kinds["id"] == "INTEGER" and kinds["score_2"] == "REAL" and kinds["Score"] == "TEXT"
    assert "f REAL" not in script and '"f" REAL' in script and "3.0, " in script
    assert 'CREATE INDEX "idx_Person_edge_source_id" ON "Person_edge" ("source_id");' in script

    # The command-line loader reads the file the export writes, stopping at
    # the first error.
    g.export(str(tmp_path / "g.sql"))
    done = subprocess.run(["sqlite3", "-bail", str(tmp_path / "t.db")], stdin=open(tmp_path / "g.sql"),
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == ""


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_sql_script_of_a_stored_graph_equals_the_memory_graphs(tmp_path, storage):
    # The link tables read each relationship's properties back from the
    # storage when they are written, after their columns were settled.
    root = str(tmp_path / "g")
    g = sql_graph(storage=storage, path=root) if storage == "disk" else sql_graph(storage=storage)
    g.cypher("MATCH (a:Person {id: 10}), (b:Person {id: 1}) CREATE (a)-[:Person {w: 2.5, note: 'x'}]->(b)")
    if storage == "disk":
        g.save()
    else:
        root += ".tqz"
        g.save(root)
    memory = sql_graph()
    memory.cypher("MATCH (a:Person {id: 10}), (b:Person {id: 1}) CREATE (a)-[:Person {w: 2.5, note: 'x'}]->(b)")
    expected = memory.export_string("sqlite")
    assert '"note" TEXT,\n  "w" REAL\n' in expected and "'Person', '1', 'Person', '2', NULL, 1);" in expected
    assert g.export_string("sqlite") == expected
    assert tessel.load(root).export_string("sqlite") == expected


def test_sql_script_of_selection_and_empty_graph():
    g = sql_graph()
    script = g.select("Person").export_string("sqlite")
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    names = {n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert names == {"Person", "Person_edge"}
    # A link table named like a node table, and a node type named like an
    # index, still load: later names take a suffix.
    clash = KnowledgeGraph()
    clash.cypher("CREATE (a:K {id: 1})-[:K]->(b:K_edge {id: 2}), (:idx_K_id {id: 3})")
    db = sqlite3.connect(":memory:")
    db.executescript(clash.export_string("sqlite"))
    assert sorted(n for (n,) in db.execute("SELECT name FROM sqlite_master")) == [
        "K", "K_edge", "K_edge_2", "idx_K_edge_2_source_id", "idx_K_edge_2_target_id", "idx_K_edge_id",
        "idx_K_id", "idx_K_id_2", "idx_idx_K_id_id"]
    odd = KnowledgeGraph()
    odd.cypher("CREATE (:T {id: 1, big: 1e21, neg: -0.0, l: [1, 'x'], p: point({latitude: 1.0, longitude: 2.5})})")
    assert ("VALUES (1, 'T_1', 1000000000000000000000.0, '[1,\"x\"]', -0.0, '{\"lat\":1,\"lon\":2.5}');"
            in odd.export_string("sqlite"))
    assert KnowledgeGraph().export_string("sqlite") == (
        f"-- tessel {tessel.__version__} SQL export\n-- Ingest with: sqlite3 target.db < this-file.sql\n"
        "-- 0 node type(s), 0 node(s) exported.\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\nCOMMIT;\n")


def xml_graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 1, title: 'A & B\tc', s: 'say \"hi\"', ctl: 'x\u0001'}), (b:P {id: 2}),"
             " (c:Q {id: 3}), (a)-[:R {w: 1}]->(b), (b)-[:R]->(c), (a)-[:S]->(c)")
    return g


def test_graphml_and_gexf_open_in_networkx(tmp_path):
    g = xml_graph()
    g.export(str(tmp_path / "g.graphml"))
    g.export(str(tmp_path / "g.gexf"))
    g.export(str(tmp_path / "g.other"))  # an unknown extension writes GraphML
    ml = networkx.read_graphml(tmp_path / "g.graphml")
    assert (ml.number_of_nodes(), ml.number_of_edges()) == (3, 3)
    a = ml.nodes["n0"]
    assert (a["type"], a["title"], a["label"], a["id"]) == ("P", "A & B\tc", "A & B\tc", "1")
    assert {"s": 'say "hi"', "ctl": "x\u0001"}.items() <= json.loads(a["properties"]).items()
    assert "properties" not in ml.nodes["n1"]
    assert json.loads(ml.edges["n0", "n1"]["properties"]) == {"w": 1}
    assert ml.edges["n0", "n1"]["connection_type"] == "R"
    assert networkx.read_graphml(tmp_path / "g.other").number_of_nodes() == 3
    gx = networkx.read_gexf(tmp_path / "g.gexf", version="1.2draft")
    assert (gx.number_of_nodes(), gx.number_of_edges()) == (3, 3)
    assert gx.nodes["0"]["label"] == "A & B\tc" and gx.nodes["2"]["type"] == "Q"
    text = g.export_string("graphml")
    assert "<data key=\"node_title\">A &amp; B&#9;c</data>" in text
    assert "say \\&quot;hi\\&quot;" in text and "x\\u0001" in text

    # Edge numbers follow what is written: the selection drops P->Q links.
    sub = g.select("P").export_string("graphml")
    assert '<edge id="e0" source="n0" target="n1">' in sub and 'id="e1"' not in sub
    assert '<edge id="0" source="0" target="1">' in g.select("P").export_string("gexf")


def test_xml_exports_refuse_what_xml_cannot_carry(tmp_path):
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'bad\u0001'})")
    for fmt in ("graphml", "gexf"):
        with pytest.raises(ValueError, match="XML export cannot represent character U\\+0001"):
            g.export_string(fmt)
        with pytest.raises(ValueError, match="U\\+0001"):
            g.export(str(tmp_path / f"g.{fmt}"))
        assert not (tmp_path / f"g.{fmt}").exists()
    empty = KnowledgeGraph()
    assert empty.export_string("graphml").endswith('<graph id="G" edgedefault="directed">\n  </graph>\n</graphml>\n')
    assert empty.export_string("gexf").endswith(
        "    </attributes>\n    <nodes>\n    </nodes>\n    <edges>\n    </edges>\n  </graph>\n</gexf>\n")
    assert len(empty.export_string("graphml")) == 934 + len("  </graph>\n</graphml>\n")


@pytest.mark.parametrize("name, fmt, starts", [
    ("g.json", None, "{"),          # D3 JSON
    ("g.JSON", None, "<?xml"),      # the suffix test is case-sensitive: GraphML
    ("noext", None, "<?xml"),
    ("g.txt", "json", "{"),
    ("g.txt", "graphml", "<?xml"),
])
def test_export_format_follows_the_exact_word_or_suffix(tmp_path, name, fmt, starts):
    xml_graph().export(str(tmp_path / name), format=fmt)
    assert (tmp_path / name).read_text().startswith(starts)


@pytest.mark.parametrize("call, message", [
    (lambda g, p: g.export(str(p / "g.nq"), format="NQ"),
     "Unknown export format: 'NQ'. Supported: graphml, gexf, d3, json, csv, sqlite, nq, trig"),
    (lambda g, p: g.export(str(p / "g.json"), format="JSON"),
     "Unknown export format: 'JSON'. Supported: graphml, gexf, d3, json, csv, sqlite, nq, trig"),
    (lambda g, p: g.export_string("GraphML"), "Unknown export format: 'GraphML'. Supported: graphml, gexf, d3, json, sqlite"),
])
def test_export_format_words_are_compared_exactly(tmp_path, call, message):
    with pytest.raises(ValueError) as caught:
        call(xml_graph(), tmp_path)
    assert str(caught.value) == message
    assert list(tmp_path.iterdir()) == []
