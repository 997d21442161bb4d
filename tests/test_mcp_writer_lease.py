"""Two writable MCP servers on one graph file: the first write takes the
file's writer lease until the save, the other server's writes and saves are
refused meanwhile, naming the holder, and go through once it is released."""

import sys
from pathlib import Path

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")


def text(result):
    return "".join(i.text for i in result.content if i.type == "text")


def test_one_writer_at_a_time(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann'})")
    path = tmp_path / "g.tqz"
    g.save(str(path))

    async def main():
        a_params = StdioServerParameters(command=SERVER, args=["--graph", str(path), "--writable", "--lease-label", " agent-a "])
        b_params = StdioServerParameters(command=SERVER, args=["--graph", str(path), "--writable", "--lease-label", "agent-b"])
        async with stdio_client(a_params) as (ar, aw), stdio_client(b_params) as (br, bw):
            async with ClientSession(ar, aw) as a, ClientSession(br, bw) as b:
                await a.initialize()
                await b.initialize()
                out = {}
                out["a_write"] = await a.call_tool("cypher_query", {"query": "CREATE (:Person {name: 'Bob'})"})
                out["a_overview"] = await a.call_tool("graph_overview", {})
                out["b_write"] = await b.call_tool("cypher_query", {"query": "CREATE (:Person {name: 'Cy'})"})
                out["b_read"] = await b.call_tool("cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"})
                out["a_fail"] = await a.call_tool("cypher_query", {"query": "CREATE (:Person {name: 'Dee'}) WITH 1 AS x RETURN 1/0 AS boom"})
                out["a_save"] = await a.call_tool("save_graph", {})
                out["b_write2"] = await b.call_tool("cypher_query", {"query": "CREATE (:Person {name: 'Cy'})"})
                out["b_save"] = await b.call_tool("save_graph", {})
                return out

    out = anyio.run(main)
    assert not out["a_write"].is_error
    assert 'lease held since' in text(out["a_overview"])
    refused = text(out["b_write"])
    assert out["b_write"].is_error
    assert refused.startswith("Cypher error: cypher_query refused: ")
    assert 'is open for writing by "agent-a" (pid ' in refused
    assert "Nothing was changed here, and this graph is still readable — keep querying it." in refused
    assert '"n":1' in text(out["b_read"]).replace(" ", "") or "1" in text(out["b_read"])
    # A failed write under a lease taken earlier keeps the earlier write.
    assert out["a_fail"].is_error
    assert text(out["a_save"]).startswith(f"Saved {path} (2 nodes")
    assert not out["b_write2"].is_error, text(out["b_write2"])
    assert text(out["b_save"]).startswith(f"Saved {path} (3 nodes")
    names = sorted(r["name"] for r in tessel.load(str(path)).cypher("MATCH (p:Person) RETURN p.name AS name").to_list())
    assert names == ["Ann", "Bob", "Cy"]
