"""Graphs built from a blueprint JSON file over CSV and delimited files and data frames."""

import csv
import io
import json
import re
import sys
import warnings

import pandas as pd
import pytest

import tessel


def write(dir_, name, text, mode="w"):
    path = dir_ / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text)
    return path


def build(tmp_path, blueprint, files=None, **kwargs):
    for name, text in (files or {}).items():
        write(tmp_path, name, text, "wb" if isinstance(text, bytes) else "w")
    bp = write(tmp_path, "bp.json", blueprint if isinstance(blueprint, str) else json.dumps(blueprint))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g, out = tessel.from_blueprint_native(str(bp), **kwargs)
    return g, out, [str(w.message) for w in caught]


def rows(g, query):
    result = g.cypher(query)
    return [tuple(result.column(c)[i] for c in result.columns) for i in range(len(result.column(result.columns[0])))]


def failure(tmp_path, blueprint, files=None, **kwargs):
    with pytest.raises(ValueError) as info:
        build(tmp_path, blueprint, files, **kwargs)
    return str(info.value)


PEOPLE = "id,name,age,employer,dept\n1,Ann,34,acme,10\n2,Bob,41,acme,20\n3,Cy,29,globex,99\n"
KNOWS = "src,dst,since\n1,2,2020-01-05\n2,3,2021-03-01\n3,9,2022-01-01\n"
DEPTS = "id,label\n10,Sales\n20,Ops\n"

COMPANY_GRAPH = {
    "settings": {"output_file": "g.tsl"},
    "nodes": {
        "Person": {
            "csv": "people.csv",
            "title": "name",
            "properties": {"age": "int"},
            "parent": "Department",
            "parent_fk": "dept",
            "labels": ["Human"],
            "connections": {
                "fk_edges": {"WORKS_AT": {"target": "Company", "fk": "employer"}},
                "junction_edges": {
                    "KNOWS": {
                        "csv": "knows.csv",
                        "source_fk": "src",
                        "target": "Person",
                        "target_fk": "dst",
                        "properties": ["since"],
                        "property_types": {"since": "date"},
                        "on_missing_endpoint": "drop",
                    }
                },
            },
        },
        "Company": {},
        "Department": {"csv": "depts.csv", "title": "label"},
    },
}


def test_builds_nodes_manual_nodes_fk_parent_and_junction_edges(tmp_path, capsys):
    g, out, caught = build(
        tmp_path,
        COMPANY_GRAPH,
        {"people.csv": PEOPLE, "knows.csv": KNOWS, "depts.csv": DEPTS},
        verbose=True,
    )
    assert out == str(tmp_path / "g.tsl")
    assert rows(g, "MATCH (p:Person) RETURN p.id, p.title, p.age ORDER BY p.id") == [
        (1, "Ann", 34),
        (2, "Bob", 41),
        (3, "Cy", 29),
    ]
    assert rows(g, "MATCH (c:Company) RETURN c.id ORDER BY c.id") == [("acme",), ("globex",)]
    assert rows(g, "MATCH (p:Person)-[:WORKS_AT]->(c) RETURN p.id, c.id ORDER BY p.id") == [
        (1, "acme"),
        (2, "acme"),
        (3, "globex"),
    ]
    assert rows(g, "MATCH (p)-[:OF_DEPARTMENT]->(d) RETURN p.id, d.title ORDER BY p.id") == [(1, "Sales"), (2, "Ops")]
    assert rows(g, "MATCH (a)-[k:KNOWS]->(b) RETURN a.id, b.id, toString(k.since) ORDER BY a.id") == [
        (1, 2, "2020-01-05"),
        (2, 3, "2021-03-01"),
    ]
    assert rows(g, "MATCH (h:Human) RETURN count(h)") == [(3,)]
    printed = capsys.readouterr().out
    assert printed.startswith("Loading blueprint...\n  Company: 2 nodes\n  Department: 2 nodes\n  Person: 3 nodes\n")
    assert "Loaded 7 nodes (3 types), 7 edges (3 types)" in printed
    # The unmatched parent key and the dropped junction row are reported, grouped.
    stubs = [w for w in caught if w.startswith("from_blueprint [stubs]")]
    assert len(stubs) == 1
    assert "[Person] parent_fk 'dept' matched no 'Department' pk for 1 row(s) (e.g. 99)" in stubs[0]
    assert "[Person] -[KNOWS]-> Person: dropped 1 row(s) naming 1 'Person' id(s) no row supplies (e.g. 9)" in stubs[0]


def test_streamed_build_matches_the_in_memory_build(tmp_path, monkeypatch):
    files = {"people.csv": PEOPLE, "knows.csv": KNOWS, "depts.csv": DEPTS}
    in_memory, _, _ = build(tmp_path, COMPANY_GRAPH, files)
    monkeypatch.setenv("TESSEL_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("TESSEL_BLUEPRINT_NODE_CHUNK_SIZE", "1")
    monkeypatch.setenv("TESSEL_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    streamed, _, caught = build(tmp_path, COMPANY_GRAPH, files)
    for query in [
        "MATCH (n) RETURN labels(n)[0], n.id, n.title, n.age ORDER BY labels(n)[0], toString(n.id)",
        "MATCH (a)-[r]->(b) RETURN type(r), a.id, toString(b.id), toString(r.since) ORDER BY type(r), a.id",
    ]:
        assert rows(streamed, query) == rows(in_memory, query)


def test_repeated_junction_rows_build_the_same_edges_in_any_chunk_size(tmp_path, monkeypatch):
    # One junction input is one load: a row repeating an earlier row's pair
    # is another edge (an identical one is dropped under `distinct`), whether
    # the rows were read in one chunk or in many.
    people = "id,name\n1,Ann\n2,Bob\n3,Cy\n"
    pairs = "src,dst,since\n1,2,2020\n2,3,2021\n1,2,2022\n1,2,2020\n"
    edge = {"csv": "pairs.csv", "source_fk": "src", "target": "Person", "target_fk": "dst",
            "properties": ["since"], "property_types": {"since": "int"}}
    blueprint = {"nodes": {"Person": {"csv": "people.csv", "pk": "id", "title": "name", "connections": {
        "junction_edges": {"KNOWS": edge, "MET": {**edge, "distinct": True}}}}}}
    query = "MATCH (a)-[r]->(b) RETURN type(r), a.id, b.id, r.since ORDER BY type(r), a.id, b.id, r.since"
    expected = [("KNOWS", 1, 2, 2020), ("KNOWS", 1, 2, 2020), ("KNOWS", 1, 2, 2022), ("KNOWS", 2, 3, 2021),
                ("MET", 1, 2, 2020), ("MET", 1, 2, 2022), ("MET", 2, 3, 2021)]
    files = {"people.csv": people, "pairs.csv": pairs}
    whole, _, _ = build(tmp_path, blueprint, files)
    assert rows(whole, query) == expected
    monkeypatch.setenv("TESSEL_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    chunked, _, caught = build(tmp_path, blueprint, files)
    assert rows(chunked, query) == expected
    # The identical copies are reported once for the declaration, named by the junction.
    identical = [line for w in caught for line in w.split("\n") if "identical copies" in line]
    assert identical == ["  - junction (node 'Person'): relationship type 'KNOWS': 4 relationships were created on 3 "
                         "distinct (source, target, properties) combinations, with up to 2 identical copies of one; "
                         "identical copies are kept by default. Pass distinct=True to add_relationships (blueprint "
                         "junction edge: `distinct: true`) to keep one relationship per combination; "
                         "replace_relationships has no such option, so drop the repeated rows from its input."]


def test_identical_junction_rows_of_several_target_types_are_reported_once(tmp_path):
    # Rows routed to Person and to Company are one declaration: one advisory
    # counts the copies of both.
    files = {"people.csv": "id,name\n1,Ann\n2,Bob\n", "firms.csv": "id,name\n10,Acme\n",
             "links.csv": "src,dst\n1,2\n1,2\n1,10\n1,10\n1,10\n2,1\n"}
    blueprint = {"nodes": {
        "Person": {"csv": "people.csv", "pk": "id", "title": "name", "connections": {"junction_edges": {"LINKS": {
            "csv": "links.csv", "source_fk": "src", "target": ["Person", "Company"], "target_fk": "dst"}}}},
        "Company": {"csv": "firms.csv", "pk": "id", "title": "name"}}}
    g, _, caught = build(tmp_path, blueprint, files)
    assert rows(g, "MATCH (:Person)-[r:LINKS]->(b) RETURN labels(b)[0] AS t, count(r) ORDER BY t") == [
        ("Company", 3), ("Person", 3)]
    identical = [line for w in caught for line in w.split("\n") if "identical copies" in line]
    assert identical == ["  - junction (node 'Person'): relationship type 'LINKS': 6 relationships were created on 3 "
                         "distinct (source, target) pairs, with up to 3 identical copies of one; identical copies "
                         "are kept by default. Pass distinct=True to add_relationships (blueprint junction edge: "
                         "`distinct: true`) to keep one relationship per combination; replace_relationships has no "
                         "such option, so drop the repeated rows from its input."]


@pytest.mark.parametrize(
    "blueprint, message",
    [
        ('{"settings": {"root": "a", "input_root": "b"}}', "duplicate field `input_root` at line 1 column"),
        ('{"settings": {"output": "a", "output_file": "b"}}', "duplicate field `output_file`"),
        ('{"settings": null}', "invalid type: null, expected struct Settings at line 1 column 17"),
        ('{"settings": []}', "expected struct Settings"),
        ('{"compute": {}}', "invalid type: map, expected a sequence"),
        ('{"nodes": []}', "invalid type: sequence, expected a map"),
        ('{"settings": {"auto_purge": null}}', "expected a boolean"),
        ('{"settings": {"strict": "stubs"}}', "data did not match any variant of untagged enum StrictSetting"),
        ('{"settings": {"on_missing_endpoint": "Drop"}}', "invalid on_missing_endpoint 'Drop': expected one of auto"),
        ('{} x', "trailing characters at line 1 column 4"),
        ('{"nodes": {"A": {"connections": [{}, {}, {}]}}}', "trailing characters"),
        ('{"nodes": {"A": {"connections": null}}}', "expected struct Connections"),
        ('{"nodes": {"A": {"timeseries": {}}}}', "missing field `time_key`"),
        ('{"nodes": {"A": {"timeseries": {"time_key": [1]}}}}', "untagged enum TimeKey"),
        ('{"nodes": {"A": {"connections": {"fk_edges": {"E": {"target": "B"}}}}}}', "missing field `fk`"),
        ('{"nodes": {"A": {"temporal": {"from": "a", "to": "b", "conventon": "closed"}}}}',
         "unknown field `conventon`, expected one of `from`, `to`, `convention`, `empty_when`"),
        ('{"nodes": {"A": {"temporal": ["a"]}}}', "invalid length 1, expected struct TemporalSpec with 4 elements"),
        ("[" * 100000 + "]" * 100000, "recursion limit exceeded"),
    ],
)
def test_document_errors(tmp_path, blueprint, message):
    text = failure(tmp_path, blueprint)
    assert text.startswith("Invalid blueprint JSON: ")
    assert message in text


def test_nesting_up_to_128_levels_reads(tmp_path):
    inner = '{"a":' * 126 + "1" + "}" * 126
    g, _, caught = build(tmp_path, '{"x": {"b": ' + inner + "}}")
    assert any("blueprint: unknown key 'x'" in w for w in caught)
    assert "recursion limit exceeded" in failure(tmp_path, '{"x": {"b": {"c": ' + inner + "}}}")


@pytest.mark.parametrize(
    "blueprint, message",
    [
        ({"files": {"x": {"format": "CSV", "path": "a.csv"}}},
         "files 'x': unknown format 'CSV' — this build reads 'csv', 'delimited', 'frame', 'xlsx'."),
        ({"files": {"x": {"format": "xlsx"}}}, "files 'x': no 'path' — a 'xlsx' input must name the file it reads."),
        ({"files": {"x": {"format": "delimited", "path": "a"}}}, "files 'x': a 'delimited' input needs a 'delimiter'"),
        ({"files": {"x": {"format": "delimited", "path": "a", "delimiter": "::", "quote": "'"}}},
         "files 'x': 'quote' cannot be used with the multi-character delimiter '::'"),
        ({"files": {"x": {"format": "delimited", "path": "a", "delimiter": ",", "skip_lines": 3.0}}},
         "files 'x': 'skip_lines' must be a whole number of lines that is not negative, but it is 3.0."),
        ({"files": {"x": {"format": "delimited", "path": "a", "delimiter": ",", "columns": []}}},
         "files 'x': 'columns' is set together with \"header\": true"),
        ({"files": {"x": {"format": "delimited", "path": "a", "delimiter": ",", "encoding": "cp1252"}}},
         "files 'x': unknown encoding 'cp1252'"),
        ({"files": {"x": {"format": "xlsx", "path": "a.xlsx", "header_row": 0}}},
         "files 'x': 'header_row' counts rows from 1"),
        ({"files": {"x": {"format": "xlsx", "path": "a.xlsx", "unpivot": {"value_to": "v", "colour": 1}}}},
         "files 'x': 'unpivot' has no key 'colour'"),
        ({"nodes": {"A": {"csv": "a.csv", "file": "f"}}}, "node 'A': both 'csv' and 'file' are set ('a.csv' and 'f')"),
        ({"nodes": {"A": {"file": "f"}}}, "node 'A': \"file\": \"f\" is not declared in 'files'; no inputs are declared"),
        ({"nodes": {"A": {"csv": "../a.csv"}}}, "node 'A': path '../a.csv' resolves outside the blueprint directory"),
        ({"settings": {"input_root": "/"}}, "settings.input_root: path '/' resolves outside the blueprint directory"),
        ({"nodes": {"A": {"properties": {"_provisional": "bool"}}}},
         "node type 'A': property '_provisional' is reserved (auto-vivification marker)"),
        ({"settings": {"strict": ["Stubs"]}}, "strict: unknown diagnostic group 'Stubs' — the groups are declarations"),
        ({"settings": {"valid_time_default": "soon"}},
         "settings.valid_time_default: valid-time default 'soon' is not 'today', 'all' or a YYYY-MM-DD date"),
        ({"nodes": {"A": {"temporal": {"from": "s", "to": "s"}}}},
         "node 'A': temporal 'from' and 'to' both name 's'; they must be two properties"),
        ({"nodes": {"A": {"temporal": {"from": "s", "to": "e", "convention": "half_open", "empty_when": "to_before_from"}}}},
         "applies to convention 'closed'"),
        ({"nodes": {"A": {"connections": {"junction_edges": {"K": {
            "csv": "k.csv", "source_fk": "s", "target_fk": "t", "target": "A", "properties": ["since", "w"],
            "rename": {"since": "yr"}, "temporal": {"from": "since", "to": "yr"}}}}}}},
         "junction 'K' (node 'A'): temporal 'from' names 'since', which is not a property this edge stores (list the "
         "column in 'properties'). 'since' is renamed to 'yr', and the bound names the stored property: write "
         "'from': 'yr'."),
        ({"nodes": {"A": {"connections": {"junction_edges": {"K": {
            "csv": "k.csv", "source_fk": "s", "target_fk": "t", "target": "A", "properties": ["since", "w"],
            "temporal": {"from": "since", "to": "until"}}}}}}},
         "temporal 'to' names 'until', which is not a property this edge stores (list the column in 'properties'). "
         "The edge stores: 'since', 'w'."),
        ({"nodes": {"A": {"connections": {"junction_edges": {"K": {
            "csv": "k.csv", "source_fk": "s", "target_fk": "t", "target": "A",
            "temporal": {"from": "since", "to": "until"}}}}}}},
         "(list the column in 'properties'). The edge stores: no properties."),
    ],
)
def test_checks_before_any_input_is_read(tmp_path, blueprint, message):
    assert message in failure(tmp_path, blueprint)


def test_unknown_keys_and_type_words_are_advisories_strict_only_when_named(tmp_path):
    blueprint = {
        "node": {},
        "files": {"p": {"path": "p.csv", "delimiter": ";"}},
        "nodes": {"P": {"file": "p", "propertes": {}, "properties": {"age": "number"}}},
    }
    files = {"p.csv": "id,age\n1,2\n"}
    _, _, caught = build(tmp_path, blueprint, files, strict=True)
    [shape] = [w for w in caught if w.startswith("from_blueprint [data_shape]")]
    assert "blueprint: unknown key 'node' — the loader does not read it, so anything it declares is ignored. " \
           "Did you mean 'nodes'?" in shape
    assert "file 'p' (format 'csv'): unknown key 'delimiter'" in shape
    assert "node 'P': unknown key 'propertes'" in shape and "Did you mean 'properties'?" in shape
    assert "unknown properties value 'number' for column 'age'" in shape
    text = failure(tmp_path, blueprint, files, strict=["data_shape"])
    assert text.startswith("strict build failed — the build raised advisories in a strict group; nothing was saved.")
    assert "\n[data_shape] 4 advisory(ies):\n  - blueprint: unknown key 'node'" in text


def test_strict_build_fails_on_build_errors(tmp_path, capfd):
    blueprint = {"nodes": {"P": {"csv": "missing.csv"}}}
    _, _, caught = build(tmp_path, blueprint)
    assert any("CSV open missing.csv:" in w for w in caught)
    assert "error: [P] CSV open missing.csv: No such file or directory" in capfd.readouterr().err
    text = failure(tmp_path, blueprint, strict=True)
    assert "strict build failed" in text and "[P] CSV open missing.csv" in text


def test_delimited_reader_knobs(tmp_path):
    text = (
        "# exported\n"
        "junk line\n"
        "\ufeffnot a bom here\n"
    )
    data = (
        "ID-1\tAnn\t34;\n"
        "\n"
        "# a comment\n"
        "ID-2\t\"Bo\tb\"\t;\n"
        "7\tCy\n"
    )
    blueprint = {
        "files": {
            "p": {
                "format": "delimited",
                "path": "p.tsv",
                "delimiter": "\t",
                "header": False,
                "columns": ["id", "name", "age"],
                "skip_lines": 3,
                "comment_prefix": "#",
                "line_suffix": ";",
                "prefix_strip": {"id": "ID-"},
            }
        },
        "nodes": {"P": {"file": "p", "title": "name"}},
    }
    g, _, _ = build(tmp_path, blueprint, {"p.tsv": text + data})
    assert rows(g, "MATCH (p:P) RETURN p.id, p.title, p.age ORDER BY p.id") == [
        (1, "Ann", 34),
        (2, "Bo\tb", None),
        (7, "Cy", None),
    ]


def test_latin1_and_invalid_utf8_name_the_line(tmp_path):
    latin = {"files": {"p": {"format": "delimited", "path": "p.txt", "delimiter": "|", "encoding": "ISO-8859-1"}},
             "nodes": {"P": {"file": "p", "title": "name"}}}
    g, _, _ = build(tmp_path, latin, {"p.txt": b"id|name\n1|caf\xe9\n"})
    assert rows(g, "MATCH (p:P) RETURN p.title") == [("café",)]
    latin["files"]["p"]["encoding"] = "utf-8"
    _, _, caught = build(tmp_path, latin, {"p.txt": b"id|name\n1|ok\n\n2|caf\xe9\n"})
    assert any("delimited p.txt line 4: invalid UTF-8" in w and 'declare "encoding": "latin-1"' in w for w in caught)
    _, _, caught = build(tmp_path, {"nodes": {"P": {"csv": "p.csv"}}}, {"p.csv": b"id\n1\n\xff\n"})
    assert any("CSV row p.csv: line 3: invalid UTF-8" in w for w in caught)


def test_csv_quoting_bom_and_ragged_rows(tmp_path):
    df = pd.DataFrame({"id": [1, 2], "note": ['said "hi",\n\nthen left', ""], "x": [1.5, 2.0]})
    csv_text = "\ufeff" + df.to_csv(index=False) + "3\n4,a,1,extra\n"
    g, _, _ = build(tmp_path, {"nodes": {"N": {"csv": "n.csv"}}}, {"n.csv": csv_text})
    assert rows(g, "MATCH (n:N) RETURN n.id, n.note, n.x ORDER BY n.id") == [
        (1, 'said "hi",\n\nthen left', 1.5),
        (2, None, 2.0),
        (3, None, None),
        (4, "a", 1.0),
    ]


def test_a_large_csv_reads_as_pythons_csv_module_reads_it(tmp_path):
    # Enough rows that lines, quoted fields and their embedded line ends fall
    # across the reader's block boundaries.
    notes = ['plain', 'a "quoted" word', 'comma, inside', 'line\nbreak', 'x' * 300, '"starts quoted"', 'ends "q"']
    df = pd.DataFrame({"id": range(12000), "note": [f"{i}:{notes[i % len(notes)]}" for i in range(12000)]})
    text = df.to_csv(index=False)
    assert len(text) > 600_000
    g, _, _ = build(tmp_path, {"nodes": {"N": {"csv": "n.csv", "properties": {"note": "string"}}}}, {"n.csv": text})
    expected = [(int(i), note) for i, note in list(csv.reader(io.StringIO(text)))[1:]]
    result = g.cypher("MATCH (n:N) RETURN n.id, n.note ORDER BY n.id")
    assert list(zip(result.column("n.id"), result.column("n.note"))) == expected


def test_filters_auto_keys_and_column_typing(tmp_path):
    data = "kind,score,flag,tags,seen,mixed\na,5,yes,\"[\"\"x\"\",\"\"y\"\"]\",20240105,true\nb,+5,no,p|q,2024-13-01,1\na,5.0,yes,,1704412800000,0\n"
    blueprint = {
        "nodes": {
            "T": {
                "csv": "t.csv",
                "pk": "auto",
                "filter": {"kind": "a", "score": {">=": 5, "<": 6}},
                "properties": {"tags": "list", "seen": "date"},
            }
        }
    }
    g, _, caught = build(tmp_path, blueprint, {"t.csv": data})
    assert rows(g, "MATCH (t:T) RETURN t.id, t.flag, t.tags, toString(t.seen), t.mixed ORDER BY t.id") == [
        (1, "yes", ["x", "y"], "2024-01-05", "true"),
        (2, "yes", None, "2024-01-05", "0"),
    ]
    blueprint["nodes"]["T"]["filter"] = {}
    _, _, caught = build(tmp_path, blueprint, {"t.csv": data})
    text = "\n".join(caught)
    assert "node 'T': column 'tags' is declared list but 1 cell(s) are not a JSON array" in text
    assert "node 'T': column 'seen' is declared date but 1 cell(s) are not a date and were stored as NULL. " \
           "First at row 2: '2024-13-01'." in text
    assert "node 'T': column 'mixed' has no declared type and mixes boolean cells with numbers" in text


def test_frames_are_inputs(tmp_path):
    df = pd.DataFrame({"id": [1, 2], "note": ["a", ""]})
    blueprint = {"files": {"people": {"format": "frame"}}, "nodes": {"P": {"file": "people"}}}
    g, _, caught = build(tmp_path, blueprint, frames={"people": df})
    assert rows(g, "MATCH (p:P) RETURN p.id, p.note ORDER BY p.id") == [(1, "a"), (2, None)]
    assert "frame 'people' is declared in `files` but was not passed in `frames=`" in failure(tmp_path, blueprint)
    assert "frames= contains 'alpha', 'zeta', which are not declared in `files`" in failure(
        tmp_path, {}, frames={"zeta": df, "alpha": df})
    with pytest.raises(TypeError, match="frames= keys must be strings"):
        build(tmp_path, blueprint, frames={1: df})


def test_missing_endpoint_modes(tmp_path):
    blueprint = {
        "nodes": {
            "O": {"csv": "o.csv", "connections": {"fk_edges": {"FOR": {"target": "C", "fk": "c"}}}},
            "C": {"csv": "c.csv"},
        }
    }
    files = {"o.csv": "id,c\n1,10\n2,11\n3,11\n", "c.csv": "id\n10\n"}
    g, _, _ = build(tmp_path, blueprint, files)
    assert rows(g, "MATCH (c:C) RETURN count(c)") == [(2,)]  # a stub for 11
    blueprint["nodes"]["O"]["connections"]["fk_edges"]["FOR"]["on_missing_endpoint"] = "drop"
    g, _, caught = build(tmp_path, blueprint, files)
    assert rows(g, "MATCH (c:C) RETURN count(c)") == [(1,)]
    assert any("[O] -[FOR]-> C: dropped 2 row(s) naming 1 'C' id(s) no row supplies (e.g. 11) — no edge, no stub "
               "node. on_missing_endpoint is \"drop\"." in w for w in caught)
    blueprint["nodes"]["O"]["connections"]["fk_edges"]["FOR"]["on_missing_endpoint"] = "error"
    assert "on_missing_endpoint 'error': [O] -[FOR]-> C: row 1 names C id 11, which no row supplies." in failure(
        tmp_path, blueprint, files)


def test_junction_ids_take_the_key_kind_of_existing_nodes(tmp_path):
    # One id that is not a whole number used to turn the whole column into
    # text, so no row found its (integer-keyed) node and stubs "1", "2" were
    # made beside the real nodes.
    blueprint = {"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name", "connections": {"junction_edges": {
        "K": {"csv": "k.csv", "source_fk": "src", "target": "P", "target_fk": "dst"}}}}}}
    files = {"p.csv": "id,name\n1,a\n2,b\n3,c\n", "k.csv": "src,dst\n1,2\n2,3\nx,1\n"}
    g, _, _ = build(tmp_path, blueprint, files)
    assert rows(g, "MATCH (p:P) RETURN p.id ORDER BY p.id") == [(1,), (2,), (3,)]
    assert rows(g, "MATCH (a)-[:K]->(b) RETURN a.id, b.id ORDER BY a.id") == [(1, 2), (2, 3)]
    # The same for a foreign key naming integer-keyed nodes.
    fk = {"nodes": {"C": {"csv": "c.csv"}, "O": {"csv": "o.csv", "connections": {
        "fk_edges": {"FOR": {"target": "C", "fk": "c"}}}}}}
    g, _, _ = build(tmp_path, fk, {"c.csv": "id\n1\n2\n", "o.csv": "id,c\n10,1\n11,2\n12,x\n"})
    assert rows(g, "MATCH (c:C) RETURN c.id ORDER BY c.id") == [(1,), (2,)]
    assert rows(g, "MATCH (o)-[:FOR]->(c) RETURN o.id, c.id ORDER BY o.id") == [(10, 1), (11, 2)]
    # With no nodes to go by, the column is typed over the input as before.
    files["k.csv"] = "src,dst\n7,2\nx,1\n"
    blueprint["nodes"]["Q"] = {"csv": "q.csv", "connections": {"junction_edges": {
        "L": {"csv": "k.csv", "source_fk": "src", "target": "R", "target_fk": "dst"}}}}
    files["q.csv"] = "id\n"
    g, _, _ = build(tmp_path, blueprint, files)
    assert rows(g, "MATCH (r:R) RETURN r.id ORDER BY r.id") == [(1,), (2,)]
    assert sorted(rows(g, "MATCH (q:Q)-[:L]->() RETURN q.id")) == [("7",), ("x",)]


def test_validity_declaration_and_default_today(tmp_path):
    blueprint = {
        "nodes": {"V": {"csv": "v.csv", "properties": {"start": "date", "end": "date"},
                        "temporal": {"from": "start", "to": "end", "convention": "closed"}}}
    }
    files = {"v.csv": "id,start,end\n1,2020-01-01,2020-12-31\n"}
    _, _, caught = build(tmp_path, blueprint, files)
    assert any("default_today" not in w and "Undated reads on this graph default to valid-today" in w for w in caught)
    blueprint["settings"] = {"valid_time_default": "2020-06-01"}
    g, _, caught = build(tmp_path, blueprint, files, strict=True)
    assert not any("valid-today" in w for w in caught)
    blueprint["nodes"]["V"]["temporal"].pop("convention")
    _, _, caught = build(tmp_path, blueprint, files)
    assert any("node 'V': temporal names no convention" in w for w in caught)
    assert "[declarations] 1 advisory(ies)" in failure(tmp_path, blueprint, files, strict=True)


@pytest.mark.parametrize("setting, shown, ids", [
    (None, "today", [2]),
    ("all", "all", [1, 2]),
    (" ALL ", "all", [1, 2]),
    ("2000-06-01", "2000-06-01", [1, 2]),
    ("2005-06-01", "2005-06-01", [2]),
])
def test_the_blueprints_valid_time_default_decides_what_undated_reads_see(tmp_path, setting, shown, ids):
    blueprint = {
        "nodes": {"V": {"csv": "v.csv", "properties": {"start": "date", "end": "date"},
                        "temporal": {"from": "start", "to": "end", "convention": "closed"}}}
    }
    if setting is not None:
        blueprint["settings"] = {"valid_time_default": setting}
    files = {"v.csv": "id,start,end\n1,2000-01-01,2001-12-31\n2,2000-01-01,2999-12-31\n"}
    g, _, _ = build(tmp_path, blueprint, files)
    assert g.get_valid_time_default() == shown
    assert rows(g, "MATCH (v:V) RETURN v.id ORDER BY v.id") == [(i,) for i in ids]


def test_from_records(tmp_path):
    doc = {
        "nodes": [
            {"type": "P", "id_field": "id", "title_field": "name", "labels": ["Human"],
             "records": [{"id": 1, "name": "a", "born": {"$date": "2000-01-02"}}, {"id": 2}]},
        ],
        "connections": [
            {"type": "K", "source_type": "P", "source_id_field": "s", "target_type": "P", "target_id_field": "t",
             "records": [{"s": 1, "t": 2, "w": 0.5}, {"s": 1, "t": 3}]},
        ],
    }
    with pytest.warns(UserWarning, match=r"from_records \[stubs\] 1 warning"):
        g = tessel.from_records_native(json.dumps(doc))
    assert rows(g, "MATCH (p:Human) RETURN p.id, p.title, toString(p.born) ORDER BY p.id") == [
        (1, "a", "2000-01-02"),
        (2, None, None),
        (3, 3, None),  # the stub made for a missing endpoint is a P too
    ]
    assert rows(g, "MATCH (:P)-[k:K]->(b) RETURN b.id, k.w ORDER BY b.id") == [(2, 0.5), (3, None)]
    g = tessel.from_records_native(json.dumps(doc), on_missing_endpoint="drop")
    assert rows(g, "MATCH ()-[k:K]->() RETURN count(k)") == [(1,)]
    with pytest.raises(ValueError, match=r"connections\[0\]\.records\[1\]: target endpoint P\(3\) does not exist"):
        tessel.from_records_native(json.dumps(doc), on_missing_endpoint="error")
    for bad, message in [
        ({"conections": []}, "from_records: unknown key 'conections'. Did you mean 'connections'?"),
        ({"xyz": 1}, "Accepted keys: 'nodes', 'connections', 'on_missing_endpoint'."),
        ({"nodes": None}, "from_records: 'nodes' must be an array"),
        ({"nodes": [{"type": "P", "id_field": "id", "labels": "L", "records": []}]},
         "from_records: nodes[0]: 'labels' must be an array of strings"),
        ([], "from_records: top-level JSON must be an object"),
        # A failure after the entry's own fields were read carries its position.
        ({"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}]}],
          "connections": [{"type": "K", "source_type": "P", "source_id_field": "s", "target_type": "P",
                           "target_id_field": "t", "records": []}] * 2
                         + [{"type": "K", "source_type": "P", "source_id_field": "s", "target_type": "P",
                             "target_id_field": "t", "records": [{"s": 1, "t": 1}, 5]}]},
         "from_records: connections[2]: every record must be a JSON object"),
        ({"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}, "x"]}]},
         "from_records: nodes[0]: every record must be a JSON object"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            tessel.from_records_native(json.dumps(bad))


@pytest.mark.parametrize(
    "settings,expected",
    [
        ({"output_path": "out"}, None),
        ({"output_file": "g.tsl"}, "{base}/g.tsl"),
        ({"output_path": "out", "output_file": "g.tsl"}, "out/g.tsl"),
        ({"output_path": "out/", "output_file": "/abs/g.tsl"}, "/abs/g.tsl"),
    ],
)
def test_output_location(tmp_path, settings, expected):
    _, out, _ = build(tmp_path, {"settings": settings, "nodes": {"A": {"csv": "a.csv"}}}, {"a.csv": "id\n1\n"})
    assert out == (expected.format(base=tmp_path) if expected else None)


def test_specs_share_one_input_and_a_files_entry_keeps_its_own(tmp_path):
    blueprint = {
        "files": {"a.csv": {"path": "a.csv"}},
        "nodes": {"A": {"csv": "a.csv"}, "B": {"csv": "shared.csv"}, "C": {"csv": "shared.csv", "pk": "id"}},
    }
    g, _, _ = build(tmp_path, blueprint, {"a.csv": "id\n1\n2\n", "shared.csv": "id\n5\n"})
    assert rows(g, "MATCH (a:A) RETURN a.id ORDER BY a.id") == [(1,), (2,)]
    assert rows(g, "MATCH (n) WHERE n:B OR n:C RETURN labels(n)[0], n.id ORDER BY labels(n)[0]") == [("B", 5), ("C", 5)]


def test_manifest_failures_name_the_setting(tmp_path):
    message = failure(tmp_path, {"settings": {"manifest": "m.json"}, "nodes": {"A": {"csv": "a.csv"}}},
                      {"a.csv": "id\n1\n", "m.json": "{not json"})
    assert message.startswith("settings.manifest: "), message
    message = failure(tmp_path, {"settings": {"manifest": "none.json"}, "nodes": {"A": {"csv": "a.csv"}}},
                      {"a.csv": "id\n1\n"})
    assert "settings.manifest" in message, message


def test_a_link_out_of_the_blueprint_directory_is_refused(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    write(outside, "secret.csv", "id\n1\n")
    inside = tmp_path / "bp"
    inside.mkdir()
    (inside / "data").symlink_to(outside)
    blueprint = {"files": {"s": {"path": "data/secret.csv"}}, "nodes": {"S": {"file": "s"}}}
    assert "files 's': path 'data/secret.csv' resolves outside the blueprint directory" in failure(inside, blueprint)
    blueprint = {"settings": {"input_root": "data"}, "nodes": {"S": {"csv": "secret.csv"}}}
    assert "settings.input_root: path 'data' resolves outside the blueprint directory" in failure(inside, blueprint)


def test_point_columns_become_points(tmp_path):
    data = ('id,at\n1,"point(1.5, 2)"\n2,"POINT(1.5, 2)"\n3,"point(1.5 2)"\n4," point(3,4) "\n5,"point(1, 2, 3)"\n'
            '6,point()\n7,"point(1,2"\n')
    g, _, _ = build(tmp_path, {"nodes": {"N": {"csv": "n.csv", "properties": {"at": "point"}}}}, {"n.csv": data})
    assert rows(g, "MATCH (n:N) WHERE n.id IN [2, 3, 5, 6, 7] RETURN n.id, n.at.latitude, toString(n.at) "
                   "ORDER BY n.id") == [
        (2, None, "POINT(1.5, 2)"),
        (3, None, "point(1.5 2)"),
        (5, None, "point(1, 2, 3)"),
        (6, None, "point()"),
        (7, None, "point(1,2"),
    ]
    assert rows(g, "MATCH (n:N) WHERE n.id IN [1, 4] RETURN n.at.latitude, n.at.longitude ORDER BY n.id") == [
        (1.5, 2.0), (3.0, 4.0)]


def test_sub_node_types_become_supporting_types(tmp_path):
    # Address is declared under Person: once both have nodes, Address is a
    # supporting type of Person (hidden from describe(), placed under Person
    # in an exported tree). Phone has no rows, so it gets no parent.
    blueprint = {
        "nodes": {
            "Person": {
                "csv": "people.csv",
                "title": "name",
                "sub_nodes": {
                    "Address": {"csv": "addresses.csv", "parent_fk": "person"},
                    "Phone": {"csv": "phones.csv", "parent_fk": "person"},
                },
            },
        },
    }
    files = {"people.csv": "id,name\n1,Ann\n", "addresses.csv": "id,person,street\na1,1,Main\n",
             "phones.csv": "id,person\n"}
    g, _, _ = build(tmp_path, blueprint, files)
    assert '<type name="Address"' not in g.describe() and '<type name="Person"' in g.describe()
    g.export_csv(str(tmp_path / "tree"))
    manifest = json.loads((tmp_path / "tree" / "manifest.json").read_text())
    assert manifest["node_types"]["Address"]["parent"] == "Person"
    assert manifest["node_types"]["Person"]["parent"] is None
    assert (tmp_path / "tree" / "nodes" / "Person" / "Address.csv").exists()


def test_builder_arguments_and_storage_words(tmp_path):
    doc = json.dumps({"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}]}]})
    # The text argument is named records_json, by position or by keyword.
    assert tessel.from_records_native.__text_signature__ == (
        "(records_json, *, storage=None, path=None, on_missing_endpoint=None)")
    assert tessel.from_records_native(records_json=doc).node_type_counts() == {"P": 1}
    with pytest.raises(ValueError, match=r"^invalid JSON: .+"):
        tessel.from_records_native("{nodes")
    # The empty storage word is no word: memory, as None is.
    assert tessel.from_records_native(doc, storage="").node_type_counts() == {"P": 1}
    for call in (lambda: tessel.from_records_native(doc, storage="Memory"),
                 lambda: build(tmp_path, COMPANY_GRAPH, storage="Memory")):
        with pytest.raises(ValueError) as info:
            call()
        assert not isinstance(info.value, tessel.KgError)
        assert str(info.value) == "Unknown storage mode 'Memory'. Expected 'memory', 'mapped', or 'disk'."
    # verbose is a plain bool, checked before the blueprint is looked for.
    with pytest.raises(TypeError) as info:
        tessel.from_blueprint_native(str(tmp_path / "missing.json"), verbose=None)
    assert info.value.__notes__ == ["while processing 'verbose'"]
    # strict takes any sequence of group names other than a str.
    files = {"people.csv": PEOPLE, "knows.csv": KNOWS, "depts.csv": DEPTS}
    g, _, _ = build(tmp_path, COMPANY_GRAPH, files, strict=("cosmetic",))
    assert g.node_type_counts()["Person"] == 3
    with pytest.raises(TypeError, match=r"^strict= must be None, a bool, or a list of diagnostic group names$"):
        build(tmp_path, COMPANY_GRAPH, files, strict="data_quality")


def test_grouped_advisories_point_at_the_caller_of_the_builder():
    doc = json.dumps({
        "nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}]}],
        "connections": [{"type": "K", "source_type": "P", "source_id_field": "s", "target_type": "P",
                         "target_id_field": "t", "records": [{"s": 1, "t": 2}]}],
    })

    def wrapper():  # as a Python front end over the module function would be
        return tessel.from_records_native(doc)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        wrapper()
        line = sys._getframe().f_lineno - 1
    assert [str(w.message).split(" warning")[0] for w in caught] == ["from_records [stubs] 1"]
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)


def test_geometry_columns_come_from_the_geojson_column(tmp_path):
    shapes = [
        {"type": "Point", "coordinates": [10, 59.5]},
        {"type": "Feature", "properties": {},
         "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]]]}},
        {"type": "Feature", "properties": {}, "geometry": None},
        {"type": "FeatureCollection", "features": []},
        {"type": "GeometryCollection", "geometries": [
            {"type": "Point", "coordinates": [100, 100]},
            {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}]},
        {"type": "GeometryCollection", "geometries": []},
    ]
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["id", "_geometry", "shape"])
    for i, shape in enumerate(shapes, 1):
        w.writerow([i, json.dumps(shape), "old"])
    w.writerow([7, "not json", "old"])
    w.writerow([8, "", "old"])
    blueprint = {"nodes": {"G": {"csv": "g.csv", "properties": {
        "shape": "geometry", "lat": "location.lat", "lon": "location.lon"}}}}
    g, _, _ = build(tmp_path, blueprint, {"g.csv": out.getvalue()})
    assert rows(g, "MATCH (n:G) RETURN n.id, n.shape, n.lat, n.lon ORDER BY n.id") == [
        (1, "POINT(10 59.5)", 59.5, 10.0),
        (2, "POLYGON((0 0,4 0,4 4,0 4,0 0))", 2.0, 2.0),
        (3, None, None, None), (4, None, None, None),
        # A collection's centroid is its area part's: the point is of lower dimension.
        (5, "GEOMETRYCOLLECTION(POINT(100 100),POLYGON((0 0,2 0,2 2,0 2,0 0)))", 1.0, 1.0),
        (6, "GEOMETRYCOLLECTION EMPTY", None, None),
        (7, None, None, None), (8, None, None, None),
    ]
    assert "_geometry" not in rows(g, "MATCH (n:G {id: 1}) RETURN keys(n)")[0][0]
    # The declared columns are the type's spatial properties.
    assert rows(g, "MATCH (n:G {id: 2}) RETURN round(distance(n, point({latitude: 2, longitude: 2})))") == [(0.0,)]
