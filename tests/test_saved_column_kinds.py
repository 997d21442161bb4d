"""Column stores are written one layer each, their Mixed columns as narrow
as the values they hold allow, when a disk graph publishes a generation
(save, enable_disk_mode, compact) and when a durable graph replays its log.
Nothing a reader sees changes: the same values and kinds before and after
the save, a reopen and a replay."""

import re

import pandas as pd
import pytest

import tessel

# N.x holds only integers once the node holding a float is gone; N.y holds
# integers and texts; N.z has gaps; every Gone node is deleted.
WRITES = [
    "UNWIND range(1, 2000) AS i CREATE (:N {id: i, x: i, y: CASE WHEN i % 2 = 0 THEN i ELSE 'odd' END, "
    "z: CASE WHEN i % 3 = 0 THEN null ELSE i * 1.5 END})",
    "CREATE (:N {id: 0, x: 0.5})",
    "MATCH (n:N {id: 0}) DELETE n",
    "MATCH (n:N) WHERE n.id > 1990 SET n.x = n.x + 1",
    "CREATE (:Gone {id: 1, w: 1}), (:Gone {id: 2, w: 'a'})",
    "MATCH (n:Gone) DELETE n",
    "MATCH (a:N {id: 1}), (b:N {id: 2}) CREATE (a)-[:R]->(b)",
]

READS = [
    "MATCH (n:N) RETURN n.id AS id, n.x AS x, n.y AS y, n.z AS z ORDER BY id",
    "MATCH (n:N) WHERE n.x = 1995 RETURN n.id AS id",
    "MATCH (n:Gone) RETURN count(n) AS c",
    "MATCH (n:N) RETURN sum(n.x) AS s, count(n.z) AS c",
]


def seen(g):
    rows = [g.cypher(q).to_list() for q in READS]
    # Values with their Python kinds, so 3 and 3.0 do not pass for each other.
    typed = [[{k: (type(v).__name__, v) for k, v in r.items()} for r in rs] for rs in rows]
    kinds = re.findall(r'<prop name="(\w+)" type="([^"]+)"', g.describe(types=["N"]))
    return typed, kinds


def heap_bytes(g):
    return g.graph_info()["columnar_heap_bytes"]


def written(g):
    for w in WRITES:
        g.cypher(w)
    return g


@pytest.fixture
def twin():
    """The same writes on a memory graph, never saved: its x column is Mixed."""
    return written(tessel.KnowledgeGraph())


@pytest.mark.parametrize("publish", ["save", "enable_disk_mode", "compact"])
def test_a_published_generation_holds_narrow_columns_and_reads_the_same(tmp_path, twin, publish):
    path = str(tmp_path / "g")
    if publish == "enable_disk_mode":
        g = written(tessel.KnowledgeGraph())
        before, held = seen(g), heap_bytes(g)
        g.enable_disk_mode(path=path)
    else:
        g = written(tessel.KnowledgeGraph(storage="disk", path=path))
        before, held = seen(g), heap_bytes(g)
        if publish == "save":
            g.save()
        else:
            assert g.compact() > 0
    assert before == seen(twin)
    # The graph goes on with the stores as the generation holds them.
    narrowed = heap_bytes(g)
    assert narrowed < held
    assert seen(g) == before
    reopened = tessel.open(path)
    assert seen(reopened) == before
    assert heap_bytes(reopened) <= narrowed
    # Writes after the save land in the narrowed columns as they would anywhere.
    del reopened
    for h in (g, twin):
        h.cypher("MATCH (n:N {id: 5}) SET n.x = 'five', n.y = 2.5")
    assert seen(g) == seen(twin)


REPLAY_WRITER = r"""
import sys
import tessel
g = tessel.open(sys.argv[1], durable="full")
for w in {writes!r}:
    g.cypher(w)
print("committed", flush=True)
sys.stdin.read()
"""


def test_a_durable_graph_replayed_from_its_log_reads_the_same(tmp_path, twin, killed_writer):
    path = str(tmp_path / "g.tqz")
    base = tessel.open(path, durable="full")
    base.cypher("CREATE (:N {id: -1, x: 1, y: 'seed'})")
    base.cypher("MATCH (n:N {id: -1}) DELETE n")
    base.save()
    del base
    killed_writer(REPLAY_WRITER.format(writes=WRITES), path)
    g = tessel.open(path, durable="full")
    assert seen(g) == seen(twin)
    assert heap_bytes(g) < heap_bytes(twin)
    # It saves and reopens as it reads.
    g.save()
    del g
    again = tessel.open(path, durable="full")
    assert seen(again) == seen(twin)


# An integer SET into a float property is stored as a float, whether the
# type's column lives on the heap or in the file of a reopened disk graph;
# every later read, grouping and DISTINCT sees one kind.
FLOAT_COLUMN_READS = [
    "MATCH (p:P) RETURN p.id AS id, p.age AS a ORDER BY id",
    "MATCH (p:P) RETURN p.age % 3 AS k, count(*) AS c ORDER BY c",
    "MATCH (p:P) RETURN p.age + 1 AS k, count(*) AS c ORDER BY k",
    "MATCH (p:P) RETURN p.age * 2 AS k, count(*) AS c ORDER BY k",
    "MATCH (p:P) RETURN toInteger(p.age) AS k, count(*) AS c ORDER BY k",
    "MATCH (p:P) RETURN DISTINCT p.age AS a ORDER BY a",
    "MATCH (p:P) WHERE p.age = 99 AND p.age >= 99.0 RETURN count(*) AS c",
]


def typed_rows(g, q, **options):
    return [{k: (type(v).__name__, v) for k, v in r.items()} for r in g.cypher(q, **options).to_list()]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_an_integer_set_into_a_float_column_reads_as_a_float(tmp_path, storage):
    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root) if storage == "disk" else tessel.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i, age: i * 3.0})")
    if storage == "disk":
        g.save()
        g = tessel.load(root)
    g.cypher("MATCH (p:P) WHERE p.id <= 2 SET p.age = 99")
    g.cypher("MATCH (p:P {id: 3}) SET p += {age: 12}")
    assert typed_rows(g, FLOAT_COLUMN_READS[1]) == [{"k": ("float", 0.0), "c": ("int", 6)}]
    expected = [typed_rows(g, q) for q in FLOAT_COLUMN_READS]
    assert all(kind == "float" for r in expected[0] for kind, _ in [r["a"]])
    for q, rows in zip(FLOAT_COLUMN_READS, expected):
        assert typed_rows(g, q, disable_optimizer=True) == rows, q
    assert re.search(r'<prop name="age" type="Float64"', g.describe(types=["P"]))
    if storage == "disk":
        g.save()
        again = tessel.load(root)
        assert [typed_rows(again, q) for q in FLOAT_COLUMN_READS] == expected


# Every road that writes an integer into a property the type records as
# float64 stores a float: the writer, the node it writes (7 has no age yet, 8
# is new) and the graph the write leaves (the fluent writers answer a copy).
def cypher_writes(*statements):
    def write(g):
        for s in statements:
            g.cypher(s)
        return g

    return write


def upsert(mode, node):
    def write(g):
        g.add_nodes(pd.DataFrame({"id": [node], "age": [99]}), "P", "id", conflict_handling=mode)
        return g

    return write


INTEGER_WRITERS = {
    "SET": (cypher_writes("MATCH (p:P {id: 1}) SET p.age = 99"), 1),
    "SET +=": (cypher_writes("MATCH (p:P {id: 1}) SET p += {age: 99}"), 1),
    "SET =": (cypher_writes("MATCH (p:P {id: 1}) SET p = {age: 99}"), 1),
    "SET on a node without it": (cypher_writes("MATCH (p:P {id: 7}) SET p.age = 99"), 7),
    "REMOVE, then SET": (cypher_writes("MATCH (p:P {id: 1}) REMOVE p.age", "MATCH (p:P {id: 1}) SET p.age = 99"), 1),
    "MERGE ON MATCH SET": (cypher_writes("MERGE (p:P {id: 1}) ON MATCH SET p.age = 99"), 1),
    "MERGE ON CREATE SET": (cypher_writes("MERGE (p:P {id: 8}) ON CREATE SET p.age = 99"), 8),
    "CREATE": (cypher_writes("CREATE (:P {id: 8, age: 99})"), 8),
    "update": (lambda g: g.select("P").where({"id": 1}).update({"age": 99})["graph"], 1),
    "update on a node without it": (lambda g: g.select("P").where({"id": 7}).update({"age": 99})["graph"], 7),
    "calculate": (lambda g: g.select("P").where({"id": 1}).calculate("99", store_as="age"), 1),
    "add_nodes update": (upsert("update", 1), 1),
    "add_nodes replace": (upsert("replace", 1), 1),
    "add_nodes preserve": (upsert("preserve", 7), 7),
    "add_nodes new node": (upsert("update", 8), 8),
}


def float_ages(storage, tmp_path):
    """P.age holds floats (99.0 among them) on nodes 1 to 6; node 7 has none."""
    setup = "UNWIND range(1, 7) AS i CREATE (:P {id: i, age: CASE i WHEN 6 THEN 99.0 WHEN 7 THEN null ELSE i * 3.0 END})"
    if storage == "disk":
        root = str(tmp_path / "g")
        g = tessel.KnowledgeGraph(storage="disk", path=root)
        g.cypher(setup)
        g.save()
        return tessel.load(root)
    g = tessel.KnowledgeGraph()
    g.cypher(setup)
    if storage == "memory":
        return g
    path = str(tmp_path / "g.tqz")
    g.save(path)
    return tessel.load(path, storage=storage)


# add_nodes warns that integers arrived for a float property: they are the point.
@pytest.mark.filterwarnings("ignore:add_nodes. completed with errors. Type mismatch")
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("writer", INTEGER_WRITERS)
def test_an_integer_written_into_a_float_property_reads_as_a_float(tmp_path, writer, storage):
    write, node = INTEGER_WRITERS[writer]
    base = float_ages(storage, tmp_path)
    g = write(base)
    reads = [
        (f"MATCH (p:P {{id: {node}}}) RETURN p.age AS a", [{"a": ("float", 99.0)}]),
        # 99 groups with the 99.0 already held
        ("MATCH (p:P) WHERE p.age >= 99 RETURN p.age AS a, count(*) AS c", [{"a": ("float", 99.0), "c": ("int", 2)}]),
    ]
    for q, rows in reads:
        assert typed_rows(g, q) == rows, q
        assert typed_rows(g, q, disable_optimizer=True) == rows, q
    assert re.search(r'<prop name="age" type="Float64"', g.describe(types=["P"]))
    if storage == "disk":
        if g is base:
            g.save()
            again = tessel.load(str(tmp_path / "g"))
        else:
            # A fluent writer's copy of the reopened graph saves to a file of its own.
            g.save(str(tmp_path / "copy.tqz"))
            again = tessel.load(str(tmp_path / "copy.tqz"))
        for q, rows in reads:
            assert typed_rows(again, q) == rows, q
