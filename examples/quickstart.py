"""A first look at tessel: what `make demo` runs."""

import tessel

print(f"tessel {tessel.__version__}")

g = tessel.KnowledgeGraph()
print(g)

# Writing statements (CREATE, SET) are not wired into this build yet, so the
# demo queries rows it builds inside the statement itself.
people = g.cypher(
    "UNWIND $people AS p RETURN p.name AS name, p.age AS age ORDER BY age DESC",
    params={"people": [{"name": "Alice", "age": 30}, {"name": "Bob", "age": 25}, {"name": "Carol", "age": 35}]},
)
print(people)
print("oldest:", people.one())
print("mean age:", g.cypher("UNWIND $ages AS a RETURN avg(a) AS mean", params={"ages": people.column("age")}).scalar())
