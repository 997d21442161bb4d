"""`tessel-mcp-server` end to end: the official MCP client over stdio, and raw
JSON-RPC lines for what the client hides (ping before initialize, bad lines,
out-of-range numbers, cancellation)."""

import json
import re
import os
import subprocess
import sys
from pathlib import Path

import anyio
import pytest

import tessel

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30}), (:Person {name: 'Bob', age: 41})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def run_lines(args, lines, timeout=30):
    """Feeds `lines` to a server and returns its exit status and the decoded
    answers, in the order written."""
    text = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    proc = subprocess.run([SERVER, *args], input=text, capture_output=True, text=True, timeout=timeout)
    answers = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    return proc.returncode, answers, proc.stderr


INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


def call(id_, name, arguments):
    return {"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def test_official_client_session(graph_file):
    async def main():
        params = StdioServerParameters(command=SERVER, args=["--graph", str(graph_file)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                assert init.server_info.name == "Tessel (single-graph)"
                assert init.server_info.version == "0.4.12"

                tools = await session.list_tools()
                names = [t.name for t in tools.tools]
                assert "cypher_query" in names and "ping" in names
                assert names[-1] == "expand_response"
                assert names[:-1] == sorted(names[:-1], key=lambda n: n.encode())
                cypher = next(t for t in tools.tools if t.name == "cypher_query")
                assert cypher.description.endswith(
                    "Previews include calls to expand retained evidence without rerunning this tool."
                )
                assert "_response" in cypher.input_schema["properties"]

                result = await session.call_tool(
                    "cypher_query", {"query": "MATCH (p:Person) WHERE p.age > $min RETURN p.name", "params": {"min": 35}}
                )
                assert not result.is_error
                assert result.structured_content["rows"] == [["Bob"]]
                assert result.structured_content["columns"] == ["p.name"]
                assert result.content[0].text.startswith("1 row(s):\np.name\nBob\n")

                refused = await session.call_tool("cypher_query", {"query": "CREATE (:X)"})
                assert refused.is_error
                assert refused.content[0].text.startswith(
                    "Cypher error: mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE, and schema DDL"
                )

                pong = await session.call_tool("ping", {})
                assert pong.content[0].text == "pong"

                # Too large for the default budget: a preview that the client's
                # output-schema check accepts, expandable without rerunning.
                big = await session.call_tool("cypher_query", {"query": "UNWIND range(1, 3000) AS x RETURN x"})
                assert big.structured_content == {"rivet/preview": True}
                budget = json.loads(big.content[0].text)["response_budget"]
                assert budget["complete"] is False and budget["tool"] == "cypher_query"
                full = await session.call_tool("expand_response", budget["next"]["full_result"]["arguments"])
                assert len(full.structured_content["rows"]) == 3000
                whole = await session.call_tool(
                    "cypher_query", {"query": "UNWIND range(1, 3000) AS x RETURN x", "_response": {"mode": "full"}}
                )
                assert whole.structured_content["rows"][-1] == [3000]

    anyio.run(main)


def test_raw_lines_handshake_and_bad_input(graph_file):
    status, answers, _ = run_lines(
        ["--graph", str(graph_file)],
        [
            {"jsonrpc": "2.0", "id": 0, "method": "ping"},
            "this is not json",
            {"unrelated": 1},
            INIT,
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            call(2, "no_such_tool", {}),
            call(3, "cypher_query", {"query": "RETURN 1 AS one", "_response": {"max_bytes": 100}}),
            call(4, "cypher_query", {"query": "RETURN 1 AS one", "_response": {"mode": "full", "max_bytes": 8192}}),
            {"jsonrpc": "2.0", "id": 5, "method": "resources/read", "params": {"uri": "x"}},
            {"jsonrpc": "2.0", "id": 6, "method": "resources/list"},
        ],
    )
    assert status == 0
    # The ping before initialize, then the object that is no message, answered under the id 0.
    assert answers[0] == {"jsonrpc": "2.0", "id": 0, "result": {}}
    assert answers[1] == {"jsonrpc": "2.0", "id": 0, "error": {"code": -32600, "message": "Invalid request"}}
    by_id = {json.dumps(a.get("id")): a for a in answers[2:]}
    assert by_id["1"]["result"]["serverInfo"] == {"name": "Tessel (single-graph)", "version": "0.4.12"}
    assert by_id["2"]["error"] == {"code": -32602, "message": "Unknown tool"}
    assert by_id["3"]["error"] == {"code": -32602, "message": "max_bytes must be at least 4096"}
    assert by_id["4"]["error"] == {"code": -32602, "message": "full mode cannot also specify max_bytes"}
    assert by_id["5"]["error"] == {"code": -32601, "message": "resources/read"}
    assert by_id["6"]["result"] == {"resources": []}
    assert len(answers) == 8  # the non-JSON line got no answer


def test_a_session_opened_without_initialize_runs_no_tool(graph_file):
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
            "io.modelcontextprotocol/clientCapabilities": {}}
    opening = {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": meta}}
    ping = call(2, "ping", {})
    ping["params"]["_meta"] = meta
    status, answers, _ = run_lines(["--graph", str(graph_file)], [opening, ping])
    assert status == 0
    by_id = {a["id"]: a for a in answers}
    assert "ping" in [t["name"] for t in by_id[1]["result"]["tools"]]
    assert by_id[2]["error"] == {"code": -32600, "message": "initialize is required"}


def test_out_of_range_number_only_under_query_params(graph_file):
    big = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"cypher_query","arguments":%s}}'
    status, answers, _ = run_lines(
        ["--graph", str(graph_file)],
        [
            INIT,
            big % (2, '{"query":"RETURN $x AS x","params":{"x":1e400}}'),
            big % (3, '{"query":"RETURN 1 AS x","timeout_ms":1e400}'),
            {"jsonrpc": "2.0", "id": 4, "method": "ping"},
        ],
    )
    assert status == 0
    by_id = {a.get("id"): a for a in answers}
    assert 3 not in by_id and 4 in by_id
    # Delivered, but refused with the value's path instead of running with 0.
    assert {k: v for k, v in by_id[2]["result"].items() if k != "_meta"} == {
        "content": [{"type": "text", "text": "Query parameter $.x number is outside the finite 64-bit float range"}],
        "isError": True,
    }


def test_parameters_are_read_without_loss(graph_file):
    answers = tool_texts(
        ["--graph", str(graph_file)],
        [
            ("cypher_query", {"query": "RETURN $p AS p", "params": {"p": {"big key": [1, 2**64]}}}),
            ("cypher_query", {"query": "RETURN $p AS p", "params": {"p": 2**63 - 1}}),
        ],
    )
    assert answers[0] == ('Query parameter $.p["big key"][1] integer is outside the signed 64-bit range', True)
    assert answers[1][0].startswith("1 row(s):\np\n9223372036854775807\n\n\n— active graph: ")


def test_cancelled_request_gets_no_answer(graph_file):
    slow = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(*) AS n"
    proc = subprocess.Popen(
        [SERVER, "--graph", str(graph_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        for line in [
            INIT,
            call(2, "cypher_query", {"query": slow, "timeout_ms": 0}),
            {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2, "reason": "t"}},
            {"jsonrpc": "2.0", "id": 3, "method": "ping"},
        ]:
            proc.stdin.write(json.dumps(line) + "\n")
        proc.stdin.flush()
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait(timeout=30)
    finally:
        proc.kill()
    ids = [json.loads(line).get("id") for line in out.splitlines()]
    assert ids.count(1) == 1 and 3 in ids and 2 not in ids


@pytest.mark.parametrize(
    "args, status",
    [
        (["--graph", "a.tqz", "--vault", "v"], 2),
        (["--source-root", "s", "--workspace", "w"], 2),
        (["--vault-cache", "none"], 2),
        (["--writable", "--writable"], 2),
        (["--writable=true"], 2),
        (["--version"], 2),
        (["bare-path"], 2),
        (["--graph", ""], 2),
        (["--stale-after-days", "4294967296"], 2),
        (["--valid-time-default", "2024-02-30"], 2),
        (["--help"], 0),
    ],
)
def test_command_line_refusals(args, status):
    proc = subprocess.run([SERVER, *args], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode == status
    if status == 2:
        assert "tessel-mcp-server" in proc.stderr
    else:
        assert "--graph" in proc.stdout and "STALE_AFTER_DAYS" in proc.stdout


def test_valid_time_default_message():
    proc = subprocess.run(
        [SERVER, "--valid-time-default", " 2024-02-30 "], input="", capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 2
    assert "valid-time default '2024-02-30' is not 'today', 'all' or a YYYY-MM-DD date" in proc.stderr


def test_missing_graph_is_created_empty_and_closed_input_fails_the_boot(tmp_path, graph_file):
    count = json.dumps(call(2, "cypher_query", {"query": "MATCH (n) RETURN count(n) AS n"}))

    def serve(path, *extra):
        return subprocess.run(
            [SERVER, "--graph", str(path), *extra],
            input=json.dumps(INIT) + "\n" + count + "\n",
            capture_output=True,
            text=True,
            timeout=30,
            env={**os.environ, "TESSEL_MCP_LOG": "info"},
        )

    # Nothing at the path: a new empty graph is served there (memory unless
    # --storage names a mode), and nothing is written until a save.
    for name, extra in [("missing.tqz", []), ("mapped.tqz", ["--storage", "mapped"])]:
        missing = tmp_path / name
        proc = serve(missing, *extra)
        assert proc.returncode == 0, proc.stderr
        answers = {a["id"]: a for a in map(json.loads, proc.stdout.splitlines())}
        assert answers[2]["result"]["structuredContent"]["rows"] == [[0]]
        assert f"graph ready (path={missing}, disposition=created)" in proc.stderr
        assert not missing.exists()
    # A path that holds only a write-ahead log with commits is not replaced
    # by an empty graph: the commits would be stranded.
    logged = tmp_path / "logged.tqz"
    g = tessel.open(str(logged))
    g.cypher("CREATE (:P {id: 1})")
    del g
    assert not logged.exists() and (tmp_path / "logged.tqz-wal").exists()
    proc = serve(logged)
    assert proc.returncode != 0 and proc.stdout == ""
    assert "tessel graph open/create failed: tessel graph open/create failed: " in proc.stderr
    assert "holds commits this checkpoint does not contain" in proc.stderr
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1 and "failed to start MCP service over stdio" in proc.stderr
    assert "Traceback" not in proc.stderr


def test_boot_refusals_name_the_step_that_failed(tmp_path, graph_file):
    def boot_error(*args):
        proc = subprocess.run([SERVER, *args], input="", capture_output=True, text=True, timeout=30)
        assert proc.returncode == 1 and proc.stdout == ""
        # One line for the operator, no traceback.
        assert "Traceback" not in proc.stderr
        assert proc.stderr.splitlines()[-1].startswith("tessel-mcp-server: error: ")
        return proc.stderr

    missing = str(tmp_path / "nowhere")
    assert f"path does not exist or is not a directory: {missing}" in boot_error("--source-root", missing)
    assert f"path does not exist or is not a directory: {graph_file}" in boot_error("--watch", str(graph_file))
    # The storage name is checked before the manifest is looked for.
    assert "Unknown storage mode 'tape'. Expected 'memory', 'mapped', or 'disk'." in boot_error(
        "--graph", str(graph_file), "--storage", "tape", "--mcp-config", missing
    )
    assert f"manifest load failed: <manifest>: --mcp-config path does not exist: {missing}" in boot_error(
        "--graph", str(graph_file), "--mcp-config", missing
    )
    config = tmp_path / "m.yaml"
    config.write_text("trust: {allow_embedder: null}\n")
    assert f"manifest load failed: {config}: trust.allow_embedder must be a bool" in boot_error(
        "--graph", str(graph_file), "--mcp-config", str(config)
    )
    # A second document is refused, not left unread.
    config.write_text("name: One\n---\nextensions: {writable: true}\n")
    assert (f"manifest load failed: {config}: YAML parse error: deserializing from YAML containing more than one "
            "document is not supported") in boot_error("--graph", str(graph_file), "--mcp-config", str(config))
    config.write_text("env_file: missing.env\n")
    os.chmod(config, 0o600)
    assert f"manifest env_file load failed: env_file does not exist: {tmp_path / 'missing.env'}" in boot_error(
        "--graph", str(graph_file), "--mcp-config", str(config)
    )


NOTIFIED = []


def tool_texts(args, calls):
    """Runs `calls` (name, arguments) one after the other after initialize,
    each waiting for the answer before the next; returns each call's
    (text, isError)."""
    proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out = []
    try:
        for i, request in enumerate([INIT] + [call(i + 2, n, a) for i, (n, a) in enumerate(calls)]):
            proc.stdin.write(json.dumps(request) + "\n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            while "id" not in answer:  # a notification, such as tools/list_changed
                NOTIFIED.append(answer["method"])
                answer = json.loads(proc.stdout.readline())
            assert answer["id"] == request["id"]
            if i:
                out.append((answer["result"]["content"][0]["text"], answer["result"].get("isError", False)))
        proc.stdin.close()
        # What the server still sends before it ends: notifications only.
        NOTIFIED.extend(json.loads(line)["method"] for line in proc.stdout if line.strip())
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
    return out


def test_writable_lifecycle(tmp_path, graph_file):
    other = tmp_path / "other.tqz"
    tessel.KnowledgeGraph().save(str(other))
    notes = tmp_path / "notes.txt"
    notes.write_text("keep me")
    p = str(graph_file)
    answers = tool_texts(
        ["--graph", p, "--writable"],
        [
            ("save_graph", {}),
            ("cypher_query", {"query": "CREATE (:Person {name: 'Cy'})"}),
            ("load_graph", {"path": str(other)}),
            ("save_graph_as", {"path": str(notes)}),
            ("save_graph", {"force": None}),
            ("load_graph", {"path": str(tmp_path / "missing.tqz")}),
            ("create_graph", {"path": str(other)}),
            ("cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"}),
            ("load_graph", {}),
            ("create_graph", {"path": str(tmp_path / "new.tqz"), "storage": "Disk"}),
        ],
    )
    assert answers[0] == (f"Nothing to save: {p} is clean and carries no unpersisted configuration, so the file "
                          "was not touched. Pass force=true to rewrite it anyway.", False)
    assert answers[1][1] is False
    assert answers[2][0].startswith("load_graph refused: this server has unsaved changes") and answers[2][1]
    assert answers[3][0].startswith("save_graph_as refused:") and answers[3][1]
    assert notes.read_text() == "keep me"
    assert answers[4] == (f"Saved {p} (3 nodes, 0 edges).", False)
    assert answers[5][0].startswith("load_graph error: no graph file or disk-graph directory at") and answers[5][1]
    assert answers[6][0].startswith("create_graph error:") and answers[6][1]
    assert answers[7][0].startswith("1 row(s):\nn\n3\n\n\n— active graph: ")  # the saved graph is still the active one
    assert answers[8] == ("invalid arguments: missing field `path`", True)
    assert answers[9][0].startswith("invalid arguments: unknown variant `Disk`")
    NOTIFIED.clear()
    reloaded = tool_texts(["--graph", p, "--writable"], [("reload_graph", {})])
    assert reloaded == [(f"Reloaded {p} (3 nodes, 0 edges). Load 2 on this server.", False)]
    assert NOTIFIED == []  # no skill layer, so the tool list is what it was
    assert tessel.load(p).cypher("MATCH (p:Person) RETURN count(p) AS n").to_list() == [{"n": 3}]


def test_every_skill_layer_rebuild_tells_the_client(tmp_path, graph_file):
    """A server with a skill layer rebuilds it after each graph change, a tool's
    own and the re-read of a file another process rewrote, and each time tells
    the client that the tool list changed."""
    (tmp_path / "g_mcp.yaml").write_text("skills:\n  - true\n")
    proc = subprocess.Popen([SERVER, "--graph", str(graph_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "TESSEL_MCP_LOG": "info"})
    seen = []

    def ask(request):
        proc.stdin.write(json.dumps(request) + "\n")
        proc.stdin.flush()
        while True:
            message = json.loads(proc.stdout.readline())
            if "id" in message:
                return message
            seen.append(message["method"])

    try:
        ask(INIT)
        assert ask(call(2, "reload_graph", {}))["result"]["content"][0]["text"].startswith("Reloaded ")
        g = tessel.load(str(graph_file))
        g.cypher("CREATE (:Person {name: 'Cy'})")
        g.save(str(graph_file))
        overview = ask(call(3, "graph_overview", {}))["result"]["content"][0]["text"]
        assert 'nodes="3"' in overview or "3 nodes" in overview
        proc.stdin.close()
        seen.extend(json.loads(line)["method"] for line in proc.stdout if line.strip())
        assert proc.wait(timeout=30) == 0
        stderr = proc.stderr.read()
    finally:
        proc.kill()
    assert seen == ["notifications/tools/list_changed"] * 2
    assert stderr.count("skill layer rebuilt after the graph change") == 2
    assert "re-reading the served graph (the file on disk changed) (path=" + str(graph_file) + ")" in stderr


def test_lazy_vault_rebuilds_log_their_target_and_tell_the_client(tmp_path):
    """A watched change rebuilds the vault graph at the next tool call: a
    successful rebuild tells the client that the tools changed; failed ones
    log their error, and after the third the retries stop."""
    import threading
    import time

    vault = tmp_path / "v"
    (vault / "Person").mkdir(parents=True)
    (vault / "Person" / "Ann.md").write_text("---\ntitle: Ann\n---\nHello\n")
    proc = subprocess.Popen([SERVER, "--vault", str(vault)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "TESSEL_MCP_LOG": "debug"})
    logged, seen = [], []
    threading.Thread(target=lambda: logged.extend(proc.stderr), daemon=True).start()

    def ask(request):
        proc.stdin.write(json.dumps(request) + "\n")
        proc.stdin.flush()
        while True:
            message = json.loads(proc.stdout.readline())
            if "id" in message:
                return message
            seen.append(message["method"])

    def tagged(count):
        deadline = time.monotonic() + 20
        while sum("workspace graph tagged for rebuild" in line for line in logged) < count:
            assert time.monotonic() < deadline, "".join(logged)
            time.sleep(0.05)

    try:
        ask(INIT)
        (vault / "Person" / "Bob.md").write_text("---\ntitle: Bob\n---\nHi\n")
        tagged(1)
        ask(call(2, "graph_overview", {}))
        (vault / ".tessel").mkdir(exist_ok=True)
        (vault / ".tessel" / "vault.yaml").write_text("edges: [unclosed\n")
        tagged(2)
        for i in range(3, 7):
            ask(call(i, "graph_overview", {}))
        proc.stdin.close()
        seen.extend(json.loads(line)["method"] for line in proc.stdout if line.strip())
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
    text = "".join(logged)
    target = f"target={vault}, revisions=none, load_count="
    assert f"workspace graph tagged for rebuild ({target}1, changed_paths=1)" in text
    assert f"rebuilding workspace graph (lazy, FS changed) ({target}1, changed_paths=1)" in text
    assert f"rebuilding workspace graph (lazy, FS changed) ({target}2, changed_paths=" in text
    failed = re.findall(r"lazy workspace graph rebuild failed \(error=([^\n]*)\)\n", text)
    assert len(failed) == 3 and failed[0].startswith(f"{vault / '.tessel' / 'vault.yaml'}: invalid YAML")
    assert text.count("workspace graph rebuild keeps failing — serving the stale graph; retrying only on the next "
                      f"FS event (target={vault}, failures=3)") == 1
    assert seen == ["notifications/tools/list_changed"]


def test_read_only_server_offers_no_writes(graph_file):
    lines = [INIT, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}, call(3, "save_graph", {})]
    _, answers, _ = run_lines(["--graph", str(graph_file)], lines)
    by_id = {a["id"]: a for a in answers}
    names = [t["name"] for t in by_id[2]["result"]["tools"]]
    assert "save_graph" not in names and "load_graph" not in names and "reload_graph" in names
    assert by_id[3]["error"]["message"] == "Unknown tool"


def test_arguments_a_tool_does_not_take_are_named_in_a_note(tmp_path, graph_file):
    """A key the tool's schema does not declare is ignored, as the open schema
    allows, and the result ends with a note naming it and what the tool takes;
    a closed schema's tool refuses it, and a manifest tool binds it."""
    (tmp_path / "g_mcp.yaml").write_text(
        "extensions:\n"
        "  writable: true\n"
        "  recipe_tools: true\n"
        "  cypher_recipes:\n"
        "    people:\n"
        "      description: People\n"
        "      queries:\n"
        "        count:\n"
        "          description: How many\n"
        "          cypher: 'MATCH (p:Person) RETURN count(p) AS n'\n"
        "          parameters: {type: object, properties: {}, required: [], additionalProperties: false}\n"
        "tools:\n"
        "  - name: older_than\n"
        "    cypher: 'MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name'\n"
        "    parameters: {type: object, properties: {}}\n"
    )
    count = "MATCH (p:Person) RETURN count(p) AS n"
    many = {"query": count, **{f"x{i}": i for i in range(7)}}
    lines = [
        INIT,
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
        call(3, "cypher_query", {"query": count, "limt": 1}),
        call(4, "cypher_query", many),
        call(5, "load_graph", {"paht": "elsewhere.tqz"}),
        call(6, "ping", {"message": "hi", "_response": {"mode": "full"}}),
        call(7, "older_than", {"min": 35}),
        call(8, "expand_response", {"result_id": "r1", "id": 1}),
        call(9, "list_recipe_queries", {"bogus": 1}),
        call(10, "ping", {"a" + "é" * 60: 1}),
    ]
    _, answers, _ = run_lines(["--graph", str(graph_file)], lines)
    by_id = {a["id"]: a for a in answers}
    schemas = {t["name"]: t["inputSchema"] for t in by_id[2]["result"]["tools"]}
    for tool in ["cypher_query", "load_graph", "ping"]:
        assert "additionalProperties" not in schemas[tool]
    assert schemas["expand_response"]["additionalProperties"] is False
    assert schemas["list_recipe_queries"]["additionalProperties"] is False

    def texts(id_):
        result = by_id[id_]["result"]
        return [c["text"] for c in result["content"]], result.get("isError", False)

    takes = 'cypher_query takes "git_sha", "modified_by", "params", "query", "timeout_ms", "valid_at", "write_scope".'
    body, error = texts(3)
    assert not error and body[0].startswith("1 row(s):\nn\n2\n") and len(body) == 2
    assert by_id[3]["result"]["structuredContent"]["rows"] == [[2]]
    assert body[1] == f'Note: "limt" is not an argument of cypher_query and was ignored; {takes}'
    assert texts(4)[0][1] == (
        f'Note: "x0", "x1", "x2", "x3", "x4" and 2 more are not arguments of cypher_query and were ignored; {takes}'
    )
    assert texts(5) == (
        [
            "invalid arguments: missing field `path`",
            'Note: "paht" is not an argument of load_graph and was ignored; load_graph takes "path".',
        ],
        True,
    )
    assert texts(6) == (["hi"], False)  # the budget argument is the framework's, never unknown
    body, error = texts(7)
    assert not error and len(body) == 1 and by_id[7]["result"]["structuredContent"]["rows"] == [["Bob"]]
    assert by_id[8]["error"]["message"] == "unknown argument `id`; use result_id, path, offset or response"
    # A long name is cut after 40 bytes, between characters.
    assert texts(10)[0][1].startswith('Note: "a' + "é" * 19 + '…" is not an argument of ping')
    body, error = texts(9)  # a closed record refuses the key itself
    assert error and len(body) == 1 and "unknown field `bogus`, expected `recipe`" in body[0]


def test_save_refuses_a_file_replaced_on_disk(tmp_path, graph_file):
    proc = subprocess.Popen(
        [SERVER, "--graph", str(graph_file), "--writable"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        proc.stdin.write(json.dumps(INIT) + "\n")
        proc.stdin.write(json.dumps(call(2, "cypher_query", {"query": "CREATE (:Person {name: 'Di'})"})) + "\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 1
        assert json.loads(proc.stdout.readline())["id"] == 2
        # The server holds the file's writer lease now, so tessel itself would
        # refuse to save over it; a program that ignores the lease replaces it.
        replacement = tessel.KnowledgeGraph()
        replacement.cypher("CREATE (:Other)")
        replacement.save(str(tmp_path / "other.tqz"))
        os.replace(tmp_path / "other.tqz", graph_file)
        proc.stdin.write(json.dumps(call(3, "save_graph", {})) + "\n")
        proc.stdin.close()
        answer = json.loads(proc.stdout.readline())
        proc.wait(timeout=30)
    finally:
        proc.kill()
    text = answer["result"]["content"][0]["text"]
    assert text.startswith(f"save_graph refused: {graph_file} changed on disk since you loaded it")
    assert "Your unsaved changes are still here" in text
    assert tessel.load(str(graph_file)).cypher("MATCH (n:Other) RETURN count(n) AS n").to_list() == [{"n": 1}]


def test_source_tools_read_the_graph_directory_only(tmp_path, graph_file):
    (tmp_path / "notes.md").write_text("alpha\nbeta\n")
    answers = tool_texts(
        ["--graph", str(graph_file)],
        [
            ("read_source", {"file_path": "notes.md", "grep": "bet"}),
            ("read_source", {"file_path": "../x"}),
            ("list_source", {}),
            ("grep", {"pattern": "alpha"}),
            ("read_source", {"file_path": "missing.md"}),
        ],
    )
    assert answers[0] == ("notes.md  (1 matches in 2 lines)\n     1: alpha\n     2: beta", False)
    # A read that fails is an error result, its text saying why.
    assert answers[1] == ("Error: file not found or access denied: ../x", True)
    listed = answers[2][0].split("\n")
    assert "g.tqz" in listed and "notes.md" in listed and listed == sorted(listed)
    assert answers[3] == ("notes.md:1:alpha", False)
    assert answers[4] == ("Error: file not found or access denied: missing.md", True)


def test_sibling_manifest_configures_the_server(tmp_path, graph_file):
    (tmp_path / "g_mcp.yaml").write_text(
        "name: Research graph\ninstructions: Ask about people.\n"
        "extensions:\n  writable: true\n  tools_allow: [cypher_query, save_graph]\n"
    )
    lines = [INIT, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
    status, answers, _ = run_lines(["--graph", str(graph_file)], lines)
    assert status == 0
    by_id = {a["id"]: a for a in answers}
    assert by_id[1]["result"]["serverInfo"]["name"] == "Research graph"
    assert by_id[1]["result"]["instructions"] == "Ask about people."
    names = [t["name"] for t in by_id[2]["result"]["tools"]]
    assert names == ["cypher_query", "save_graph", "expand_response"]
    assert by_id[2]["result"]["tools"][0]["annotations"]["readOnlyHint"] is False


@pytest.mark.parametrize(
    "manifest, message",
    [
        ("embedder: {module: m, class: C}\n", "manifest key `embedder` is not available in this build"),
        ("tools: [{name: t, python: p.py, function: f}]\n", "manifest python tool \"t\" is not available"),
        ("extensions: {cypher_recipes: [1]}\n", "extensions.cypher_recipes parse failed: must be a mapping of recipe names"),
        ("extensions: {embedder: {model: m}}\n", "extensions.embedder is disabled unless the manifest explicitly sets trust.allow_embedder: true"),
        ("extensions: {writable: 1}\n", "extensions.writable must be a boolean (true or false)"),
        ("nmae: x\n", 'unknown top-level keys: ["nmae"]'),
        ("extensions: {valid_time: {defaults: all}}\n", "unknown key 'defaults'; the only key is 'default'"),
    ],
)
def test_manifest_keys_not_served_refuse_the_boot(tmp_path, graph_file, manifest, message):
    config = tmp_path / "m.yaml"
    config.write_text(manifest)
    proc = subprocess.run(
        [SERVER, "--graph", str(graph_file), "--mcp-config", str(config)],
        input="",
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert proc.returncode != 0 and proc.stdout == ""
    assert message in proc.stderr


def test_served_file_is_reread_when_it_changes_and_kept_when_it_vanishes(graph_file):
    count = call(0, "cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS n"})
    proc = subprocess.Popen([SERVER, "--graph", str(graph_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(id_):
        proc.stdin.write(json.dumps({**count, "id": id_}) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())["result"]

    try:
        proc.stdin.write(json.dumps(INIT) + "\n")
        proc.stdin.flush()
        proc.stdout.readline()
        assert ask(2)["structuredContent"]["rows"] == [[2]]
        bigger = tessel.load(str(graph_file))
        bigger.cypher("CREATE (:Person {name: 'Eve'})")
        bigger.save(str(graph_file))
        assert ask(3)["structuredContent"]["rows"] == [[3]]
        graph_file.unlink()
        kept = ask(4)
        assert kept["structuredContent"]["rows"] == [[3]]
        assert "the served graph file was removed" in kept["content"][0]["text"]
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()


def test_graph_overview_lists_types_and_connections(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann'})-[:KNOWS]->(:Person {name: 'Bob'}), (:City {zip: 1})")
    path = tmp_path / "k.tqz"
    g.save(str(path))
    answers = tool_texts(
        ["--graph", str(path)],
        [("graph_overview", {}), ("graph_overview", {"types": ["City"], "connections": True}),
         ("graph_overview", {"connections": "KNOWS"})],
    )
    text, error = answers[0]
    assert not error
    assert re.match(rf'<active_graph root="{re.escape(str(path))}" built_at="\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ" '
                    r'age="\d+s" file_saved="[^"]+" load="1" state="clean"/>', text), text
    assert 'nodes="3" edges="1">' in text and '<type name="Person" count="2">' in text
    assert '<conn type="KNOWS" count="1" from="Person" to="Person"/>' in text
    assert "graph_overview(connections=True) for all connection types" in text and "<skills" not in text
    drill = answers[1][0]  # a connections request answers the connections track; types are not detailed
    assert drill.split("\n", 1)[1] == '<connections>\n  <conn type="KNOWS" count="1" from="Person" to="Person"/>\n</connections>\n'
    assert answers[2] == ("invalid arguments: data did not match any variant of untagged enum DetailSelection", True)


def test_selftest_drives_a_child_through_the_interpreter(tmp_path, graph_file):
    ok = subprocess.run([SERVER, "--selftest", "--graph", str(graph_file)], capture_output=True, text=True, timeout=60)
    assert ok.returncode == 0, ok.stderr
    assert "  ✓ graph hydrates: MATCH (n) RETURN count(n) → 2 node(s)" in ok.stdout
    assert ok.stdout.rstrip().endswith("Selftest PASSED — the server is configured correctly.")
    foreign = tmp_path / "foreign.tqz"
    foreign.write_bytes(b"zzzz" * 8)
    bad = subprocess.run([SERVER, "--selftest", "--graph", str(foreign)], capture_output=True, text=True, timeout=60)
    assert bad.returncode != 0
    # The child's own last error lines are named in the failure.
    assert "  ✗ server initializes: no `initialize` response — child server exited — last stderr: " in bad.stdout
    assert " | RuntimeError: tessel graph open/create failed" in bad.stdout.split("last stderr: ", 1)[1].splitlines()[0]
    assert "Selftest FAILED — 1 check(s) did not pass (see above)." in bad.stderr


def test_selftest_reports_recipes_roots_skills_and_vault_hydration(tmp_path, graph_file):
    (tmp_path / "g_mcp.yaml").write_text(
        "source_roots: [src, gone]\n"
        "skills: [{name: ages, description: Ages are whole years., body: b}]\n"
        "extensions:\n"
        "  recipe_tools: true\n"
        "  cypher_recipes:\n"
        "    people:\n"
        "      description: People\n"
        "      queries:\n"
        "        count:\n"
        "          description: How many\n"
        "          cypher: 'MATCH (p:Person) RETURN count(p) AS n'\n"
        "          parameters: {type: object, properties: {}, required: [], additionalProperties: false}\n"
        "          tool: people_count\n"
    )
    (tmp_path / "src").mkdir()
    run = subprocess.run([SERVER, "--selftest", "--graph", str(graph_file)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    labels = [line.split(":")[0].strip() for line in lines if line.startswith("  ") and line[2] in "✓✗–"]
    assert labels == ["✓ server initializes", "✓ graph tools registered", "✓ recipe catalog tools", "✓ named recipe tools",
                      "– manifest source roots", "✓ skills", "– github tools", "✓ graph hydrates"]
    assert "  ✓ recipe catalog tools: list_recipe_queries + run_recipe_query present; 1 recipe(s), 1 quer(ies) served" in lines
    assert "  ✓ named recipe tools: 1 registered" in lines
    assert any(l.startswith("  – manifest source roots: source tools serving 1 of 2 declared roots") for l in lines)

    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "Geology").mkdir()
    (vault / "Geology" / "Faults.md").write_text("---\ntitle: Faults\n---\n# Faults\n")
    run = subprocess.run([SERVER, "--selftest", "--vault", str(vault), "--vault-cache", "none"], capture_output=True,
                         text=True, timeout=60)
    assert "tessel-mcp-server --selftest  (mode: vault)" in run.stdout
    assert "  ✓ graph hydrates: MATCH (n) RETURN count(n) → 2 node(s)" in run.stdout, run.stdout + run.stderr


def test_a_manifest_others_may_write_cannot_grant_writes(tmp_path, graph_file):
    manifest = tmp_path / "g_mcp.yaml"
    manifest.write_text("extensions:\n  writable: true\n")
    manifest.chmod(0o666)
    lines = [INIT, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
    status, answers, stderr = run_lines(["--graph", str(graph_file)], lines)
    assert status == 0
    names = [t["name"] for t in {a["id"]: a for a in answers}[2]["result"]["tools"]]
    assert "load_graph" not in names
    assert "extensions.writable is ignored" in stderr


def test_boot_status_line_and_unresolved_roots_notice(tmp_path, graph_file):
    (tmp_path / "g_mcp.yaml").write_text("instructions: Mind the roots.\nsource_roots: [missing, .]\n")
    status, answers, stderr = run_lines(["--graph", str(graph_file)], [INIT])
    assert status == 0
    missing = tmp_path / "missing"
    assert (
        f"tessel-mcp-server: mode: graph [{graph_file}]; env: (no .env found); manifest: {tmp_path / 'g_mcp.yaml'}; "
        f'graph: 2 nodes, 0 edges; source tools: 1 root(s) serving, unresolved: "missing" → {missing}\n'
    ) in stderr
    instructions = answers[0]["result"]["instructions"]
    assert instructions.startswith("Mind the roots.\n\nNOTE: source tools (`read_source`, `grep`, `list_source`) serve 1")
    assert ("declared source_root does not resolve — continuing without it; graph tools are unaffected "
            f"(manifest={tmp_path / 'g_mcp.yaml'}, declared=missing, path={missing})") in stderr


def test_the_initialized_notification_is_logged(graph_file):
    initialized = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    proc = subprocess.run([SERVER, "--graph", str(graph_file)], input=json.dumps(INIT) + "\n" + json.dumps(initialized) + "\n",
                          capture_output=True, text=True, timeout=30, env={**os.environ, "TESSEL_MCP_LOG": "info"})
    assert proc.returncode == 0 and "] client initialized\n" in proc.stderr


@pytest.mark.parametrize("threads, logged", [(" 6 ", "pool_threads=6, width_source=TESSEL_QUERY_THREADS)"),
                                             ("0", f"pool_threads={os.cpu_count()}, width_source=online_processors)"),
                                             ("six", f"pool_threads={os.cpu_count()}, width_source=online_processors)")])
def test_parallel_reads_log_the_pool_width(graph_file, threads, logged):
    env = {**os.environ, "TESSEL_MCP_LOG": "info", "TESSEL_QUERY_THREADS": threads}
    proc = subprocess.run([SERVER, "--graph", str(graph_file), "--parallel"], input=json.dumps(INIT) + "\n",
                          capture_output=True, text=True, timeout=30, env=env)
    assert proc.returncode == 0
    assert ("parallel runtime enabled for reads (--parallel / extensions.parallel); mutations stay sequential "
            f"({logged}") in proc.stderr


def test_boot_status_line_counts_the_graphs_own_skills_and_recipes(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann'})")
    g.set_skill("people", "Querying people.", body="Match :Person by name.", references_tools=("cypher_query",))
    g.set_recipe("people", "count", "How many", "MATCH (p:Person) RETURN count(p) AS n", recipe_description="People")
    g.set_recipe("people", "names", "Names", "MATCH (p:Person) RETURN p.name AS n", recipe_description="People")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    manifest = tmp_path / "g_mcp.yaml"
    manifest.write_text(json.dumps({"skills": True, "extensions": {"cypher_recipes": {"people": {
        "description": "People", "queries": {"count": {"description": "Count", "cypher": "RETURN 1 AS n",
                                                         "parameters": {"type": "object", "properties": {},
                                                                        "additionalProperties": False}}}}}}}))
    status, _, stderr = run_lines(["--graph", str(path)], [INIT])
    assert status == 0
    line = stderr.splitlines()[0]
    assert line.startswith(f"tessel-mcp-server: mode: graph [{path}]; env: (no .env found); manifest: {manifest}; ")
    assert line.endswith(
        " edges; graph skills: 1 served (22 B), 1 active as owned:graph; graph recipes: 1 served, 1 overridden by "
        "the manifest")

    root = tmp_path / "proj"
    root.mkdir()
    (root / "workspace_mcp.yaml").write_text("workspace:\n  kind: local\n  root: .\n  watch: true\n")
    status, _, stderr = run_lines(["--workspace", str(root)], [INIT])
    assert status == 0 and f"tessel-mcp-server: mode: local-workspace [{root} +watch]; " in stderr


def test_read_code_source_reads_only_under_the_roots(tmp_path, graph_file):
    (tmp_path / "mod.py").write_text("import os\n\ndef parse():\n    return 1\n")
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Function {qualified_name: 'mod.parse', file_path: 'mod.py', line_number: 3, end_line: 4}),"
        " (:Function {qualified_name: 'twice', file_path: 'mod.py'}), (:Class {qualified_name: 'twice'}),"
        " (:Function {qualified_name: 'evil', file_path: '../../../etc/passwd', line_number: 1}),"
        " (:Function {qualified_name: 'nowhere'})"
    )
    code = tmp_path / "code.tqz"
    g.save(str(code))
    answers = tool_texts(
        ["--graph", str(code)],
        [
            ("read_code_source", {"qualified_name": "mod.parse"}),
            ("read_code_source", {"qualified_name": "twice"}),
            ("read_code_source", {"qualified_name": "twice", "node_type": "Class"}),
            ("read_code_source", {"qualified_name": "evil"}),
            ("read_code_source", {"qualified_name": 5}),
        ],
    )
    assert answers[0] == ("// mod.parse (mod.py:3-4)\nmod.py  (lines 3-4 of 4)\ndef parse():\n    return 1", False)
    assert answers[1][0].startswith('read_code_source: ambiguous qualified_name "twice"; matches: [')
    assert answers[2] == ('read_code_source: graph.source("twice") returned no file_path', False)
    assert answers[3] == ("// evil (../../../etc/passwd:1-1)\nError: file not found or access denied: ../../../etc/passwd", False)
    assert answers[4] == ("read_code_source: missing required argument `qualified_name`.", False)
    # A graph without code types does not offer the tool on a read-only server.
    _, listed, _ = run_lines(["--graph", str(graph_file)], [INIT, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}])
    names = [t["name"] for t in {a["id"]: a for a in listed}[2]["result"]["tools"]]
    assert "read_code_source" not in names


def test_github_tools_follow_the_manifest_and_the_token(tmp_path, graph_file):
    """The code-hosting tools appear only when the manifest opts in and a token
    is set; a call reaches the configured API with the token and the fixed
    headers, and the token never appears in the answer or on stderr."""
    import http.server
    import os
    import threading

    seen = []

    class Api(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            seen.append((self.path, dict(self.headers)))
            body = json.dumps({"full_name": "acme/widget", "stargazers_count": 7}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        (tmp_path / "g_mcp.yaml").write_text("builtins:\n  github: true\n")
        lines = [INIT, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
        base = {k: v for k, v in os.environ.items() if k not in ("GITHUB_TOKEN", "GH_TOKEN")}

        def serve(env, extra_lines=()):
            text = "".join(json.dumps(line) + "\n" for line in [*lines, *extra_lines])
            proc = subprocess.run(
                [SERVER, "--graph", str(graph_file)], input=text, capture_output=True, text=True, env=env, timeout=30
            )
            answers = {a["id"]: a for a in (json.loads(x) for x in proc.stdout.splitlines() if x.strip())}
            return proc, answers

        proc, answers = serve(base)
        names = [t["name"] for t in answers[2]["result"]["tools"]]
        assert "github_api" not in names and "github_issues" not in names
        assert "no GitHub token is reachable" in proc.stderr

        sentinel = "sentinel-token-5f1c"
        env = dict(base, GITHUB_TOKEN=sentinel, TESSEL_GITHUB_API_URL=f"http://127.0.0.1:{server.server_port}")
        proc, answers = serve(env, [call(3, "github_api", {"path": "pulls?state=open", "repo_name": "acme/widget"})])
        names = [t["name"] for t in answers[2]["result"]["tools"]]
        assert "github_api" in names and "github_issues" in names and "screen_stargazers" in names
        result = answers[3]["result"]
        assert not result.get("isError")
        assert "acme/widget" in json.dumps(result)
        path, headers = seen[-1]
        assert path == "/repos/acme/widget/pulls?state=open"
        assert headers["Authorization"] == f"Bearer {sentinel}"
        assert headers["Accept"] == "application/vnd.github+json"
        assert headers["User-Agent"] == "rivet"
        assert sentinel not in proc.stdout and sentinel not in proc.stderr

        # A screen of an explicit user list: one portfolio request, a text report.
        proc, answers = serve(env, [call(4, "screen_stargazers", {"users": "octocat"})])
        text = answers[4]["result"]["content"][0]["text"]
        assert text.startswith("users:octocat — 1 users")
        assert "COHORTS (drill 'cohort:<key>' for the full list):" in text
        assert any(path == "/users/octocat/repos?sort=pushed&per_page=100" for path, _ in seen)
        assert sentinel not in proc.stdout and sentinel not in proc.stderr
    finally:
        server.shutdown()


def _tool_text(result):
    return "".join(item.text for item in result.content if getattr(item, "type", "") == "text")


def _session(args, env=None):
    """Runs `body(session)` against a server started with `args`."""

    def run(body):
        async def main():
            params = StdioServerParameters(command=SERVER, args=args, env=env)
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await body(session)

        return anyio.run(main)

    return run


def test_local_workspace_switches_the_source_root(tmp_path):
    """A manifest declaring a local workspace serves its root; set_root_dir
    moves the source tools to a directory inside it and refuses one outside."""
    root = tmp_path / "proj"
    (root / "a").mkdir(parents=True)
    (root / "b").mkdir()
    (root / "a" / "alpha.py").write_text("A = 1\n")
    (root / "b" / "beta.py").write_text("B = 2\n")
    (root / "workspace_mcp.yaml").write_text("workspace:\n  kind: local\n  root: .\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    async def body(session):
        names = [t.name for t in (await session.list_tools()).tools]
        assert "set_root_dir" in names and "repo_management" not in names
        switched = _tool_text(await session.call_tool("set_root_dir", {"path": str(root / "b")}))
        first = switched.strip().splitlines()[0]
        assert first.startswith(("Cloned '", "Updated '", "Activated (already up to date) '")) and "' at " in first
        # No producer builds this root's graph in this binary, and the answer says so.
        assert "\n\nworkspace-graph building is not configured in this binary." in switched
        listing = _tool_text(await session.call_tool("list_source", {}))
        refused = _tool_text(await session.call_tool("set_root_dir", {"path": str(elsewhere)}))
        missing = await session.call_tool("set_root_dir", {})
        return listing, refused, missing

    listing, refused, missing = _session(["--workspace", str(root)])(body)
    assert "beta.py" in listing and "alpha.py" not in listing
    assert "escapes" in refused
    assert missing.is_error and "invalid arguments: missing field `path`" in _tool_text(missing)


DISCOVERY = (
    "Tool discovery: graph_overview and cypher_query are ALWAYS registered. If a broad first tool-search surfaces "
    "only grep/read_source, search your tool registry for 'cypher' or 'graph_overview' and load those before "
    "falling back to grep \u2014 a discovery miss does not mean the graph path is unavailable."
)


@pytest.mark.parametrize(
    "instructions, announced",
    [
        (None, DISCOVERY),
        ("'  Be brief.  '", "Be brief.\n\n" + DISCOVERY),
        ("'   '", DISCOVERY),
        ("'Tools here are Always Registered.'", "Tools here are Always Registered."),
    ],
)
def test_workspace_instructions_carry_the_tool_discovery_paragraph(tmp_path, graph_file, instructions, announced):
    assert len(DISCOVERY.encode()) == 299
    root = tmp_path / "proj"
    root.mkdir()
    lines = "workspace:\n  kind: local\n  root: .\n"
    if instructions is not None:
        lines += f"instructions: {instructions}\n"
    (root / "workspace_mcp.yaml").write_text(lines)
    status, answers, stderr = run_lines(["--workspace", str(root)], [INIT])
    assert status == 0, stderr
    assert answers[0]["result"]["instructions"] == announced
    # A single-graph server never gets the paragraph.
    (graph_file.parent / "g_mcp.yaml").write_text("instructions: Be brief.\n")
    status, answers, _ = run_lines(["--graph", str(graph_file)], [INIT])
    assert answers[0]["result"]["instructions"] == "Be brief."


def test_github_workspace_clones_through_repo_management(tmp_path):
    """--workspace without a local manifest opens a repository workspace:
    repo_management clones a repository (here a local bare one standing in
    for the hosting service) and the source tools read the clone."""
    import os

    remote = tmp_path / "remote" / "acme"
    remote.mkdir(parents=True)
    seed = tmp_path / "seed"
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_COMMITTER_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_EMAIL="t@e")
    subprocess.run(["git", "init", "-q", "-b", "main", str(seed)], check=True, env=env)
    (seed / "widget.py").write_text("W = 3\n")
    subprocess.run(["git", "-C", str(seed), "add", "."], check=True, env=env)
    subprocess.run(["git", "-C", str(seed), "commit", "-qm", "init"], check=True, env=env)
    subprocess.run(["git", "clone", "-q", "--bare", str(seed), str(remote / "widget.git")], check=True, env=env)
    env.update(
        GIT_CONFIG_COUNT="1",
        GIT_CONFIG_KEY_0=f"url.file://{tmp_path / 'remote'}/.insteadOf",
        GIT_CONFIG_VALUE_0="https://github.com/",
    )
    workspace = tmp_path / "ws"

    async def body(session):
        names = [t.name for t in (await session.list_tools()).tools]
        assert "repo_management" in names and "set_root_dir" not in names
        cloned = _tool_text(await session.call_tool("repo_management", {"name": "acme/widget"}))
        again = _tool_text(await session.call_tool("repo_management", {"name": "acme/widget"}))
        listing = _tool_text(await session.call_tool("list_source", {}))
        escape = _tool_text(await session.call_tool("repo_management", {"name": "../.."}))
        return cloned, again, listing, escape

    cloned, again, listing, escape = _session(["--workspace", str(workspace)], env)(body)
    assert cloned.startswith("Cloned 'acme/widget' at ")
    assert again.startswith("Activated (already up to date)")
    assert "widget.py" in listing
    assert escape.startswith("Invalid repo name")
    assert sorted(p.name for p in workspace.iterdir()) == ["inventory.json", "repos"]


def test_manifest_skills_reach_tools_prompts_and_the_loader(tmp_path, graph_file):
    """`skills:` serves the framework's own skills and inline ones: each is a
    prompt, a body the skill tool returns, and a pointer in the description
    of every tool it targets; a declared directory that is missing stops the boot."""
    manifest = graph_file.parent / "g_mcp.yaml"
    manifest.write_text(
        "skills:\n"
        "  - true\n"
        "  - name: ages\n"
        "    description: Ages are whole years.\n"
        "    body: Compare ages with integers.\n"
        "    references_tools: [cypher_query]\n"
    )

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        prompts = [p.name for p in (await session.list_prompts()).prompts]
        loaded = _tool_text(await session.call_tool("skill", {"name": "ages"}))
        return tools, prompts, loaded

    tools, prompts, loaded = _session(["--graph", str(graph_file)])(body)
    assert "skill" in tools
    assert '<!-- mcp-skill:ages -->' in tools["cypher_query"].description
    assert 'Load the full methodology with "skill"("ages") before first use.' in tools["cypher_query"].description
    assert "<!-- mcp-skill:grep -->" in tools["grep"].description
    assert "ages" in prompts and "grep" in prompts
    # The server's own skills: cypher_query's is delivered in the description itself.
    assert "## Methodology\n\n# `cypher_query` methodology" in tools["cypher_query"].description
    assert 'Load the full methodology with "skill"("graph_overview")' in tools["graph_overview"].description
    assert "read_code_source" not in prompts  # no code types in this graph
    assert loaded.strip() == "Compare ages with integers."

    manifest.write_text("skills: [nowhere]\n")
    status, _, stderr = run_lines(["--graph", str(graph_file)], [INIT])
    assert status != 0
    assert "Declared by `skills:` in" in stderr and "Create the directory, or drop the entry" in stderr


def test_graph_carried_skills_follow_the_served_graph(tmp_path):
    """A single-graph server serves the skills its graph carries; loading
    another graph builds the skill layer again."""
    with_skill = tessel.KnowledgeGraph()
    with_skill.cypher("CREATE (:Person {name: 'Ann'})")
    with_skill.set_skill("people", "Querying people.", body="Match :Person by name.", references_tools=("cypher_query",))
    first = tmp_path / "g.tqz"
    with_skill.save(str(first))
    plain = tessel.KnowledgeGraph()
    plain.cypher("CREATE (:City {name: 'Oslo'})")
    second = tmp_path / "other.tqz"
    plain.save(str(second))
    (tmp_path / "g_mcp.yaml").write_text("skills: true\nextensions:\n  writable: true\n")

    async def body(session):
        before = {t.name: t for t in (await session.list_tools()).tools}
        loaded = _tool_text(await session.call_tool("skill", {"name": "people"}))
        await session.call_tool("load_graph", {"path": str(second)})
        after = {t.name: t for t in (await session.list_tools()).tools}
        return before, loaded, after

    before, loaded, after = _session(["--graph", str(first)])(body)
    assert "<!-- mcp-skill:people -->" in before["cypher_query"].description
    assert loaded.strip() == "Match :Person by name."
    assert "<!-- mcp-skill:people -->" not in after["cypher_query"].description


def test_vault_mode_serves_and_rebuilds_the_notes(tmp_path):
    """--vault builds the served graph from the notes; a new note is seen by
    the next query after the watcher reports it. --watch has no producer in
    this binary and says so."""
    import time

    vault = tmp_path / "vault"
    (vault / "people").mkdir(parents=True)
    (vault / "people" / "ann.md").write_text("---\ntype: Person\n---\n# Ann\n")

    async def body(session):
        names = [t.name for t in (await session.list_tools()).tools]
        query = {"query": "MATCH (p:Person) RETURN p.title AS t ORDER BY t"}
        before = _tool_text(await session.call_tool("cypher_query", query))
        (vault / "people" / "bob.md").write_text("---\ntype: Person\n---\n# Bob\n")
        after = before
        for _ in range(50):
            time.sleep(0.2)
            after = _tool_text(await session.call_tool("cypher_query", query))
            if "Bob" in after:
                break
        listing = _tool_text(await session.call_tool("list_source", {}))
        # rebuild_graph builds now and answers with the build's report.
        (vault / "people" / "cy.md").write_text("---\ntype: Person\n---\n# Cy\n[[Nowhere]]\n")
        rebuilt = await session.call_tool("rebuild_graph", {})
        now = _tool_text(await session.call_tool("cypher_query", query))
        tool = next(t for t in (await session.list_tools()).tools if t.name == "rebuild_graph")
        return names, before, after, listing, (rebuilt.is_error, _tool_text(rebuilt), now, tool.input_schema)

    names, before, after, listing, rebuild = _session(["--vault", str(vault), "--vault-cache", "none"])(body)
    assert "cypher_query" in names and "list_source" in names and "reload_graph" not in names
    assert "Ann" in before and "Bob" not in before
    assert "Bob" in after
    assert "people" in listing
    failed, report, now, schema = rebuild
    assert not failed and report.startswith("files scanned: 3\n") and "\nnodes: " in report
    assert "Cy" in now
    assert schema["title"] == "RebuildGraphArgs" and set(schema["properties"]) == {"_response"}
    assert schema["description"].startswith("`rebuild_graph` takes no arguments")

    status, _, stderr = run_lines(["--watch", str(vault)], [INIT])
    assert status != 0 and "workspace-graph building is not configured in this binary" in stderr


def test_manifest_env_file_is_loaded_from_a_private_manifest(tmp_path, graph_file):
    """`env_file` names the file the server takes variables from; one that is
    missing stops the boot."""
    import os

    manifest = graph_file.parent / "g_mcp.yaml"
    secrets = graph_file.parent / "secrets.env"
    secrets.write_text("TESSEL_BENCH_PROBE=1\n")
    os.chmod(secrets, 0o600)
    manifest.write_text("env_file: secrets.env\n")
    os.chmod(manifest, 0o600)
    status, _, stderr = run_lines(["--graph", str(graph_file)], [INIT])
    assert status == 0 and f"env: {secrets}" in stderr
    manifest.write_text("env_file: missing.env\n")
    status, _, stderr = run_lines(["--graph", str(graph_file)], [INIT])
    assert status != 0 and "env_file does not exist: " in stderr


def test_the_server_valid_time_default_reaches_every_query(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {id: 1, s: date('2000-01-01'), e: date('2000-12-31')}), "
        "(:Person {id: 2, s: date('2000-01-01'), e: date('2999-12-31')})"
    )
    g.set_temporal("Person", "s", "e")
    path = tmp_path / "v.tqz"
    g.save(str(path))
    query = [INIT, call(2, "cypher_query", {"query": "MATCH (p:Person) RETURN count(p) AS c"})]
    for args, count in [([], "1"), (["--valid-time-default", "all"], "2")]:
        status, answers, _ = run_lines(["--graph", str(path), *args], query)
        text = {a["id"]: a for a in answers}[2]["result"]["content"][0]["text"]
        assert status == 0 and text.splitlines()[2] == count, text


def test_skills_gated_on_a_property_follow_the_served_graph(tmp_path, graph_file):
    skills = graph_file.parent / "gated"
    skills.mkdir()
    (graph_file.parent / "g_mcp.yaml").write_text("skills: [gated]\n")
    for name, prop in [("ages", "age"), ("heights", "height")]:
        (skills / f"{name}.md").write_text(
            f"---\nname: {name}\ndescription: About {prop}.\nreferences_tools: [cypher_query]\n"
            f"applies_when:\n  graph_has_property:\n    node_type: Person\n    prop_name: {prop}\n---\nbody\n"
        )

    async def body(session):
        return [p.name for p in (await session.list_prompts()).prompts]

    prompts = _session(["--graph", str(graph_file)])(body)
    assert "ages" in prompts and "heights" not in prompts


def test_a_bare_overview_ends_with_the_skills_index(tmp_path, graph_file):
    (graph_file.parent / "g_mcp.yaml").write_text(
        "skills:\n"
        "  - name: ages\n"
        "    description: \"Ages are whole years. Compare them as integers.\"\n"
        "    body: b\n"
    )

    async def body(session):
        bare = await session.call_tool("graph_overview", {})
        drill = await session.call_tool("graph_overview", {"types": ["Person"]})
        return _tool_text(bare), _tool_text(drill)

    bare, drill = _session(["--graph", str(graph_file)])(body)
    index = bare[bare.index("<skills count="):]
    lines = index.splitlines()
    assert lines[0] == f'<skills count="{len(lines) - 2}" get-via="skill(name)">'
    assert "ages [lazy] — Ages are whole years." in lines
    assert any(line.startswith("cypher_query [eager] — ") for line in lines)
    assert index.splitlines()[-1] == "</skills>"
    assert "<skills" not in drill
