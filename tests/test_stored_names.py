"""Names a graph file cannot record are refused when written, so a graph
that holds a name can always be saved."""

import pytest

import tessel

LIMIT = 65535


def test_names_longer_than_a_graph_file_records_are_refused_at_write_time(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:P {id: 1})-[:R]->(:P {id: 2})")
    long = "k" * (LIMIT + 1)
    statements = [
        f"CREATE (:P {{`{long}`: 1}})",
        f"MATCH (n:P {{id: 1}}) SET n.`{long}` = 1",
        "MATCH (n:P {id: 1}) SET n += $props",
        f"CREATE (:`{long}`)",
        f"MATCH (n:P {{id: 1}}) SET n:`{long}`",
        f"MATCH (a:P {{id: 1}}), (b:P {{id: 2}}) CREATE (a)-[:`{long}`]->(b)",
        f"MATCH (a:P {{id: 1}}), (b:P {{id: 2}}) CREATE (a)-[:R {{`{long}`: 1}}]->(b)",
        f"MATCH ()-[r:R]->() SET r.`{long}` = 1",
    ]
    for text in statements:
        with pytest.raises(tessel.KgError) as info:
            g.cypher(text, params={"props": {long: 1}})
        assert f"is {LIMIT + 1} bytes long; a graph file records labels, types and property keys of at most " \
               f"{LIMIT} bytes" in str(info.value), text
    assert g.shape == (2, 1)
    # The longest name a file records is taken, and the graph still saves,
    # closes and loads with it.
    longest = "m" * LIMIT
    g.cypher(f"MATCH (n:P {{id: 1}}) SET n.`{longest}` = 'x'")
    g.save()
    g.close()
    back = tessel.load(path)
    assert back.cypher(f"MATCH (n:P {{id: 1}}) RETURN n.`{longest}` AS v").column("v") == ["x"]
