"""EXPLAIN: the one-line label of every clause and its cheap row estimate."""

import pytest

import tessel


@pytest.fixture(scope="module")
def graph():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 10) AS i CREATE (:A {v: i, name: 'a' + toString(i)})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:B {v: i})")
    g.cypher("MATCH (a:A {v: 1}), (b:B {v: 1}) CREATE (a)-[:R]->(b)")
    return g


def plan(g, text, **params):
    return [(row["operation"], row["estimated_rows"]) for row in g.cypher("EXPLAIN " + text, params=params)]


@pytest.mark.parametrize(
    "text, first",
    [
        # MATCH names the labels of its node elements; the estimate is the
        # smallest label's node count, or every node without a label.
        ("MATCH (a:A|B)-[:R]->(c) RETURN a", ("Match :A|B", 3)),
        # The labels of the plan, in its order: the smaller pattern first.
        ("MATCH (a:A), (b:B) RETURN a, b", ("Match :B, :A", 3)),
        ("MATCH (a:A)-[:R]->(b:Missing) RETURN a", ("Match :Missing, :A", 0)),
        ("MATCH (a), (b) RETURN a", ("Match", 13)),
        ("OPTIONAL MATCH (n:A) RETURN n", ("OptionalMatch :A", 10)),
        # Fused counts.
        ("MATCH (n:A|B) RETURN count(n) AS c", ("FusedCountLabelUnion :A|B", 1)),
        ("MATCH (n:A) RETURN count(n) AS c", ("FusedCountTypedNode :A", 10)),
        ("MATCH (n:Missing) RETURN count(n) AS c", ("FusedCountTypedNode :Missing", 0)),
        ("MATCH (n) RETURN labels(n) AS l, count(*) AS c", ("FusedCountByType", 13)),
        ("MATCH (n) RETURN count(n) AS c", ("FusedCountAll", 1)),
        # Top-k: the node scan carries its k, written with a space.
        ("MATCH (n:A) RETURN n.v AS v ORDER BY n.v DESC LIMIT 5", ("FusedNodeScanTopK (k=5)", 5)),
        ("MATCH (n:A) RETURN avg(n.v) AS a", ("FusedNodeScanAggregate", None)),
        # Schema statements are named by what they do.
        ("CREATE INDEX FOR (n:A) ON (n.v)", ("CreateIndex", None)),
        ("CREATE RANGE INDEX FOR (n:A) ON (n.v)", ("CreateIndex", None)),
        ("CREATE TEXT INDEX FOR (n:A) ON (n.name)", ("CreateIndex (TEXT)", None)),
        ("CREATE CONSTRAINT c1 FOR (n:A) REQUIRE n.v IS UNIQUE", ("CreateConstraint", None)),
        ("DROP CONSTRAINT c1", ("DropConstraint", None)),
        ("SHOW PROCEDURES", ("ShowProcedures", None)),
        ("SHOW FUNCTIONS", ("ShowFunctions", None)),
        ("SHOW INDEXES", ("ShowIndexes", None)),
        ("SHOW CONSTRAINTS", ("ShowConstraints", None)),
        ("LOAD CSV WITH HEADERS FROM 'file:///x.csv' AS row RETURN row", ("LoadCsv (with headers)", None)),
        ("LOAD CSV FROM 'file:///x.csv' AS row RETURN row", ("LoadCsv", None)),
    ],
)
def test_first_row_names_the_clause_and_estimates_it(graph, text, first):
    assert plan(graph, text)[0] == first


def test_rows_follow_the_plan(graph):
    rows = graph.cypher("EXPLAIN MATCH (p:A) RETURN p").to_list()
    assert rows[:2] == [
        {"step": 1, "operation": "Match :A", "estimated_rows": 10},
        {"step": 2, "operation": "Return", "estimated_rows": None},
    ]
    assert plan(graph, "MATCH (a)-[*1..3]->(b) RETURN a")[1] == ("Expand ()-[*1..3]->()", None)


def test_profile_rows_use_the_same_labels(graph):
    profile = graph.cypher("PROFILE MATCH (a:A)-[:R]->(b:B) RETURN a.v AS v").profile
    assert profile[0]["clause"].startswith("Match :A, :B")


def test_vector_top_k_shows_the_requested_search():
    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Doc {id: i, body: 'x'})")
    g.set_embeddings("Doc", "body", {i: [float(i), 1.0] for i in range(1, 5)})
    top = "MATCH (d:Doc) RETURN d.id AS id ORDER BY vector_score(d, 'body', [1.0, 0.0]{}) DESC LIMIT 2"
    for extra, word in [("", "auto"), (", 'cosine', {exact: true}", "exact"),
                        (", 'cosine', {exact: false}", "auto"), (", 'cosine', $opts", "dynamic")]:
        operations = [op for op, _ in plan(g, top.format(extra), opts={"exact": True})]
        assert f"FusedVectorScoreTopK [requested={word}]" in operations, (extra, operations)
