"""Code-entity lookups (find, source, context, toc) and the schema and
selection texts, on a small graph shaped like one built from source code."""

from pathlib import Path

import pytest

from tessel import KnowledgeGraph


@pytest.fixture(scope="module")
def code():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (f:File {id: 'src/a.rs', title: 'a.rs'}),"
        " (m:Function {id: 'a::main', title: 'main', name: 'main', file_path: 'src/a.rs', line_number: 10,"
        "  end_line: 12, signature: 'fn main()'}),"
        " (p:Function {id: 'a::parse', title: 'parse', name: 'parse', line_number: 3.0, end_line: 9}),"
        " (q:Function {id: 'b::parse', title: 'parse', name: 'parse'}),"
        " (s:Struct {id: 'a::Ünïcode', title: 'Ünïcode', name: 'Ünïcode', line_number: 1}),"
        " (h:Function {id: 'a::helper', title: 'helper', name: 'helper'}),"
        " (t:Function {id: 'a::main_loop', title: 'helperish', name: 'main_loop'}),"
        " (f)-[:DEFINES]->(m), (f)-[:DEFINES]->(s), (f)-[:DEFINES]->(p),"
        " (m)-[:CALLS]->(p), (m)-[:CALLS]->(p), (m)-[:CALLS]->(h), (h)-[:CALLS]->(q), (q)-[:CALLS]->(m)"
    )
    return g


@pytest.mark.parametrize(
    "args,ids",
    [
        (("main",), ["a::main"]),
        (("MAIN",), []),  # exact is case-sensitive
        (("MAIN", None, "contains"), ["a::main", "a::main_loop"]),
        (("ünï", None, "starts_with"), ["a::Ünïcode"]),  # Unicode lower-casing
        (("helper", None, "contains"), ["a::helper", "a::main_loop"]),  # name, else title; listed once
        (("main", None, "prefix"), ["a::main"]),  # an unknown match type is exact
        (("parse", "Struct"), []),
        (("parse", "NoSuchType"), []),
    ],
)
def test_find(code, args, ids):
    found = code.find(*args)
    assert [d["id"] for d in found] == ids
    if found:
        assert list(found[0])[:3] == ["type", "title", "id"]


def test_source_locations(code):
    main = code.source("main")
    assert main == {"type": "Function", "name": "main", "qualified_name": "a::main", "file_path": "src/a.rs",
                    "line_number": 10, "end_line": 12, "line_count": 3, "signature": "fn main()"}
    # a float line number gives no line count
    assert "line_count" not in code.source("a::parse")
    # the qualified suffix picks one of two equal names
    assert code.source("b::parse")["qualified_name"] == "b::parse"
    ambiguous = code.source("parse")
    assert ambiguous["ambiguous"] is True and [m["id"] for m in ambiguous["matches"]] == ["a::parse", "b::parse"]
    listed = code.source(["main", "nope"])
    assert listed[1] == {"name": "nope", "error": "Node not found: nope"}
    with pytest.raises(TypeError):
        code.source(("main",))
    with pytest.raises(TypeError):
        code.source(["main", 5])


def ids_of(groups):
    # adjacency order is the storage's: compare each group sorted (repeats would still show)
    return {key: sorted(d["id"] for d in value) for key, value in groups.items() if key not in ("node", "defined_in")}


def test_context_groups_neighbours(code):
    one = code.context("main")
    assert one["node"]["id"] == "a::main" and one["defined_in"] == "src/a.rs"
    # two CALLS to the same target list it once; an incoming type that is also
    # outgoing is keyed incoming_<type>
    assert ids_of(one) == {"CALLS": ["a::helper", "a::parse"], "incoming_CALLS": ["b::parse"],
                           "defined_by": ["src/a.rs"]}
    assert code.context("main", hops=0) == one
    # two hops: the neighbours' own relationships join the outgoing groups,
    # so DEFINES is outgoing too and the incoming one is renamed
    assert ids_of(code.context("main", hops=2)) == {
        "CALLS": ["a::helper", "a::parse", "b::parse"], "DEFINES": ["a::parse", "a::Ünïcode"],
        "incoming_CALLS": ["b::parse"], "incoming_DEFINES": ["src/a.rs"]}
    assert code.context("parse") == {"ambiguous": True, "matches": code.source("parse")["matches"]}
    assert code.context("ghost") == {"error": "Node not found: ghost"}


def test_toc_orders_by_line(code):
    toc = code.toc("src/a.rs")
    assert [(e["name"], e["line_number"]) for e in toc["entities"]] == [("parse", 0), ("Ünïcode", 1), ("main", 10)]
    assert toc["entities"][2]["signature"] == "fn main()" and "signature" not in toc["entities"][0]
    assert toc["summary"] == {"Function": 2, "Struct": 1} and toc["file"] == "src/a.rs"
    assert code.toc("src/b.rs") == {"error": "File not found: src/b.rs"}


def test_schema_text():
    g = KnowledgeGraph()
    assert g.schema_text() == "Graph Schema:\n  No schema metadata found.\n"
    g.cypher("CREATE (a:Person {id: 1, name: 'A', age: 3})-[:KNOWS]->(b:Person {id: 2})")
    assert g.schema_text() == (
        "Graph Schema:\n  Node Type: Person\n    Properties:\n      - age: Int64\n      - name: String\n\n"
        "  Connection Type: KNOWS (Person -> Person)\n\n"
    )


def test_selection_text():
    g = KnowledgeGraph()
    assert g.selection() == "Selection State:\n\nLevel 0:\n    Selections:\n"
    g.cypher(
        "CREATE (c:Company {id: 1, title: 7}) WITH c UNWIND $people AS p"
        " CREATE (:Person {id: p.id, title: p.title, age: p.age})-[:WORKS_AT]->(c)",
        params={"people": [{"id": 10 + i, "title": f"p{i}", "age": i} for i in range(1, 7)]},
    )
    text = g.select("Person").where({"age": {">": 1}}).sort([("age", False), ("title", True)]).selection()
    assert "        Filter: age=GreaterThan(Int64(1))\n" in text
    assert "        Sort: age ↓, title ↑\n" in text
    assert "        Root Selection\n            Children: 5 (Person): [" in text
    six = g.select("Person").selection()
    assert "            Children: 6 (Person), e.g. [" in six and ", ...]\n" in six
    walked = g.select("Company").traverse("WORKS_AT", direction="incoming").selection()
    assert "        Traverse: type=WORKS_AT, dir=incoming\n" in walked
    assert " - Int64(7)\n" in walked  # a title that is not text shows its debug form


def test_explain_mcp_and_bug_report(tmp_path):
    import tessel

    doc = KnowledgeGraph.explain_mcp()
    assert doc.startswith(f'<mcp_quickstart version="{tessel.__version__}">')
    assert doc.rstrip().endswith("</mcp_quickstart>") and doc == KnowledgeGraph().explain_mcp()
    for part in ("<install>", "<bundled_cli", "<manifest>", "<register_with_claude>", "<forking>"):
        assert part in doc
    path = tmp_path / "bugs.md"
    g = KnowledgeGraph()
    assert g.bug_report("MATCH (n) RETURN n", "[]", "[1]", "first", path=str(path)) == f"Bug report saved to {path}"
    text = path.read_text(encoding="utf-8")
    assert text.startswith("# Tessel Bug Reports\n\n---\n\n### Bug Report \u2014 ")
    assert text.endswith(f" UTC | Tessel v{tessel.__version__}\n\n**Query:**\n```cypher\nMATCH (n) RETURN n\n```\n\n"
                         "**Result:**\n```\n[]\n```\n\n**Expected:**\n```\n[1]\n```\n\n**Description:**\nfirst\n\n")
    g.bug_report("q2", "r", "e", "second", str(path))
    text = path.read_text(encoding="utf-8")
    assert text.count("# Tessel Bug Reports") == 1 and text.index("second") < text.index("first")

    # A file without an empty line gets the title in front, then the entry, then the old text.
    plain = tmp_path / "plain.md"
    plain.write_text("old line")
    g.bug_report("q", "r", "e", "new", str(plain))
    text = plain.read_text()
    assert text.startswith("# Tessel Bug Reports\n\n---\n") and text.endswith("new\n\nold line")

    with pytest.raises(OSError, match="^Failed to write bug report: "):
        g.bug_report("q", "r", "e", "d", str(tmp_path / "missing" / "x.md"))
    with pytest.raises(TypeError):
        g.bug_report("q", "r", "e", 5)
    # A file that is not UTF-8 text is reported, never replaced.
    binary = tmp_path / "binary.md"
    binary.write_bytes(b"\xff\xfe old")
    with pytest.raises(OSError, match="^Failed to write bug report: .*not UTF-8"):
        g.bug_report("q", "r", "e", "d", str(binary))
    assert binary.read_bytes() == b"\xff\xfe old"


@pytest.mark.parametrize(
    "given, stored",
    [
        ("has ``` fence", "has \\`\\`\\` fence"),
        ("<script>alert(1)</script> ok", "alert(1) ok"),
        ("JavaScript:void(0)", "void(0)"),
        ("a" * 12000, "a" * 10000),
        ("\u00e9" * 9000, "\u00e9" * 9000),
        ("bell\x07\ttab\x7f\x85", "bell\ttab"),
        ("<<b>script>x", "x"),  # a removal that would join a new tag
        ("javajavascript:script:go", "go"),
        ("``javascript:`", "\\`\\`\\`"),  # a fence joined by a removal is escaped too
        ("1 < 2 and 3 > 2", "1 < 2 and 3 > 2"),
    ],
)
def test_bug_report_texts_are_sanitised(tmp_path, given, stored):
    path = tmp_path / "bugs.md"
    KnowledgeGraph().bug_report("q", "r", "e", given, str(path))
    description = path.read_text(encoding="utf-8").split("**Description:**\n", 1)[1]
    assert description == stored + "\n\n"


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "root" / "src"
    src.mkdir(parents=True)
    (src / "a.rs").write_text("".join(f"line {i}\n" for i in range(1, 31)))
    (tmp_path / "secret.rs").write_text("secret\n" * 30)
    (src / "link.rs").symlink_to(tmp_path / "secret.rs")
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (f:File {id: 'src/a.rs'}),"
        " (a:Function {id: 'a::load', title: 'load', file_path: 'src/a.rs', line_number: 10, end_line: 20,"
        "  signature: 'fn load()'}),"
        " (b:Function {id: 'a::load_all', title: 'load_all', file_path: 'src/a.rs', line_number: 21, end_line: 30,"
        "  docstring: 'Calls load for each'}),"
        " (c:Class {id: 'a::Loader', title: 'Loader', file_path: 'src/a.rs'}),"
        " (d:Function {id: 'x::escape', title: 'escape_up', file_path: '../secret.rs', line_number: 1, end_line: 2}),"
        " (e:Function {id: 'x::escape2', title: 'escape_link', file_path: 'src/link.rs', line_number: 1, end_line: 2}),"
        " (f)-[:DEFINES]->(a), (f)-[:DEFINES]->(c), (b)-[:CALLS]->(a)"
    )
    return g, [str(tmp_path / "root")]


def test_explore_ranks_walks_and_quotes_source(tree):
    g, roots = tree
    text = g.explore("LOAD", source_roots=roots)
    # the exact title scores 100; load_all 30 + 40 // 8 = 35
    assert text.startswith("## Query\n\n`LOAD`\n\n## Entry points (3)\n\n1. **Function `a::load`** — `src/a.rs:10-20`\n"
                           "   signature: `fn load()`\n2. **Function `a::load_all`** — `src/a.rs:21-30`\n")
    assert "## Related" not in text  # Loader matched the query too: every neighbour is an entry point
    assert "<!-- a::load, a::load_all -->\n```\n   10  line 10\n" in text and "   30  line 30\n" in text
    assert g.explore("   ") == "## Query\n\n_empty query_\n"
    assert g.explore("load", max_entities=0).endswith("_No matching Function/Class/Interface nodes in this graph._\n")
    # the class is reached from load_all in three hops: load, then the file node that defines both
    walked = g.explore("load_all", max_depth=3, include_source=False)
    assert "## Related (2)\n\n- Class `a::Loader` — `src/a.rs:0-0`\n- Function `a::load` — `src/a.rs:10-20`\n" in walked
    assert "## Source" not in walked
    assert "## Related (1)\n" in g.explore("load_all", max_depth=2, include_source=False)
    assert "## Related" not in g.explore("load_all", max_depth=0, include_source=False)


def test_explore_reads_a_path_under_the_working_directory_before_the_roots(tree, tmp_path, monkeypatch):
    g, roots = tree
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "root")
    text = g.explore("load", source_roots=[str(tmp_path / "elsewhere")])
    assert "### `src/a.rs`\n\n<!-- a::load, a::load_all -->\n```\n   10  line 10\n" in text


def test_explore_reads_only_inside_the_source_roots(tree):
    g, roots = tree
    for query in ("escape_up", "escape_link"):  # a path with ".." and a link out of the root
        text = g.explore(query, source_roots=roots)
        assert "_could not read source_" in text and "secret\nsecret" not in text
    # a file that is not UTF-8 text is as unreadable as a missing one
    (Path(roots[0]) / "src" / "a.rs").write_bytes(b"line\xff\n" * 30)
    assert "### `src/a.rs`\n_could not read source_\n\n" in g.explore("load", source_roots=roots)
    with pytest.raises(TypeError):
        g.explore("load", source_roots="src")
    with pytest.raises(TypeError):
        g.explore("load", max_entities=None)
