"""The MCP server's value codecs: agents write and read a property in its
display form while the graph stores another."""

import json
import re
import subprocess
import sys
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")

CODECS = """
extensions:
  value_codecs:
    - {property: id, kind: prefix, prefix: Q}
    - {property: status, kind: map, map: {open: 1, closed: 2}}
    - property: code
      kind: regex
      match: '^([a-z]+)-(\\d+)$'
      decode: '${1}_${2}'
      encode: {match: '^([a-z]+)_(\\d+)$', replace: '$1-$2'}
"""


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 42, status: 1, code: 'ab_7', name: 'a'}), (:Item {id: 7, status: 2, code: 'zz', name: 'b'})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def query_texts(graph_file, manifest, queries):
    (graph_file.parent / "g_mcp.yaml").write_text(manifest)

    async def main():
        params = StdioServerParameters(command=SERVER, args=["--graph", str(graph_file)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                out = []
                for q in queries:
                    result = await session.call_tool("cypher_query", {"query": q})
                    out.append(result.structured_content["rows"])
                return out

    return anyio.run(main)


def test_literals_decode_and_returned_properties_encode(graph_file):
    rows = query_texts(
        graph_file,
        CODECS,
        [
            "MATCH (i:Item {id: 'Q42'}) RETURN i.id AS id, i.status AS status, i.code AS code, i.name AS name",
            "MATCH (i:Item) WHERE i.status = 'closed' RETURN i.id AS id, i.code AS code",
            "MATCH (i:Item) WHERE i.code = 'ab-7' RETURN i.name AS name",
            "MATCH (i:Item) RETURN i.id + 0 AS raw ORDER BY raw",
        ],
    )
    assert rows[0] == [["Q42", "open", "ab-7", "a"]]
    assert rows[1] == [["Q7", "zz"]]
    assert rows[2] == [["a"]]
    assert rows[3] == [[7], [42]]


@pytest.mark.parametrize(
    "codecs, cause",
    [
        ("[{kind: prefix}]", "value_codecs[0].property (string) is required"),
        ("[{property: id, kind: 3}]", "value_codecs[0].kind is required (prefix | map | regex)"),
        ("[{property: id, kind: Prefix}]", 'value_codecs[0].kind = "Prefix" is not supported (prefix | map | regex)'),
        ("[{property: id, kind: prefix, prefix: Q, stored_type: bool}]", 'value_codecs[0].stored_type = "bool" invalid (int | float | str)'),
        ("[{property: s, kind: map, map: {a: 1, b: 1}}]", "value_codecs[0].map is not bijective"),
        ("[{property: c, kind: regex, match: '(a', decode: x}]", 'value_codecs[0].match "(a" is not a valid regex'),
        ("[{property: c, kind: regex, match: a, decode: x, encode: 3}]", "value_codecs[0].encode must be a mapping {match, replace}"),
        ("{a: 1}", "extensions.value_codecs must be a list of codec mappings"),
    ],
)
def test_unreadable_codecs_stop_the_boot(graph_file, codecs, cause):
    (graph_file.parent / "g_mcp.yaml").write_text(f"extensions: {{value_codecs: {codecs}}}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert "extensions.value_codecs parse failed: " + cause in proc.stderr
