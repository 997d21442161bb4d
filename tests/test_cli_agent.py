"""The agent output format: bounded answers of `query`, `write` and the
session, retained evidence in the per-user cache, `tessel response expand`
and `tessel response purge --all`."""

import json
import os
import re
import shlex
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from test_cli_session import graph  # noqa: F401  (the two-node graph file)

TESSEL = str(Path(sys.executable).with_name("tessel"))
HANDLE = re.compile(r"^tqr_[0-9a-f]{32}$")
BIG = "UNWIND range(1, 3000) AS i RETURN i, 'row ' + toString(i) AS name"


@pytest.fixture
def cache(tmp_path, monkeypatch):
    path = tmp_path / "agent-cache"
    monkeypatch.setenv("TESSEL_AGENT_CACHE_DIR", str(path))
    return path


def run(*args, env=None, stdin=None):
    return subprocess.run([TESSEL, *args], capture_output=True, text=True, timeout=60, env=env, input=stdin)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def answer_of(done):
    lines = done.stdout.splitlines()
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0])


def preview_of(answer):
    return json.loads(answer["content"][0]["text"])["response_budget"]


def retained(graph, *extra):
    done = run("query", str(graph), BIG, "--format", "agent", *extra)
    assert done.returncode == 0, done.stderr
    answer = answer_of(done)
    return answer, preview_of(answer)


def expand(*args):
    return run("response", "expand", *args)


def test_small_result_is_the_whole_envelope_and_touches_no_cache(cache, graph):
    done = run("query", str(graph), "MATCH (p:P) RETURN p.name AS name ORDER BY name LIMIT 2", "--format", "agent")
    assert done.returncode == 0 and done.stderr == ""
    answer = answer_of(done)
    assert done.stdout == compact(answer) + "\n"  # one compact line, keys in byte order
    assert list(answer) == ["content", "isError", "structuredContent"]
    assert answer["content"] == [{"text": "Cypher result", "type": "text"}] and answer["isError"] is False
    envelope = answer["structuredContent"]
    assert list(envelope) == ["columns", "coverage", "diagnostics", "identity", "kind", "navigation", "operation",
                              "representation", "rows", "schema_version"]
    assert envelope["rows"] == [["a"], ["b"]]
    assert envelope["coverage"]["literal_limit_status"] == "executed_rows_match_a_literal_limit"
    assert envelope["identity"]["footer"] == f"Graph: {graph}"
    assert not cache.exists()


def test_oversized_result_is_retained_and_paged_back(cache, graph):
    answer, preview = retained(graph)
    handle = preview["result_id"]
    assert HANDLE.match(handle)
    assert len(compact(answer).encode()) <= 16384
    entry = cache / "entries" / f"{handle}.json"
    for path, mode in [(cache, 0o700), (cache / "entries", 0o700), (cache / "lock", 0o600), (entry, 0o600)]:
        assert stat.S_IMODE(path.stat().st_mode) == mode, path
    record = json.loads(entry.read_text())
    assert list(record) == ["format_version", "handle", "namespace", "created_at_unix_seconds", "creation_sequence",
                            "envelope"]
    assert record["handle"] == handle and record["namespace"] == str(graph.resolve())
    assert record["creation_sequence"] == 0 and len(record["envelope"]["rows"]) == 3000

    commands = preview["domain_commands"]
    assert [c["json_pointer"] for c in commands[:5]] == ["/rows", "/columns", "/diagnostics", "/coverage", "/rows/37"]
    assert commands[2]["command"] == f"tessel response expand {handle} --path /diagnostics --response-max-bytes 4096"
    assert all(isinstance(call, str) and call.startswith("tessel response expand ") for call in
               [v for v in preview["next"].values() if isinstance(v, str) and v.startswith("tessel")])

    # The command lines run as they are; each page names the same handle.
    words = shlex.split(commands[0]["command"])
    page = run(*words[1:])
    assert page.returncode == 0, page.stderr
    body = preview_of(answer_of(page))
    assert body["result_id"] == handle
    first = run(*shlex.split(body["next"]["page"])[1:])
    assert first.returncode == 0 and preview_of(answer_of(first))["result_id"] == handle

    whole = answer_of(expand(handle, "--response-full"))
    assert whole["structuredContent"] == record["envelope"] and whole["isError"] is False
    row = answer_of(expand(handle, "--path", "/rows/1", "--response-full"))
    assert row == {"content": [{"text": '[2,"row 2"]', "type": "text"}], "isError": False}
    assert answer_of(expand(handle, "--path", "/rows/1", "--response-full")) == row  # nothing is consumed

    second, _ = retained(graph)
    handles = sorted(p.stem for p in (cache / "entries").iterdir())
    assert len(handles) == 2
    sequences = sorted(json.loads((cache / "entries" / f"{h}.json").read_text())["creation_sequence"] for h in handles)
    assert sequences == [0, 1]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--response-max-bytes", "4095"], "max_bytes must be at least 4096"),
        (["--path", "/nope"], "No value at that JSON Pointer"),
        (["--path", "/rows", "--offset", "1", "--response-full"], "full mode requires offset 0"),
        (["--path", "/rows", "--offset", "3001"], "offset is beyond the selected value"),
    ],
)
def test_expansion_refusals_are_printed_failures(cache, graph, args, message):
    _, preview = retained(graph)
    done = expand(preview["result_id"], *args)
    assert done.returncode == 1 and done.stderr == ""
    assert answer_of(done) == {
        "content": [{"text": "Retained response expansion failed", "type": "text"}],
        "isError": True,
        "structuredContent": {"diagnostics": {"errors": [{"message": message}]}, "kind": "response_error",
                              "schema_version": 1},
    }


def test_unknown_expired_and_purged_handles(cache, graph):
    def message(done):
        assert done.returncode == 1 and done.stderr == ""
        return answer_of(done)["structuredContent"]["diagnostics"]["errors"][0]["message"]

    unavailable = "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun"
    assert message(expand("tqr_" + "0" * 32)) == unavailable
    assert message(expand("tqr_" + "A" * 32)) == "invalid result handle"

    _, preview = retained(graph)
    handle = preview["result_id"]
    entry = cache / "entries" / f"{handle}.json"
    record = json.loads(entry.read_text())
    record["created_at_unix_seconds"] -= 600
    entry.write_text(json.dumps(record, separators=(",", ":")))
    assert message(expand(handle)) == unavailable
    assert not entry.exists()

    retained(graph)
    for _ in range(2):  # purging an empty cache succeeds too
        done = run("response", "purge", "--all")
        assert (done.returncode, done.stdout) == (0, '{"ok":true,"purged":"all"}\n')
    assert list((cache / "entries").iterdir()) == []
    _, again = retained(graph)
    assert json.loads((cache / "entries" / f"{again['result_id']}.json").read_text())["creation_sequence"] == 0


def test_failures_print_one_envelope_and_end_quietly(cache, graph):
    before = graph.read_bytes()
    for args in [("query", str(graph), "CREATE (:X)"), ("query", str(graph), "MATCH (n RETURN n"),
                 ("write", str(graph), "CREATE (:X {v: 1/0})", "--save"), ("query", str(graph / "none"), "RETURN 1")]:
        done = run(*args, "--format", "agent")
        assert done.returncode == 1 and done.stderr == "", args
        answer = answer_of(done)
        assert answer["isError"] is True and answer["content"][0]["text"] == "Cypher operation failed"
        envelope = answer["structuredContent"]
        assert envelope["representation"]["text_kind"] == "error" and envelope["rows"] == []
        assert envelope["coverage"]["literal_limit_status"] == "operation_failed"
        assert len(envelope["diagnostics"]["errors"]) == 1
    assert graph.read_bytes() == before
    readonly = answer_of(run("query", str(graph), "CREATE (:X)", "--format", "agent"))
    assert readonly["structuredContent"]["diagnostics"]["errors"][0]["message"] == (
        "query is read-only; use `tessel write` for mutations")

    done = run("write", str(graph), "CREATE (:X) RETURN 1 AS one", "--format", "agent", "--save")
    assert done.returncode == 0 and answer_of(done)["structuredContent"]["operation"]["mutation"] is True
    assert answer_of(run("query", str(graph), "MATCH (x:X) RETURN count(x) AS c", "--format", "agent"))[
        "structuredContent"]["rows"] == [[1]]


def test_unsafe_cache_keeps_the_whole_answer(cache, graph, tmp_path):
    cache.mkdir(mode=0o755)
    cache.chmod(0o755)
    done = run("query", str(graph), BIG, "--format", "agent")
    assert done.returncode == 0
    answer = answer_of(done)
    assert len(answer["structuredContent"]["rows"]) == 3000  # complete, not a preview
    assert answer["retention"] == {
        "complete": True, "max_bytes": 16384, "retained": False,
        "warning": f"Result could not be retained: cache path is accessible by another user: {cache}. "
                   "The operation succeeded and was not rerun."}

    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    link = tmp_path / "link"
    link.symlink_to(private)
    env = dict(os.environ, TESSEL_AGENT_CACHE_DIR=str(link))
    refused = run("response", "purge", "--all", env=env)
    assert refused.returncode == 1 and refused.stdout == ""
    assert f"refusing unsafe cache directory {link}" in refused.stderr


def test_default_cache_location(graph, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("TESSEL_AGENT_CACHE_DIR", "XDG_CACHE_HOME", "HOME")}
    home = tmp_path / "home"
    assert run("response", "purge", "--all", env=dict(env, HOME=str(home))).returncode == 0
    assert (home / ".cache" / "tessel" / "agent-responses" / "lock").exists()
    xdg = tmp_path / "xdg"
    assert run("response", "purge", "--all", env=dict(env, HOME=str(home), XDG_CACHE_HOME=str(xdg))).returncode == 0
    assert (xdg / "tessel" / "agent-responses" / "entries").is_dir()
    nowhere = run("response", "purge", "--all", env=env)
    assert nowhere.returncode == 1 and "cannot determine the per-user cache directory" in nowhere.stderr


def session(graph, lines, *args):
    done = subprocess.run([TESSEL, "session", str(graph), *args], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_session_agent_answers_and_expansion(cache, graph):
    big = json.dumps({"op": "query", "query": BIG, "format": "agent", "id": 1})
    first, = session(graph, [big])
    assert first["op"] == "query" and first["id"] == 1
    handle = preview_of(first)["result_id"]
    answers = session(graph, [
        json.dumps({"op": "response_expand", "handle": handle, "path": "/rows/2", "response": {"mode": "full"}}),
        json.dumps({"op": "response_expand", "handle": handle, "path": "/rows", "offset": 10, "id": "p"}),
        '{"op":"response_expand","handle":"tqr_ffffffffffffffffffffffffffffffff","id":9}',
        '{"op":"response_expand","handle":"x","offset":-1}',
        json.dumps({"op": "query", "query": "RETURN 1 AS a", "format": "agent", "response": {"max_bytes": 4096},
                    "id": "x" * 5000}),
        '{"op":"write","query":"CREATE (:Q) RETURN 2 AS b","format":"agent","response":{"mode":"full"}}',
    ])
    assert answers[0] == {"content": [{"text": '[3,"row 3"]', "type": "text"}], "isError": False,
                          "op": "response_expand"}
    assert answers[1]["id"] == "p" and preview_of(answers[1])["result_id"] == handle
    assert answers[2]["structuredContent"]["kind"] == "response_error" and answers[2]["id"] == 9
    assert answers[3]["structuredContent"]["diagnostics"]["errors"][0]["message"] == (
        "offset must be a non-negative integer")
    # An id too long for the budget is kept whole; the note states the answer's exact size.
    note = answers[4]["retention"]
    assert note["budget_exceeded"] is True and note["max_bytes"] == 4096 and answers[4]["id"] == "x" * 5000
    assert note["actual_bytes"] == len(compact(answers[4]).encode())
    assert answers[5]["structuredContent"]["rows"] == [[2]] and answers[5]["op"] == "write"


def test_agent_session_renders_plain_choices_and_confines_load_csv(cache, graph, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "people.csv").write_text("name\nz\n")
    outside = tmp_path / "secret.csv"
    outside.write_text("name\ns\n")
    load = "LOAD CSV WITH HEADERS FROM '{}' AS r RETURN r.name AS name"
    lines = [
        '{"op":"query","query":"RETURN 1 AS a","format":"json"}',
        '{"op":"query","query":"RETURN 1 AS a","format":"csv"}',
        json.dumps({"op": "query", "query": load.format(outside)}),
    ]
    rows, csv, refused = session(graph, lines, "--format", "agent")
    assert rows == {"ok": True, "op": "query", "rows": [{"a": 1}]}
    assert csv == {"ok": True, "op": "query", "output": "a\n1"}
    assert "LOAD CSV is not enabled" in refused["structuredContent"]["diagnostics"]["errors"][0]["message"]

    allowed, escaped = session(graph, [json.dumps({"op": "query", "query": load.format("people.csv")}),
                                       json.dumps({"op": "query", "query": load.format(outside)})],
                               "--csv-import-dir", str(data))
    assert allowed["rows"] == [{"name": "z"}]
    assert allowed.get("ok") is True and escaped.get("ok") is False

    one_shot = run("query", str(graph), load.format(outside), "--format", "agent")
    assert one_shot.returncode == 1 and "LOAD CSV is not enabled" in one_shot.stdout
    assert run("query", str(graph), load.format(outside)).returncode == 0  # the plain formats read local files
