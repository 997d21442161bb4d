"""A text in a node pattern's property map (`(b {city: 'Paris'})`) matches
the far end of a hop as the same test written in WHERE does, whatever the
far end keeps there: a text of a text column, a text among numbers, the
one-element list form, a date, a number, nothing."""

import datetime

import pandas as pd
import pytest

from tessel import KnowledgeGraph

CELLS = ["Paris", "paris", '["Paris"]', "Paris ", None, "Oslo"]


@pytest.fixture(scope="module")
def graph():
    g = KnowledgeGraph()
    n = 600
    g.add_nodes(pd.DataFrame({"id": range(n), "city": [CELLS[i % len(CELLS)] for i in range(n)]}), "P", "id")
    g.add_relationships(pd.DataFrame({"src": [i for i in range(n)], "dst": [(i * 7 + 1) % n for i in range(n)]}),
                        "R", "P", "src", "P", "dst")
    # Written later: a column of texts and numbers at once, and dates.
    g.cypher("UNWIND range(0, 59) AS i CREATE (:M {id: 1000 + i, city: CASE i % 3 WHEN 0 THEN 'Paris' "
             "WHEN 1 THEN i ELSE '[\"Paris\"]' END, day: date('2020-01-0' + toString(1 + i % 3))})")
    g.cypher("MATCH (a:P), (m:M) WHERE a.id = m.id - 1000 CREATE (a)-[:R]->(m)")
    return g


@pytest.mark.parametrize("label,key,text", [
    ("P", "city", "Paris"),
    ("P", "city", '["Paris"]'),
    ("P", "city", "Oslo"),
    ("P", "city", "Lima"),
    ("M", "city", "Paris"),
    ("M", "day", "2020-01-02"),
])
def test_pattern_text_matches_as_where_does(graph, label, key, text):
    pattern = f"MATCH (a:P)-[:R]->(b:{label} {{{key}: $t}}) RETURN a.id, b.id ORDER BY a.id"
    where = f"MATCH (a:P)-[:R]->(b:{label}) WHERE b.{key} = $t RETURN a.id, b.id ORDER BY a.id"
    got = graph.cypher(pattern, params={"t": text}).to_list()
    assert got == graph.cypher(where, params={"t": text}).to_list()
    assert got == graph.cypher(pattern, params={"t": text}, disable_optimizer=True).to_list()
    if text == "Paris" and label == "P":
        assert got  # the test reaches matches


def test_literal_text_in_the_pattern_text():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})-[:R]->(:P {id: 2, city: 'Paris', born: $d})", params={"d": datetime.date(2001, 2, 3)})
    assert g.cypher("MATCH (:P)-[:R]->(b:P {city: 'Paris'}) RETURN b.id").scalar() == 2
    assert g.cypher("MATCH (:P)-[:R]->(b:P {city: 'paris'}) RETURN b.id").scalar() is None
    assert g.cypher("MATCH (:P)-[:R]->(b:P {city: '[\"Paris\"]'}) RETURN b.id").scalar() is None
    assert g.cypher("MATCH (:P)-[:R]->(b:P {born: '2001-02-03'}) RETURN b.id").scalar() == 2
