"""Scalar functions as Python sees them: values that depend on the clock or
the host, and messages whose tail is the regular-expression engine's own.
The tables of exact cases live in core/tests/cases/*_functions.case."""
import datetime
import re
import threading

import pytest

import tessel
from tessel import KnowledgeGraph


@pytest.mark.parametrize("pattern, flags", [("(", None), ("(", "i"), ("a{2,1}", None)])
def test_invalid_patterns_name_the_function(pattern, flags):
    g = KnowledgeGraph()
    with pytest.raises(tessel.CypherExecutionError, match=r"text_match_regex\(\) invalid pattern: "):
        g.cypher("RETURN text_match_regex('a', $p, $f) AS m", params={"p": pattern, "f": flags})


def test_clock_functions_read_the_clock():
    g = KnowledgeGraph()
    before = datetime.datetime.now(datetime.timezone.utc).date()
    today = g.cypher("RETURN date() AS d").scalar()
    after = datetime.datetime.now(datetime.timezone.utc).date()
    assert before <= today <= after
    local = g.cypher("RETURN localtime() AS t").scalar()
    assert re.fullmatch(r"\d\d:\d\d:\d\d", local)


def test_uuids_are_distinct_across_threads():
    g = KnowledgeGraph()
    seen, lock = set(), threading.Lock()

    def draw():
        rows = g.cypher("UNWIND range(1, 200) AS i RETURN randomUUID() AS u").to_list()
        with lock:
            seen.update(r["u"] for r in rows)

    threads = [threading.Thread(target=draw) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 800
    assert all(u[14] == "4" and u[19] in "89ab" for u in seen)
