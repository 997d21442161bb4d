"""The MCP server's embedder: asked for by the manifest, allowed by its trust
section, built by the hosting Python program's factory on first use and used
by queries that turn text into vectors."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")

HOST = r'''
import json, sys
from tessel import tessel as t

class Toy:
    dimension = 3
    model_id = "toy-3"
    def embed(self, texts):
        return [[float(len(x)), float(x.count("a")), 1.0] for x in texts]

built = []
def factory(config):
    built.append(config)
    sys.stderr.write("factory called with " + config + "\n")
    if json.loads(config).get("fail"):
        raise ValueError("no such model")
    return Toy()

sys.exit(t._run_mcp_server(sys.argv[1:], embedder_factory=factory))
'''


class Toy:
    dimension = 3
    model_id = "toy-3"

    def embed(self, texts):
        return [[float(len(x)), float(x.count("a")), 1.0] for x in texts]


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'alpha'}), (:Doc {id: 2, body: 'beta gamma'})")
    g.set_embedder(Toy())
    g.embed_texts("Doc", "body", show_progress=False)
    g.set_embedder(None)
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def write_manifest(graph_file, text):
    path = graph_file.parent / "g_mcp.yaml"
    path.write_text(text)
    path.chmod(0o600)


def test_an_eager_embedder_is_built_at_boot_by_the_hosts_factory(graph_file):
    write_manifest(graph_file, "trust: {allow_embedder: true}\nextensions: {embedder: {library: toy, load: eager, model: m}}\n")
    proc = subprocess.run([sys.executable, "-c", HOST, "--graph", str(graph_file)], input="", capture_output=True,
                          text=True, timeout=60)
    assert 'factory called with {"library":"toy","load":"eager","model":"m"}' in proc.stderr
    assert "tessel-mcp-server: mode: graph" in proc.stderr


def test_a_lazy_embedder_waits_for_its_first_use(graph_file):
    write_manifest(graph_file, "trust: {allow_embedder: true}\nextensions: {embedder: {}}\n")
    proc = subprocess.run([sys.executable, "-c", HOST, "--graph", str(graph_file)], input="", capture_output=True,
                          text=True, timeout=60, env={**os.environ, "TESSEL_MCP_LOG": "debug"})
    assert "tessel-mcp-server: mode: graph" in proc.stderr
    assert "factory called" not in proc.stderr
    assert "registered embedder (loads on first use) (embedder=" in proc.stderr
    assert "embedder loaded before any graph is active; binding deferred" in proc.stderr


def test_a_failing_eager_build_stops_the_boot(graph_file):
    write_manifest(graph_file, "trust: {allow_embedder: true}\nextensions: {embedder: {load: eager, fail: true}}\n")
    proc = subprocess.run([sys.executable, "-c", HOST, "--graph", str(graph_file)], input="", capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode != 0
    assert "embedder construction failed (python factory): python embedder construction failed: embedder factory raised: ValueError: no such model" in proc.stderr


@pytest.mark.parametrize(
    "manifest, message",
    [
        ("extensions: {embedder: {}}\n", "extensions.embedder is disabled unless the manifest explicitly sets trust.allow_embedder: true"),
        ("trust: {allow_embedder: true}\nextensions: {embedder: [1]}\n", "extensions.embedder must be a mapping (got: [1])"),
        ("trust: {allow_embedder: true}\nextensions: {embedder: {load: Eager}}\n", 'extensions.embedder.load must be "lazy" or "eager" (got: "Eager")'),
        ("trust: {allow_embedder: true}\nextensions: {embedder: {cooldown: 1.5}}\n", "extensions.embedder.cooldown must be a non-negative integer number of seconds (got: 1.5)"),
        ("trust: {allow_embedder: true}\nextensions: {embedder: {library: st}}\n", 'extensions.embedder names "st", a Python embedding library'),
        ("trust: {allow_embedder: true}\nextensions: {embedder: {library: 42}}\n", "extensions.embedder names <a Python library>"),
    ],
)
def test_refusals_without_trust_or_a_host(graph_file, manifest, message):
    write_manifest(graph_file, manifest)
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0 and message in proc.stderr


def test_a_manifest_others_may_write_cannot_allow_an_embedder(graph_file):
    write_manifest(graph_file, "trust: {allow_embedder: true}\nextensions: {embedder: {}}\n")
    (graph_file.parent / "g_mcp.yaml").chmod(0o666)
    proc = subprocess.run([sys.executable, "-c", HOST, "--graph", str(graph_file)], input="", capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode != 0
    assert "trust.allow_embedder is ignored" in proc.stderr
    assert "extensions.embedder is disabled unless the manifest explicitly sets trust.allow_embedder: true" in proc.stderr


def test_a_writable_server_embeds_through_the_procedure_with_its_model(graph_file):
    mcp = pytest.importorskip("mcp")
    import anyio
    from mcp.client.stdio import stdio_client

    write_manifest(graph_file, "trust: {allow_embedder: true}\nextensions: {embedder: {}}\n")
    queries = [
        "CREATE (:Doc {id: 3, body: 'aaa'})",
        "MATCH (n:Doc {id: 3}) CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', nodes: [n]}) "
        "YIELD embedded, model RETURN embedded, model",
        "MATCH (n:Doc {id: 3}) RETURN embedding(n, 'body_emb') AS e",
    ]

    async def main():
        params = mcp.StdioServerParameters(command=sys.executable,
                                           args=["-c", HOST, "--graph", str(graph_file), "--writable"])
        async with stdio_client(params) as (read, write):
            async with mcp.ClientSession(read, write) as session:
                await session.initialize()
                out = []
                for query in queries:
                    result = await session.call_tool("cypher_query", {"query": query})
                    assert not result.is_error, result.content[0].text
                    out.append(result.content[0].text)
                return out

    answers = anyio.run(main)
    assert answers[1].startswith("1 row(s):\nembedded\tmodel\n1\ttoy-3\n")
    assert answers[2].startswith("1 row(s):\ne\n[3.0,3.0,1.0]\n")


def test_a_vault_server_embeds_the_declared_targets_with_its_model(tmp_path):
    """The vault declaration's embed targets are computed with the server's
    model when the vault is built; without a model the build only warns."""
    vault = tmp_path / "v"
    (vault / "Person").mkdir(parents=True)
    (vault / ".tessel").mkdir()
    (vault / "Person" / "Ann.md").write_text("---\ntype: Person\n---\n# Ann\n")
    (vault / ".tessel" / "vault.yaml").write_text("tessel_vault: 1\nembed: {Person: title}\n")
    manifest = vault / "workspace_mcp.yaml"
    manifest.write_text("trust: {allow_embedder: true}\nextensions: {embedder: {}}\n")
    manifest.chmod(0o600)
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    query = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "cypher_query", "arguments": {
        "query": "MATCH (p:Person) RETURN p.title AS t, embedding(p, 'title_emb') AS e"}}}
    lines = "".join(json.dumps(m) + "\n" for m in (init, query))
    proc = subprocess.run([sys.executable, "-c", HOST, "--vault", str(vault), "--vault-cache", "none"], input=lines,
                          capture_output=True, text=True, timeout=60)
    answers = {a.get("id"): a for a in map(json.loads, proc.stdout.splitlines())}
    assert answers[2]["result"]["content"][0]["text"].startswith("1 row(s):\nt\te\nAnn\t[3.0,0.0,1.0]\n")
