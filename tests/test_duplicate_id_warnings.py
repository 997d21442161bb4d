"""Duplicate-id notices met while a query runs travel with its result, on
every route a statement takes, and are printed only as the query warning
policy says."""

import warnings

import pytest

import tessel
from tessel import KnowledgeGraph

NOTICE = (
    "1 duplicate id(s) on type 'P' \u2014 `MATCH (n {id: \u2026})` returns only one node per id. ids must be "
    "unique: MERGE on the id alone, or dedupe the input."
)
LOOKUP = "MATCH (n:P {id: $id}) RETURN n.name AS name"


def graph(duplicated=True):
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'}), (:P {id: 2, name: 'c'})")
    if duplicated:
        g.cypher("CREATE (:P {id: 1, name: 'b'})")
    return g


def general_read():
    return graph().cypher(LOOKUP, params={"id": 1})


def warm_read():
    g = graph()
    g.cypher(LOOKUP, params={"id": None})  # plans the text without reading the id index
    return g.cypher(LOOKUP, params={"id": 1})


def write():
    g = graph(duplicated=False)
    g.cypher(LOOKUP, params={"id": 1})  # the id index is built, without duplicates
    return g.cypher("CREATE (:P {id: 1, name: 'b'}) RETURN 1 AS one")


def transaction_read():
    with graph().begin() as tx:
        return tx.cypher(LOOKUP, params={"id": 1})


ROUTES = [general_read, warm_read, write, transaction_read]


@pytest.fixture
def policy():
    before = tessel.get_query_warning_policy()
    yield tessel.set_query_warning_policy
    tessel.set_query_warning_policy(before)


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize("chosen", ["stderr", "silent", "pywarn"])
def test_notices_reach_the_result_and_follow_the_policy(capfd, policy, route, chosen):
    policy(chosen)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as raised:
        warnings.simplefilter("always")
        result = route()
    assert result.warnings.count(NOTICE) == 1
    printed = capfd.readouterr().err
    assert printed.count(NOTICE) == (1 if chosen == "stderr" else 0)
    if chosen == "stderr":
        assert "warning: " + NOTICE + "\n" in printed
    assert [str(w.message) for w in raised if NOTICE in str(w.message)] == ([NOTICE] if chosen == "pywarn" else [])


def test_a_failed_query_drops_its_notices(capfd, policy):
    policy("stderr")
    g = graph()
    capfd.readouterr()
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (n:P {id: 1}) RETURN range(1, n.name) AS x")
    assert NOTICE not in capfd.readouterr().err


def test_ids_repeated_within_one_frame_are_reported():
    # Outside a query the notice goes to standard error, the first few of a
    # process only: a fresh process shows it.
    import subprocess
    import sys

    script = (
        "import pandas as pd, tessel\n"
        "g = tessel.KnowledgeGraph()\n"
        "g.add_nodes(pd.DataFrame({'id': [1, 2]}), 'P', 'id')\n"
        "r = g.add_nodes(pd.DataFrame({'id': [1, 1, 3, 3, None], 'v': [1, 2, 3, 4, 5]}), 'P', 'id')\n"
        "print(r['nodes_created'], r['nodes_updated'], g.cypher('MATCH (p:P {id: 3}) RETURN p.v AS v').scalar())\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["1", "3", "4"]
    assert NOTICE.replace("1 duplicate", "2 duplicate") in done.stderr
