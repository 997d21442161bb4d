"""load_ntriples on graphs that must survive a crash: once the call returns,
a SIGKILL loses nothing of the load."""

import pytest

import tessel
from tessel import KnowledgeGraph
from test_ntriples_columnar import answers, make_dump

LOADER = r"""
import sys
import tessel
storage, dump = %r, %r
if storage == "disk":
    g = tessel.KnowledgeGraph(storage="disk", path=sys.argv[1])
else:
    g = tessel.open(sys.argv[1], storage=storage, durable="full")
g.load_ntriples(dump, languages=["en"])
if storage != "disk":  # the handle logs its next write as before
    g.cypher(%r)
print("committed", flush=True)
sys.stdin.read()
"""

AFTER = "MATCH (n {nid: 'Q1003'}) SET n.after = 1"

CANCELLER = r"""
import sys
import tessel
g = tessel.open(sys.argv[1], durable="full")
%s
try:
    g.load_ntriples(%r, progress=stop)
except KeyboardInterrupt:
    pass
print("committed", flush=True)
sys.stdin.read()
"""

STOP = """
def stop(event):
    if event["phase"] == "phase2":
        raise KeyboardInterrupt
"""


@pytest.fixture
def dump(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSEL_TMPDIR", str(tmp_path))
    path = tmp_path / "dump.nt"
    path.write_text(make_dump(120))
    return str(path)


def reopen(storage, path):
    if storage == "disk":
        return tessel.load(path)
    return tessel.open(path, storage=storage, durable="full")


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_returned_load_survives_a_kill(storage, dump, tmp_path, killed_writer):
    expected = KnowledgeGraph()
    expected.load_ntriples(dump, languages=["en"])
    if storage != "disk":
        expected.cypher(AFTER)
    path = str(tmp_path / ("g" if storage == "disk" else "g.tqz"))
    killed_writer(LOADER % (storage, dump, AFTER), path)
    back = reopen(storage, path)
    assert answers(back) == answers(expected)
    assert back.to_text() == expected.to_text()


def test_what_a_cancelled_load_wrote_is_logged_too(dump, tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(CANCELLER % (STOP, dump), path)
    scope = {}
    exec(STOP, scope)
    expected = KnowledgeGraph()
    with pytest.raises(KeyboardInterrupt):
        expected.load_ntriples(dump, progress=scope["stop"])
    back = tessel.open(path, durable="full")
    # Phase 2 was stopped before its first relationship: the nodes stand.
    assert back.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"] > 100
    assert back.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 0}]
    assert back.to_text() == expected.to_text()


def test_a_handle_that_may_not_log_refuses_the_load(dump, tmp_path):
    g = tessel.open(str(tmp_path / "g.tqz"), durable="full")
    g.cypher("CREATE (:Person {id: 1})")
    with pytest.raises(ValueError, match="derived from a durable graph"):
        g.select("Person").load_ntriples(dump)
    tessel._fail_wal_append(g, True, True)
    with pytest.raises(tessel.FileIoError):
        g.cypher("CREATE (:Person {id: 2})")
    with pytest.raises(tessel.FileIoError) as info:
        g.load_ntriples(dump)
    assert info.value.code == "DurabilityFailed"
    assert g.cypher("MATCH (n) RETURN count(n) AS c").scalar() == 1
