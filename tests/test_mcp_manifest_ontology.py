"""The MCP server's manifest ontology: declared on the served graph in
memory, materialised when asked, written to the file only by save_graph,
and refused with the graph's data when that data breaks it."""

import json
import subprocess
import sys
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")
ZOO = {"classes": {"Animal": {"abstract": True}, "Dog": {"is_a": "Animal"}, "Cat": {"is_a": "Animal"}}}


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1}), (:Cat {id: 2})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    (tmp_path / "zoo.json").write_text(json.dumps(ZOO))
    return path


def serve(graph_file, manifest, calls, writable=False):
    (graph_file.parent / "g_mcp.yaml").write_text(manifest)

    async def main():
        args = ["--graph", str(graph_file)] + (["--writable"] if writable else [])
        params = StdioServerParameters(command=SERVER, args=args)
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                out = []
                for name, arguments in calls:
                    result = await session.call_tool(name, arguments)
                    out.append("".join(i.text for i in result.content if i.type == "text"))
                return out

    return anyio.run(main)


def test_materialized_in_memory_and_persisted_only_by_save(graph_file):
    count = ("cypher_query", {"query": "MATCH (a:Animal) RETURN count(a) AS c"})
    before, saved, again = serve(
        graph_file,
        "extensions: {ontology: {file: zoo.json, materialize: true}, writable: true}\n",
        [count, ("save_graph", {}), ("save_graph", {})],
    )
    assert "2" in before
    assert saved == f"Saved {graph_file}: wrote manifest ontology (3 classes, 1 managed labels); no data changes."
    assert again.startswith("Nothing to save:")
    # The file now carries the declaration itself.
    reopened = tessel.load(str(graph_file))
    assert [r["label"] for r in reopened.materialize_ontology()] == ["Animal"]


def test_without_save_the_file_keeps_no_ontology(graph_file):
    (answer,) = serve(graph_file, "extensions: {ontology: {file: zoo.json}}\n",
                      [("cypher_query", {"query": "MATCH (a:Animal) RETURN count(a) AS c"})])
    assert "0" in answer
    assert tessel.load(str(graph_file)).cypher("MATCH (a:Animal) RETURN count(a) AS c").to_list()[0]["c"] == 0


@pytest.mark.parametrize(
    "value, message",
    [
        ("{file: 3, materialize: 5}", "extensions.ontology.materialize must be a boolean"),
        ("{materialize: true}", "extensions.ontology must be a map with a 'file' path (JSON document)"),
        ("zoo.json", "extensions.ontology must be a map with a 'file' path (JSON document)"),
        ("{file: missing.json}", "extensions.ontology: cannot read "),
        ("{file: bad.json}", "bad.json: ontology document must be a map"),
    ],
)
def test_unreadable_ontology_stops_the_boot(graph_file, value, message):
    (graph_file.parent / "bad.json").write_text("[]")
    (graph_file.parent / "g_mcp.yaml").write_text(f"extensions: {{ontology: {value}}}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0 and message in proc.stderr


def test_data_that_breaks_the_ontology_refuses_the_graph(graph_file):
    (graph_file.parent / "strict.json").write_text(
        json.dumps({"classes": {"Dog": {"required_properties": ["name"], "enforcement": "error"}}})
    )
    (graph_file.parent / "g_mcp.yaml").write_text("extensions: {ontology: {file: strict.json}}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert "the manifest ontology (extensions.ontology) was refused for this graph and nothing was published: " in proc.stderr
