"""The README's examples do what it says: its Python blocks run in order in
one namespace, and each `print(x)  # value` prints that value; its commands
exit 0; its MCP client configuration starts a server that serves what the
README says it serves."""

import ast
import json
import re
import subprocess
import sys
import warnings
from pathlib import Path

import anyio
import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BIN = Path(sys.executable).parent
NO_CLAIM = object()


def blocks(lang, with_lines=False):
    """The README's fenced blocks of `lang`, each with the README line number
    of its first line when asked."""
    text = README.read_text()
    found = [(text.count("\n", 0, m.start(1)) + 1, m.group(1))
             for m in re.finditer(rf"^```{lang}\n(.*?)^```", text, flags=re.S | re.M)]
    return found if with_lines else [code for _, code in found]


def claimed_value(stmt, lines):
    """The literal after `#` on the last line of a one-argument `print(...)`,
    or NO_CLAIM when the statement is no such print or the comment is prose."""
    if not (isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Call)
            and isinstance(stmt.value.func, ast.Name) and stmt.value.func.id == "print"
            and len(stmt.value.args) == 1 and not stmt.value.keywords):
        return NO_CLAIM
    _, hash_, comment = lines[stmt.end_lineno - 1].partition("  # ")
    if not hash_:
        return NO_CLAIM
    try:
        return ast.literal_eval(comment.strip())
    except (ValueError, SyntaxError):
        return NO_CLAIM


def run_python_blocks():
    namespace = {"__name__": "readme"}
    checked = []
    for first_line, code in blocks("python", with_lines=True):
        lines = code.splitlines()
        for stmt in ast.parse(code).body:
            expected = claimed_value(stmt, lines)
            ast.increment_lineno(stmt, first_line - 1)  # tracebacks name README lines
            if expected is NO_CLAIM:
                exec(compile(ast.Module([stmt], []), str(README), "exec"), namespace)
                continue
            got = eval(compile(ast.Expression(stmt.value.args[0]), str(README), "eval"), namespace)
            assert got == expected, f"README.md:{stmt.lineno} `{lines[stmt.lineno - first_line].strip()}` gives {got!r}"
            checked.append(expected)
    return namespace, checked


@pytest.fixture
def after_examples(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run_python_blocks()
    return tmp_path


def test_python_examples_print_what_the_readme_says(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no example may warn
        _, checked = run_python_blocks()
    assert checked  # the claims were found, not passed over


def test_commands_run_as_written(after_examples):
    commands = [line for block in blocks("sh") for line in block.splitlines() if line.startswith("tessel ")]
    assert commands
    for line in commands:
        words = [w.strip('"') for w in re.findall(r'"[^"]*"|\S+', line.split("  #")[0])]
        done = subprocess.run([str(BIN / words[0]), *words[1:]], cwd=after_examples, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0 and "Traceback" not in done.stderr, (line, done.stderr)


def test_mcp_configuration_serves_the_graph_and_its_folder(tmp_path):
    mcp = pytest.importorskip("mcp")
    from mcp.client.stdio import stdio_client

    (server,) = json.loads(blocks("json")[0])["mcpServers"].values()
    assert server["command"] == "tessel-mcp-server" and server["args"][0] == "--graph"
    import tessel

    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20) AS i CREATE (:Person {id: i})")
    graph = tmp_path / "people.tqz"
    g.save(str(graph))
    (tmp_path / "notes.txt").write_text("beside the graph\n")
    args = [str(graph) if a.endswith(".tqz") else a for a in server["args"]]

    async def main():
        params = mcp.StdioServerParameters(command=str(BIN / server["command"]), args=args)
        async with stdio_client(params) as (read, write):
            async with mcp.ClientSession(read, write) as session:
                await session.initialize()
                names = {t.name for t in (await session.list_tools()).tools}
                assert {"cypher_query", "graph_overview", "read_source", "grep", "list_source"} <= names
                rows = await session.call_tool("cypher_query", {"query": "MATCH (p:Person) RETURN p.id AS id"})
                assert len(rows.structured_content["rows"]) == 20
                preview = rows.content[0].text
                assert "showing first 15" in preview and "\n15\n" in preview and "\n16\n" not in preview
                write = await session.call_tool("cypher_query", {"query": "CREATE (:Person {id: 99})"})
                assert write.is_error
                note = await session.call_tool("read_source", {"file_path": "notes.txt"})
                assert not note.is_error and "beside the graph" in note.content[0].text

    anyio.run(main)
