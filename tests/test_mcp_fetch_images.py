"""`fetch_images` and `explore` on the MCP server: images under the source
root handed over as image content within the caps, every other item refused
with its reason; a code graph explored in one call."""

import base64
import subprocess
import sys
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")


@pytest.fixture
def served(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Image {id: 'img/a.png'})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    img = tmp_path / "img"
    img.mkdir()
    for name, size in [("a.png", 4), ("b.PNG", 3), ("c.jpg", 10), ("d.gif", 1), ("e.webp", 2), ("big.png", 2_000_000)]:
        (img / name).write_bytes(bytes(range(256)) * (size // 256) + bytes(size % 256))
    (img / "v.svg").write_text("<svg/>")
    (img / "n.txt").write_text("x")
    (img / "noext").write_text("x")
    (img / "dir.png").mkdir()
    (tmp_path.parent / "outside.png").write_bytes(b"1234")
    (img / "link.png").symlink_to(tmp_path.parent / "outside.png")
    return path


def call(path, manifest, calls):
    if manifest is not None:
        (path.parent / "g_mcp.yaml").write_text(manifest)

    async def main():
        params = StdioServerParameters(command=SERVER, args=["--graph", str(path)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                tools = {t.name: t for t in (await session.list_tools()).tools}
                out = [await session.call_tool(name, args) for name, args in calls]
                return tools, out

    return anyio.run(main)


def text(result):
    return "".join(item.text for item in result.content if item.type == "text")


def test_images_are_delivered_in_order_with_reasons_for_the_rest(served):
    tools, (first, second, bounded) = call(
        served,
        None,
        [
            ("fetch_images", {"items": ["img/a.png", "img/b.PNG", "img/v.svg", "img/c.jpg", "img/d.gif"]}),
            ("fetch_images", {"items": ["img/n.txt", "img/noext", "img/.png", "/etc/x.png", "~/x.png", "C:\\x.png",
                                         "a/../img/a.png", "file:img/a.png", "  ", "img/missing.png"]}),
            ("fetch_images", {"items": ["img/link.png", "img/dir.png", "img/big.png", "img/e.webp"], "max_bytes": 1_000_000}),
        ],
    )
    assert "At most 4 per call, 4 MiB each, 12 MiB total" in tools["fetch_images"].description
    images = [item for item in first.content if item.type == "image"]
    assert [(i.mime_type, base64.b64decode(i.data)) for i in images] == [
        ("image/png", (served.parent / "img/a.png").read_bytes()),
        ("image/png", (served.parent / "img/b.PNG").read_bytes()),
        ("image/jpeg", (served.parent / "img/c.jpg").read_bytes()),
    ]
    assert images[0].data.endswith("==") and len(images[0].data) == 8 and "=" not in images[1].data
    assert text(first) == (
        "fetch_images: 3 delivered, 2 refused.\n"
        "- delivered `img/a.png` (image/png, 4 bytes)\n"
        "- delivered `img/b.PNG` (image/png, 3 bytes)\n"
        "- refused `img/v.svg`: `image/svg+xml` is not delivered: only png, jpeg, gif and webp are delivered\n"
        "- delivered `img/c.jpg` (image/jpeg, 10 bytes)\n"
        "- refused `img/d.gif`: over the per-call limit of 4 images; request it in another call\n"
    )
    assert second.is_error
    lines = text(second).split("\n")
    assert lines[0] == "fetch_images: no image was delivered."
    paths_only = "`fetch_images` takes vault-relative paths or `Image` node ids"
    types_only = "only png, jpeg, gif and webp are delivered"
    assert lines[1:5] == [
        f"- refused `img/n.txt`: `.txt` is not a delivered image type: {types_only}",
        f"- refused `img/noext`: no file extension, so the type is unknown: {types_only}",
        f"- refused `img/.png`: no file extension, so the type is unknown: {types_only}",
        f"- refused `/etc/x.png`: absolute paths are refused: {paths_only}",
    ]
    assert lines[5] == "- refused `~/x.png`: over the per-call limit of 4 images; request it in another call"
    assert not bounded.is_error
    bounded_text = text(bounded)
    assert "- refused `img/link.png`: not found under the server's source root (paths are vault-relative)" in bounded_text
    assert "- refused `img/dir.png`: cannot be read: " in bounded_text
    assert "- refused `img/big.png`: 2000000 bytes exceeds the per-image cap of 1000000 bytes" in bounded_text
    assert "- delivered `img/e.webp` (image/webp, 2 bytes)" in bounded_text


def test_refusal_rules_beyond_the_fourth_item(served):
    _, (result,) = call(
        served,
        "extensions: {fetch_images: {max_items: 20, max_total_bytes: 5}}\n",
        [("fetch_images", {"items": ["~/x.png", "C:\\x.png", "a/../img/a.png", "file:img/a.png", "  ",
                                     "img/missing.png", "img/a.png", "img/b.PNG"]})],
    )
    assert text(result).splitlines()[1:] == [
        "- refused `~/x.png`: absolute paths are refused: `fetch_images` takes vault-relative paths or `Image` node ids",
        "- refused `C:\\x.png`: absolute paths are refused: `fetch_images` takes vault-relative paths or `Image` node ids",
        "- refused `a/../img/a.png`: `..` path segments are refused: `fetch_images` takes vault-relative paths or `Image` node ids",
        "- refused `file:img/a.png`: `file:` URLs are refused: `fetch_images` takes vault-relative paths or `Image` node ids",
        "- refused `  `: empty path: `fetch_images` takes vault-relative paths or `Image` node ids",
        "- refused `img/missing.png`: not found under the server's source root (paths are vault-relative)",
        "- delivered `img/a.png` (image/png, 4 bytes)",
        "- refused `img/b.PNG`: 3 bytes would take this call past the 5-byte total cap (4 bytes already delivered)",
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        ({"items": "img/a.png"}, "fetch_images: `items` must be a list of vault-relative paths or `Image` ids"),
        ({"items": []}, "fetch_images: `items` must name at least one image"),
        ({"items": [5]}, "fetch_images: `items` entries must be strings; found 5"),
        ({"items": ["img/a.png"], "max_bytes": 0}, "fetch_images: `max_bytes` must be a positive integer; found 0"),
        ({"items": ["img/a.png"], "max_bytes": 2.5}, "fetch_images: `max_bytes` must be a positive integer; found 2.5"),
    ],
)
def test_malformed_arguments(served, args, message):
    # The SDK checks the input schema client-side for some of these; the raw
    # line protocol reaches the handler.
    import json

    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "fetch_images", "arguments": args}},
    ]
    proc = subprocess.run([SERVER, "--graph", str(served)], input="".join(json.dumps(l) + "\n" for l in lines),
                          capture_output=True, text=True, timeout=30)
    answers = {a.get("id"): a for a in map(json.loads, proc.stdout.splitlines())}
    result = answers[2]["result"]
    assert result["isError"] is True and result["content"][0]["text"] == message


@pytest.mark.parametrize(
    "caps, message",
    [
        ("[1]", "extensions.fetch_images must be a mapping of cap names to integers"),
        ("{max_items: 0}", "extensions.fetch_images.max_items must be a positive integer; found 0"),
        ("{max_total_bytes: 2.5}", "extensions.fetch_images.max_total_bytes must be a positive integer; found 2.5"),
        ("{max_item: 4}", "extensions.fetch_images: unknown key `max_item` (max_items, max_bytes_per_image, max_total_bytes)"),
    ],
)
def test_unreadable_caps_stop_the_boot(served, caps, message):
    (served.parent / "g_mcp.yaml").write_text(f"extensions: {{fetch_images: {caps}}}\n")
    proc = subprocess.run([SERVER, "--graph", str(served)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0 and message in proc.stderr


def test_caps_shape_the_description(served):
    tools, _ = call(served, "extensions: {fetch_images: {max_bytes_per_image: 1500000}}\n", [])
    assert "At most 4 per call, 1 MiB each, 12 MiB total" in tools["fetch_images"].description


def test_explore_reports_on_a_code_graph(tmp_path):
    src = tmp_path / "pkg"
    src.mkdir()
    (src / "parser.py").write_text("def parse_file(path):\n    return tokens(path)\n\n\ndef tokens(path):\n    return []\n")
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Function {id: 'pkg.parser.parse_file', title: 'parse_file', file_path: 'pkg/parser.py', line_number: 1, end_line: 2}),"
        " (b:Function {id: 'pkg.parser.tokens', title: 'tokens', file_path: 'pkg/parser.py', line_number: 5, end_line: 6}),"
        " (a)-[:CALLS]->(b)"
    )
    path = tmp_path / "code.tqz"
    g.save(str(path))
    tools, (report, missing) = call(path, None, [("explore", {"query": "parse_file"}), ("explore", {"query": 5})])
    assert "explore" in tools and "read_code_source" in tools
    assert "parse_file" in text(report) and "tokens" in text(report) and "return tokens(path)" in text(report)
    assert not missing.is_error and text(missing) == "explore: missing required argument `query`."


def test_explore_and_fetch_images_hide_where_they_have_nothing_to_serve(tmp_path, served):
    tools, _ = call(served, None, [])
    assert "explore" not in tools and "fetch_images" in tools
