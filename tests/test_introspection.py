"""Read-only descriptions of a graph: the schema overview, relationship
types, property and neighbour summaries, and the schema listings CALL reads."""

import pytest

import tessel
from tessel import KnowledgeGraph


def people():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Ann', color: 'red'}), (b:Person {id: 2, title: 'Bo', color: 'red'}), "
        "(c:Person {id: 3, title: 'Cy'}), (k:Company {id: 10, title: 'Acme'}), "
        "(a)-[:KNOWS {since: 2001}]->(b), (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(a), (a)-[:WORKS_AT]->(k)"
    )
    return g


def rows(g, query):
    return [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in g.cypher(query).to_list()]


def test_schema_overview_counts_orders_and_hides_bookkeeping_types():
    empty = KnowledgeGraph().schema()
    assert empty == {"node_types": {}, "connection_types": {}, "indexes": [], "node_count": 0, "edge_count": 0}

    g = people()
    g.cypher("CREATE (:B {id: 1}), (:AB {id: 1}), (:A {id: 1})")
    g.set_recipe("r", "q", "Q", "MATCH (n) RETURN n", recipe_description="R")
    s = g.schema()
    assert list(s["node_types"]) == ["A", "AB", "B", "Company", "Person"]
    assert s["node_types"]["Person"]["count"] == 3
    assert s["node_count"] == 7
    assert s["edge_count"] == 4
    assert list(s["connection_types"]) == ["KNOWS", "WORKS_AT"]
    knows = s["connection_types"]["KNOWS"]
    assert knows["count"] == 3 and knows["source_types"] == ["Person"] and knows["target_types"] == ["Person"]
    assert list(knows["properties"]) == ["since"]
    assert g.relationship_types() == g.connection_types()
    assert g.relationship_types()[1] == {
        "type": "WORKS_AT",
        "count": 1,
        "source_types": ["Person"],
        "target_types": ["Company"],
    }


def test_schema_index_texts():
    g = people()
    g.create_index("Person", "color")
    g.create_range_index("Person", "id")
    g.create_composite_index("Person", ["title", "color"])
    texts = g.schema()["indexes"]
    assert "Person.color" in texts and "Person.id [range]" in texts
    assert any(t.startswith("Person.(") and ", " in t for t in texts)
    assert texts == sorted(texts)


def test_properties_overview():
    g = people()
    p = g.properties("Person")
    assert list(p) == ["type", "title", "id", "color"]
    assert p["type"] == {"type": "str", "non_null": 3, "unique": 1, "approx": False, "values": ["Person"]}
    assert p["color"]["non_null"] == 2 and p["color"]["unique"] == 1 and p["color"]["values"] == ["red"]
    assert p["color"]["approx"] is False

    capped = g.properties("Person", max_values=2)["title"]
    assert capped["unique"] == 3 and capped["approx"] is True and "values" not in capped
    unbounded = g.properties("Person", max_values=0)["title"]
    assert unbounded["unique"] == 3 and unbounded["approx"] is False and "values" not in unbounded

    g.cypher("CREATE (:M {id: 1, v: 1}), (:M {id: 2, v: 'x'})")
    g.cypher("CREATE (:N {id: 1, f: $f})", params={"f": float("nan")})
    assert g.properties("M")["v"]["type"] == "mixed"
    nan_only = g.properties("N")["f"]
    assert nan_only["non_null"] == 0 and "values" not in nan_only

    with pytest.raises(tessel.ArgumentError, match="Node type 'Nobody' not found"):
        g.properties("Nobody")


def test_neighbors_schema():
    g = people()
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(a)")
    n = g.neighbors_schema("Person")
    assert n["outgoing"] == [
        {"connection_type": "KNOWS", "target_type": "Person", "count": 4},
        {"connection_type": "WORKS_AT", "target_type": "Company", "count": 1},
    ]
    assert n["incoming"] == [{"connection_type": "KNOWS", "source_type": "Person", "count": 4}]
    assert g.neighbors_schema("Company") == {
        "outgoing": [],
        "incoming": [{"connection_type": "WORKS_AT", "source_type": "Person", "count": 1}],
    }
    g.cypher("CREATE (:Lonely {id: 1})")
    assert g.neighbors_schema("Lonely") == {"outgoing": [], "incoming": []}
    with pytest.raises(tessel.ArgumentError, match="Node type 'Ghost' not found"):
        g.neighbors_schema("Ghost")


def test_index_and_constraint_listings():
    g = people()
    assert rows(g, "CALL db.indexes() YIELD name RETURN name") == []
    g.create_composite_index("Person", ["title", "color"])
    g.create_index("Person", "id")
    g.create_range_index("Person", "id")
    listed = rows(g, "CALL db.indexes() YIELD name, type, properties, state RETURN name, type, properties, state")
    assert listed[0][0].startswith("Person.(") and "," in listed[0][0] and ", " not in listed[0][0]
    assert listed[0][1] == "PROPERTY" and listed[0][3] == "ONLINE"
    assert listed[1:] == [("Person.id", "PROPERTY", ["id"], "ONLINE"), ("Person.id", "RANGE", ["id"], "ONLINE")]

    g.cypher("CREATE CONSTRAINT a_name FOR (n:Person) REQUIRE n.email IS UNIQUE")
    g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.title IS NOT NULL")
    listed = rows(g, "CALL db.constraints() YIELD name, type, entityType RETURN name, type, entityType")
    assert ("a_name", "UNIQUENESS", "NODE") in listed
    assert ("Person.title", "NODE_PROPERTY_EXISTENCE", "NODE") in listed
    assert [r[0] for r in listed] == sorted(r[0] for r in listed)

    # A unique property that is also required is one NODE_KEY row.
    g.cypher("MATCH (n:Person) SET n.email = toString(n.id) + '@x'")
    g.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS NOT NULL")
    listed = rows(g, "CALL db.constraints() YIELD name, type RETURN name, type")
    assert ("a_name", "NODE_KEY") in listed
    assert not any(t == "NODE_PROPERTY_EXISTENCE" and n.endswith("email") for n, t in listed)


def test_schema_property_procedures():
    g = KnowledgeGraph()
    g.cypher("CREATE (a:A {id: 1}), (b:B {id: 2}), (c:C {id: 3}), (d:D {id: 4}), (e:E {id: 5})")
    g.cypher(
        "MATCH (a:A), (b:B), (c:C), (d:D), (e:E) "
        "CREATE (a)-[:R {w: 1, x: 'y'}]->(c), (b)-[:R {w: 2, x: 'z'}]->(d), (a)-[:R {w: 3, x: 'q'}]->(e)"
    )
    apoc = rows(g, "CALL apoc.meta.relTypeProperties() YIELD sourceNodeLabels, targetNodeLabels RETURN *")
    assert len(apoc) == 12  # 2 sources x 3 targets x 2 properties
    plain = rows(g, "CALL DB.SCHEMA.RELTYPEPROPERTIES() YIELD relType, propertyName RETURN relType, propertyName")
    assert plain == [(":`R`", "w"), (":`R`", "x")]
    nodes = rows(g, "CALL db.schema.nodeTypeProperties() YIELD nodeType, propertyName RETURN nodeType, propertyName")
    assert (":`A`", None) in nodes  # a type without properties is one row without a property name


def test_sample_of_a_type_and_of_the_selection():
    g = people()
    rows_ = g.sample("Person").to_list()
    assert [r["title"] for r in rows_] == ["Ann", "Bo", "Cy"] and g.sample("Person").to_list() == rows_
    assert list(rows_[0]) == ["type", "title", "id", "color"] and rows_[2]["color"] is None
    assert len(g.sample("Person", 2).to_list()) == 2 and g.sample("Person", 0).to_list() == []
    selected = g.select("Person")
    assert [r["id"] for r in selected.sample(2, 10).to_list()] == [1, 2]
    assert len(selected.sample().to_list()) == 3
    g.cypher("MATCH (n:Person {id: 1}) DETACH DELETE n")
    assert [r["id"] for r in g.sample("Person").to_list()] == [2, 3]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.sample(), "sample() requires either a selection or a node_type argument"),
        (lambda g: g.sample("Person", -1), "sample() n=-1 is negative; a sample count must be 0 or more"),
        (lambda g: g.sample(-2), "sample() node_type=-2 is negative; a sample count must be 0 or more"),
        (lambda g: g.sample(1.5), "sample() first argument must be a node type (str) or count (int)"),
        (lambda g: g.sample("Nope"), "Node type 'Nope' not found"),
        (lambda g: g.neighbors_schema("Nope"), "Node type 'Nope' not found"),
        (lambda g: g.properties("Nope"), "Node type 'Nope' not found"),
    ],
)
def test_sample_refusals(call, message):
    with pytest.raises(tessel.ArgumentError) as caught:
        call(people())
    assert str(caught.value) == "Invalid argument: " + message


def test_node_rows_take_a_large_single_type_sample_s_columns_from_the_type():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 60) AS i CREATE (:T {id: i, a: i})")
    g.cypher("CREATE (:T {id: 100, b: 'late'})")
    few = g.sample("T", 50).to_list()
    assert list(few[0]) == ["type", "title", "id", "a"]
    many = g.sample("T", 51).to_list()
    assert list(many[0]) == ["type", "title", "id", "a", "b"] and many[0]["b"] is None
    with pytest.raises(TypeError):
        g.sample("T", "3")
