"""A node scan that returns rows (with or without a WHERE, then DISTINCT or
UNION) decides its tests from the typed columns and splits the nodes across
the query pool: the rows, and their order, equal those the pattern matcher
gives, with the pool and without, with the optimizer and without, whatever
cells the scan meets (nulls, missing properties, a column of mixed kinds, a
text compared with a number, removed nodes, nodes written or removed in the
same transaction)."""

import pandas as pd
import pytest

from tessel import KnowledgeGraph

N = 12_000
CITIES = ["Oslo", "Lima", "Rome", "Kyoto", "Paris"]


@pytest.fixture(scope="module")
def people():
    g = KnowledgeGraph()
    g.set_default_max_work_units(1 << 40)
    frame = pd.DataFrame({
        "id": range(N),
        "age": [18 + (i * 7919) % 63 for i in range(N)],
        "city": [CITIES[(i * 31) % 5] for i in range(N)],
        "name": [f"n{i % 700}" for i in range(N)],
    })
    g.add_nodes(frame, "Person", "id")
    # Rows written later: null ages, missing cities, a city that is a number.
    g.cypher("UNWIND range($n, $n + 599) AS i CREATE (:Person {id: i, age: CASE WHEN i % 2 = 0 THEN null "
             "ELSE 20 + i % 50 END, city: CASE WHEN i % 3 = 0 THEN 'Rome' WHEN i % 3 = 1 THEN 7 END})",
             params={"n": N})
    g.cypher("MATCH (p:Person) WHERE p.id % 1000 = 7 DELETE p")
    # A column holding integers, floats and texts at once.
    g.cypher("UNWIND range(1, 6000) AS i CREATE (:Mix {id: 100000 + i, v: CASE i % 3 WHEN 0 THEN i / 2.0 "
             "WHEN 1 THEN i % 40 ELSE toString(i % 40) END, city: CASE WHEN i % 2 = 0 THEN 'Rome' ELSE i END})")
    return g


def rows(g, text, **kw):
    return [tuple(r.values()) for r in g.cypher(text, **kw)]


def as_path(text):
    """The same statement with the first node pattern bound to a path: the
    pattern matcher's own route, which the scan must agree with."""
    return text.replace("MATCH (", "MATCH q = (")


SCANS = [
    "MATCH (p:Person) WHERE p.age < 30 RETURN p.id",
    "MATCH (p:Person) RETURN p.id, p.city",
    "MATCH (p:Person) WHERE p.city = 'Rome' RETURN p.id, p.name",
    "MATCH (p:Person {city: 'Paris'}) RETURN p.id",
    "MATCH (p:Person) WHERE p.city = 'Rome' AND p.age >= 40 RETURN p.id, p.age",
    "MATCH (p:Person) WHERE p.age IS NULL RETURN p.id",
    "MATCH (p:Person) WHERE p.city = 7 RETURN p.id",
    "MATCH (p:Person) WHERE p.city <> 'Rome' RETURN p.id, p.city",
    "MATCH (p:Person) WHERE p.name STARTS WITH 'n69' RETURN p.id",
    "MATCH (m:Mix) WHERE m.v > 10 RETURN m.id, m.v",
    "MATCH (m:Mix) WHERE m.city = 'Rome' RETURN m.id",
    "MATCH (m:Mix {v: '3'}) RETURN m.id",
    "MATCH (x:Nobody) WHERE x.a = 1 RETURN x.a",
    "MATCH (p:Person) WHERE p.age < 30 RETURN DISTINCT p.city, p.age",
    "MATCH (p:Person) RETURN DISTINCT p.city",
    "MATCH (m:Mix) WHERE m.v > 10 RETURN DISTINCT m.v, m.id % 3",
    "MATCH (p:Person) WHERE p.age = 20 AND toLower(p.city) STARTS WITH 'r' RETURN p.id",
    "MATCH (p:Person) WHERE p.age < 21 RETURN p.id AS v UNION MATCH (p:Person) WHERE p.city = 'Rome' RETURN p.id AS v",
    "MATCH (p:Person) WHERE p.age < 21 RETURN p.age AS v UNION MATCH (m:Mix) RETURN m.v AS v",
    "MATCH (p:Person) RETURN p.city AS v UNION ALL MATCH (m:Mix) WHERE m.v < 5 RETURN m.city AS v",
]


@pytest.mark.parametrize("text", SCANS)
def test_scan_rows_equal_the_matchers_rows(people, text):
    want = rows(people, as_path(text), parallel=False)
    assert rows(people, text, parallel=False) == want
    assert rows(people, text, parallel=True) == want
    assert rows(people, text, disable_optimizer=True, parallel=True) == want


def test_a_where_that_fails_on_one_node_fails_on_every_route(people):
    # One node in the middle of the scan divides by zero.
    text = "MATCH (m:Mix) WHERE m.id / (m.id - 103001) > -1 RETURN m.id"
    errors = set()
    for query, parallel in ((as_path(text), False), (text, False), (text, True)):
        with pytest.raises(Exception) as info:
            people.cypher(query, parallel=parallel)
        errors.add((type(info.value), str(info.value)))
    assert len(errors) == 1


def test_an_operand_of_another_kind_counts_as_true_on_every_route(people):
    # An operand of AND that is no boolean is true unless it is null (a
    # city may be a text, a number or missing), on every route alike.
    text = "MATCH (p:Person) WHERE p.city AND p.age = 20 RETURN p.id"
    want = rows(people, "MATCH (p:Person) WHERE p.city IS NOT NULL AND p.age = 20 RETURN p.id")
    assert want
    for query, parallel in ((as_path(text), False), (text, False), (text, True)):
        assert rows(people, query, parallel=parallel) == want


@pytest.mark.parametrize("text", [
    "MATCH (p:Person) WHERE p.age > 0 AND p.name RETURN p.city, count(*)",
    "MATCH (p:Person) WHERE p.age > 0 AND p.name RETURN count(*)",
    "MATCH (p:Person) WHERE p.age > 0 AND p.name RETURN p.id ORDER BY p.age LIMIT 3",
    "MATCH (p:Person) WHERE NOT p.name RETURN count(*)",
])
def test_an_aggregate_or_top_k_over_a_scan_reads_each_operand_as_the_plan_written_out(people, text):
    # The fused aggregate and top-k judge a WHERE by the same rules as the
    # plan written out: a text operand of AND or NOT counts as true.
    want = rows(people, as_path(text), parallel=False, disable_optimizer=True)
    for disable_optimizer in (False, True):
        for parallel in (False, True):
            assert rows(people, text, parallel=parallel, disable_optimizer=disable_optimizer) == want


def test_a_scan_stops_at_its_work_budget_and_its_deadline(people):
    text = "MATCH (p:Person) WHERE p.age < 30 RETURN p.id"
    with pytest.raises(Exception, match="max_work_units"):
        people.cypher(text, max_work_units=100, parallel=True)
    assert len(rows(people, text, max_work_units=N + 600)) == len(rows(people, text))


def test_a_transaction_scans_its_own_writes_and_removals():
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(8000), "age": [i % 90 for i in range(8000)]}), "P", "id")
    text = "MATCH (p:P) WHERE p.age < 3 RETURN p.id"
    for _ in range(2):  # the second scan of a graph state reads by row
        before = rows(g, text)
    tx = g.begin()
    tx.cypher("MATCH (p:P) WHERE p.id < 500 DELETE p")
    tx.cypher("CREATE (:P {id: 9000, age: 1}), (:P {id: 9001, age: 'young'})")
    inside = [tuple(r.values()) for r in tx.cypher(text)]
    assert inside == [r for r in before if r[0] >= 500] + [(9000,)]
    assert [tuple(r.values()) for r in tx.cypher(as_path(text))] == inside
    tx.rollback()
    assert rows(g, text, parallel=True) == before
