"""`tessel session`: one JSON request per line, one response per line in
order, errors as answers, and the save rules."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

TESSEL = str(Path(sys.executable).with_name("tessel"))


@pytest.fixture(autouse=True)
def private_agent_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSEL_AGENT_CACHE_DIR", str(tmp_path / "agent-cache"))


def failure_text(answer):
    """The message of a plain failure or of an agent-format one."""
    if "error" in answer:
        return answer["error"]
    assert answer["isError"] is True
    return answer["structuredContent"]["diagnostics"]["errors"][0]["message"]


def session(graph, lines, *args):
    done = subprocess.run([TESSEL, "session", str(graph), *args], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=60)
    return done


@pytest.fixture
def graph(tmp_path):
    path = tmp_path / "g.tqz"
    subprocess.run([TESSEL, "write", str(path), "CREATE (:P {name: 'a'}), (:P {name: 'b'})", "--save"], check=True,
                   capture_output=True)
    return path


def test_requests_are_answered_in_order(graph):
    lines = [
        '{"op":"query","query":"MATCH (p:P) RETURN p.name AS name ORDER BY name","id":"q1"}',
        "   ",
        '{"op":"query","query":"RETURN 1 AS a","format":"csv"}\r',
        '{"op":"query","query":"RETURN 1 AS a","format":"TABLE"}',
        '{"op":"QUERY"}',
        "not json {\"id\": 3}",
        "[1, 2]",
        '{"op":"query","query":"CREATE (:X)","id":{"k":[1]}}',
        '{"op":"write","query":"CREATE (:X) RETURN 5 AS v","format":"table","id":null}',
        '{"op":"query","query":"RETURN 1","response":{"max_bytes":4096}}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":null}',
        '{"op":"exit","id":7}',
        '{"op":"help"}',
    ]
    done = session(graph, lines)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0] == '{"id":"q1","ok":true,"op":"query","rows":[{"name":"a"},{"name":"b"}]}'
    assert out[1] == '{"ok":true,"op":"query","output":"a\\n1"}'
    assert out[2] == '{"ok":true,"op":"query","rows":[{"a":1}]}'
    assert out[3] == (
        '{"error":"unknown op QUERY; valid ops: query, write, response_expand, describe, save, help, exit, quit — '
        'send {\\"op\\":\\"help\\"} for details","ok":false,"op":"QUERY"}'
    )
    parse = json.loads(out[4])
    assert parse["op"] == "parse" and parse["error"].startswith("invalid JSON: ") and "id" not in parse
    assert out[5] == '{"error":"missing string field query","ok":false,"op":"query"}'
    assert out[6] == '{"error":"query is read-only; use op=write for mutations","id":{"k":[1]},"ok":false,"op":"query"}'
    assert out[7] == '{"id":null,"ok":true,"op":"write","output":"v\\n-\\n5\\n(1 row)"}'
    assert failure_text(json.loads(out[8])) == "response controls require format=agent"
    assert failure_text(json.loads(out[9])) == "response must be an object"
    assert out[10] == '{"id":7,"ok":true,"op":"exit"}'
    assert len(out) == 11  # nothing after exit is read


def test_lines_are_trimmed_of_unicode_white_space(graph):
    # A line of only white space is skipped; a request framed by any white space is read.
    lines = ["\f\v\u00a0", '\u3000\f{"op":"query","query":"RETURN 1 AS a","id":1}\v\u00a0']
    done = session(graph, lines)
    assert done.returncode == 0, done.stderr
    assert done.stdout == '{"id":1,"ok":true,"op":"query","rows":[{"a":1}]}\n'


def test_help_lists_seven_ops(graph):
    body = json.loads(session(graph, ['{"op":"help"}']).stdout)
    assert list(body) == ["ok", "op", "ops", "protocol"]
    assert [o["op"] for o in body["ops"]] == ["query", "write", "response_expand", "describe", "save", "help", "exit"]


@pytest.mark.parametrize(
    "request_line, error",
    [
        ('{"op":"query","query":"RETURN 1","format":"agent","response":{"mode":"full","max_bytes":5000}}',
         "response.max_bytes cannot be combined with response mode full"),
        ('{"op":"query","query":"RETURN 1","format":"agent","response":{"max_bytes":4095}}',
         "max_bytes must be at least 4096"),
        ('{"op":"query","query":"RETURN 1","format":"agent","response":{"max_bytes":-1}}',
         "response.max_bytes must be a non-negative integer"),
        ('{"op":"query","query":"RETURN 1","format":"agent","response":{"mode":"huge"}}',
         "unknown response mode huge; use bounded or full"),
        ('{"op":"query","query":"RETURN 1","format":7,"response":{}}', "format must be a string"),
        ('{"op":"query","query":"RETURN 1","format":"xml","response":{}}',
         "unknown format xml; use table, csv, json, or agent"),
        ('{"op":"describe","connections":5,"cypher":"x"}', "detail must be bool, string, string array, or object"),
        ('{"op":"describe","connections":{"topics":5,"names":["K"]}}', "detail topics must be string or string array"),
        ('{"op":"describe","cypher":{"detail":"topics"}}', "detail='topics' requires value as string or string array"),
        ('{"op":"describe","cypher":{"detail":"Overview"}}', "unknown detail Overview; use off, overview, or topics"),
    ],
)
def test_request_refusals(graph, request_line, error):
    assert failure_text(json.loads(session(graph, [request_line]).stdout)) == error


def test_write_scope_and_provenance_per_request(graph):
    done = session(graph, [
        '{"op":"write","query":"MATCH (p:P) SET p.x = 1","write_scope":[]}',
        '{"op":"write","query":"MATCH (p:P) SET p.x = 2","write_scope":""}',
    ], "--write-scope", "P")
    first, second = map(json.loads, done.stdout.splitlines())
    assert first["ok"] is False  # an empty list is an empty scope
    assert second["ok"] is True  # an empty string is absent: the session's scope applies


def test_save_rules(tmp_path, graph):
    fresh = tmp_path / "new.tqz"
    refused = session(fresh, ['{"op":"help"}'])
    assert refused.returncode == 1 and refused.stdout == ""
    assert "does not exist and no creation storage mode was provided" in refused.stderr

    created = session(fresh, ['{"op":"write","query":"CREATE (:N)"}'], "--save-on-exit")
    assert created.returncode == 0 and fresh.exists()  # end of input saves like exit

    before = graph.read_bytes()
    unsaved = session(graph, ['{"op":"write","query":"CREATE (:N)"}'])
    assert unsaved.returncode == 0 and graph.read_bytes() == before

    saved = session(graph, ['{"op":"write","query":"CREATE (:N)"}', '{"op":"save","id":2}'])
    assert saved.stdout.splitlines()[1] == '{"id":2,"ok":true,"op":"save"}'
    count = session(graph, ['{"op":"query","query":"MATCH (n:N) RETURN count(n) AS c"}'])
    assert json.loads(count.stdout)["rows"] == [{"c": 1}]


def test_invalid_utf8_ends_without_saving(graph):
    before = graph.read_bytes()
    done = subprocess.run([TESSEL, "session", str(graph), "--save-on-exit"],
                          input=b'{"op":"write","query":"CREATE (:N)"}\n{"op":"help","x":"\xff"}\n',
                          capture_output=True, timeout=60)
    assert done.returncode == 1 and b"UTF-8" in done.stderr
    assert len(done.stdout.splitlines()) == 1
    assert graph.read_bytes() == before
