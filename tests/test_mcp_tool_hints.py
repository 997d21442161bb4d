"""What the server adds to tool results it does not build itself: the tip
after a `grep` on a code graph, and the summary every result carries under
`_meta` "rivet/preview"."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")

INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}

DEFINITION_TIP = (
    "Tip: that looks like a definition search. The active code graph resolves definitions and callers exactly "
    "— e.g. `cypher_query(\"MATCH (f:Function {title:'NAME'}) RETURN f.file_path, f.line_number\")`, and CALLS "
    "edges give callers. Reserve grep for literal text (log strings, comments, config keys)."
)
NO_MATCH_TIP = (
    "No grep matches — but the active code graph indexes the layout, so a wrong glob won't hide results there. "
    "Try `graph_overview()` then `cypher_query`."
)


def answers(graph, calls):
    lines = [INIT, {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    for i, (tool, arguments) in enumerate(calls, start=2):
        lines.append({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": tool, "arguments": arguments}})
    text = "".join(json.dumps(line) + "\n" for line in lines)
    proc = subprocess.run([SERVER, "--graph", str(graph)], input=text, capture_output=True, text=True, timeout=60)
    by_id = {a.get("id"): a for a in map(json.loads, proc.stdout.splitlines())}
    return [by_id[i]["result"] for i in range(2, len(calls) + 2)]


def served_dir(tmp_path, label):
    g = tessel.KnowledgeGraph()
    g.cypher(f"CREATE (:{label} {{name: 'foo'}})")
    g.save(str(tmp_path / "g.tqz"))
    (tmp_path / "src.py").write_text("def foo():\n(fn foo)\n    return 1\n  def_total = 2\n")
    return tmp_path / "g.tqz"


@pytest.mark.parametrize(
    "label, pattern, tip",
    [
        ("Function", "^\\(fn foo", DEFINITION_TIP),
        ("Class", "(^ \tdef foo|^def foo)", DEFINITION_TIP),
        ("Function", "  def", None),  # three bytes left, but not "def "
        ("Function", "return", None),
        ("Function", "absent_text", NO_MATCH_TIP),
        ("Item", "^def foo", None),  # not a code graph
        ("Item", "absent_text", None),
    ],
)
def test_grep_on_a_code_graph_points_at_the_graph(tmp_path, label, pattern, tip):
    (result,) = answers(served_dir(tmp_path, label), [("grep", {"pattern": pattern})])
    text = result["content"][0]["text"]
    if tip is None:
        assert "Tip:" not in text and "No grep matches" not in text
    else:
        assert text.endswith("\n\n" + tip)


def test_results_carry_their_summary(tmp_path):
    warnings = "MATCH (n:Nope1) MATCH (m:Nope2) RETURN n, m"
    ok, failed, plain, warned = answers(
        served_dir(tmp_path, "Item"),
        [
            ("cypher_query", {"query": "MATCH (n:Item) RETURN n.name"}),
            ("cypher_query", {"query": "MATCH (n RETURN"}),
            ("ping", {}),
            ("cypher_query", {"query": warnings}),
        ],
    )
    summary = ok["_meta"]["rivet/preview"]
    envelope = ok["structuredContent"]
    assert summary == {
        "schema": {"kind": "cypher_result", "version": envelope["schema_version"]},
        "summary": "cypher_query retained 1 executed row(s) in original order.",
        "coverage": {"query_and_executor": envelope["coverage"], "navigation_json_pointer": "/navigation"},
        "warnings": [],
        "identity": {
            "footer": envelope["identity"]["footer"],
            "rebuild_warning": None,
            "steering": [],
        },
        "navigation": envelope["navigation"],
        "omissions": {
            "warnings": 0,
            "guidance_is_bounded": True,
            "complete_navigation_at": "/navigation",
            "complete_values_remain_at": ["/columns", "/rows", "/diagnostics"],
        },
    }
    assert failed["isError"] is True and "structuredContent" not in failed
    assert failed["_meta"]["rivet/preview"] == {
        "summary": "The tool failed; inspect the retained error text before retrying.",
        "errors": [{"kind": "error", "json_pointer": "/content/0/text"}],
    }
    assert plain["_meta"]["rivet/preview"] is None
    listed = warned["structuredContent"]["diagnostics"]["warnings"]
    assert listed
    assert warned["_meta"]["rivet/preview"]["warnings"] == listed[:8]
    assert warned["_meta"]["rivet/preview"]["omissions"]["warnings"] == max(len(listed) - 8, 0)
