"""The MCP server's CSV side server: FORMAT CSV results as fetch URLs on the
loopback address, its refusals, its start failures and the overview's
clean-up of its files."""

import json
import re
import socket
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 250) AS i CREATE (:Item {n: i, note: 'line ' + toString(i) + '\nnext'})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def serve(graph_file, manifest, body):
    config = graph_file.parent / "g_mcp.yaml"
    config.write_text(manifest)

    async def main():
        params = StdioServerParameters(command=SERVER, args=["--graph", str(graph_file)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def text_of(result):
    """The answer's text up to the served graph's footer."""
    text = "".join(item.text for item in result.content if item.type == "text")
    body, footer, _ = text.partition("\n\n— active graph: ")
    assert footer
    return body


def fetch(url, host=None, method="GET"):
    request = urllib.request.Request(url, method=method)
    if host is not None:
        request.add_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def test_format_csv_is_written_and_served_by_url(graph_file):
    temp = graph_file.parent / "temp"

    async def body(session):
        csv = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) RETURN i.n AS n, i.note AS note ORDER BY n FORMAT CSV"})
        empty = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) WHERE i.n < 0 RETURN i.n AS n FORMAT CSV"})
        url = re.search(r"written to (\S+)", text_of(csv)).group(1)
        port = url.split(":")[2].split("/")[0]
        base = f"http://127.0.0.1:{port}"
        checks = {
            "file": fetch(url),
            "rebound_host": fetch(url, host=f"attacker.example:{port}"),
            "localhost": fetch(url, host=f"localhost:{port}"),
            "post": fetch(url, method="POST"),
            "head": fetch(url, method="HEAD"),
            "options": fetch(base + "/anything", method="OPTIONS"),
            "dotdot": fetch(base + "/.."),
            "nested": fetch(base + "/a%2F..%2Fb/c"),
            "missing": fetch(base + "/tessel-0-0.csv"),
        }
        tools = (await session.list_tools()).tools
        checks["description"] = next(t.description for t in tools if t.name == "cypher_query")
        (temp / "escape.csv").symlink_to(graph_file)
        checks["symlink_out"] = fetch(base + "/escape.csv")
        return text_of(csv), text_of(empty), url, checks

    csv_text, empty_text, url, checks = serve(graph_file, "extensions: {csv_http_server: true}\n", body)
    assert re.fullmatch(r"FORMAT CSV: 250 row\(s\) written to (\S+)\nFetch with: curl \1", csv_text)
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/tessel-[0-9a-f]+-[0-9a-f]{32}\.csv", url)
    assert empty_text.startswith("FORMAT CSV: 0 row(s) written to ")
    status, headers, data = checks["file"]
    assert status == 200 and headers["Content-Type"] == "text/csv; charset=utf-8"
    assert headers["Cache-Control"] == "no-store" and "Access-Control-Allow-Origin" not in headers
    assert data.decode().startswith('n,note\n1,"line 1\nnext"\n2,')
    assert data.decode().count("\n") == 1 + 250 * 2
    assert checks["localhost"][0] == 200
    assert (checks["rebound_host"][0], checks["rebound_host"][2]) == (403, b"forbidden")
    assert (checks["post"][0], checks["post"][2]) == (405, b"only GET is supported")
    assert checks["head"][0] == 405
    assert checks["options"][0] == 204
    assert (checks["dotdot"][0], checks["dotdot"][2]) == (400, b"invalid path")
    assert checks["nested"][0] in (400, 404)
    assert (checks["missing"][0], checks["missing"][2]) == (404, b"not found")
    assert (checks["symlink_out"][0], checks["symlink_out"][2]) == (403, b"forbidden")
    assert len(list(temp.glob("tessel-*.csv"))) == 2
    assert "append FORMAT CSV for a CSV body — this server has csv_http_server enabled, so the full result is " \
        "written to its directory and returned as a fetch URL." in checks["description"]


def test_cors_origin_is_sent_only_when_configured(graph_file):
    async def body(session):
        result = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) RETURN count(i) AS c FORMAT CSV"})
        url = re.search(r"written to (\S+)", text_of(result)).group(1)
        return fetch(url), fetch(url.rsplit("/", 1)[0] + "/x", method="OPTIONS")

    manifest = "extensions: {csv_http_server: {port: 0, dir: out, cors_origin: 'http://app.test'}}\n"
    (status, headers, data), (pre_status, pre_headers, _) = serve(graph_file, manifest, body)
    assert status == 200 and data == b"c\n250\n"
    assert headers["Access-Control-Allow-Origin"] == "http://app.test"
    assert pre_status == 204 and pre_headers["Access-Control-Allow-Methods"] == "GET, OPTIONS"
    assert (graph_file.parent / "out").is_dir()


def test_inline_csv_when_the_listener_cannot_start(graph_file):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]

    async def body(session):
        result = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) RETURN i.n AS n ORDER BY n FORMAT CSV"})
        return text_of(result)

    try:
        text = serve(graph_file, f"extensions: {{csv_http_server: {{port: {port}}}}}\n", body)
    finally:
        holder.close()
    lines = text.split("\n")
    assert lines[0] == "n" and lines[200] == "200" and lines[201] == ""
    assert lines[202].startswith("FORMAT CSV truncated: showing the first 200 of 250 row(s) (")
    assert "Narrow the query (WHERE / LIMIT / SKIP / aggregate) to fit. extensions.csv_http_server is configured" in text
    assert f"csv_http_server: bind 127.0.0.1:{port} failed" in text


def test_inline_csv_without_side_server_counts_quoted_line_breaks_as_one_row(graph_file):
    async def body(session):
        small = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) WHERE i.n <= 2 RETURN i.note AS note ORDER BY note FORMAT CSV"})
        big = await session.call_tool("cypher_query", {"query": "MATCH (i:Item) RETURN i.note AS note ORDER BY i.n FORMAT CSV"})
        return text_of(small), text_of(big)

    small, big = serve(graph_file, "name: plain\n", body)
    assert small == 'note\n"line 1\nnext"\n"line 2\nnext"\n'
    assert "showing the first 200 of 250 row(s)" in big
    assert big.endswith("which returns the complete CSV as a fetch URL instead of inline text.\n")


@pytest.mark.parametrize(
    "value, cause",
    [
        ("{port: 70000}", "csv_http_server.port must fit in u16"),
        ("{port: -1}", "csv_http_server.port must fit in u16"),
        ("{port: '8080'}", 'csv_http_server.port must be a number (got: String("8080"))'),
        ("yes please", 'extensions.csv_http_server must be a mapping or boolean (got: String("yes please"))'),
    ],
)
def test_unreadable_key_stops_the_boot(graph_file, value, cause):
    config = graph_file.parent / "g_mcp.yaml"
    config.write_text(f"extensions: {{csv_http_server: {value}}}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert "extensions.csv_http_server parse failed: " + cause in proc.stderr


def test_boot_status_names_the_side_server(graph_file):
    config = graph_file.parent / "g_mcp.yaml"
    config.write_text("extensions: {csv_http_server: true}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert re.search(r"; csv_http: http://127\.0\.0\.1:\d+", proc.stderr)
    (graph_file.parent / "temp").rmdir()
    config.write_text("extensions: {csv_http_server: false}\n")
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert "csv_http" not in proc.stderr and not (graph_file.parent / "temp").exists()


def test_bare_overview_wipes_only_the_side_servers_files(graph_file):
    temp = graph_file.parent / "temp"
    temp.mkdir()
    (temp / "tessel-1-2.csv").write_text("x\n")
    (temp / "keep.txt").write_text("mine")
    (temp / "sub").mkdir()

    async def body(session):
        await session.call_tool("graph_overview", {"types": ["Item"]})
        after_drill = sorted(p.name for p in temp.iterdir())
        await session.call_tool("graph_overview", {})
        return after_drill, sorted(p.name for p in temp.iterdir())

    after_drill, after_bare = serve(graph_file, "builtins: {temp_cleanup: on_overview}\n", body)
    assert after_drill == ["keep.txt", "sub", "tessel-1-2.csv"]
    assert after_bare == ["keep.txt", "sub"]


def test_overview_refuses_to_wipe_the_manifests_own_directory(graph_file):
    (graph_file.parent / "tessel-9-9.csv").write_text("x\n")

    async def body(session):
        await session.call_tool("graph_overview", {})

    serve(graph_file, "builtins: {temp_cleanup: on_overview}\nextensions: {csv_http_server: {dir: .}}\n", body)
    assert (graph_file.parent / "tessel-9-9.csv").exists()
