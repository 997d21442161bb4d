"""Seeded random WHERE conditions over a small graph of mixed values: every
query gives the same rows (or the same error) with the optimizer on, off,
and with each pass that moves conditions into the MATCH disabled alone."""

import random

import pytest

import tessel

SEED = 20261219
QUERIES = 600

PASSES = ["push_where_into_match.1", "fold_or_to_in", "push_where_into_match.2", "anchor_element_id",
          "extract_pushable_rel_predicates"]

# Values a property holds or a condition compares with: numbers of both
# kinds (NaN included), texts, a text that reads as a date, booleans,
# lists, and missing values.
VALUES = ["1", "2", "2.0", "3.5", "-1", "0.0 / 0.0", "'a'", "'ab'", "'b'", "'2020-01-02'", "true", "false",
          "[1, 2]", "[1]", "null"]
CONSTANTS = ["1", "2", "2.0", "3", "-1", "'a'", "'ab'", "'b'", "'2020-01-02'", "true", "[1, 2]", "null",
             "$i", "$s", "$l", "$z"]
PARAMS = {"i": 2, "s": "ab", "l": [1, "a", None], "z": None}
TEXTS = ["'a'", "''", "$s", "1"]
PROPS = ["x", "y"]
OPS = ["=", "<>", "<", "<=", ">", ">="]


# Each test runs on the graph as built and again with the statistics the join
# order reads (nodes per label, label-pair counts) built.
@pytest.fixture(scope="module", params=["as built", "statistics built"])
def graph(request):
    g = build_graph()
    if request.param == "statistics built":
        g.label_pair_counts()
    return g


def build_graph():
    rnd = random.Random(SEED)
    g = tessel.KnowledgeGraph()
    nodes = []
    for i in range(12):
        label = "A" if i % 3 else "B"
        props = [f"id: {i}", f"title: 't{i}'"]
        for p in PROPS:
            v = rnd.choice(VALUES)
            if v != "null":
                props.append(f"{p}: {v}")
        nodes.append(f"(n{i}:{label} {{{', '.join(props)}}})")
    rels = []
    for k in range(18):
        a, b = rnd.randrange(12), rnd.randrange(12)
        typ = rnd.choice(["K", "L"])
        props = [f"{p}: {rnd.choice(VALUES)}" for p in PROPS if rnd.random() < 0.7]
        props = [p for p in props if not p.endswith(": null")]
        rels.append(f"(n{a})-[:{typ} {{{', '.join(props)}}}]->(n{b})")
    g.cypher("CREATE " + ", ".join(nodes + rels))
    return g


def atom(rnd, var, rel=False):
    p = f"{var}.{rnd.choice(PROPS)}"
    c = rnd.choice(CONSTANTS)
    kind = rnd.randrange(10)
    if kind == 0:
        return f"{p} IN [{', '.join(rnd.sample(CONSTANTS[:12], rnd.randrange(4)))}]"
    if kind == 1:
        return f"{p} IS NULL" if rnd.random() < 0.5 else f"{p} IS NOT NULL"
    if kind == 2:
        test = rnd.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"])
        return f"{p} {test} {rnd.choice(TEXTS)}"
    if kind == 3:
        return f"coalesce({p}, {rnd.choice(CONSTANTS[:6])}) {rnd.choice(OPS[2:])} {c}"
    if kind == 4:
        return f"({p} = {c} OR {p} = {rnd.choice(CONSTANTS)})"
    if kind == 5 and rel:
        return f"type({var}) IN ['K', 'X']" if rnd.random() < 0.5 else f"type({var}) <> 'K'"
    if kind == 5:
        return f"elementId({var}) = '{rnd.randrange(14)}'" if rnd.random() < 0.5 else f"id({var}) = {rnd.randrange(14)}"
    if kind == 6:
        return f"({p} IS NULL OR {p} {rnd.choice(OPS[2:])} {c})"
    if kind == 7:
        return f"{p} IN $l"
    if kind == 8 and rnd.random() < 0.3:
        return f"({p} OR false)"  # any value but false or null counts as true
    if rnd.random() < 0.5:
        return f"{c} {rnd.choice(OPS)} {p}"
    return f"{p} {rnd.choice(OPS)} {c}"


def condition(rnd, variables, depth=0):
    if depth < 2 and rnd.random() < 0.55:
        join = rnd.choice([" AND ", " AND ", " OR ", " XOR "])
        left = condition(rnd, variables, depth + 1)
        right = condition(rnd, variables, depth + 1)
        text = f"{left}{join}{right}"
        return f"NOT ({text})" if rnd.random() < 0.15 else f"({text})"
    var, rel = rnd.choice(variables)
    return atom(rnd, var, rel)


def query(rnd):
    shape = rnd.randrange(4)
    if shape == 0:
        return f"MATCH (n:A) WHERE {condition(rnd, [('n', False)])} RETURN n.id AS a"
    if shape == 1:
        where = condition(rnd, [("n", False), ("m", False), ("r", True)])
        return f"MATCH (n)-[r]->(m:A) WHERE {where} RETURN n.id AS a, m.id AS b, id(r) AS r"
    if shape == 2:
        where = condition(rnd, [("m", False), ("r", True)])
        return f"MATCH (n:B) OPTIONAL MATCH (n)-[r:K]-(m) WHERE {where} RETURN n.id AS a, m.id AS b"
    where = condition(rnd, [("m", False), ("n", False)])
    return f"MATCH (n:B) WITH n, n.x AS v MATCH (n)-->(m) WHERE {where} AND m.y = v RETURN n.id AS a, m.id AS b"


def outcome(g, text, **options):
    try:
        rows = g.cypher(text, params=PARAMS, **options).to_list()
    except tessel.KgError as e:
        return ("error", type(e).__name__, str(e))
    return ("rows", sorted(repr(sorted(r.items())) for r in rows))


def test_random_conditions_agree_with_the_unoptimised_plan(graph):
    rnd = random.Random(SEED)
    for _ in range(QUERIES):
        text = query(rnd)
        want = outcome(graph, text, disable_optimizer=True)
        assert outcome(graph, text) == want, text
        for name in PASSES:
            assert outcome(graph, text, disabled_passes=[name]) == want, (name, text)


def join_query(rnd):
    """Runs of MATCH clauses and cyclic patterns, which the join order may
    reorder or rotate, with a condition on the rows they give."""
    shape = rnd.randrange(3)
    if shape == 0:
        where = condition(rnd, [("n", False), ("m", False)])
        return (f"MATCH (n:A) MATCH (m:B) MATCH (n)-[r]->(x) WITH n, m, x WHERE {where} "
                "RETURN n.id AS a, m.id AS b, x.id AS c")
    if shape == 1:
        where = condition(rnd, [("a", False), ("b", False)])
        pin = rnd.randrange(12)
        cycle = rnd.choice([f"(a:A)-[:K]->(b:B {{id: {pin}}})-[]->(c)-[]->(a)",
                            f"(a:A)-[]->(c)-[]->(b:B {{id: {pin}}})-[:L]->(a)"])
        return f"MATCH {cycle} WITH a, b, c WHERE {where} RETURN a.id AS a, b.id AS b, c.id AS c"
    where = condition(rnd, [("a", False), ("r", True)])
    return (f"MATCH (c:B {{id: {rnd.randrange(12)}}}) MATCH (a:A)-[r]-(b) MATCH (c)--(a) WITH a, b, c, r "
            f"WHERE {where} RETURN a.id AS a, b.id AS b, c.id AS c")


def test_match_runs_and_cycles_agree_with_the_unoptimised_plan(graph):
    rnd = random.Random(SEED + 1)
    for _ in range(QUERIES // 4):
        text = join_query(rnd)
        assert outcome(graph, text) == outcome(graph, text, disable_optimizer=True), text
