"""The texts of `cypher_query` answers: the preview's cell forms, the result
notes, the summary of a write without rows, the served graph's footer, and
the envelope parts that describe the text (checked by the official client
against the tool's output schema)."""

import json
import re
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
FOOTER = re.compile(
    r"\n\n— active graph: (?P<root>.+) · built (?P<built>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \((?P<age>\d+s) ago\)"
    r"(?: · file saved (?P<saved>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ))? · load (?P<load>\d+) · (?P<state>[^\n]+)"
)


@pytest.fixture
def graph_file(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 16) AS i CREATE (:Item {n: i})")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    return path


def session_calls(args, calls):
    """(text, structured content) of each call, through the official client,
    which checks every structured result against the tool's output schema."""

    async def main():
        params = StdioServerParameters(command=SERVER, args=args)
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                tools = {t.name: t for t in (await session.list_tools()).tools}
                out = []
                for query in calls:
                    result = await session.call_tool("cypher_query", {"query": query})
                    assert not result.is_error, result.content[0].text
                    out.append((result.content[0].text, result.structured_content))
                return tools["cypher_query"].output_schema, out

    return anyio.run(main)


def test_preview_cells_and_footer(graph_file):
    schema, answers = session_calls(
        ["--graph", str(graph_file)],
        [
            "RETURN 3.0 AS f, 0.1 AS t, point({latitude: 52.5, longitude: 13.4}) AS p, "
            "duration({months: 1, days: 2, seconds: 3}) AS d, datetime('2020-01-01T00:00:01.5') AS ts, "
            "datetime('2020-01-01T00:00:01') AS whole, date('2020-06-30') AS day, [1, 'a'] AS l, {a: 1} AS m, "
            "null AS n, true AS b, 'two\nlines' AS s",
            "MATCH (i:Item) RETURN i.n AS n ORDER BY n LIMIT 15",
            "MATCH (i:Item) RETURN i.n AS n ORDER BY n",
            "MATCH (i:Item) WHERE i.n > 100 RETURN i",
        ],
    )
    assert "title" not in schema and schema["$defs"]["CypherRepresentation"]["required"] == [
        "text_complete", "text_kind", "text_rows"]
    envelope_schema = next(a for a in schema["anyOf"] if "rows" in a.get("properties", {}))
    assert "title" not in envelope_schema and "diagnostics" not in envelope_schema["required"]

    text, envelope = answers[0]
    body, _, _ = text.partition("\n\n— active graph: ")
    assert body == (
        "1 row(s):\nf\tt\tp\td\tts\twhole\tday\tl\tm\tn\tb\ts\n"
        '3\t0.1\tPOINT(13.4 52.5)\tduration(M=1, D=2, S=3)\t2020-01-01T00:00:01.500\t2020-01-01T00:00:01\t'
        '2020-06-30\t[1,"a"]\t{"a":1}\tnull\ttrue\ttwo\nlines\n'
    )
    footer = FOOTER.search(text)
    assert footer and text.endswith(footer.group(0))
    assert footer["root"] == str(graph_file) and footer["load"] == "1" and footer["state"] == "clean"
    assert footer["saved"] is not None
    assert envelope["identity"] == {"footer": footer.group(0).lstrip("\n"), "rebuild_warning": None, "steering": []}

    # 15 rows are shown whole; 16 show 15 and the rows target continues after them.
    fifteen, sixteen, empty = answers[1], answers[2], answers[3]
    assert fifteen[0].startswith("15 row(s):\nn\n1\n")
    assert fifteen[1]["representation"] == {"text_complete": True, "text_kind": "row_preview", "text_row_limit": 15,
                                            "text_rows": 15}
    assert fifteen[1]["coverage"]["query_literal_limits"] == [15]
    assert fifteen[1]["coverage"]["literal_limit_status"] == "executed_rows_match_a_literal_limit"
    assert sixteen[0].startswith("16 row(s) (showing first 15):\nn\n")
    assert sixteen[0].split("\n\n— active graph")[0].count("\n") == 17
    assert sixteen[1]["representation"]["text_complete"] is False
    nav = sixteen[1]["navigation"]
    assert nav["targets"][0] == {"json_pointer": "/rows", "offset": 15, "purpose": "continue rows after the text presentation",
                                 "response": {"max_bytes": 4096, "mode": "bounded"}}
    assert [s["json_pointer"] for s in nav["available"]["sections"]][:2] == ["/columns", "/rows"]
    assert nav["omissions"] == {"column_names": 0, "complete_column_names_at": "/columns"}
    assert nav["composition"].startswith("Copy one target's json_pointer, offset and response")
    assert empty[0].startswith("No results.\n\n— active graph: ")
    assert empty[1]["representation"]["text_rows"] == 0 and empty[1]["representation"]["text_complete"] is True


def raw_calls(args, queries):
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out = []
    try:
        for i, query in enumerate([None, *queries]):
            request = init if query is None else {
                "jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                "params": {"name": "cypher_query", "arguments": {"query": query}}}
            proc.stdin.write(json.dumps(request) + "\n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            while "id" not in answer:
                answer = json.loads(proc.stdout.readline())
            if query is not None:
                out.append((answer["result"]["content"][0]["text"], answer["result"].get("structuredContent")))
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    return out


def test_write_summaries_notes_and_state(graph_file):
    engine = f"[engine {tessel.__version__}]"
    answers = raw_calls(
        ["--graph", str(graph_file), "--writable"],
        [
            "MATCH (i:Item) WHERE i.n <= 2 DETACH DELETE i",
            "MATCH (t:Nope) DELETE t",
            "MATCH (i:Item) WHERE i.n = 3 SET i.k = 1 RETURN i.k AS k",
            "MATCH (i:Item {n: 4}) RETURN i.n AS qualified_name",
        ],
    )
    deleted, nothing, returned, tip = answers
    assert deleted[0].startswith(f"OK: 2 node(s) deleted. {engine}\n\n— active graph: ")
    state = FOOTER.search(deleted[0])["state"]
    assert re.fullmatch(r"unsaved changes — lease held since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", state)
    assert nothing[0].startswith(f"OK (no changes). {engine}\nwarnings:\n  - MATCH references unknown node label 'Nope'")
    assert "\n\n— active graph: " in nothing[0]
    assert nothing[1]["operation"]["mutation"] is True
    # A write that returns rows answers with its rows.
    assert returned[0].startswith("1 row(s):\nk\n1\n\n\n— active graph: ")
    # A result naming qualified_name gets the code-source tip after the footer.
    tip_text = "Tip: `read_code_source(qualified_name=…)` pulls a matched symbol's source body."
    assert tip[0].endswith("\n\n" + tip_text) and tip[1]["identity"]["steering"] == [tip_text]


def test_a_newer_file_on_disk_is_named_in_the_notice(graph_file):
    def replace_with_newer(_):
        data = bytearray(graph_file.read_bytes())
        data[3] = 99  # a container version this library does not know
        graph_file.write_bytes(bytes(data))

    answers = []
    queries = ["MATCH (i:Item) RETURN count(i) AS n"] * 2
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    proc = subprocess.Popen([SERVER, "--graph", str(graph_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        proc.stdin.write(json.dumps(init) + "\n")
        proc.stdin.flush()
        proc.stdout.readline()
        for i, query in enumerate(queries):
            if i == 1:
                replace_with_newer(i)
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i + 2, "method": "tools/call",
                                         "params": {"name": "cypher_query", "arguments": {"query": query}}}) + "\n")
            proc.stdin.flush()
            answers.append(json.loads(proc.stdout.readline())["result"])
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    stale = answers[1]
    assert stale["structuredContent"]["rows"] == [[16]]  # the snapshot stays in service
    notice = stale["structuredContent"]["identity"]["rebuild_warning"]
    assert re.fullmatch(
        rf"WARNING: the graph file on disk was written by a newer tessel \(container v99\); this server runs "
        rf"{re.escape(tessel.__version__)} — restart it to serve the new file\. Serving the snapshot loaded at "
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(the re-read failed \d+s ago\)\.", notice)
    assert stale["content"][0]["text"].endswith("\n\n" + notice)


def test_valid_time_reads_carry_the_temporal_note(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {start: date('2020-01-01'), stop: date('2020-12-31')}), (b:Person {start: date('2019-01-01')}), "
        "(c:Person {start: date('2022-01-01')}), (a)-[:HOME {since: date('2020-01-01')}]->(b), "
        "(b)-[:HOME {since: date('2023-01-01')}]->(c)"
    )
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    g.cypher("CALL db.temporal.declare({relationship: 'HOME', from: 'since', to: 'until', convention: 'closed'})")
    path = tmp_path / "dated.tqz"
    g.save(str(path))
    _, answers = session_calls(
        ["--graph", str(path)],
        [
            "FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Person) OPTIONAL MATCH (p)-[:HOME]->(q) "
            "RETURN count(DISTINCT p) AS n",
            "FOR VALID_TIME ALL MATCH (p:Person) RETURN count(p) AS n",
            "EXPLAIN FOR VALID_TIME AS OF date('2021-06-01') MATCH (p:Person) OPTIONAL MATCH (p)-[:HOME]->(q) "
            "RETURN count(DISTINCT p) AS n",
        ],
    )
    (as_of, as_of_env), (every, _), (explained, _) = answers
    assert "\ntemporal: explicit as of 2021-06-01, route guarded; hidden 3: (:Person) 2, [:HOME] 1; " in explained
    assert as_of.startswith(
        "1 row(s):\nn\n1\n\ntemporal: explicit as of 2021-06-01, route guarded; hidden 3: (:Person) 2, [:HOME] 1; "
        "endpoint_invalid 1\n\n\n— active graph: ")
    assert as_of_env["diagnostics"]["temporal"]["hidden"] == {"(:Person)": 2, "[:HOME]": 1}
    assert every.startswith("1 row(s):\nn\n3\n\ntemporal: all, every version, route plain\n")
    (write, _), = raw_calls(["--graph", str(path), "--writable"], ["CREATE (:Person {start: date('2031-01-01')})"])
    engine = f"[engine {tessel.__version__}]"
    assert write.startswith(f"OK: 1 node(s) created. {engine}\ntemporal: skipped:write, every version, route plain\n")
