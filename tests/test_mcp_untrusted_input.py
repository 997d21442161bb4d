"""What a remote agent may send `tessel-mcp-server`, and what it must not get
for it: frames nested without bound or longer than the transport takes,
LOAD CSV reads of the server's files, and paths cut short at a NUL. Every
server runs in a child process, so a crash fails the test instead of ending
the run."""

import json
import resource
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
PING = {"jsonrpc": "2.0", "id": 99, "method": "ping"}
MAX_FRAME_DEPTH = 127
MAX_FRAME_BYTES = 64 << 20


def call(id_, name, arguments):
    return {"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def serve(args, lines, timeout=120, stack_bytes=None):
    """Feeds the lines (dicts or raw text) to a server; its exit status and
    its answers by id. `stack_bytes` sets the stack of every thread."""
    text = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    limit = None
    if stack_bytes:
        def limit():
            resource.setrlimit(resource.RLIMIT_STACK, (stack_bytes, stack_bytes))
    proc = subprocess.run([SERVER, *args], input=text.encode(), capture_output=True, timeout=timeout,
                          preexec_fn=limit)
    answers = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    return proc.returncode, {json.dumps(a.get("id")): a for a in answers if "id" in a}


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann'})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def ping_with(id_, nested):
    return '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"ping","arguments":{"deep":%s}}}' % (
        id_, nested)


def test_frames_nested_past_the_limit_are_refused_and_serving_goes_on(graph_file):
    inner = MAX_FRAME_DEPTH - 3  # the frame, its params and arguments hold the value
    lines = [
        INIT,
        ping_with(2, "[" * inner + "]" * inner),
        ping_with(3, "[" * (inner + 1) + "]" * (inner + 1)),
        ping_with(4, "[" * 200_000 + "]" * 200_000),
        ping_with(5, '{"a":' * 200_000 + "1" + "}" * 200_000),
        # deep and not JSON at all: ignored, as every unparsable line is
        ping_with(6, "[" * 200_000),
        '{"jsonrpc":"2.0","method":"notifications/initialized","params":{"x":%s}}' % ("[" * 200_000 + "]" * 200_000),
        PING,
    ]
    status, answers = serve(["--graph", str(graph_file)], lines)
    assert status == 0
    assert answers["2"]["result"]["content"][0]["text"] == "pong"
    refusal = {"code": -32600, "message": f"Invalid request: the message nests deeper than {MAX_FRAME_DEPTH} levels"}
    for id_ in ("3", "4", "5"):
        assert answers[id_]["error"] == refusal
    assert "6" not in answers
    assert answers["null"]["error"] == refusal  # the deep notification, which names no id
    assert answers["99"]["result"] == {}


def test_frames_at_the_limit_are_served_on_a_small_stack(graph_file):
    # Every thread of the server, the reader and the workers, on 128 KiB.
    inner = MAX_FRAME_DEPTH - 3
    params = MAX_FRAME_DEPTH - 5  # the frame, params, arguments, params and the parameter's own level
    lines = [
        INIT,
        ping_with(2, "[" * inner + "]" * inner),
        json.dumps(call(3, "cypher_query", {"query": "RETURN size($p) AS n", "params": {"p": [[]]}})).replace(
            "[[]]", "[" * params + "]" * params),
        ping_with(4, "[" * 200_000 + "]" * 200_000),
    ]
    status, answers = serve(["--graph", str(graph_file)], lines, stack_bytes=128 << 10)
    assert status == 0
    assert answers["2"]["result"]["content"][0]["text"] == "pong"
    assert answers["3"]["result"]["structuredContent"]["rows"] == [[1]]
    assert answers["4"]["error"]["code"] == -32600


def test_a_deep_initialize_is_refused_and_the_handshake_goes_on(graph_file):
    deep = dict(INIT, id=7, params=dict(INIT["params"], capabilities={"x": [[[[]]]]}))
    text = json.dumps(deep).replace("[[[[]]]]", "[" * 200_000 + "]" * 200_000)
    status, answers = serve(["--graph", str(graph_file)], [text, INIT, PING])
    assert status == 0
    assert answers["7"]["error"]["code"] == -32600
    assert answers["1"]["result"]["serverInfo"]["name"] == "Tessel (single-graph)"
    assert answers["99"]["result"] == {}


def test_a_frame_past_the_size_limit_is_refused_and_the_next_is_read(graph_file):
    over = ping_with(2, json.dumps("x" * MAX_FRAME_BYTES))
    at_most = json.dumps(call(3, "ping", {"message": "y" * 1000}))
    status, answers = serve(["--graph", str(graph_file)], [INIT, over, at_most, PING])
    assert status == 0
    assert "2" not in answers
    assert answers["null"]["error"] == {
        "code": -32600,
        "message": f"Invalid request: a message line may hold at most {MAX_FRAME_BYTES} bytes",
    }
    assert answers["3"]["result"]["content"][0]["text"] == "y" * 1000
    assert answers["99"]["result"] == {}


# --- LOAD CSV: a capability of the process's own program, not of an agent ---

DISABLED = "LOAD CSV is not enabled for this connection."


def tool_answers(args, calls):
    """The (text, isError) of each tools/call, in order."""
    status, answers = serve(args, [INIT] + [call(i + 2, n, a) for i, (n, a) in enumerate(calls)])
    assert status == 0
    out = []
    for i in range(len(calls)):
        result = answers[str(i + 2)]["result"]
        out.append((result["content"][0]["text"], result.get("isError", False)))
    return out


@pytest.fixture
def csv_files(tmp_path):
    inside = tmp_path / "imports"
    inside.mkdir()
    (inside / "a.csv").write_text("name\nAnn\n")
    (tmp_path / "secret.csv").write_text("root:x:0:0\n")
    (inside / "link.csv").symlink_to(tmp_path / "secret.csv")
    return inside


def test_load_csv_is_refused_on_every_agent_route_without_an_import_directory(tmp_path, graph_file, csv_files):
    secret = tmp_path / "secret.csv"
    (tmp_path / "g_mcp.yaml").write_text(json.dumps({
        "tools": [{"name": "first_line", "cypher": "LOAD CSV FROM $path AS r RETURN r[0] AS line",
                   "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}],
    }))
    read = f"LOAD CSV FROM '{secret}' AS r RETURN r[0] AS line"
    for args in (["--graph", str(graph_file)], ["--graph", str(graph_file), "--writable"]):
        answers = tool_answers(args, [
            ("cypher_query", {"query": read}),
            ("cypher_query", {"query": "LOAD CSV FROM '/proc/self/environ' AS r RETURN r"}),
            ("cypher_query", {"query": "LOAD CSV FROM $p AS r RETURN r", "params": {"p": f"file://{secret}"}}),
            ("first_line", {"path": str(secret)}),
        ])
        for text, is_error in answers:
            assert is_error and DISABLED in text and "root:x" not in text, text
    written = tool_answers(["--graph", str(graph_file), "--writable"], [
        ("cypher_query", {"query": f"LOAD CSV FROM '{secret}' AS r CREATE (:Leak {{line: r[0]}})"}),
        ("cypher_query", {"query": "MATCH (l:Leak) RETURN count(l) AS n"}),
    ])
    assert written[0][1] and DISABLED in written[0][0]
    assert written[1][0].startswith("1 row(s):\nn\n0\n")


def test_an_import_directory_confines_load_csv_to_it(tmp_path, graph_file, csv_files):
    args = ["--graph", str(graph_file), "--csv-import-dir", str(csv_files)]
    answers = tool_answers(args, [
        ("cypher_query", {"query": "LOAD CSV WITH HEADERS FROM 'a.csv' AS r RETURN r.name AS n"}),
        ("cypher_query", {"query": f"LOAD CSV WITH HEADERS FROM 'file://{csv_files / 'a.csv'}' AS r RETURN r.name AS n"}),
        ("cypher_query", {"query": "LOAD CSV FROM '../secret.csv' AS r RETURN r"}),
        ("cypher_query", {"query": "LOAD CSV FROM 'link.csv' AS r RETURN r"}),
        ("cypher_query", {"query": "LOAD CSV FROM '/etc/passwd' AS r RETURN r"}),
    ])
    assert answers[0][0].startswith("1 row(s):\nn\nAnn\n") and not answers[0][1]
    assert answers[1][0].startswith("1 row(s):\nn\nAnn\n") and not answers[1][1]
    for text, is_error in answers[2:]:
        assert is_error and f"LOAD CSV is restricted to {csv_files.resolve()} on this server" in text, text


# --- a path never holds a NUL: the system would read it cut short there ---


@pytest.mark.parametrize(
    "args, tool, arguments",
    [
        ([], "read_source", {"file_path": "notes.md\u0000.secret"}),
        ([], "read_source", {"file_path": "notes.md\u0000", "rev": "HEAD"}),
        ([], "list_source", {"path": "sub\u0000/../.."}),
        ([], "fetch_images", {"items": ["file:pic.png", "file:pic.png\u0000.txt"]}),
        (["--writable"], "load_graph", {"path": "g.tqz\u0000.other"}),
        (["--writable"], "create_graph", {"path": "new.tqz\u0000x"}),
        (["--writable"], "save_graph_as", {"path": "copy.tqz\u0000x"}),
    ],
)
def test_a_nul_in_a_path_argument_is_refused(tmp_path, graph_file, args, tool, arguments):
    (tmp_path / "notes.md").write_text("alpha\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)
    for key in ("path",):
        if key in arguments and tool in ("load_graph", "create_graph", "save_graph_as"):
            arguments = dict(arguments, path=str(tmp_path / arguments["path"]))
    name = next(iter(arguments))
    status, answers = serve(["--graph", str(graph_file), *args], [INIT, call(2, tool, arguments)])
    assert status == 0
    assert answers["2"]["error"] == {
        "code": -32602,
        "message": f"invalid value: `{name}` holds a NUL character, which no path can contain",
    }
    assert not (tmp_path / "new.tqz").exists() and not (tmp_path / "copy.tqz").exists()
