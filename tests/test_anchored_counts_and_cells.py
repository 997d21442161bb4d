"""A warm count of one start's relationships (`MATCH (p:T {id: $id})-[:R]->(q)
RETURN count(q)`) gives the matcher's count and refuses a work budget exactly
where the clause pipeline refuses it, across graphs, graph changes and
parameter kinds. A one-cell answer read by scalar() gives the value every
other read of the view gives, as often as it is read."""

import pandas as pd
import pytest

import tessel
from tessel import CypherExecutionError, KnowledgeGraph

COUNT = "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) RETURN count(q) AS c"
# The same count by the matcher: a WHERE keeps the statement off the fused count.
COUNT_MATCHED = "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) WHERE q.id IS NOT NULL RETURN count(q) AS c"
LOOKUP = "MATCH (p:Person {id: $id}) RETURN p.name AS name"


def social():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Person {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 OR b.id = a.id + 3 CREATE (a)-[:KNOWS]->(b)")
    # Ways the count must not take: another type, a far end of another label,
    # a start of another label with the same id.
    g.cypher("MATCH (a:Person {id: 2}), (b:Person {id: 0}) CREATE (a)-[:LIKES]->(b)")
    g.cypher("MATCH (a:Person {id: 2}) CREATE (a)-[:KNOWS]->(:City {id: 1})")
    g.cypher("MATCH (b:Person {id: 5}) CREATE (:City {id: 4})-[:KNOWS]->(b)")
    return g


def count(g, text, value, **options):
    return g.cypher(text, params={"id": value}, **options).scalar()


def test_anchored_count_gives_the_matchers_count_for_every_kind_and_state():
    g = social()
    kinds = [2, 2.0, "2", None, True, -1, 99, 2**60, 4, 5]
    for value in kinds:
        for _ in range(2):  # cold, then warm
            assert count(g, COUNT, value) == count(g, COUNT_MATCHED, value), value
    # The graph changes under the warm plan: each change is a new state.
    steps = [
        "MATCH (a:Person {id: 2}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b)",  # a self-loop
        "MATCH (a:Person {id: 2})-[r:KNOWS]->(b:Person {id: 3}) DELETE r",
        "MATCH (c:City {id: 1}) SET c:Person",
        "MATCH (p:Person {id: 4}) DETACH DELETE p",
        "CREATE (:Person {id: 4, name: 'again'})",
    ]
    for step in steps:
        g.cypher(step)
        for value in (2, 4, 1):
            assert count(g, COUNT, value) == count(g, COUNT_MATCHED, value), (step, value)


def test_one_count_text_alternating_between_graphs_counts_each_graph(tmp_path):
    small = social()
    small.save(str(tmp_path / "social.tessel"))
    loaded = tessel.load(str(tmp_path / "social.tessel"))
    other = KnowledgeGraph()
    other.add_nodes(pd.DataFrame({"pid": [1, 2], "name": ["a", "b"]}), "Person", "pid")
    other.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b), (a)-[:KNOWS]->(a)")
    frozen = small.freeze()
    small.cypher("MATCH (a:Person {id: 0}), (b:Person {id: 5}) CREATE (a)-[:KNOWS]->(b)")
    for _ in range(2):  # one str object for every call
        assert count(small, COUNT, 0) == 3
        assert count(other, COUNT, 1) == 2
        assert count(frozen, COUNT, 0) == 2
        assert count(other, COUNT, 3) == 0
        assert [count(loaded, COUNT, i) for i in (0, 2, 5)] == [count(frozen, COUNT, i) for i in (0, 2, 5)]


@pytest.mark.parametrize("text", [COUNT, "MATCH (p:Person {id: $id})<-[:KNOWS|LIKES]-(q) RETURN count(*) AS c"])
@pytest.mark.parametrize("start", [0, 2, 99])
def test_anchored_count_refuses_the_work_budget_where_the_pipeline_does(text, start):
    g = social()
    count(g, text, start)  # warm
    for limit in range(0, 7):
        outcomes = []
        # A row limit keeps the call on the clause pipeline with the same plan.
        for options in ({}, {"row_limit": 100}):
            try:
                outcomes.append(count(g, text, start, max_work_units=limit, **options))
            except CypherExecutionError as refused:
                outcomes.append(str(refused))
        assert outcomes[0] == outcomes[1], (limit, outcomes)


def test_a_one_cell_view_reads_the_same_value_by_every_method_and_every_time():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, name: 'Zoë'}), (:Person {id: 2}), (:Person {id: 3, name: 7})")
    g.cypher("CREATE (:Person {id: 4, name: null}), (:Thing {id: 5, name: 'thing'})")
    matched = LOOKUP.replace(" RETURN", " WHERE p.id IS NOT NULL RETURN")
    for value in [1, 2, 3, 4, 5, 6, "1"]:
        expected_rows = list(g.cypher(matched, params={"id": value}))
        expected = expected_rows[0]["name"] if expected_rows else None
        view = g.cypher(LOOKUP, params={"id": value})
        assert view.scalar() == expected
        assert view.scalar() == expected
        assert list(view) == expected_rows
        assert view.scalar() == expected
        assert len(view) == len(expected_rows)
        assert view.to_df()["name"].tolist() == [r["name"] for r in expected_rows]
    # The view keeps the graph it ran on.
    view = g.cypher(LOOKUP, params={"id": 1})
    g.cypher("MATCH (p:Person {id: 1}) SET p.name = 'changed'")
    assert view.scalar() == "Zoë"
    assert view.one() == {"name": "Zoë"}
    assert g.cypher(LOOKUP, params={"id": 1}).scalar() == "changed"
    assert g.cypher(LOOKUP, params={"id": 1}, to_df=True)["name"].tolist() == ["changed"]


def test_count_views_kept_and_freed_in_any_order_each_keep_their_own_count():
    # Freed count views hand their row storage to the next count: a view
    # still held, or read after later counts, keeps its own answer.
    g = social()
    expected = {i: count(g, COUNT_MATCHED, i) for i in range(10)}
    assert len(set(expected.values())) > 1
    for _ in range(3):
        held = [(i, g.cypher(COUNT, params={"id": i})) for i in range(10)]
        for i, view in held[::2]:
            assert view.scalar() == expected[i]
        del held[::3]  # freed out of the order they were made
        fresh = [(i, g.cypher(COUNT, params={"id": i})) for i in (9, 0, 5)]
        for i, view in held + fresh:
            assert view.scalar() == expected[i]
            assert view.to_list() == [{"c": expected[i]}]
            assert list(view) == [{"c": expected[i]}] and len(view) == 1 and view.columns == ["c"]
        # A freed one-cell view of another kind leaves nothing the count reads.
        g.cypher(LOOKUP, params={"id": 3}).scalar()
        g.cypher("RETURN 'text' AS c").scalar()
        assert [count(g, COUNT, i) for i in range(10)] == [expected[i] for i in range(10)]
    frame = g.cypher(COUNT, params={"id": 1}, to_df=True)
    assert frame["c"].tolist() == [expected[1]]
