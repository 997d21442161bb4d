"""DETACH DELETE of the hubs of a bulk-loaded graph, whose relationship
properties the load keeps in blocks of its own (numbers in blocks shared
between relationships, texts in blocks of their own): a statement that fails
after the delete gives every relationship back with its properties, and the
automatic vacuum after a delete that succeeds keeps every survivor's
properties, relationships and index entries, also through a save and a
reload."""

import numpy as np
import pandas as pd
import pytest

import tessel

PERSONS = 3000
KNOWS = 30000
CITIES = ["Oslo", "Rome", "Lima", "Kyoto"]


def frames():
    rng = np.random.default_rng(5)
    persons = pd.DataFrame(
        {
            "id": np.arange(PERSONS, dtype=np.int64),
            "age": rng.integers(18, 80, PERSONS),
            "city": np.array(CITIES, dtype=object)[rng.integers(0, len(CITIES), PERSONS)],
        }
    )
    src = rng.integers(0, PERSONS, KNOWS)
    # Targets lean towards low ids: the first persons are hubs.
    dst = np.minimum((PERSONS * rng.random(KNOWS) ** 2).astype(np.int64), PERSONS - 1)
    keep = src != dst
    count = int(keep.sum())
    knows = pd.DataFrame(
        {
            "src": src[keep],
            "dst": dst[keep],
            "since": rng.integers(1990, 2000, count),  # few values: blocks shared
            "note": [f"met at a long-named place number {i}" for i in range(count)],
        }
    )
    return persons, knows


def build():
    persons, knows = frames()
    g = tessel.KnowledgeGraph()
    g.add_nodes(persons, "Person", "id")
    g.add_relationships(knows, "KNOWS", "Person", "src", "Person", "dst")
    g.create_index("Person", "city")
    g.create_range_index("Person", "age")
    return g, persons, knows


def relationships(g):
    view = g.cypher("MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a.id, b.id, k.since, k.note")
    return sorted(tuple(row.values()) for row in view)


def people(g):
    view = g.cypher("MATCH (p:Person) RETURN p.id, p.age, p.city")
    return sorted(tuple(row.values()) for row in view)


def expected(persons, knows, gone):
    kept = persons[~persons["id"].isin(gone)]
    rels = knows[~knows["src"].isin(gone) & ~knows["dst"].isin(gone)]
    return (
        sorted(zip(kept["id"].tolist(), kept["age"].tolist(), kept["city"].tolist())),
        sorted(zip(rels["src"].tolist(), rels["dst"].tolist(), rels["since"].tolist(), rels["note"].tolist())),
        kept,
    )


def check_survivors(g, persons, knows, gone):
    want_people, want_rels, kept = expected(persons, knows, gone)
    assert people(g) == want_people
    assert relationships(g) == want_rels
    # The index entries name the survivors, each once.
    for city in CITIES:
        ids = sorted(g.cypher("MATCH (p:Person {city: $c}) RETURN p.id", params={"c": city}).column("p.id"))
        assert ids == sorted(kept[kept["city"] == city]["id"].tolist()), city
    ids = sorted(g.cypher("MATCH (p:Person) WHERE p.age >= 40 AND p.age < 45 RETURN p.id").column("p.id"))
    assert ids == sorted(kept[(kept["age"] >= 40) & (kept["age"] < 45)]["id"].tolist())
    # Each survivor's relationships in both directions, through its id.
    for i in kept["id"].tolist()[:: max(1, len(kept) // 40)]:
        out = g.cypher("MATCH (:Person {id: $i})-[k:KNOWS]->(b) RETURN b.id, k.note", params={"i": i})
        assert sorted(tuple(r.values()) for r in out) == sorted(
            (d, n) for s, d, _, n in want_rels if s == i
        ), i
        incoming = g.cypher("MATCH (:Person {id: $i})<-[k:KNOWS]-(a) RETURN a.id, k.since", params={"i": i})
        assert sorted(tuple(r.values()) for r in incoming) == sorted(
            (s, y) for s, d, y, _ in want_rels if d == i
        ), i


def test_a_failing_statement_after_detaching_loaded_hubs_gives_every_relationship_back():
    g, persons, knows = build()
    before_people, before_rels = people(g), relationships(g)
    with pytest.raises(tessel.KgError, match="division by zero"):
        g.cypher("MATCH (p:Person) WHERE p.id < 300 DETACH DELETE p WITH count(*) AS c RETURN c / 0")
    assert g.graph_info()["auto_vacuums_run"] == 0
    assert people(g) == before_people
    assert relationships(g) == before_rels
    check_survivors(g, persons, knows, [])


def test_the_vacuum_after_detaching_loaded_hubs_keeps_every_survivor_also_after_a_reload(tmp_path):
    g, persons, knows = build()
    gone = list(range(300))
    view = g.cypher("MATCH (p:Person) WHERE p.id < 300 DETACH DELETE p")
    _, want_rels, _ = expected(persons, knows, gone)
    assert view.stats["nodes_deleted"] == 300
    assert view.stats["relationships_deleted"] == len(knows) - len(want_rels)
    # The hubs held far more than the threshold's share of the relationships.
    assert g.graph_info()["auto_vacuums_run"] == 1
    check_survivors(g, persons, knows, gone)

    # The compacted graph takes writes as before: new slots past the live ones.
    g.cypher("MATCH (a:Person {id: 300}), (b:Person {id: 301}) CREATE (a)-[:KNOWS {since: 1, note: 'new'}]->(b)")
    knows = pd.concat([knows, pd.DataFrame({"src": [300], "dst": [301], "since": [1], "note": ["new"]})])
    check_survivors(g, persons, knows, gone)

    path = str(tmp_path / "g.tqz")
    g.save(path)
    reopened = tessel.load(path)
    check_survivors(reopened, persons, knows, gone)

    # A second delete compacts the compacted graph again.
    more = list(range(300, 1500))
    reopened.cypher("MATCH (p:Person) WHERE p.id < 1500 DETACH DELETE p")
    assert reopened.vacuum()["tombstones_removed"] in (0, len(more))
    check_survivors(reopened, persons, knows, gone + more)
