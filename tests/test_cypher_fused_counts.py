"""Routes that answer a count or a grouping without building every row: the
plan or the profile names the route, and refusals and budgets read as the
route's own. The rows themselves are pinned by the query cases
(chain_counts, streaming_aggregation) in every storage mode."""

import pytest

import tessel
from tessel import KnowledgeGraph

CHAIN = "MATCH (a:A)-[:R]->(b)-[:S]->(c)-[:T]->(d) RETURN count(*) AS n"


@pytest.fixture(scope="module")
def chain():
    g = KnowledgeGraph()
    g.cypher(
        "UNWIND range(1, 20) AS i CREATE (a:A {id: i})-[:R]->(b:B {id: 100 + i, g: i % 3})"
        "-[:S]->(c:C {id: 200 + i})-[:T]->(d:D {id: 300 + i})"
    )
    g.cypher("MATCH (b:B), (c:C) WHERE c.id = b.id + 101 CREATE (b)-[:S]->(c)")
    return g


def operations(g, text):
    return [row["operation"] for row in g.cypher("EXPLAIN " + text)]


def test_chain_count_is_fused_and_agrees_with_the_rows(chain):
    assert operations(chain, CHAIN)[0] == "FusedChainPathCount (k=3)"
    fused = chain.cypher(CHAIN)[0]["n"]
    assert fused == chain.cypher(CHAIN, disable_optimizer=True)[0]["n"] == 39


def test_chain_walks_charge_the_work_budget(chain):
    with pytest.raises(tessel.CypherExecutionError, match="while executing fused chain path count, exceeding the "
                       "max_work_units budget of 10"):
        chain.cypher(CHAIN, max_work_units=10)
    grouped = "MATCH (a:A)-[:R]->(b)-[:S]->(c)-[:T]->(d) RETURN b.g AS g, count(*) AS n"
    with pytest.raises(tessel.CypherExecutionError, match="fused grouped chain path count"):
        chain.cypher(grouped, max_work_units=10)


def test_profile_names_the_streaming_aggregate(chain):
    # (A count of a property: the match aggregate does not take it.)
    query = "PROFILE MATCH (b:B)-[:S]->(c) RETURN b.g AS g, count(c.id) AS n"
    streamed = [row["clause"] for row in chain.cypher(query).profile]
    assert streamed == ["Match :B + Return (streaming aggregate)"]
    collected = [row["clause"] for row in chain.cypher(query, streaming=False).profile]
    assert collected == ["Match :B", "Return"]
    rows = lambda **kw: sorted((r["g"], r["n"]) for r in chain.cypher(query[8:], **kw))  # noqa: E731
    assert rows() == rows(streaming=False) == [(0, 12), (1, 14), (2, 13)]


@pytest.fixture
def keyed():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, code: i * 10.0})")
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.code IS UNIQUE")
    g.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.score IS :: INTEGER")
    return g


def codes(h):
    return h.select("P").sort("id").to_df()["code"].tolist()


# (node ids, expression, property, refusal): a stored calculation is checked
# like any other write (the fluent call reports the refusal as its argument
# error).
REFUSED = [
    ([1, 2, 3], "7", "code", "UNIQUE"),  # the nodes of one write would share a value
    ([2], "10", "code", "UNIQUE"),  # the value another node holds
    ([1, 2, 3], "1.5", "score", "PROPERTY TYPE constraint on P.score"),
]


@pytest.mark.parametrize("ids,expression,store_as,refusal", REFUSED)
def test_stored_calculations_keep_declared_constraints(keyed, ids, expression, store_as, refusal):
    with pytest.raises((tessel.ArgumentError, tessel.ConstraintViolationError), match=refusal):
        keyed.select("P").where({"id": {"in": ids}}).calculate(expression, store_as=store_as)
    assert codes(keyed) == [10.0, 20.0, 30.0]


def test_stored_calculations_move_the_unique_index(keyed):
    moved = keyed.select("P").calculate("code + 1", store_as="code")
    assert codes(moved) == [11.0, 21.0, 31.0]
    # the old values are free again, the new ones taken
    second = moved.select("P").where({"id": {"in": [2]}})
    assert codes(second.calculate("10", store_as="code")) == [11.0, 10.0, 31.0]
    with pytest.raises(tessel.ArgumentError, match="UNIQUE"):
        second.calculate("31", store_as="code")


def test_match_aggregates_charge_the_work_budget(chain):
    grouped = "MATCH (a:A)-[:R]->(b) RETURN a.id AS a, count(*) AS n"
    total = "MATCH (a:A)-[:R]->(b)-[:S]->(c) RETURN count(*) AS n"
    per_row = "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b)-[:S]->(c) RETURN a.id AS a, count(c) AS n"
    assert operations(chain, grouped)[0] == "FusedMatchReturnAggregate"
    assert operations(chain, total)[0] == "FusedMatchReturnAggregate"
    assert "FusedOptionalMatchAggregate" in operations(chain, per_row)
    assert chain.cypher(total)[0]["n"] == chain.cypher(total, disable_optimizer=True)[0]["n"] == 39
    with pytest.raises(tessel.CypherExecutionError, match="while executing fused match aggregate, exceeding"):
        chain.cypher(grouped, max_work_units=10)
    with pytest.raises(tessel.CypherExecutionError, match="while executing fused pattern count, exceeding"):
        chain.cypher(total, max_work_units=10)


@pytest.fixture(scope="module")
def people():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 6000) AS i CREATE (:P {id: i, g: i % 5})")
    g.cypher(
        "UNWIND range(1, 6000) AS i WITH i WHERE i % 13 <> 0 "
        "MATCH (a:P {id: i}), (b:P {id: (i * 7) % 6000 + 1}) CREATE (a)-[:K]->(b)"
    )
    g.cypher("UNWIND range(11, 6000, 11) AS i MATCH (a:P {id: i}) CREATE (a)-[:K]->(a)")
    return g


SCANNED = [
    "MATCH (p:P) OPTIONAL MATCH (p)-[:K]->(q:P) WITH p, count(q) AS c "
    "RETURN count(*) AS n, sum(c) AS s, max(c) AS m, avg(c) AS a",
    "MATCH (p:P) WHERE p.g = 2 OPTIONAL MATCH (p)<-[:K]-(q) WITH p, count(q) AS c "
    "RETURN p.g AS g, count(*) AS n, sum(c) AS s",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:K]-(q) WITH p, count(*) AS r WHERE r > 1 RETURN sum(r) AS s, min(r) AS lo",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:K]->(q) WITH p, count(q) AS c RETURN c, count(*) AS k ORDER BY c",
]


@pytest.mark.parametrize("query", SCANNED)
def test_scanned_optional_counts_give_the_rows_of_every_route(people, query):
    expected = [dict(r) for r in people.cypher(query, disable_optimizer=True)]
    assert expected and expected[0]
    for options in ({}, {"streaming": False}, {"parallel": True}, {"parallel": True, "streaming": False}):
        assert [dict(r) for r in people.cypher(query, **options)] == expected, options


def test_scanned_optional_counts_keep_the_opening_match_checks(people):
    query = SCANNED[0]
    assert [row["clause"] for row in people.cypher("PROFILE " + query).profile] == [
        "Match :P + FusedOptionalMatchAggregate (scanned nodes) + Return (streaming aggregate)"
    ]
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(tessel.CypherExecutionError, match="6000 work units while executing MATCH expansion"):
            people.cypher(query, max_work_units=5999, **options)


COUNTS = ["MATCH (n) RETURN count(n) AS n", "MATCH (n:P) RETURN count(n) AS n",
          "MATCH ()-[r]->() RETURN count(r) AS n", "MATCH ()-[r:K]->() RETURN count(r) AS n"]


def whole_graph_counts(g):
    return [g.cypher(q)[0]["n"] for q in COUNTS]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_whole_graph_counts_follow_failed_statements_deletes_and_a_reopen(storage, tmp_path):
    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root) if storage == "disk" else KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 OR (a.id = 1 AND b.id = 1) CREATE (a)-[:K]->(b)")
    g.cypher("MATCH (a:P {id: 2}), (b:P {id: 3}) CREATE (a)-[:L]->(b)")
    assert whole_graph_counts(g) == [6, 6, 7, 6]
    # A statement that fails leaves the counts as they were.
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (a:P {id: 4}) DETACH DELETE a CREATE (:P {id: 9})-[:K]->(:P {id: 10}) RETURN 1 / 0")
    assert whole_graph_counts(g) == [6, 6, 7, 6]
    g.cypher("MATCH (a:P {id: 4}) DETACH DELETE a")
    g.cypher("MATCH (:P {id: 2})-[r:L]->() DELETE r")
    assert whole_graph_counts(g) == [5, 5, 4, 4]
    for q in COUNTS:
        assert g.cypher(q)[0]["n"] == g.cypher(q, disable_optimizer=True)[0]["n"], q
    if storage == "disk":
        g.save()
    else:
        g.save(root)
    assert whole_graph_counts(tessel.load(root)) == [5, 5, 4, 4]


ONE_HOP_COUNTS = [
    ("MATCH (:P)-[k:K]->(:P) RETURN count(k) AS n", 40),
    ("MATCH (b:P)<-[:K]-(a:P) RETURN count(*) AS n", 40),
    ("MATCH ()-[:K]->(b:P) RETURN count(*) AS n", 40),
    ("MATCH (a:P)-[:K]->(a) RETURN count(*) AS n", 10),
    ("MATCH (:C)-[:K]->(:P) RETURN count(*) AS n", 0),
    ("MATCH (:P)-[:IN]->(:C) RETURN count(*) AS n", 30),
    ("MATCH (:P)-[:MIX]->(:P) RETURN count(*) AS n", 2),
    ("MATCH (:P {id: 1})-[:K]->(:P) RETURN count(*) AS n", 2),
    ("MATCH (a:P)-[:K]->(b:P) WHERE b.id > 25 RETURN count(*) AS n", 5),
]


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_one_hop_counts_agree_with_the_rows_through_edits_and_a_reopen(storage, tmp_path):
    # K joins persons only (a bulk load, then CREATE); MIX joins persons to
    # persons and to cities, so its ends' labels must still be checked.
    import pandas as pd

    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root) if storage == "disk" else KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(1, 31)}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": range(1, 4)}), "C", "id")
    g.add_relationships(pd.DataFrame({"s": list(range(1, 31)), "d": [i % 30 + 1 for i in range(1, 31)]}),
                        "K", "P", "s", "P", "d")
    g.cypher("UNWIND range(1, 10) AS i MATCH (a:P {id: i}) CREATE (a)-[:K]->(a)")
    g.cypher("MATCH (a:P), (c:C) WHERE c.id = a.id % 3 + 1 CREATE (a)-[:IN]->(c)")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}), (c:C {id: 1}) "
             "CREATE (a)-[:MIX]->(b), (b)-[:MIX]->(a), (a)-[:MIX]->(c), (c)-[:MIX]->(b)")

    def check(k_total):
        for q, _ in ONE_HOP_COUNTS:
            assert g.cypher(q)[0]["n"] == g.cypher(q, disable_optimizer=True)[0]["n"], q
        assert g.cypher(ONE_HOP_COUNTS[0][0])[0]["n"] == k_total

    assert [g.cypher(q)[0]["n"] for q, _ in ONE_HOP_COUNTS] == [n for _, n in ONE_HOP_COUNTS]
    g.cypher("MATCH (a:P {id: 30}), (b:P {id: 1}) CREATE (a)-[:K]->(b)")
    check(41)
    g.cypher("MATCH (:P {id: 30})-[k:K]->(:P {id: 1}) DELETE k")
    g.cypher("MATCH (:P {id: 29})-[k:K]->(:P {id: 30}) DELETE k")
    check(38)
    if storage == "disk":
        g.save()
    else:
        g.save(root)
    g = tessel.load(root)
    check(38)


@pytest.mark.parametrize("storage, more", [("memory", 0), ("disk", 0), ("memory", 140_000)])
def test_a_reopened_graph_counts_one_hop_from_the_counts_per_type(storage, more, tmp_path):
    # One unit a relationship: walking from every person would take more.
    # A second load drops the counts the first kept; the file's load counts
    # them again when it holds more relationships than one part.
    import pandas as pd

    root = str(tmp_path / "g")
    g = KnowledgeGraph(storage="disk", path=root) if storage == "disk" else KnowledgeGraph()
    n = 3000  # a load this large writes in bulk
    g.add_nodes(pd.DataFrame({"id": range(n)}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": range(n), "d": [(i + 1) % n for i in range(n)]}), "K", "P", "s", "P", "d")
    if more:
        rows = pd.DataFrame({"s": [i % n for i in range(more)], "d": [(i // n + i + 2) % n for i in range(more)]})
        g.add_relationships(rows, "K", "P", "s", "P", "d")
        n += more
    query = "MATCH (:P)-[k:K]->(:P) RETURN count(k) AS n"
    assert g.cypher(query, max_work_units=None if more else n)[0]["n"] == n
    if storage == "disk":
        g.save()
    else:
        g.save(root)
    reopened = tessel.load(root)
    with pytest.raises(tessel.CypherExecutionError, match="fused pattern count, exceeding"):
        reopened.cypher(query, max_work_units=n - 1)
    assert reopened.cypher(query, max_work_units=n)[0]["n"] == n


def test_counts_under_a_valid_time_read_see_only_what_the_instant_admits():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 6) AS i CREATE (:V {id: i, start: date('2020-01-01') + duration({days: i}), "
             "stop: date('2020-01-01') + duration({days: i + 2})})")
    g.cypher("MATCH (a:V), (b:V) WHERE b.id = a.id + 1 OR (a.id = 1 AND b.id = 3) CREATE (a)-[:E]->(b)")
    g.cypher("CALL db.temporal.declare({node: 'V', from: 'start', to: 'stop', convention: 'closed'})")
    at = "FOR VALID_TIME AS OF date('2020-01-04') "
    # V 1, 2 and 3 are valid that day, joined by 1->2, 2->3 and 1->3.
    for q, n in [("MATCH ()-[r]->() RETURN count(r) AS n", 3), ("MATCH ()-[r:E]->() RETURN count(*) AS n", 3),
                 ("MATCH (p:V) WHERE EXISTS { (p)-[:E]->(:V) } RETURN count(p) AS n", 2),
                 ("MATCH (p:V) RETURN sum(COUNT { (p)-[:E]->() }) AS n", 3)]:
        assert g.cypher(at + q)[0]["n"] == g.cypher(at + q, disable_optimizer=True)[0]["n"] == n, q


def test_counts_under_a_valid_time_read_hold_the_budget_to_the_whole_graph():
    g = KnowledgeGraph()
    g.cypher("CREATE (:V {id: 1, s: date('2020-01-01'), e: date('2020-12-31')}), "
             "(:V {id: 2, s: date('2021-01-01'), e: date('2021-12-31')}), (:W {id: 1})")
    g.cypher("MATCH (a:V {id: 1}), (b:V {id: 2}), (w:W) CREATE (a)-[:T]->(b), (a)-[:T]->(w), (w)-[:T]->(w)")
    g.cypher("CALL db.temporal.declare({node: 'V', from: 's', to: 'e', convention: 'closed'})")
    at = "FOR VALID_TIME AS OF date('2020-06-01') "
    # Two of the three nodes and two of the three relationships are seen that
    # day; a budget of two still refuses, before any counting, since the
    # count's work is judged by the graph's three.
    for query, label in [("MATCH (n) RETURN count(*) AS n", "fused node count"),
                         ("MATCH ()-[r]->() RETURN count(r) AS n", "fused relationship count")]:
        assert g.cypher(at + query, max_work_units=3)[0]["n"] == 2
        with pytest.raises(tessel.CypherExecutionError,
                           match=f"Query produced 3 work units while executing {label}, exceeding the max_work_units "
                                 "budget of 2"):
            g.cypher(at + query, max_work_units=2)


def test_relationship_counts_and_per_node_tests_keep_the_work_budget(people):
    with pytest.raises(tessel.CypherExecutionError, match="fused all-edge count, exceeding the max_work_units"):
        people.cypher("MATCH ()-[r]->() RETURN count(r) AS n", max_work_units=1)
    # A budget of at least twice the relationships reads the adjacency and
    # answers as without one; a smaller one expands each node as before.
    for q in ["MATCH (p:P) WHERE EXISTS { (p)-[:K]->(:P) } RETURN count(p) AS n",
              "MATCH (p:P) WITH p, COUNT { (p)-[:K]-() } AS c WHERE c > 1 RETURN count(*) AS n"]:
        free = people.cypher(q)[0]["n"]
        assert people.cypher(q, max_work_units=10**6)[0]["n"] == free
        assert people.cypher(q, max_work_units=6000)[0]["n"] == free
        assert people.cypher(q, max_work_units=6000, disable_optimizer=True)[0]["n"] == free


def test_counts_per_type_and_label_pair_over_many_slot_ranges_follow_edits():
    # Over 200,000 relationship slots in runs of two types, then slots left
    # vacant and filled again by other types: the counts per type and per
    # label pair stay those of the rows themselves.
    import pandas as pd

    g = KnowledgeGraph()
    n = 5000
    g.add_nodes(pd.DataFrame({"id": range(n)}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": range(100)}), "C", "id")
    for step in range(3):
        rows = pd.DataFrame({"s": [i % n for i in range(70_000)], "d": [(7 * i + step) % n for i in range(70_000)]})
        if step == 1:
            g.add_relationships(rows.assign(d=rows["d"] % 100), "IN", "P", "s", "C", "d")
        else:
            g.add_relationships(rows, "K", "P", "s", "P", "d")

    def check():
        by_rows = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS a, type(r) AS t, labels(b)[0] AS b, "
                           "count(*) AS n", disable_optimizer=True)
        tally = sorted((row["a"], row["t"], row["b"], row["n"]) for row in by_rows)
        assert sorted(g.label_pair_counts()) == tally
        for t in ("K", "IN", "L"):
            assert g.cypher(f"MATCH ()-[r:{t}]->() RETURN count(r) AS n")[0]["n"] == sum(
                row[3] for row in tally if row[1] == t), t

    check()
    g.cypher("MATCH (a:P)-[r:K]->() WHERE a.id % 7 = 0 DELETE r")
    g.cypher("MATCH (a:P) WHERE a.id % 11 = 3 DETACH DELETE a")
    check()
    g.cypher("MATCH (a:P), (c:C {id: a.id % 100}) WHERE a.id % 13 = 0 CREATE (c)-[:L]->(a)")
    check()
