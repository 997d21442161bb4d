"""export_csv(): the CSV tree (node and connection files, manifest.json,
blueprint.json), read back with pandas and the manifest reader."""

import datetime
import json
import os
import re

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


def read_csv(path):
    return pd.read_csv(path, dtype=str, keep_default_na=False)


def people():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Smith, J.', age: 30, note: '', quote: 'say \"hi\"', slash: '\\\\x',"
        " born: date('1990-05-01'), at: localdatetime('2024-01-31T12:00:00.005'), tags: [1, 2],"
        " d: duration({months: 1, days: 2, seconds: 3}), loc: point({latitude: 52.5, longitude: 13.4}),"
        " f: 3.0, tiny: 0.0000001}),"
        " (b:Person {id: 2, title: 'Bo', age: 41, multi: 'two\nlines'}),"
        " (c:Company {id: 'c1', title: 'Acme'}),"
        " (s:School {id: 's1'}),"
        " (a)-[:KNOWS {since: 2001}]->(b),"
        " (a)-[:WORKS_AT {target_id: 'x'}]->(c),"
        " (b)-[:WORKS_AT]->(s),"
        " (c)-[:KNOWS]->(a)"
    )
    return g


def test_tree_files_cells_and_report(tmp_path, capsys):
    out = tmp_path / "tree"
    result = people().export_csv(str(out), verbose=True)
    assert result == {
        "output_dir": str(out),
        "nodes": {"Company": 1, "Person": 2, "School": 1},
        "connections": {"KNOWS": 2, "WORKS_AT": 2},
        "files_written": 8,
    }
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == f"Exporting to {out}..."
    assert "  nodes/Person.csv: 2 nodes, 12 properties" in printed
    assert "  connections/KNOWS.Company.csv: 1 edges" in printed
    assert printed[-3:] == ["  blueprint.json", "  manifest.json", "Done: 4 nodes, 4 edges, 8 files written"]

    text = (out / "nodes" / "Person.csv").read_text()
    assert text.splitlines()[0] == "id,title,age,at,born,d,f,loc,multi,note,quote,slash,tags,tiny"
    assert text.endswith("\n") and "\r" not in text
    assert '"Smith, J."' in text and '"say ""hi"""' in text and '"two\nlines"' in text
    assert '"{""days"":2,""months"":1,""seconds"":3}"' in text and '"point(52.5, 13.4)"' in text
    assert '"[1,2]"' in text and "2024-01-31T12:00:00.005" in text

    person = read_csv(out / "nodes" / "Person.csv").set_index("id")
    assert person.loc["1", "note"] == "\\e" and person.loc["2", "note"] == ""
    assert person.loc["1", "slash"] == "\\\\x"
    assert person.loc["1", "f"] == "3" and person.loc["1", "tiny"] == "0.0000001"
    assert person.loc["1", "born"] == "1990-05-01" and person.loc["2", "multi"] == "two\nlines"

    # KNOWS has two source types, so two files; WORKS_AT has one, with a
    # property named after an endpoint column.
    assert sorted(os.listdir(out / "connections")) == ["KNOWS.Company.csv", "KNOWS.Person.csv", "WORKS_AT.csv"]
    works = read_csv(out / "connections" / "WORKS_AT.csv")
    assert list(works.columns) == ["_kg_source_id", "_kg_source_type", "_kg_target_id", "_kg_target_type", "target_id"]
    assert sorted(zip(works["_kg_target_type"], works["target_id"])) == [("Company", "x"), ("School", "")]

    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["format"] == "tessel-export/1"
    assert manifest["node_types"]["Company"]["id_kind"] == "String"
    assert manifest["relationship_types"]["KNOWS"]["count"] == 2
    assert manifest["relationship_types"]["WORKS_AT"]["sources"]["Person"]["targets"] == ["Company", "School"]

    blueprint = json.loads((out / "blueprint.json").read_text())
    assert blueprint["settings"] == {"manifest": "manifest.json", "root": "."}
    spec = blueprint["nodes"]["Person"]
    assert spec["csv"] == "nodes/Person.csv" and spec["pk"] == "id" and spec["title"] == "title"
    assert spec["properties"]["id"] == "int" and spec["properties"]["loc"] == "point"
    works_spec = spec["connections"]["junction_edges"]["WORKS_AT"]
    assert works_spec["target"] == ["Company", "School"]
    assert works_spec["target_type_column"] == "_kg_target_type" and works_spec["source_fk"] == "_kg_source_id"
    assert blueprint["nodes"]["Company"]["properties"]["id"] == "string"
    assert set(blueprint["nodes"]["School"]) == {"csv", "pk", "properties", "title"}


def test_selection_limits_nodes_and_relationships(tmp_path):
    g = people()
    out = tmp_path / "sel"
    result = g.select("Person").export_csv(str(out))
    assert result["nodes"] == {"Person": 2}
    assert result["connections"] == {"KNOWS": 1}
    assert read_csv(out / "connections" / "KNOWS.csv")["target_id"].tolist() == ["2"]
    # selection_only=False exports everything despite the selection.
    assert g.select("Person").export_csv(str(tmp_path / "all"), selection_only=False)["nodes"]["Company"] == 1


def test_empty_graph_and_refusals(tmp_path):
    g = KnowledgeGraph()
    out = tmp_path / "empty"
    assert g.export_csv(str(out))["files_written"] == 2
    assert sorted(os.listdir(out)) == ["blueprint.json", "manifest.json", "nodes"]
    for blank in ["", "  ", "\u3000"]:
        with pytest.raises(OSError, match="export_csv: output_dir must not be empty"):
            g.export_csv(blank)

    g.cypher("CREATE (:T {id: 1}), (:T {id: '1'})")
    mixed = tmp_path / "mixed"
    with pytest.raises(OSError, match="the ids of node type 'T' mix kinds"):
        g.export_csv(str(mixed))
    assert not mixed.exists()


def test_case_colliding_types_and_planted_links(tmp_path):
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:person {id: 2}), (:`a/b` {id: 3})")
    out = tmp_path / "t"
    (out / "nodes").mkdir(parents=True)
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    os.symlink(victim, out / "nodes" / "export_0.csv")
    g.export_csv(str(out))
    assert victim.read_text() == "keep"
    assert not os.path.islink(out / "nodes" / "export_0.csv")
    blueprint = json.loads((out / "blueprint.json").read_text())
    assert {t: s["csv"] for t, s in blueprint["nodes"].items()} == {
        "Person": "nodes/export_0.csv",
        "a/b": "nodes/export_1.csv",
        "person": "nodes/export_2.csv",
    }
    assert read_csv(out / "nodes" / "export_2.csv")["id"].tolist() == ["2"]


def test_mixed_titles_and_validity_in_the_manifest(tmp_path):
    g = KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'x'}), (:T {id: 2, title: 7}),"
             " (:E {id: 1, since: date('2020-01-01'), until: date('2020-12-31')})")
    g.set_temporal("E", "since", "until", convention="half_open")
    out = tmp_path / "m"
    g.export_csv(str(out))
    rows = (out / "nodes" / "T.csv").read_text().splitlines()
    assert rows[1:] == ['1,"""x"""', "2,7"]
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["node_types"]["T"]["title_kind"] == "Mixed"
    assert manifest["temporal"] == [{"target": "node", "name": "E", "source_type": None, "from": "since",
                                     "to": "until", "convention": "half_open", "empty_when": None}]
    spec = json.loads((out / "blueprint.json").read_text())["nodes"]["E"]
    assert spec["temporal"] == {"convention": "half_open", "from": "since", "to": "until"}


def test_batch_rows_setting_does_not_change_output(tmp_path, monkeypatch):
    g = people()
    g.export_csv(str(tmp_path / "a"))
    for value in ["0", "-5", "12abc", " 100", "99999999999999999999999", "+100", "1"]:
        monkeypatch.setenv("TESSEL_EXPORT_BATCH_ROWS", value)
        g.export_csv(str(tmp_path / "b"))
        for name in ["nodes/Person.csv", "manifest.json", "blueprint.json"]:
            assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()


def test_command_line_exports_and_listing(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    tessel_cmd = str(Path(sys.executable).with_name("tessel"))
    g = people()
    graph = tmp_path / "g.tqz"
    g.save(str(graph))
    listing = subprocess.run([tessel_cmd, "export-text", str(graph)], capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0 and listing.stdout == g.to_text()
    assert listing.stdout.startswith("# Company (1 node(s))\n  c1 | Acme\n\n# Person (2 node(s))\n")
    assert "  (1)-[KNOWS]->(2) {since=2001}\n" in listing.stdout

    def export(*args):
        return subprocess.run([tessel_cmd, "export", str(graph), *args], capture_output=True, text=True, timeout=60)

    tree = export(str(tmp_path / "tree"), "--format", "csv")
    assert tree.returncode == 0, tree.stderr
    assert tree.stderr.splitlines()[-1] == f"wrote 8 files to {tmp_path / 'tree'} (3 node types, 2 relationship types)"
    rdf = export(str(tmp_path / "g.TriG"))
    assert rdf.returncode == 0, rdf.stderr
    assert re.fullmatch(r"wrote .*g\.TriG \(\d+ statements\)\n", rdf.stderr)
    assert tessel.load_rdf(str(tmp_path / "g.TriG")).to_text() == g.to_text()
    # An explicit format wins over the extension; the tree is never inferred.
    assert export(str(tmp_path / "x.trig"), "--format", "nq").returncode == 0
    assert all(line.endswith(" .") for line in (tmp_path / "x.trig").read_text().splitlines() if line)
    for output, extra, message in [
        ("t2", [], "cannot infer the export format from {}; pass --format csv|nq|trig"),
        (".trig", [], "cannot infer the export format from {}; pass --format csv|nq|trig"),
        ("g.ttl", [], "cannot infer the export format from {}; pass --format csv|nq|trig"),
        ("t3", ["--format", "csv", "--base", "http://x/"], "--base and --schema-org apply to the RDF formats only"),
    ]:
        failed = export(str(tmp_path / output), *extra)
        assert failed.returncode != 0 and message.format(tmp_path / output) in failed.stderr, failed.stderr


def test_tree_rebuilds_the_same_graph(tmp_path):
    import warnings

    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Smith, J.', age: 30, note: '', slash: '\\\\x', score: 2.5,"
        " born: date('1990-05-01'), tags: [1, 2]}),"
        " (b:Person {id: 2, title: 'Bo'}), (c:Company {id: 'c1', title: 'Acme \"Inc\"'}),"
        " (a)-[:WORKS_AT {since: 2001}]->(c), (b)-[:KNOWS]->(a)"
    )
    g.export_csv(str(tmp_path / "tree"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back, _ = tessel.from_blueprint_native(str(tmp_path / "tree" / "blueprint.json"))
    assert back.to_text() == g.to_text()


def test_tree_rebuild_restores_the_manifest_declarations(tmp_path):
    # The tree's blueprint names its manifest; a strict rebuild applies it, so
    # the validity declarations come back and nothing is reported missing.
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {id: 1, title: 'Al', start: date('2020-01-01'), stop: date('2021-01-01')}),"
        " (:Person {id: 2, title: 'Bo', start: date('2020-06-01'), stop: date('2022-01-01')})"
    )
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    g.export_csv(str(tmp_path / "tree"))
    back, _ = tessel.from_blueprint_native(str(tmp_path / "tree" / "blueprint.json"), strict=True)
    query = "CALL db.temporal.declarations() YIELD kind, name RETURN kind, name"
    assert back.cypher(query).to_list() == g.cypher(query).to_list()
    assert back.to_text() == g.to_text()


def test_tree_rebuild_refuses_an_unreadable_manifest(tmp_path):
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Al'})")
    g.export_csv(str(tmp_path / "tree"))
    (tmp_path / "tree" / "manifest.json").write_text('{"format": "other/9"}')
    with pytest.raises(Exception, match="settings.manifest: "):
        tessel.from_blueprint_native(str(tmp_path / "tree" / "blueprint.json"))


def test_parent_types_come_back_from_the_tree_and_from_rdf(tmp_path):
    import warnings

    g = KnowledgeGraph()
    g.cypher("CREATE (p:Person {id: 1, title: 'Al'}), (a:Address {id: 2, title: 'Main St'}),"
             " (a)-[:OF]->(p)")
    g.set_parent_type("Address", "Person")
    g.export_csv(str(tmp_path / "tree"))
    manifest = json.loads((tmp_path / "tree" / "manifest.json").read_text())
    assert manifest["node_types"]["Address"]["parent"] == "Person"
    assert os.path.exists(tmp_path / "tree" / "nodes" / "Person" / "Address.csv")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree_back, _ = tessel.from_blueprint_native(str(tmp_path / "tree" / "blueprint.json"))
    g.export_rdf(str(tmp_path / "g.nq"))
    rdf_back = tessel.load_rdf(str(tmp_path / "g.nq"))
    for name, back in (("tree", tree_back), ("rdf", rdf_back)):
        assert back.to_text() == g.to_text(), name
        assert '<type name="Address"' not in back.describe() and '<type name="Person"' in back.describe(), name
        back.export_csv(str(tmp_path / f"again_{name}"))
        again = json.loads((tmp_path / f"again_{name}" / "manifest.json").read_text())
        assert again["node_types"] == manifest["node_types"], name
