"""A text index follows every road that changes an indexed entity's text:
after each, text_bm25 answers as an index built afresh over the graph."""
import random

import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph

TERMS = ("alpha", "beta", "gamma", "zeta")
NODE_QUERY = "MATCH (n:Doc) RETURN n.id AS id, text_bm25(n, 'body', $q) AS s"
EDGE_QUERY = "MATCH (a)-[r:R]->(b) RETURN a.id AS id, text_bm25(r, 'body', $q) AS s"


def answers(g):
    out = {}
    for q in TERMS:
        result = g.cypher(NODE_QUERY, params={"q": q})
        assert not any("stale" in w for w in result.warnings), result.warnings
        out[("node", q)] = {r["id"]: r["s"] for r in result.to_list()}
        out[("edge", q)] = {r["id"]: r["s"] for r in g.cypher(EDGE_QUERY, params={"q": q}).to_list()}
    return out


def fresh_answers(g):
    h = tessel.from_bytes(g.to_bytes())
    h.build_text_index("Doc", "body")
    h.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    return answers(h)


def indexed(g):
    g.cypher("UNWIND range(1, 8) AS i CREATE (:Doc {id: i, body: CASE i % 3 WHEN 0 THEN 'alpha beta' "
             "WHEN 1 THEN 'beta gamma' ELSE 'alpha alpha' END})")
    g.cypher("CREATE (:Other {id: 100, body: 'alpha zeta'})")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = a.id + 1 CREATE (a)-[:R {body: 'gamma ' + toString(a.id)}]->(b)")
    g.build_text_index("Doc", "body")
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body'})")
    answers(g)  # every index caught up before the write
    return g


def fail(g, text):
    with pytest.raises(tessel.KgError):
        g.cypher(text).to_list()


ROADS = {
    "set": lambda g: g.cypher("MATCH (n:Doc {id: 2}) SET n.body = 'zeta zeta'"),
    "set a number": lambda g: g.cypher("MATCH (n:Doc {id: 3}) SET n.body = 7"),
    "remove": lambda g: g.cypher("MATCH (n:Doc {id: 4}) REMOVE n.body"),
    "set map": lambda g: g.cypher("MATCH (n:Doc {id: 5}) SET n += {body: 'gamma zeta'}"),
    "merge on match": lambda g: g.cypher("MERGE (n:Doc {id: 6}) ON MATCH SET n.body = 'zeta'"),
    "create": lambda g: g.cypher("CREATE (:Doc {id: 9, body: 'zeta alpha'})"),
    "detach delete": lambda g: g.cypher("MATCH (n:Doc {id: 2}) DETACH DELETE n"),
    "delete then create": lambda g: (g.cypher("MATCH (n:Doc {id: 2}) DETACH DELETE n"), answers(g),
                                     g.cypher("CREATE (:Doc {id: 20, body: 'zeta'})")),
    "relationship set": lambda g: g.cypher("MATCH (:Doc {id: 1})-[r:R]->() SET r.body = 'zeta alpha'"),
    "relationship delete": lambda g: g.cypher("MATCH (:Doc {id: 1})-[r:R]->() DELETE r"),
    "fluent update": lambda g: g.select("Doc").where({"id": {"<": 3}}).update({"body": "zeta beta"}),
    "add_nodes updates": lambda g: g.add_nodes(
        pd.DataFrame({"id": [1, 7, 30], "body": ["zeta", "gamma gamma", "alpha"]}), "Doc", "id"),
    "failed statement": lambda g: fail(g, "MATCH (n:Doc {id: 1}) SET n.body = 'zeta' WITH n RETURN 1 / 0 AS x"),
    "failed statement after a catch-up": lambda g: fail(
        g, "MATCH (n:Doc {id: 1}) SET n.body = 'zeta' WITH n, text_bm25(n, 'body', 'zeta') AS s RETURN s, 1 / 0 AS x"),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_every_write_road_is_caught_up(road):
    g = indexed(KnowledgeGraph())
    before = answers(g)
    ROADS[road](g)
    after = answers(g)
    assert after == fresh_answers(g)
    if "failed" in road:
        assert after == before


def test_a_rolled_back_transaction_leaves_the_index_as_the_graph(tmp_path):
    g = indexed(tessel.open(str(tmp_path / "t.tqz")))
    before = answers(g)
    with pytest.raises(RuntimeError):
        with g.begin() as tx:
            tx.cypher("MATCH (n:Doc {id: 2}) SET n.body = 'zeta'")
            assert tx.cypher(NODE_QUERY, params={"q": "zeta"}).to_list()
            raise RuntimeError("abandon")
    assert answers(g) == before == fresh_answers(g)
    with g.begin() as tx:
        tx.cypher("MATCH (n:Doc {id: 2}) SET n.body = 'zeta'")
    assert answers(g) == fresh_answers(g)
    assert answers(g)[("node", "zeta")][2] > 0


def test_changes_saved_unfolded_are_caught_up_after_a_load():
    g = indexed(KnowledgeGraph())
    g.cypher("MATCH (n:Doc {id: 2}) SET n.body = 'zeta'")
    g.cypher("MATCH (:Doc {id: 1})-[r:R]->() SET r.body = 'zeta'")
    g.cypher("CREATE (:Doc {id: 9, body: 'zeta alpha'})")
    h = tessel.from_bytes(g.to_bytes())
    assert answers(h) == fresh_answers(h) == answers(g)


def test_writes_replayed_from_the_log_are_caught_up(tmp_path):
    path = str(tmp_path / "w.tqz")
    g = indexed(tessel.open(path))
    g.save()
    g.cypher("MATCH (n:Doc {id: 2}) SET n.body = 'zeta'")
    g.cypher("MATCH (n:Doc {id: 3}) DETACH DELETE n")
    expected = answers(g)
    del g
    h = tessel.open(path)
    assert answers(h) == fresh_answers(h) == expected


def limited(g, limit):
    """The fixture's indexes built again to fold in at most `limit` documents by themselves."""
    g.build_text_index("Doc", "body", auto_refresh_limit=limit)
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'body', auto_refresh_limit: %d})" % limit)
    answers(g)
    return g


def many_docs_then(text):
    """70 more documents, folded in, then the statement (a removal of so many goes by type lists)."""
    def road(g):
        g.cypher("UNWIND range(100, 169) AS i CREATE (a:Doc {id: i, body: 'alpha zeta'})-[:R {body: 'zeta'}]->(a)")
        g.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
        g.cypher("CALL db.relationship_text_index.refresh({type: 'R', text_column: 'body'})")
        answers(g)
        g.cypher(text)
    return road


DELETES = {
    "detach delete": lambda g: g.cypher("MATCH (n:Doc {id: 2}) DETACH DELETE n"),
    "relationship delete": lambda g: g.cypher("MATCH (:Doc {id: 1})-[r:R]->() DELETE r"),
    "delete then search in one statement": lambda g: g.cypher(
        "MATCH (n:Doc {id: 3}) DETACH DELETE n WITH count(*) AS c "
        "MATCH (m:Doc) RETURN m.id AS id, text_bm25(m, 'body', 'alpha') AS s").to_list(),
    "many at once": many_docs_then("MATCH (n:Doc) WHERE n.id >= 100 OR n.id = 4 DETACH DELETE n"),
    "rolled back delete": lambda g: fail(g, "MATCH (n:Doc {id: 2}) DETACH DELETE n WITH count(*) AS c RETURN 1 / 0"),
    "rolled back relationship delete": lambda g: fail(
        g, "MATCH (:Doc {id: 1})-[r:R]->() DELETE r WITH count(*) AS c RETURN 1 / 0"),
}


@pytest.mark.parametrize("road", list(DELETES))
def test_a_delete_takes_its_documents_out_at_once(road):
    # An index that folds nothing in by itself, and a read-only view of the
    # graph, still answer as a fresh index: the delete did not leave the
    # removed documents for a catch-up (answers() refuses a stale warning).
    g = limited(indexed(KnowledgeGraph()), 0)
    before = answers(g)
    DELETES[road](g)
    after = answers(g)
    assert after == fresh_answers(g)
    assert answers(g.freeze()) == after
    if "rolled back" in road:
        assert after == before


def test_a_rolled_back_statement_gives_back_what_its_catch_ups_folded_in():
    # Each catch-up inside the statement stays within the limit of one
    # document; after the rollback the index holds the restored texts without
    # a stale warning, though two documents changed and changed back.
    g = limited(indexed(KnowledgeGraph()), 1)
    before = answers(g)
    fail(g, "MATCH (n:Doc {id: 1}) SET n.body = 'zeta' WITH n, text_bm25(n, 'body', 'zeta') AS s "
            "MATCH (m:Doc {id: 2}) SET m.body = 'zeta zeta' WITH m, s, text_bm25(m, 'body', 'zeta') AS t "
            "MATCH (a:Doc {id: 3})-[r:R]->() SET r.body = 'zeta' WITH r, s, t, text_bm25(r, 'body', 'zeta') AS u "
            "RETURN s, t, u, 1 / 0 AS x")
    assert answers(g) == before == fresh_answers(g)


def warned_answers(g):
    """The answers as answers() gives them, and whether any warned that an index is stale."""
    out, stale = {}, False
    for q in TERMS:
        for kind, query in (("node", NODE_QUERY), ("edge", EDGE_QUERY)):
            result = g.cypher(query, params={"q": q})
            stale = stale or any("stale" in w for w in result.warnings)
            out[(kind, q)] = {r["id"]: r["s"] for r in result.to_list()}
    return out, stale


WRITES = (
    "MATCH (n:Doc {id: 4}) DETACH DELETE n",
    "MATCH (n:Doc {id: 2}) SET n.body = 'zeta zeta'",
    "CREATE (:Doc {id: 9, body: 'zeta alpha'})",
)


@pytest.mark.parametrize("limit", [0, 1, 100])
def test_a_frozen_view_keeps_its_own_index_beside_the_writer(limit):
    # The view answers and warns as before the writes, however far the
    # writer's catch-ups got; the writer's index holds exactly its own
    # documents (its deleted one counts nowhere in its statistics).
    g = limited(indexed(KnowledgeGraph()), limit)
    view = g.freeze()
    before = warned_answers(view)
    assert not before[1]
    for text in WRITES:
        g.cypher(text)
        if "DELETE" in text:
            # Taken out at once: nothing is pending, and the statistics
            # count the writer's documents only.
            assert answers(g) == fresh_answers(g)
        warned_answers(g)
        assert warned_answers(view) == before
    g.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    assert answers(g) == fresh_answers(g)
    assert warned_answers(view) == before


@pytest.mark.parametrize("limit", [0, 1, 100])
def test_session_readers_keep_their_snapshot_of_the_index(limit):
    s = limited(indexed(KnowledgeGraph()), limit).session()
    older = s.snapshot()
    before = warned_answers(s)
    assert not before[1]
    for text in WRITES:
        s.execute(text)
        assert warned_answers(older) == before
    now = warned_answers(s)
    # Two documents are pending (the delete took its own out at once): a
    # limit of 100 folds them in, a lower one warns; either way the older
    # reader is untouched.
    assert now[1] == (limit < 2)
    s.execute("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    after = warned_answers(s)
    expected = indexed(KnowledgeGraph())
    for text in WRITES:
        expected.cypher(text)
    assert after == (fresh_answers(expected), False)
    assert warned_answers(older) == before


# A corpus whose common words have posting lists of many blocks; a write of
# `size` documents is folded in one by one below 100 and merged in one batch
# from 100 on.
def corpus_bodies():
    rng = random.Random(7)
    return [" ".join(f"w{min(int(rng.paretovariate(0.8)) - 1, 60)}" for _ in range(rng.randint(3, 14)))
            for _ in range(400)]


BODIES = corpus_bodies()
TOP_QUERY = "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', $q) AS s ORDER BY s DESC LIMIT 10"
QUERIES = ("w0", "w1 w2", "w5 w17 zz", "zz", "w3 w3")


def corpus_graph():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, size($b) - 1) AS i CREATE (:Doc {id: i, body: $b[i]})", params={"b": BODIES})
    g.build_text_index("Doc", "body")
    g.cypher(TOP_QUERY, params={"q": "w0"}).to_list()
    return g


def listed(g):
    rows = g.cypher("CALL db.node_text_index.list() YIELD documents, delta RETURN documents, delta").to_list()
    return rows[0]["documents"], rows[0]["delta"]


def scored(g):
    """Each query's top ten and every node's score; the top ten is the best
    of every node scored (a node without a document scores null, which comes
    first), ties in node order."""
    out = {}
    for q in QUERIES:
        result = g.cypher(TOP_QUERY, params={"q": q})
        assert not result.warnings, result.warnings
        top = [(r["id"], r["s"]) for r in result.to_list()]
        every = {r["id"]: r["s"] for r in g.cypher(NODE_QUERY, params={"q": q}).to_list()}
        assert top == sorted(every.items(), key=lambda kv: (kv[1] is not None, -(kv[1] or 0.0), kv[0]))[:10]
        out[("top", q)] = top
        out[("all", q)] = every
    return out


def saved_and_loaded(g, path):
    g.save(path)
    return tessel.load(path)


# Each road writes the documents of ids 0 .. size - 1 (or adds as many) and
# answers the graph to query, with the count the index reports pending.
CORPUS_ROADS = {
    "set, one statement each": lambda g, ids, _: (
        [g.cypher("MATCH (d:Doc {id: $i}) SET d.body = d.body + ' w1 zz'", params={"i": i}) for i in ids], g, len(ids)),
    "unwind set": lambda g, ids, _: (
        g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = d.body + ' w1 zz'", params={"ids": ids}),
        g, len(ids)),
    "set to the same text": lambda g, ids, _: (
        g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = d.body", params={"ids": ids}), g, len(ids)),
    "remove": lambda g, ids, _: (
        g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) REMOVE d.body", params={"ids": ids}), g, len(ids)),
    "detach delete": lambda g, ids, _: (
        g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) DETACH DELETE d", params={"ids": ids}), g, 0),
    "create": lambda g, ids, _: (
        g.cypher("UNWIND $ids AS i CREATE (:Doc {id: 1000 + i, body: 'zz w2 ' + $b[i]})",
                 params={"ids": ids, "b": BODIES}), g, len(ids)),
    "fluent update": lambda g, ids, _: (
        None, g.select("Doc").where({"id": {"<": len(ids)}}).update({"body": "zz w2 w2"})["graph"], len(ids)),
    "add_nodes": lambda g, ids, _: (
        g.add_nodes(pd.DataFrame({"id": ids, "body": [f"zz {BODIES[-1 - i]}" for i in ids]}), "Doc", "id"),
        g, len(ids)),
    "unwind set, then save and load": lambda g, ids, path: (
        g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = 'zz ' + d.body", params={"ids": ids}),
        saved_and_loaded(g, path), len(ids)),
}


@pytest.mark.parametrize("size", [5, 150])
@pytest.mark.parametrize("road", list(CORPUS_ROADS))
def test_a_catch_up_after_each_write_road_scores_as_a_fresh_index(road, size, tmp_path):
    ids = list(range(size))
    # The first query folds the writes in; the refresh procedure reports as
    # many slots as the listing counted pending.
    _, g, pending = CORPUS_ROADS[road](corpus_graph(), ids, str(tmp_path / "q.tqz"))
    assert listed(g)[1] == pending
    after = scored(g)
    documents = len(BODIES) + {"create": size, "remove": -size, "detach delete": -size}.get(road, 0)
    assert listed(g) == (documents, 0)
    assert after == scored(fresh(g))
    _, h, _ = CORPUS_ROADS[road](corpus_graph(), ids, str(tmp_path / "r.tqz"))
    refreshed = h.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})").to_list()
    assert refreshed == [{"refreshed": pending}]
    assert listed(h) == (documents, 0)
    assert scored(h) == after


def fresh(g):
    h = tessel.from_bytes(g.to_bytes())
    h.build_text_index("Doc", "body")
    return h
