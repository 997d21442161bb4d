"""Ids written as integers (by Cypher, from Python ints) are found by every
numeric form of the id, through MERGE, lookups and deletions, and after the
graph is saved to one file, reloaded, or kept on disk and reopened; an id of
another kind or out of the 32-bit range joins them without losing any."""

import pytest

import tessel
from tessel import KnowledgeGraph

FIND = "MATCH (t:T {id: $id}) RETURN t.name AS name"
# The same rows by the matcher: the WHERE keeps the statement off the id index.
FIND_MATCHED = "MATCH (t:T) WHERE t.id = $id RETURN t.name AS name"
ASKED = [0, 1, 7, 7.0, 8, 99, 2**32, -3, "s", 2.5, None]


def made_by_cypher():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i MERGE (t:T {id: i}) SET t.name = 'n' + toString(i)")
    return g


def names(g, text, value):
    return [r["name"] for r in g.cypher(text, params={"id": value})]


def check_finds(g):
    for value in ASKED:
        assert names(g, FIND, value) == names(g, FIND_MATCHED, value), value


def reopened(g, tmp_path, how):
    if how == "file":
        g.save(str(tmp_path / "g.tessel"))
        return tessel.load(str(tmp_path / "g.tessel"))
    if how == "disk":
        g.save(str(tmp_path / "staged.tessel"))
        staged = tessel.load(str(tmp_path / "staged.tessel"))
        staged.enable_disk_mode(str(tmp_path / "disk"))
        staged.close()
        return tessel.load(str(tmp_path / "disk"))
    return g


@pytest.mark.parametrize("how", ["memory", "file", "disk"])
def test_integer_ids_are_found_by_every_form_and_kept_through_changes(tmp_path, how):
    g = reopened(made_by_cypher(), tmp_path, how)
    check_finds(g)
    assert g.cypher("UNWIND [1, 2, 3, 10] AS i MERGE (t:T {id: i}) RETURN count(*)").scalar() == 4
    assert g.cypher("MATCH (t:T) RETURN count(*)").scalar() == 11
    g.cypher("MATCH (t:T {id: 10}) SET t.name = 'ten'")
    g.cypher("MATCH (t:T {id: 3}) DETACH DELETE t")
    # Ids the integer table cannot hold join the type.
    for other in [2**32, -3, "s", 2.5]:
        g.cypher("CREATE (:T {id: $id, name: 'other'})", params={"id": other})
    check_finds(g)
    assert names(g, FIND, 10) == ["ten"] and names(g, FIND, 3) == []
    if how == "file":
        g.save(str(tmp_path / "again.tessel"))
        again = tessel.load(str(tmp_path / "again.tessel"))
    elif how == "disk":
        g.close()
        again = tessel.load(str(tmp_path / "disk"))
    else:
        again = g
    check_finds(again)
    assert again.cypher("MATCH (t:T) RETURN count(*)").scalar() == 14
