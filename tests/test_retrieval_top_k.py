"""Vector and BM25 top-k orderings answered from stores and indexes: the routes taken, their diagnostics, and the
rows against the plan that scores and sorts every row."""
import datetime

import numpy as np
import pytest

import tessel
from tessel import KnowledgeGraph

TOP = "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s ORDER BY s DESC LIMIT {k}"


def routes(result):
    return [(r["requested_policy"], r["actual_mode"], r["fallback_reason"], r["store"])
            for r in result.diagnostics["retrieval"]]


def doc_graph(n, dim=16, seed=7, embedded=None):
    rng = np.random.default_rng(seed)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:Doc {id: i, body: 'doc ' + toString(i)})", params={"n": n})
    vectors = rng.normal(size=(n, dim)).astype(np.float32)
    ids = range(1, n + 1) if embedded is None else embedded
    g.set_node_embeddings("Doc", "body", {i: vectors[i - 1].tolist() for i in ids})
    return g, vectors


def unfused(g, query, **params):
    return g.cypher(query, params=params or None, disable_optimizer=True).to_list()


def test_exact_store_route_matches_the_sorted_plan_with_null_rows_first():
    g, vectors = doc_graph(40, embedded=[i for i in range(1, 41) if i % 4])
    q = vectors[0].tolist()
    for k in (1, 5, 10, 12, 40, 100):
        result = g.cypher(TOP.format(k=k), params={"q": q})
        assert result.to_list() == unfused(g, TOP.format(k=k), q=q)
        assert routes(result) == [("auto", "exact", "row_coverage" if k <= 10 else "no_index", "Doc.body_emb")]
    rows = g.cypher(TOP.format(k=12), params={"q": q}).to_list()
    assert [r["id"] for r in rows[:10]] == [4, 8, 12, 16, 20, 24, 28, 32, 36, 40]
    assert rows[10]["id"] == 1
    forced = g.cypher("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q, {exact: true}) AS s "
                      "ORDER BY s DESC LIMIT 12", params={"q": q})
    assert forced.to_list() == rows
    assert routes(forced) == [("exact", "exact", "forced_exact", None)]


def test_hnsw_route_recall_against_exact_and_its_diagnostic():
    g, vectors = doc_graph(3000, dim=24)
    g.build_vector_index("Doc", "body")
    rng = np.random.default_rng(11)
    recalls = []
    for q in rng.normal(size=(40, 24)).astype(np.float32):
        result = g.cypher(TOP.format(k=10), params={"q": q.tolist()})
        assert routes(result) == [("auto", "hnsw", None, "Doc.body_emb")]
        got = result.to_list()
        norms = np.linalg.norm(vectors, axis=1) * np.linalg.norm(q)
        exact = (vectors @ q) / norms
        truth = set((np.argsort(-exact, kind="stable")[:10] + 1).tolist())
        recalls.append(len(truth & {r["id"] for r in got}) / 10)
        # Every score is the exact one, best first.
        for r in got:
            assert r["s"] == pytest.approx(float(exact[r["id"] - 1]), rel=1e-5)
        assert [r["s"] for r in got] == sorted((r["s"] for r in got), reverse=True)
    assert np.mean(recalls) >= 0.9
    # A filter that admits few stored nodes underfills the index's answer: the rows are scored exactly.
    filtered = g.cypher("MATCH (d:Doc) WHERE d.id <= 30 RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s "
                        "ORDER BY s DESC LIMIT 10", params={"q": vectors[5].tolist()})
    assert routes(filtered) == [("auto", "exact", "filtered_underfill", "Doc.body_emb")]
    assert filtered.to_list() == unfused(
        g, "MATCH (d:Doc) WHERE d.id <= 30 RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s "
        "ORDER BY s DESC LIMIT 10", q=vectors[5].tolist())


def test_index_route_refusals_fall_back_to_exact_rows():
    g, vectors = doc_graph(600, dim=8)
    g.build_vector_index("Doc", "body")
    q = vectors[3].tolist()
    expected = unfused(g, TOP.format(k=5), q=q)
    cases = [
        ("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q, 'euclidean') AS s ORDER BY s DESC LIMIT 5",
         ("auto", "exact", "metric_mismatch", "Doc.body_emb")),
        ("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q, {exact: true}) AS s ORDER BY s DESC LIMIT 5",
         ("exact", "exact", "forced_exact", None)),
        ("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q, 'cosine', {exact: d.id > 0}) AS s "
         "ORDER BY s DESC LIMIT 5", ("per_row", "exact", "row_dependent_selectors", None)),
    ]
    for query, route in cases:
        result = g.cypher(query, params={"q": q})
        assert routes(result) == [route]
        assert result.to_list() == unfused(g, query, q=q)
    assert g.cypher(cases[1][0], params={"q": q}).to_list() == expected
    # An index far behind its store is not read: the warning names the remedy.
    g.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body', auto_refresh_limit: 10})")
    g.cypher("UNWIND range(601, 650) AS i CREATE (:Doc {id: i})")
    g.cypher("MATCH (d:Doc) WHERE d.id > 600 WITH collect({node: d, vector: $v}) AS es "
             "CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', entries: es}) YIELD stored RETURN stored",
             params={"v": vectors[7].tolist()})
    stale = g.cypher(TOP.format(k=5), params={"q": q})
    assert routes(stale) == [("auto", "exact", "stale_index", "Doc.body_emb")]
    assert any("vector index 'Doc.body_emb' is behind its store by 50 vectors, over its auto_refresh_limit of 10"
               in w for w in stale.diagnostics["warnings"])
    assert stale.to_list() == unfused(g, TOP.format(k=5), q=q)


def test_fault_cases_give_the_unfused_answers_and_errors():
    g, vectors = doc_graph(30, dim=4, embedded=range(1, 21))
    q = vectors[2].tolist()
    with pytest.raises(tessel.KgError, match="query vector dimension 3 does not match embedding dimension 4"):
        g.cypher(TOP.format(k=3), params={"q": q[:3]})
    with pytest.raises(tessel.KgError, match="no embedding 'nope_emb' found for node type 'Doc'"):
        g.cypher("MATCH (d:Doc) RETURN d, vector_score(d, 'nope_emb', $q) AS s ORDER BY s DESC LIMIT 2",
                 params={"q": q})
    with pytest.raises(tessel.KgError, match="invalid query vector"):
        g.cypher(TOP.format(k=3), params={"q": [float("nan")] * 4})
    assert g.cypher(TOP.format(k=3).replace("LIMIT 3", "SKIP 2 LIMIT 3"), params={"q": q}).to_list() == \
        unfused(g, TOP.format(k=3).replace("LIMIT 3", "SKIP 2 LIMIT 3"), q=q)
    nonnull = ("MATCH (d:Doc) WHERE d.id > 5 AND vector_score(d, 'body_emb', $q) IS NOT NULL "
               "RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s ORDER BY s DESC LIMIT 30")
    got = g.cypher(nonnull, params={"q": q}).to_list()
    assert [r["id"] for r in got] != [] and all(r["s"] is not None and r["id"] > 5 for r in got) and len(got) == 15
    assert got == unfused(g, nonnull, q=q)
    plan = g.cypher("EXPLAIN " + nonnull, params={"q": q}).to_list()
    assert any(r["operation"] == "FusedVectorScoreTopK [requested=auto]" and r["estimated_rows"] == 30 for r in plan)


def relationship_graph(with_index):
    rng = np.random.default_rng(3)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 500) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:CITES {w: a.id, note: 'cites'}]->(b)")
    vectors = rng.normal(size=(499, 8)).astype(np.float32)
    rows = g.cypher("MATCH ()-[r:CITES]->() RETURN r.w AS w ORDER BY w").to_list()
    g.cypher("MATCH ()-[r:CITES]->() WITH collect({relationship: r, vector: $vs[r.w - 1]}) AS es "
             "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'note', entries: es}) YIELD stored "
             "RETURN stored", params={"vs": vectors.tolist()})
    assert len(rows) == 499
    if with_index:
        g.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'note'})")
    return g, vectors


@pytest.mark.parametrize("with_index", [False, True])
def test_relationship_top_k(with_index):
    g, vectors = relationship_graph(with_index)
    q = vectors[10].tolist()
    query = ("MATCH (a)-[r:CITES]->(b) RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s "
             "ORDER BY s DESC LIMIT 5")
    result = g.cypher(query, params={"q": q})
    mode = ("auto", "hnsw", None, "relationship:CITES.note_emb") if with_index else \
        ("auto", "exact", "no_index", "relationship:CITES.note_emb")
    assert routes(result) == [mode]
    got = result.to_list()
    assert got[0]["w"] == 11
    exact = unfused(g, query, q=q)
    if with_index:
        assert len({r["w"] for r in got} & {r["w"] for r in exact}) >= 4
    else:
        assert got == exact


def test_bm25_top_k_from_the_text_index():
    g = KnowledgeGraph()
    words = ["solar panel roof", "wind farm", "solar solar heat", "roof repair", "panel wiring", "garden"]
    g.cypher("UNWIND range(0, size($w) - 1) AS i CREATE (:Doc {id: i, body: $w[i]})", params={"w": words})
    g.build_text_index("Doc", "body")
    for order in ("DESC", "ASC"):
        for k in (2, 4, 6):
            query = (f"MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'solar roof') AS s "
                     f"ORDER BY s {order} LIMIT {k}")
            assert g.cypher(query).to_list() == unfused(g, query)
    top = g.cypher("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'solar roof') AS s "
                   "ORDER BY s DESC LIMIT 5").to_list()
    assert [r["id"] for r in top][:3] == [0, 2, 3] or [r["id"] for r in top][:3] == [2, 0, 3]
    assert [r["s"] for r in top][3:] == [0.0, 0.0]


def test_valid_time_reads_rank_only_the_nodes_valid_at_the_instant():
    g, vectors = doc_graph(200, dim=8)
    g.cypher("MATCH (d:Doc) SET d.start = date('2020-01-01') + duration({days: d.id}), "
             "d.stop = date('2020-01-01') + duration({days: d.id + 50})")
    g.cypher("CALL db.temporal.declare({node: 'Doc', from: 'start', to: 'stop', convention: 'closed'})")
    q = vectors[120].tolist()
    query = "FOR VALID_TIME AS OF date('2020-04-01') " + TOP.format(k=5)
    for index in (False, True):
        if index:
            g.build_vector_index("Doc", "body")
        got = g.cypher(query, params={"q": q}).to_list()
        assert got == unfused(g, query, q=q)
        assert len(got) == 5 and all(41 <= r["id"] <= 91 for r in got)


def test_orderings_the_index_cannot_serve_say_so():
    g, vectors = doc_graph(50, dim=4)
    g.build_vector_index("Doc", "body")
    q = vectors[1].tolist()
    asc = g.cypher("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s ORDER BY s ASC LIMIT 3",
                   params={"q": q})
    assert routes(asc) == [("auto", "exact", "ordering_requires_exact", None)]
    # A LIMIT whose four-fold oversampling does not fit is scored exactly.
    huge = g.cypher(TOP.format(k=2 ** 62), params={"q": q})
    assert routes(huge) == [("auto", "exact", "unsupported_shape", "Doc.body_emb")]
    assert huge.to_list() == unfused(g, TOP.format(k=2 ** 62), q=q)
    with pytest.raises(tessel.KgError, match="max_work_units"):
        g.cypher(TOP.format(k=3), params={"q": q}, max_work_units=10)


def test_relationship_index_behind_its_store_is_not_read():
    g, vectors = relationship_graph(False)
    g.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'note', auto_refresh_limit: 2})")
    g.cypher("MATCH ()-[r:CITES]->() WHERE r.w <= 5 WITH collect({relationship: r, vector: $v}) AS es "
             "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'note', entries: es}) YIELD stored "
             "RETURN stored", params={"v": (vectors[0] * 2).tolist()})
    query = ("MATCH (a)-[r:CITES]->(b) RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s "
             "ORDER BY s DESC LIMIT 5")
    result = g.cypher(query, params={"q": vectors[0].tolist()})
    assert routes(result) == [("auto", "exact", "stale_index", "relationship:CITES.note_emb")]
    assert ("relationship vector index 'CITES.note' is behind its store by 5 vectors, over its auto_refresh_limit of "
            "2 — this query was served by exact scan. Refresh with CALL db.relationship_embeddings.refresh_index."
            ) in result.diagnostics["warnings"]
    assert result.to_list() == unfused(g, query, q=vectors[0].tolist())


def test_opening_match_is_answered_without_a_row_per_node():
    g, vectors = doc_graph(30, dim=4)
    g.build_text_index("Doc", "body")
    for query, params in [(TOP.format(k=3), {"q": vectors[0].tolist()}),
                          ("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'doc 7') AS s "
                           "ORDER BY s DESC LIMIT 3", None)]:
        profiled = g.cypher("PROFILE " + query, params=params)
        assert "(store retrieval)" in profiled.profile[0]["clause"]
        assert profiled.profile[0]["rows_out"] == 3
        assert profiled.to_list() == unfused(g, query, **(params or {}))
    # A node outside the text index scores null and leads, still read from
    # the index; with NULLS LAST the rows are ranked one by one.
    g.cypher("CREATE (:Doc {id: 99})")
    query = "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'doc 7') AS s ORDER BY s DESC LIMIT 3"
    assert "(store retrieval)" in g.cypher("PROFILE " + query).profile[0]["clause"]
    assert g.cypher(query).to_list() == unfused(g, query)
    assert g.cypher(query).to_list()[0] == {"id": 99, "s": None}
    last = query.replace("DESC", "DESC NULLS LAST")
    assert "(store retrieval)" not in g.cypher("PROFILE " + last).profile[0]["clause"]
    assert g.cypher(last).to_list() == unfused(g, last)


# ---- valid-time reads: the top-k over the nodes the instant admits ----------------------------------------------

def dated_docs(n, dim, span, embedded=None, seed=7):
    """Doc i is valid from day i to day i + span after 2020-01-01 (closed)."""
    g, vectors = doc_graph(n, dim=dim, seed=seed, embedded=embedded)
    g.cypher("MATCH (d:Doc) SET d.start = date('2020-01-01') + duration({days: d.id}), "
             "d.stop = date('2020-01-01') + duration({days: d.id + $span})", params={"span": span})
    g.cypher("CALL db.temporal.declare({node: 'Doc', from: 'start', to: 'stop', convention: 'closed'})")
    return g, vectors


def day_text(day):
    return (datetime.date(2020, 1, 1) + datetime.timedelta(days=day)).isoformat()


def as_of(day, k):
    return f"FOR VALID_TIME AS OF date('{day_text(day)}') " + TOP.format(k=k)


def oracle(vectors, q, admitted, embedded, k):
    """The unfused answer by brute force: admitted nodes without a vector first (in node order), then the best."""
    q = np.asarray(q, dtype=np.float32)
    nulls = [{"id": i, "s": None} for i in admitted if i not in embedded]
    scored = []
    for i in admitted:
        if i in embedded:
            v = vectors[i - 1]
            scored.append((-float(np.float32(v @ q) / np.float32(np.linalg.norm(v) * np.linalg.norm(q))), i))
    scored.sort()
    return (nulls + [{"id": i, "s": -s} for s, i in scored])[:k]


def same_rows(got, want):
    assert [r["id"] for r in got] == [r["id"] for r in want]
    for a, b in zip(got, want):
        assert (a["s"] is None) == (b["s"] is None)
        if a["s"] is not None:
            assert a["s"] == pytest.approx(b["s"], rel=1e-5)


@pytest.mark.parametrize("indexed", [False, True])
def test_masked_top_k_ranks_the_admitted_nodes_with_their_null_rows_first(indexed):
    n = 300
    embedded = {i for i in range(1, n + 1) if i % 5}
    g, vectors = dated_docs(n, 8, span=50, embedded=sorted(embedded))
    if indexed:
        g.build_vector_index("Doc", "body")
    q = vectors[120].tolist()
    # Day 91 admits ids 41..91 (51 nodes, 10 without a vector); day 0 and day 1000 admit none.
    for day, admitted in [(91, range(41, 92)), (0, []), (1000, [])]:
        for k in (1, 5, 12, 60):
            result = g.cypher(as_of(day, k), params={"q": q})
            got = result.to_list()
            assert got == unfused(g, as_of(day, k), q=q)
            for name in ("fuse_vector_score_order_limit",):
                assert g.cypher(as_of(day, k), params={"q": q}, disabled_passes=[name]).to_list() == got
            same_rows(got, oracle(vectors, q, list(admitted), embedded, k))
            if admitted:
                # Too few admitted nodes for the masked index search: each is scored.
                assert routes(result) == [("auto", "exact", "exact_mask", "Doc.body_emb")]
    forced = g.cypher(as_of(91, 12).replace("$q)", "$q, {exact: true})"), params={"q": q})
    assert routes(forced) == [("exact", "exact", "exact_mask", "Doc.body_emb")]
    assert forced.to_list() == g.cypher(as_of(91, 12), params={"q": q}).to_list()
    # The non-null top-k skips the admitted nodes without a vector.
    nonnull = ("FOR VALID_TIME AS OF date('2020-04-01') MATCH (d:Doc) WHERE vector_score(d, 'body_emb', $q) IS NOT "
               "NULL RETURN d.id AS id, vector_score(d, 'body_emb', $q) AS s ORDER BY s DESC LIMIT 45")
    got = g.cypher(nonnull, params={"q": q}).to_list()
    assert len(got) == 41 and got == unfused(g, nonnull, q=q)
    same_rows(got, oracle(vectors, q, [i for i in range(41, 92) if i in embedded], embedded, 45))


def test_masked_index_search_serves_a_wide_mask_and_steps_aside_for_a_narrow_one(monkeypatch):
    n, dim = 2400, 16
    g, vectors = dated_docs(n, dim, span=2200)
    g.build_vector_index("Doc", "body")
    rng = np.random.default_rng(4)
    # Day 2250 admits ids 50..2250: above the default threshold (2201^2 / 2400 >= 1500).
    admitted = list(range(50, 2251))
    recalls = []
    for q in rng.normal(size=(10, dim)).astype(np.float32):
        result = g.cypher(as_of(2250, 10), params={"q": q.tolist()})
        assert routes(result) == [("auto", "hnsw_mask", None, "Doc.body_emb")]
        got = result.to_list()
        assert all(50 <= r["id"] <= 2250 for r in got)
        want = oracle(vectors, q, admitted, set(admitted), 10)
        recalls.append(len({r["id"] for r in got} & {r["id"] for r in want}) / 10)
        exact = {r["id"]: r["s"] for r in oracle(vectors, q, admitted, set(admitted), len(admitted))}
        for r in got:
            assert r["s"] == pytest.approx(exact[r["id"]], rel=1e-5)
        assert [r["s"] for r in got] == sorted((r["s"] for r in got), reverse=True)
    assert np.mean(recalls) >= 0.9
    q = vectors[100].tolist()
    # A threshold above the admitted set's worth: every admitted node is scored.
    monkeypatch.setenv("TESSEL_TEMPORAL_VECTOR_EXACT_MAX", "100000")
    exact_rows = g.cypher(as_of(2250, 10), params={"q": q})
    assert routes(exact_rows) == [("auto", "exact", "exact_mask", "Doc.body_emb")]
    same_rows(exact_rows.to_list(), oracle(vectors, q, admitted, set(admitted), 10))
    # Threshold 0 tries the index on a narrow mask: it visits more rows than scoring them takes.
    monkeypatch.setenv("TESSEL_TEMPORAL_VECTOR_EXACT_MAX", "0")
    narrow = g.cypher(as_of(30, 5), params={"q": q})
    assert routes(narrow) == [("auto", "exact", "exact_mask_visit_limit", "Doc.body_emb")]
    same_rows(narrow.to_list(), oracle(vectors, q, list(range(1, 31)), set(range(1, n + 1)), 5))


def test_masked_top_k_of_an_undeclared_type_ranks_as_without_a_mask():
    g, vectors = dated_docs(40, 4, span=5)
    g.cypher("UNWIND range(1, 30) AS i CREATE (:Note {id: i, body: 'n'})")
    rng = np.random.default_rng(2)
    notes = rng.normal(size=(30, 4)).astype(np.float32)
    g.set_node_embeddings("Note", "body", {i: notes[i - 1].tolist() for i in range(1, 31)})
    query = ("FOR VALID_TIME AS OF date('2020-01-20') MATCH (d:Note) RETURN d.id AS id, "
             "vector_score(d, 'body_emb', $q) AS s ORDER BY s DESC LIMIT 3")
    result = g.cypher(query, params={"q": notes[4].tolist()})
    assert result.to_list() == unfused(g, query, q=notes[4].tolist())
    assert result.to_list()[0]["id"] == 5
    assert routes(result) == [("auto", "exact", "no_index", "Note.body_emb")]


def test_masked_bm25_top_k_ranks_the_admitted_documents():
    g = KnowledgeGraph()
    words = ["solar panel roof", "wind farm", "solar solar heat", "roof repair", "panel wiring", "garden",
             "solar roof tiles", "roof", "solar"]
    g.cypher("UNWIND range(0, size($w) - 1) AS i CREATE (:Doc {id: i, body: $w[i], "
             "start: date('2020-01-01') + duration({days: i}), stop: date('2020-01-01') + duration({days: i + 3})})",
             params={"w": words})
    g.cypher("CALL db.temporal.declare({node: 'Doc', from: 'start', to: 'stop', convention: 'closed'})")
    g.build_text_index("Doc", "body")
    for day in (0, 4, 7, 30):
        for k in (1, 2, 4):
            query = (f"FOR VALID_TIME AS OF date('{day_text(day)}') MATCH (d:Doc) "
                     f"RETURN d.id AS id, text_bm25(d, 'body', 'solar roof') AS s ORDER BY s DESC LIMIT {k}")
            got = g.cypher(query).to_list()
            assert got == unfused(g, query)
            assert all(day - 3 <= r["id"] <= day for r in got)
            profiled = g.cypher("PROFILE " + query)
            assert ("(store retrieval)" in profiled.profile[0]["clause"]) == (len(got) == k)
    # Day 7 admits ids 4..7: the solar and roof documents among them rank first, the others score 0.0.
    day7 = ("FOR VALID_TIME AS OF date('2020-01-08') MATCH (d:Doc) RETURN d.id AS id, "
            "text_bm25(d, 'body', 'solar roof') AS s ORDER BY s DESC LIMIT 4")
    ids = [r["id"] for r in g.cypher(day7).to_list()]
    assert ids[:2] == [6, 7] and ids[2:] == [4, 5]


def dated_text_docs(words, first=0, declare=True):
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, size($w) - 1) AS i CREATE (:Doc {id: $first + i, body: $w[i], "
             "start: date('2020-01-01') + duration({days: $first + i}), "
             "stop: date('2020-01-01') + duration({days: $first + i + 3})})", params={"w": words, "first": first})
    if declare:
        g.cypher("CALL db.temporal.declare({node: 'Doc', from: 'start', to: 'stop', convention: 'closed'})")
    g.build_text_index("Doc", "body")
    return g


def test_text_bm25_as_of_an_instant_counts_only_the_admitted_documents(monkeypatch):
    words = ["solar panel roof", "wind farm", "solar solar heat", "roof repair", "panel wiring", "garden",
             "solar roof tiles", "roof", "solar"]
    g = dated_text_docs(words)
    # A slice cap nothing fits: the statement reads through the mask.
    monkeypatch.setenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES", "+1")
    for day in (0, 2, 4, 7, 11):
        for text in ("solar roof", "wind solar", "garden"):
            query = (f"FOR VALID_TIME AS OF date('{day_text(day)}') MATCH (d:Doc) "
                     f"RETURN d.id AS id, text_bm25(d, 'body', '{text}') AS s ORDER BY id")
            result = g.cypher(query)
            assert result.diagnostics["temporal"]["slice"] is False
            # The oracle: a graph of the admitted documents alone.
            first = max(0, day - 3)
            admitted = dated_text_docs(words[first:day + 1], first, declare=False)
            expected = admitted.cypher(f"MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', '{text}') AS s "
                                       "ORDER BY id").to_list()
            got = result.to_list()
            assert [r["id"] for r in got] == [r["id"] for r in expected] == list(range(first, min(day, 8) + 1))
            for a, b in zip(got, expected):
                assert a["s"] == pytest.approx(b["s"], rel=1e-12, abs=0.0), (day, text, a["id"])
            # The top-k ranks the same scores.
            top_query = query.replace("ORDER BY id", "ORDER BY s DESC LIMIT 2")
            top = g.cypher(top_query)
            assert top.diagnostics["temporal"]["slice"] is False
            assert top.to_list() == unfused(g, top_query)
            assert [r["s"] for r in top.to_list()] == pytest.approx(
                sorted((r["s"] for r in expected), reverse=True)[:2], rel=1e-12, abs=0.0)


def test_text_bm25_of_relationships_as_of_an_instant_counts_only_the_admitted_ones(monkeypatch):
    notes = ["solar roof", "roof repair", "solar solar", "wind farm", "roof"]

    def graph(admitted, declare):
        g = KnowledgeGraph()
        g.cypher("UNWIND range(0, 5) AS i CREATE (:P {id: i})")
        g.cypher("UNWIND $rows AS row MATCH (a:P {id: row[0]}), (b:P {id: row[0] + 1}) "
                 "CREATE (a)-[:KNOWS {id: row[0], note: row[1], since: date('2020-01-01') + duration({days: row[0]}), "
                 "until: date('2020-01-01') + duration({days: row[0] + 1})}]->(b)",
                 params={"rows": [[i, notes[i]] for i in admitted]})
        if declare:
            g.cypher("CALL db.temporal.declare({relationship: 'KNOWS', from: 'since', to: 'until', "
                     "convention: 'closed'})")
        g.cypher("CALL db.relationship_text_index.build({type: 'KNOWS', text_column: 'note'})")
        return g

    g = graph(range(5), True)
    monkeypatch.setenv("TESSEL_TEMPORAL_SLICE_MAX_BYTES", "+1")
    query = "MATCH ()-[r:KNOWS]->() RETURN r.id AS id, text_bm25(r, 'note', 'solar roof') AS s ORDER BY id"
    for day in (0, 2, 4):
        result = g.cypher(f"FOR VALID_TIME AS OF date('{day_text(day)}') " + query)
        assert result.diagnostics["temporal"]["slice"] is False
        admitted = [i for i in range(5) if i <= day <= i + 1]
        expected = graph(admitted, False).cypher(query).to_list()
        got = result.to_list()
        assert [r["id"] for r in got] == [r["id"] for r in expected] == admitted
        for a, b in zip(got, expected):
            assert a["s"] == pytest.approx(b["s"], rel=1e-12, abs=0.0), (day, a["id"])


# ---- relationship patterns: the top-k read from the relationship stores ----------------------------------------

def test_relationship_top_k_is_read_from_the_stores_without_matching_rows():
    g, vectors = relationship_graph(False)
    q = vectors[10].tolist()
    queries = [
        "MATCH (a)-[r:CITES]->(b) RETURN a.id AS a, r.w AS w, b.id AS b, vector_score(r, 'note_emb', $q) AS s "
        "ORDER BY s DESC LIMIT 5",
        "MATCH (b:P)<-[r:CITES]-(a:P) RETURN a.id AS a, r.w AS w, b.id AS b, vector_score(r, 'note_emb', $q) AS s "
        "ORDER BY s DESC LIMIT 7",
        "MATCH ()-[r]->() RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s ORDER BY s DESC LIMIT 3",
        "MATCH (a)-[r:CITES|CITES]->(b) RETURN r, vector_score(r, 'note_emb', $q) AS s ORDER BY s DESC LIMIT 600",
    ]
    for query in queries:
        profiled = g.cypher("PROFILE " + query, params={"q": q})
        assert "(store retrieval)" in profiled.profile[0]["clause"], query
        assert routes(profiled) == [("auto", "exact", "no_index", "relationship:CITES.note_emb")]
        assert profiled.to_list() == unfused(g, query, q=q)
    got = g.cypher(queries[0], params={"q": q}).to_list()
    assert (got[0]["a"], got[0]["w"], got[0]["b"]) == (11, 11, 12)
    # A relationship without a vector, an end label that some relationships miss, an undirected pattern and equal
    # scores take the rows.
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:CITES {w: 1000}]->(b)")
    g.cypher("CREATE (:Q {id: 1})-[:CITES {w: 2000}]->(:P {id: 9999})")
    for query in [queries[0], queries[1].replace("(a:P)", "(a:Q)"),
                  "MATCH (a)-[r:CITES]-(b) RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s "
                  "ORDER BY s DESC LIMIT 5"]:
        profiled = g.cypher("PROFILE " + query, params={"q": q})
        assert "(store retrieval)" not in profiled.profile[0]["clause"], query
        assert profiled.to_list() == unfused(g, query, q=q)
    nonnull = ("MATCH (a)-[r:CITES]->(b) WHERE vector_score(r, 'note_emb', $q) IS NOT NULL "
               "RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s ORDER BY s DESC LIMIT 4")
    profiled = g.cypher("PROFILE " + nonnull, params={"q": q})
    assert "(store retrieval)" in profiled.profile[0]["clause"]
    assert profiled.to_list() == unfused(g, nonnull, q=q)
    tied = KnowledgeGraph()
    tied.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i})-[:R {w: i, note: 'n'}]->(:P {id: 10 + i})")
    tied.cypher("MATCH ()-[r:R]->() WITH collect({relationship: r, vector: [1.0, toFloat(r.w % 2)]}) AS es "
                "CALL db.relationship_embeddings.set({type: 'R', text_column: 'note', entries: es}) YIELD stored "
                "RETURN stored")
    query = "MATCH (a)-[r:R]->(b) RETURN r.w AS w, vector_score(r, 'note_emb', [1.0, 1.0]) AS s ORDER BY s DESC LIMIT 2"
    assert "(store retrieval)" not in tied.cypher("PROFILE " + query).profile[0]["clause"]
    assert [r["w"] for r in tied.cypher(query).to_list()] == [1, 3]


def test_relationship_top_k_through_the_index_and_its_refusals():
    g, vectors = relationship_graph(True)
    q = vectors[20].tolist()
    query = ("MATCH (a)-[r:CITES]->(b) RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s "
             "ORDER BY s DESC LIMIT 5")
    profiled = g.cypher("PROFILE " + query, params={"q": q})
    assert "(store retrieval)" in profiled.profile[0]["clause"]
    assert routes(profiled) == [("auto", "hnsw", None, "relationship:CITES.note_emb")]
    assert profiled.to_list()[0]["w"] == 21
    forced = g.cypher(query.replace("$q)", "$q, {exact: true})"), params={"q": q})
    assert routes(forced) == [("exact", "exact", "forced_exact", None)]
    assert forced.to_list() == unfused(g, query, q=q)
    other = g.cypher(query.replace("$q)", "$q, 'dot_product')"), params={"q": q})
    assert routes(other) == [("auto", "exact", "metric_mismatch", "relationship:CITES.note_emb")]
    with pytest.raises(tessel.KgError, match="max_work_units"):
        g.cypher(query, params={"q": q}, max_work_units=10)
    with pytest.raises(tessel.KgError, match="dimension"):
        g.cypher(query, params={"q": q[:3]})


def two_type_graph():
    # 60 nodes; A and B relationships, each type with its own store of the
    # 'note' column (B's scored by dot product); C without a store.
    rng = np.random.default_rng(11)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 60) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:A {w: a.id, note: 'a'}]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 2 AND a.id % 3 = 0 CREATE (a)-[:B {w: 100 + a.id, note: 'b'}]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 3 AND a.id % 5 = 0 CREATE (a)-[:C {w: 200 + a.id, note: 'c'}]->(b)")
    vectors = rng.normal(size=(300, 4)).round(2).astype(np.float32)
    for t, metric in (("A", "cosine"), ("B", "dot_product")):
        g.cypher("MATCH ()-[r:%s]->() WHERE r.w <> 30 WITH collect({relationship: r, vector: $vs[r.w]}) AS es "
                 "CALL db.relationship_embeddings.set({type: '%s', text_column: 'note', entries: es, metric: '%s'}) "
                 "YIELD stored RETURN stored" % (t, t, metric), params={"vs": vectors.tolist()})
    return g, vectors


MIXED = "RETURN a.id AS a, r.w AS w, vector_score(r, 'note_emb', $q) AS s ORDER BY s DESC LIMIT {k}"
MIXED_CASES = [
    # (match and where, k, the route; no store named when the rows are scored one by one)
    ("MATCH (a)-[r:A|B]->(b) WHERE a.id <> 30", 7, ("auto", "exact", "row_coverage",
                                                   "relationship:A.note_emb,relationship:B.note_emb")),
    ("MATCH (a)-[r:B|A]->(b) WHERE a.id <> 30", 200, ("auto", "exact", "row_coverage",
                                                     "relationship:A.note_emb,relationship:B.note_emb")),
    # Each relationship met twice: its rows keep their order among equal scores.
    ("MATCH (a)-[r:A|B]->(b), (t:P) WHERE t.id <= 2 AND a.id <> 30", 9, ("auto", "exact", "row_coverage",
                                                                         "relationship:A.note_emb,relationship:B.note_emb")),
    ("MATCH (a)-[r:A|B]-(b) WHERE a.id > 40 AND vector_score(r, 'note_emb', $q) IS NOT NULL", 6,
     ("auto", "exact", "row_coverage", "relationship:A.note_emb,relationship:B.note_emb")),
    # A.30 has no vector: it scores null, so the rows are scored one by one.
    ("MATCH (a)-[r:A|B]->(b) WHERE a.id > 20", 5, ("auto", "exact", "row_coverage", None)),
]


@pytest.mark.parametrize("match,k,route", MIXED_CASES)
def test_rows_over_several_relationship_types_rank_from_each_store(match, k, route):
    g, vectors = two_type_graph()
    query = match + " " + MIXED.format(k=k)
    q = vectors[5].tolist()
    result = g.cypher(query, params={"q": q})
    assert result.to_list() == unfused(g, query, q=q)
    assert routes(result) == [route]


def test_rows_over_several_relationship_types_give_the_unfused_errors():
    g, vectors = two_type_graph()
    for query, message in [
        ("MATCH (a)-[r:A|C]->(b) WHERE a.id > 0 " + MIXED.format(k=3),
         "vector_score(): no embedding 'note_emb' found for relationship type 'C'"),
        ("MATCH (a)-[r:A|B]->(b) WHERE a.id > 0 RETURN r.w AS w, vector_score(r, 'note_emb', [1.0, 0.0]) AS s "
         "ORDER BY s DESC LIMIT 3",
         "vector_score(): query vector dimension 2 does not match embedding dimension 4"),
    ]:
        for disabled in (False, True):
            with pytest.raises(tessel.KgError) as info:
                g.cypher(query, params={"q": vectors[5].tolist()}, disable_optimizer=disabled).to_list()
            assert message in str(info.value)
    forced = ("MATCH (a)-[r:A|B]->(b) WHERE a.id <> 30 RETURN r.w AS w, "
              "vector_score(r, 'note_emb', $q, {exact: true}) AS s ORDER BY s DESC LIMIT 4")
    result = g.cypher(forced, params={"q": vectors[5].tolist()})
    assert routes(result) == [("exact", "exact", "forced_exact", None)]
    assert result.to_list() == unfused(g, forced, q=vectors[5].tolist())


def test_relationship_stores_of_one_pattern_answer_through_one_route():
    # A has an index and B none: both are scored exactly, as the route says.
    g, vectors = two_type_graph()
    g.cypher("CALL db.relationship_embeddings.build_index({type: 'A', text_column: 'note'})")
    query = ("MATCH (a)-[r:A|B]->(b) WHERE vector_score(r, 'note_emb', $q) IS NOT NULL "
             "RETURN r.w AS w, vector_score(r, 'note_emb', $q) AS s ORDER BY s DESC LIMIT 6")
    q = vectors[5].tolist()
    profiled = g.cypher("PROFILE " + query, params={"q": q})
    assert "(store retrieval)" in profiled.profile[0]["clause"]
    assert routes(profiled) == [("auto", "exact", "no_index", "relationship:A.note_emb,relationship:B.note_emb")]
    assert profiled.to_list() == unfused(g, query, q=q)
    only_a = query.replace("[r:A|B]", "[r:A]")
    assert routes(g.cypher(only_a, params={"q": q})) == [("auto", "hnsw", None, "relationship:A.note_emb")]


# ---- candidates as of an instant: the nodes admitted count against the budget ----------------------------------

BM25_TOP = "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'doc 7') AS s ORDER BY s DESC LIMIT 5"


@pytest.mark.parametrize("query", [TOP.format(k=5), BM25_TOP])
def test_a_read_as_of_an_instant_is_charged_for_the_nodes_it_admits(query):
    # 200 nodes, 51 valid on day 100: a budget of 150 holds them, as matching them does; 50 does not.
    g, vectors = dated_docs(200, dim=8, span=50)
    g.build_text_index("Doc", "body")
    dated = f"FOR VALID_TIME AS OF date('{day_text(100)}') " + query
    params = {"q": vectors[70].tolist()}
    admitted = g.cypher(f"FOR VALID_TIME AS OF date('{day_text(100)}') MATCH (d:Doc) RETURN count(d) AS n")
    assert admitted.to_list() == [{"n": 51}]
    profiled = g.cypher("PROFILE " + dated, params=params, max_work_units=150)
    assert "(store retrieval)" in profiled.profile[0]["clause"]
    got = profiled.to_list()
    assert got == g.cypher(dated, params=params, max_work_units=150, disable_optimizer=True).to_list()
    assert len(got) == 5 and all(50 <= r["id"] <= 100 for r in got)
    for disabled in (False, True):
        assert g.cypher(dated, params=params, max_work_units=51, disable_optimizer=disabled).to_list() == got
        with pytest.raises(tessel.KgError, match="Query produced 51 .* exceeding the max_work_units budget of 50"):
            g.cypher(dated, params=params, max_work_units=50, disable_optimizer=disabled)


# ---- end labels confirmed by the relationship type's recorded end types ----------------------------------------

def labelled_ends_graph():
    # CITES runs from P to P only; LINKS from P and from Q to P; each type with a store of the 'note' column.
    rng = np.random.default_rng(5)
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 40) AS i CREATE (:P {id: i})")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Q {id: 100 + i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:CITES {w: a.id, note: 'c'}]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 2 AND a.id <= 10 CREATE (a)-[:LINKS {w: 100 + a.id, note: 'l'}]->(b)")
    g.cypher("MATCH (a:Q), (b:P) WHERE b.id = a.id - 100 CREATE (a)-[:LINKS {w: a.id + 100, note: 'l'}]->(b)")
    vectors = rng.normal(size=(300, 4)).astype(np.float32)
    for t in ("CITES", "LINKS"):
        g.cypher("MATCH ()-[r:%s]->() WITH collect({relationship: r, vector: $vs[r.w]}) AS es "
                 "CALL db.relationship_embeddings.set({type: '%s', text_column: 'note', entries: es}) "
                 "YIELD stored RETURN stored" % (t, t), params={"vs": vectors.tolist()})
    return g, vectors


END_LABEL_CASES = [
    # (pattern, answered from the stores)
    ("(a:P)-[r:CITES]->(b:P)", True),
    ("(b:P)<-[r:CITES]-(a:P)", True),
    ("(a:P)-[r:CITES]->(b)", True),
    ("(a)-[r:CITES]->(b:P)", True),
    # The recorded ends say no CITES starts or ends at a Q: the rows say the same.
    ("(a:Q)-[r:CITES]->(b)", False),
    ("(a)-[r:CITES]->(b:Q)", False),
    ("(b:P)<-[r:CITES]-(a:Q)", False),
    # LINKS starts at P and at Q: its relationships are tested one by one.
    ("(a)-[r:LINKS]->(b:P)", True),
    ("(a:P)-[r:LINKS]->(b)", False),
    ("(a:P)-[r:CITES|LINKS]->(b:P)", False),
    ("(a)-[r:CITES|LINKS]->(b:P)", True),
]


@pytest.mark.parametrize("pattern,served", END_LABEL_CASES)
def test_recorded_end_types_confirm_the_end_labels_of_a_relationship_top_k(pattern, served):
    g, vectors = labelled_ends_graph()
    q = vectors[7].tolist()
    query = (f"MATCH {pattern} RETURN a.id AS a, r.w AS w, b.id AS b, vector_score(r, 'note_emb', $q) AS s "
             "ORDER BY s DESC LIMIT 6")
    profiled = g.cypher("PROFILE " + query, params={"q": q})
    assert ("(store retrieval)" in profiled.profile[0]["clause"]) == served
    assert profiled.to_list() == unfused(g, query, q=q)
