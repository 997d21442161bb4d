"""A first look at tessel: what `make demo` runs."""

import tessel

print(f"tessel {tessel.__version__}")

g = tessel.KnowledgeGraph()
created = g.cypher(
    "CREATE (a:Person {name: 'Alice', age: 30}), (b:Person {name: 'Bob', age: 25}), "
    "(c:Person {name: 'Carol', age: 35}), (a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c), (b)-[:KNOWS]->(c)"
)
print(f"created {created.stats['nodes_created']} nodes and {created.stats['relationships_created']} relationships")
print(g)

people = g.cypher(
    "MATCH (p:Person)-[:KNOWS]->(f:Person) "
    "RETURN p.name AS name, p.age AS age, count(f) AS knows ORDER BY age DESC"
)
print(people)
print("oldest:", people.one())
print("over 28:", g.cypher("MATCH (p:Person) WHERE p.age > $min RETURN count(p)", params={"min": 28}).scalar())
