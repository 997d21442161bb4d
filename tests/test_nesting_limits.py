"""Statements the engine refuses instead of crashing or losing work: nesting
past the depth limit (also on a thread with a small stack) and a second
statement after a ';'. Crash cases run in a child process, so a crash fails
the test instead of ending the run."""

import subprocess
import sys
import textwrap
import threading

import pytest

import tessel
from tessel import KnowledgeGraph


def run_child(script):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, f"child ended with {out.returncode}\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}"
    return out.stdout


# Shared by the child scripts: deep statements refused with the nesting
# message, statements at the limit that run; each on the caller's thread and
# on a thread whose stack is as small as Python lets a program choose.
CHILD_PRELUDE = """
import threading
import tessel
from tessel import KnowledgeGraph

NESTING = "Expression nesting exceeds 512 levels"

def left_nested(levels, terms):
    return "RETURN " + "(" * levels + "1" + (" + 1" * (terms - 1) + ")") * levels + " AS x"

TOO_DEEP = [
    "RETURN 1" + ".a" * 20000,
    "RETURN $p" + ".a" * 20000,
    "RETURN [1]" + "[0]" * 20000,
    "RETURN [1, 2]" + "[0..1]" * 20000,
    "RETURN " + "-" * 100000 + "1",
    "RETURN " + "NOT " * 100000 + "true",
    "RETURN 1" + " + 1" * 100000,
    "MATCH (n) WHERE n.a" + ".b" * 20000 + " = 1 RETURN n",
    left_nested(100, 100),
]

AT_THE_LIMIT = [
    ("RETURN $m" + ".a" * 500 + " AS x", {"m": {}}, None),
    ("RETURN " + "[" * 500 + "1" + "]" * 500 + " AS x", {}, "nested"),
    ("RETURN " + "-" * 500 + "7 AS x", {}, 7),
    ("RETURN " + "{a: " * 250 + "3" + "}" * 250 + ".a" * 250 + " AS x", {}, 3),
    ("RETURN 1" + " + 1" * 500 + " AS x", {}, 501),
    ("RETURN " + " AND ".join(["true"] * 500) + " AS x", {}, True),
    ("RETURN $l" + "[0..1]" * 500 + " AS x", {"l": [0, 1]}, [0]),
    (left_nested(20, 20), {}, 381),
]

def check(g):
    for text in TOO_DEEP:
        try:
            g.cypher(text, params={"p": {}})
        except tessel.CypherSyntaxError as e:
            assert NESTING in str(e), str(e)[:300]
        else:
            raise AssertionError("accepted: " + text[:60])
    for text, params, expected in AT_THE_LIMIT:
        value = g.cypher(text, params=params).scalar()
        if expected == "nested":
            for _ in range(500):
                value = value[0]
            assert value == 1
        else:
            assert value == expected, (text[:60], value)
        assert g.cypher("EXPLAIN " + text, params=params) is not None

def on_small_stack(fn):
    failures = []
    def run():
        try:
            fn()
        except BaseException as e:  # reported to the main thread
            failures.append(e)
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    threading.stack_size(0)
    if failures:
        raise failures[0]
"""


def test_deep_statements_are_refused_not_crashed():
    run_child(
        CHILD_PRELUDE
        + """
g = KnowledgeGraph()
g.cypher("CREATE (:N {a: 1})")
check(g)
on_small_stack(lambda: check(g))
print("ok")
"""
    )


def test_deep_values_on_a_small_stack():
    # Values nested as deep as the binary reader admits survive a save and a
    # reload, compare and print on a thread with a small stack.
    run_child(
        CHILD_PRELUDE
        + """
import os, tempfile
def deep():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {v: " + "[" * 300 + "1" + "]" * 300 + "})")
    path = os.path.join(tempfile.mkdtemp(), "g.tqz")
    g.save(path)
    h = tessel.load(path)
    h.cypher("CREATE (:N {v: [1]})")
    rows = h.cypher("MATCH (n:N) WITH n.v AS v ORDER BY v RETURN v = v AS same, v").to_list()
    row = rows[0]
    assert row["same"] is True, row
    v = row["v"]
    for _ in range(300):
        v = v[0]
    assert v == 1
on_small_stack(deep)

# Building a value past that depth fails instead of making a value that
# could neither be stored nor walked on a small stack.
def built():
    g = KnowledgeGraph()
    for text in ["RETURN reduce(a = [], x IN $l | [a]) AS v",
                 "RETURN reduce(m = {}, x IN $l | {m: m}) AS v",
                 "RETURN reduce(a = [], x IN $l | [y IN [a] | y]) AS v"]:
        try:
            g.cypher(text, params={"l": list(range(5000))})
        except tessel.KgError as e:
            assert "nested deeper than 1000 levels" in str(e), str(e)[:300]
        else:
            raise AssertionError("built: " + text)
    row = g.cypher("WITH reduce(a = [], x IN $k | [a]) AS v RETURN v = v AS same", params={"k": list(range(1000))}).to_list()
    assert row == [{"same": True}], row
built()
on_small_stack(built)
print("ok")
"""
    )


def test_one_statement_per_text():
    g = KnowledgeGraph()
    with pytest.raises(tessel.CypherSyntaxError) as info:
        g.cypher("RETURN 1; RETURN 2")
    assert "A query text holds one statement" in str(info.value)
    assert "col 9" in str(info.value)
    with pytest.raises(tessel.CypherSyntaxError):
        g.cypher("CREATE (:A) RETURN 1; CREATE (:B)")
    assert g.shape == (0, 0)
    # Semicolons between clauses carry no meaning: both clauses run.
    g.cypher("CREATE (:A); CREATE (:B)")
    assert g.shape == (2, 0)
    assert g.cypher("RETURN 1 AS x;").scalar() == 1
    assert g.cypher("RETURN 1 AS x ;; ").scalar() == 1
