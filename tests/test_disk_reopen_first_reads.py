"""The first reads of a reopened disk graph reach what its open left to
them (the ids read in place from "id_indices.bin", text ids too, the node
lists of "type_indices.bin", the property keys of the mapped column files,
the persisted property index) and answer as the graph did before it was
saved; an edit and a save over the reopened graph keep answering so."""

import os

import pandas as pd

import tessel

QUERIES = [
    # Lookups by id: text ids, integer ids, absent ids and ids of another kind.
    ("MATCH (d:Doc {id: $i}) RETURN d.n AS n", [{"i": "d0"}, {"i": "d317"}, {"i": "d599"}, {"i": "nope"},
                                               {"i": ""}, {"i": 5}]),
    ("MATCH (p:P {id: $i}) RETURN p.name AS name", [{"i": 1}, {"i": 250}, {"i": 251}, {"i": 0}, {"i": 7.0},
                                                   {"i": "7"}]),
    ("MATCH (m:Mixed {id: $i}) RETURN m.k AS k", [{"i": 3}, {"i": "3"}, {"i": "x"}, {"i": 4}]),
    # Type scans and counts.
    ("MATCH (d:Doc) RETURN count(d) AS c", [{}]),
    ("MATCH (p:P) WHERE p.id % 50 = 0 RETURN p.id AS id ORDER BY id", [{}]),
    # The property keys of each node, in their order.
    ("MATCH (p:P) WHERE p.id <= 6 RETURN p.id AS id, keys(p) AS k, properties(p) AS props ORDER BY id", [{}]),
    ("MATCH (d:Doc) WHERE d.n < 3 RETURN d.id AS id, keys(d) AS k ORDER BY id", [{}]),
    # The persisted property index.
    ("MATCH (p:P) WHERE p.city = $c RETURN count(p) AS c", [{"c": "c3"}, {"c": "c0"}, {"c": "none"}]),
    # Relationships and their properties.
    ("MATCH (d:Doc {id: 'd10'})-[r:CITES]->(p) RETURN p.id AS p, r.w AS w ORDER BY p", [{}]),
    ("MATCH (p:P {id: 11})<-[r:CITES]-(d) RETURN d.id AS d ORDER BY d", [{}]),
]


def answers(g):
    return [[g.cypher(q, params=p).to_list() for p in params] for q, params in QUERIES]


def build(root):
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    docs = pd.DataFrame({"id": [f"d{i}" for i in range(600)], "n": range(600)})
    g.add_nodes(docs, "Doc", "id")
    g.cypher("UNWIND range(1, 250) AS i CREATE (:P {id: i, name: 'p' + toString(i), city: 'c' + toString(i % 7)})")
    # Properties some nodes hold and others not, met in different orders.
    g.cypher("MATCH (p:P) WHERE p.id % 3 = 0 SET p.zeta = p.id")
    g.cypher("MATCH (p:P) WHERE p.id % 4 = 0 SET p.alpha = 'a'")
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Mixed {id: i, k: i})")
    g.cypher("UNWIND ['x', 'y', '3'] AS s CREATE (:Mixed {id: s, k: s})")
    g.cypher("MATCH (d:Doc), (p:P) WHERE d.n % 60 = p.id % 60 AND d.n < 120 CREATE (d)-[:CITES {w: d.n}]->(p)")
    g.create_index("P", "city")
    return g


def test_a_reopen_answers_as_the_graph_did_before_its_save(tmp_path):
    root = str(tmp_path / "g")
    g = build(root)
    want = answers(g)
    assert want[0][1] == [{"n": 317}] and want[0][3] == [] and want[0][5] == []
    assert want[1][4] == [{"name": "p7"}] and want[1][5] == []
    g.save()
    g.close()
    assert os.path.exists(os.path.join(root, "CURRENT"))
    assert answers(tessel.load(root)) == want


def test_an_edit_and_a_save_after_a_reopen_keep_answering(tmp_path):
    root = str(tmp_path / "g")
    g = build(root)
    g.save()
    g.close()
    edits = [
        "CREATE (:Doc {id: 'd600', n: 600})",
        "MATCH (d:Doc {id: 'd317'}) SET d.n = -317",
        "MATCH (d:Doc {id: 'd5'}) DETACH DELETE d",
        "MATCH (p:P {id: 250}) SET p.beta = true, p.city = 'c3'",
        "CREATE (:Mixed {id: 'z', k: 'z'})",
    ]
    reference = build(str(tmp_path / "ref"))
    g = tessel.open(root)
    for s in edits:
        g.cypher(s)
        reference.cypher(s)
    checks = [("MATCH (d:Doc {id: $i}) RETURN d.n AS n", {"i": i}) for i in ["d600", "d317", "d5", "d6"]]
    checks += [("MATCH (p:P {id: 250}) RETURN keys(p) AS k, p.city AS c", {}),
               ("MATCH (p:P) WHERE p.city = 'c3' RETURN count(p) AS c", {}),
               ("MATCH (m:Mixed {id: 'z'}) RETURN m.k AS k", {}),
               ("MATCH (d:Doc) RETURN count(d) AS c", {})]

    def same(handle):
        for q, p in checks:
            assert handle.cypher(q, params=p).to_list() == reference.cypher(q, params=p).to_list(), (q, p)

    same(g)
    g.save()
    g.close()
    same(tessel.load(root))
