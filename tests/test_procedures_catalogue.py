"""CALL of catalogue procedures: the listing, YIELD resolution, configuration
checks, the algorithm procedures against their Python methods and networkx,
and that every catalogue row runs or refuses with a message of its own."""

import networkx as nx
import pytest

import tessel


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, title: 'a'}), (b:P {id: 2, title: 'b'}), (c:P {id: 3, title: 'c'}), "
        "(d:Q {id: 4, title: 'd'}), (e:Q {id: 5, title: 'e'}), (f:Q {id: 6, title: 'f'}), "
        "(a)-[:K]->(b), (b)-[:K]->(c), (c)-[:K]->(a), (d)-[:L]->(e), (a)-[:L]->(e)"
    )
    return g


def test_list_procedures_lists_the_catalogue(g):
    names = g.cypher("CALL list_procedures() YIELD name").column("name")
    assert len(names) == 106
    assert (names[0], names[-1]) == ("pagerank", "db.cdc.query")
    row = g.cypher("CALL list_procedures() YIELD name, yield_columns WHERE name = 'pagerank' RETURN yield_columns")
    assert row.scalar() == "node, score"


def test_yield_and_configuration_refusals(g):
    cases = [
        ("CALL pagerank() YIELD Node", "Procedure 'pagerank' does not yield 'Node'. Available: node, score"),
        ("CALL pagerank({tolerence: 0.1})", "CALL pagerank(): unknown config key 'tolerence'. Did you mean 'tolerance'?"),
        ("CALL no_such_thing()", "Unknown procedure 'no_such_thing'"),
        ("CALL list_procedures({x: 1})", "CALL list_procedures: unknown parameter 'x'. Accepted: (none"),
        ("CALL pagerank({where: 'n.id >'})", "invalid `where` predicate 'n.id >'"),
        ("CALL pagerank({where: 'true RETURN n UNION MATCH (m)'})", "did not parse to a condition"),
        ("CALL pagerank({where: 'true RETURN n UNION MATCH (m) RETURN m'})", "RETURN cannot follow RETURN"),
    ]
    for query, text in cases:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(query)
        assert text in str(err.value), query


def test_unknown_type_names_warn_on_an_open_schema(g):
    result = g.cypher("CALL degree({node_type: 'Nope'}) YIELD node RETURN count(node) AS c")
    assert result.scalar() == 0
    assert any("references unknown node type 'Nope'" in w for w in result.warnings)


def test_the_configuration_check_names_the_procedure_as_the_call_wrote_it(g):
    # Lower-cased and without the "tessel." prefix, an alias stays the alias.
    refusals = [
        ("CALL degree_centrality({foo: 1})", "CALL degree_centrality(): unknown config key 'foo'."),
        ("CALL Tessel.Degree_Centrality({foo: 1})", "CALL degree_centrality(): unknown config key 'foo'."),
        ("CALL coreness({normalized: true})", "CALL coreness(): unknown config key 'normalized'."),
        ("CALL dependency_frontier({done: 'n.id = 1', relationship: 'NOPE'})",
         "CALL dependency_frontier(): unknown relationship type 'NOPE'."),
        ("CALL PageRank({foo: 1})", "CALL pagerank(): unknown config key 'foo'."),
    ]
    for query, text in refusals:
        with pytest.raises(tessel.KgError) as err:
            g.cypher(query + " YIELD node RETURN count(*)")
        assert text in str(err.value), query
    warned = g.cypher("CALL louvain_communities({relationship: 'NOPE'}) YIELD node RETURN count(*)").warnings
    assert any(w.startswith("CALL louvain_communities() references unknown relationship type 'NOPE'") for w in warned)
    g.lock_schema()
    with pytest.raises(tessel.KgError) as err:
        g.cypher("CALL closeness_centrality({node_types: ['Nope']}) YIELD node RETURN count(*)")
    assert "CALL closeness_centrality(): unknown node type 'Nope'." in str(err.value)


def scores(result):
    return {r["t"]: r["score"] for r in result.to_list()}


def test_centralities_match_the_graph_methods(g):
    by_call = g.cypher("CALL pagerank() YIELD node, score RETURN node.id AS id, score").to_list()
    by_method = {r["id"]: r["score"] for r in g.pagerank().to_dicts()}
    assert {r["id"]: r["score"] for r in by_call} == pytest.approx(by_method)
    for name in ("degree", "closeness", "betweenness"):
        rows = g.cypher(f"CALL {name}() YIELD node, score RETURN node.title AS t, score").to_list()
        assert len(rows) == 6
    # A scope narrows the nodes the algorithm sees.
    scoped = scores(g.cypher("CALL pagerank({node_type: 'P'}) YIELD node, score RETURN node.title AS t, score"))
    assert sorted(scoped) == ["a", "b", "c"]
    assert sum(scoped.values()) == pytest.approx(1.0)
    where = scores(g.cypher("CALL degree({where: 'n.id > 3'}) YIELD node, score RETURN node.title AS t, score"))
    assert sorted(where) == ["d", "e", "f"]


def test_yielded_columns_bind_the_same_scores_however_they_are_named(g):
    expected = scores(g.cypher("CALL pagerank() YIELD node, score RETURN node.title AS t, score"))
    forms = [
        "CALL pagerank() YIELD score, node RETURN node.title AS t, score",
        "CALL pagerank() YIELD node AS n, score RETURN n.title AS t, score",
        "CALL pagerank() YIELD node, score AS s RETURN node.title AS t, s AS score",
        "CALL pagerank() YIELD * RETURN node.title AS t, score",
        # Each input row is extended by every yielded row.
        "UNWIND [1] AS one CALL pagerank() YIELD node, score RETURN node.title AS t, score + one - one AS score",
    ]
    for text in forms:
        assert scores(g.cypher(text)) == pytest.approx(expected), text
    assert g.cypher("UNWIND [1, 2] AS one CALL pagerank() YIELD node, score RETURN count(*)").scalar() == 12
    # A column left out of YIELD is not bound, even where a later clause
    # binds the name itself.
    rows = g.cypher("CALL pagerank() YIELD node WITH node, 7 AS score RETURN DISTINCT score").column("score")
    assert rows == [7]


@pytest.mark.parametrize("text", [
    "CALL pagerank() YIELD node, score RETURN count(*)",
    "CALL pagerank({node_type: 'P'}) YIELD node RETURN count(*) AS n",
    "CALL betweenness() YIELD score RETURN COUNT(*)",
    "CALL degree({connection_types: ['K']}) YIELD node, score RETURN count(*)",
    "UNWIND [1, 2, 3] AS one CALL pagerank() YIELD node, score RETURN count(*)",
    "UNWIND [] AS one CALL pagerank() YIELD node RETURN count(*)",
    "CALL weakly_connected_components() YIELD node RETURN count(*)",
    "CALL db.labels() YIELD label RETURN count(*) AS n",
])
def test_counted_call_rows_equal_the_rows_built(g, text):
    # The same count with the yielded rows built and handed on (WITH keeps them).
    call, ret = text.rsplit(" RETURN ", 1)
    built = f"{call} WITH * RETURN {ret}" if "UNWIND" not in text else f"{call} WITH one RETURN {ret}"
    want = g.cypher(built, disable_optimizer=True).to_list()
    for options in ({}, {"disable_optimizer": True}):
        assert g.cypher(text, **options).to_list() == want, (text, options)
    assert tessel.KnowledgeGraph().cypher(text).to_list() == [{list(want[0])[0]: 0}]


def test_counted_calls_refuse_as_the_built_ones_do(g):
    for text in ("CALL pagerank({tolerence: 0.1}) YIELD node RETURN count(*)",
                 "CALL pagerank() YIELD Node RETURN count(*)"):
        with pytest.raises(tessel.KgError) as counted:
            g.cypher(text)
        with pytest.raises(tessel.KgError) as built:
            g.cypher(text.replace(" RETURN", " WITH * RETURN"))
        assert str(counted.value) == str(built.value)


def test_connected_components_match_networkx(g):
    rows = g.cypher("CALL weakly_connected_components() YIELD node, component RETURN node.title AS t, component")
    ours = {}
    for r in rows.to_list():
        ours.setdefault(r["component"], set()).add(r["t"])
    ref = nx.Graph()
    ref.add_nodes_from("abcdef")
    ref.add_edges_from([("a", "b"), ("b", "c"), ("c", "a"), ("d", "e"), ("a", "e")])
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.connected_components(ref)))
    only_k = g.cypher("CALL connected_components({relationship: 'K'}) YIELD component RETURN count(DISTINCT component)")
    assert only_k.scalar() == 4  # a-b-c, and d, e, f alone


def test_schema_name_listings(g):
    assert g.cypher("CALL db.labels() YIELD label").column("label") == ["P", "Q"]
    assert g.cypher("CALL db.relationshipTypes() YIELD relationshipType").column("relationshipType") == ["K", "L"]


def test_every_catalogue_row_runs_or_refuses_in_its_own_words(g):
    names = g.cypher("CALL list_procedures() YIELD name").column("name")
    for name in names:
        try:
            g.cypher(f"CALL {name}()")
        except tessel.KgError as err:
            text = str(err)
            # The routers of the embedding and text-index families answer under
            # the node form they route to.
            assert name in text or name.replace("db.", "db.node_", 1) in text, (name, text)
            assert "unreachable" not in text and "not supported yet" not in text, (name, text)


def test_show_procedures_and_functions(g):
    rows = g.cypher("SHOW PROCEDURES YIELD name, mode, signature").to_list()
    assert len(rows) == 106
    modes = [r["mode"] for r in rows]
    assert (modes.count("WRITE"), modes.count("SCHEMA"), modes.count("READ")) == (23, 15, 68)
    assert rows[0]["signature"] == "pagerank(config = {} :: MAP?) :: (node :: ANY?, score :: ANY?)"
    assert g.cypher("SHOW PROCEDURES").columns == ["name", "description", "mode", "worksOnSystem"]
    names = g.cypher("SHOW FUNCTIONS YIELD name, aliases").column("name")
    assert names == sorted(names) and "valid_at" in names
    functions = {r["name"]: r for r in g.cypher("SHOW FUNCTIONS YIELD name, description, signature").to_list()}
    assert functions["elementId"] == {
        "name": "elementId", "description": "Neo4j 5 element identity: an opaque string keyed off the graph slot",
        "signature": "elementId(entity :: NODE | RELATIONSHIP) :: STRING?"}
    with pytest.raises(tessel.KgError, match="SHOW FUNCTIONS does not yield 'nme'. Available: name, category"):
        g.cypher("SHOW FUNCTIONS YIELD nme")


def test_show_procedures_describes_each_procedure():
    rows = {r["name"]: r for r in tessel.KnowledgeGraph().cypher("SHOW PROCEDURES").to_list()}
    assert rows["pagerank"] == {"name": "pagerank", "description": "Compute PageRank centrality for all nodes",
                                "mode": "READ", "worksOnSystem": False}
    described = {
        "connected_components":
            "Find weakly connected components. Optional {node_type, relationship} scoping to a subgraph.",
        "self_loop": "Rule: nodes of {type} with a self-loop via {edge}",
        "cluster": "Cluster nodes by spatial location or numeric properties (DBSCAN/K-means). Reads from preceding "
                   "MATCH.",
        "list_procedures": "List all available procedures",
        "kg_knn": "Spatial: k nearest nodes of {target_type} to ({lat}, {lon})",
        "db.cdc.current": "Cursor addressing the newest published change \u2014 the position to start from to see "
                          "only future changes",
        "db.cdc.enable": "Start change data capture on this graph, or reconfigure a running log in place. Params: "
                         "{capacity} (events retained, default 65536), {enrichment} ('off' = after-image only, the "
                         "default, or 'full'). Every omitted key takes its default. Refused in storage='disk'.",
        "db.cdc.disable": "Stop change data capture and discard the log. Idempotent; 'wasEnabled' reports whether it "
                          "was running.",
        "table.upsert": "Atomic keyed row upsert into a list-of-maps property: replaces the first row whose {key} "
                        "cell matches row[key], else appends. Engine-side read-modify-write.",
        "table.delete": "Atomic keyed row delete from a list-of-maps property: removes every row whose {key} cell "
                        "equals {value}. Engine-side read-modify-write.",
        "db.ontology.declare": "Declare the ontology (classes, relationships, closed_labels, enforcement): {ontology: "
                               "<map or JSON string>} or the document's own keys. Stored data is checked first: an "
                               "error-level rule it already breaks refuses the declaration (the per-rule report is "
                               "the error text); warn-level findings come back in warnings. Refused on a server whose "
                               "operator locked the ontology (--ontology)",
        "db.ontology.clear": "Remove the declared ontology entirely (managed labels are withdrawn). Refused on a "
                             "server whose operator locked the ontology (--ontology)",
        "db.temporal.declare": (
            "Declare which two properties (from, to) bound a node label's or relationship type's validity "
            "interval, and whether the to day belongs to it (convention 'closed') or ends it ('half_open'), with "
            "an optional empty_when: 'to_before_from' under 'closed' that keeps a row whose to is the day before "
            "its from as an empty interval; validates every stored bound and counts rows whose end meets another "
            "row's start. A relationship uses its source's source_type declaration first, the unkeyed one "
            "otherwise"),
        "db.temporal.undeclare": (
            "Remove one validity-interval declaration (node, or relationship with optional source_type). "
            "Relationships a removed source_type declaration covered fall to the unkeyed declaration without "
            "being re-validated; a bound it cannot read then surfaces as the error of the query that filters on "
            "it"),
    }
    for name, text in described.items():
        assert rows[name]["description"] == text, name
    assert rows["ontology_audit"]["description"].startswith(
        "Scorecard: one row per declared node/edge ontology check, identified by entity_kind plus rule")


@pytest.fixture
def docs():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'x'}), (:Doc {id: 2, body: 'y'}), (:Note {id: 3, body: 'z'})")
    g.set_embeddings("Doc", "body", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    return g


@pytest.mark.parametrize(
    "call, message",
    [
        ("CALL db.node_embeddings.drop({type: '', text_column: 'body'})",
         "CALL db.node_embeddings.drop: 'type' must be a non-empty string, got String"),
        ("CALL db.node_embeddings.drop({type: null, text_column: 'body'})",
         "CALL db.node_embeddings.drop: 'type' must be a non-empty string, got Null"),
        ("CALL db.node_embeddings.drop({type: 3, text_column: 'body'})",
         "CALL db.node_embeddings.drop: 'type' must be a non-empty string, got Int64"),
        ("CALL db.node_embeddings.query({text_column: 'body'})",
         "CALL db.node_embeddings.query: 'vector' must be a numeric list"),
        ("CALL db.node_embeddings.query({text_column: 'body', vector: ['1']})",
         "CALL db.node_embeddings.query: 'vector' must be a numeric list"),
        ("CALL db.node_embeddings.query({text_column: 'body', type: 'Doc', types: ['Doc'], vector: [1, 0]})",
         "CALL db.node_embeddings.query: 'type' and 'types' are mutually exclusive; name one node type, or a list "
         "of them"),
        ("CALL db.node_embeddings.query({text_column: 'body', types: 'Doc', vector: [1, 0]})",
         "CALL db.node_embeddings.query: 'types' must be a list of node types, got String"),
        ("CALL db.node_embeddings.query({text_column: 'body', types: ['Doc', ''], vector: [1, 0]})",
         "CALL db.node_embeddings.query: 'types' must hold non-empty strings, got String"),
        ("CALL db.node_embeddings.query({text_column: 'body', types: [], vector: [1, 0]})",
         "CALL db.node_embeddings.query: 'types' is empty; name at least one node type, or omit it to rank every "
         "'body' store"),
        ("CALL db.relationship_embeddings.query({text_column: 'body', types: 7, vector: [1, 0]})",
         "CALL db.relationship_embeddings.query: 'types' must be a list of relationship types, got Int64"),
        ("MATCH (n:Doc) WITH collect(n) AS ns CALL db.node_embeddings.embed({text_column: 'body', nodes: ns}) "
         "YIELD embedded RETURN embedded",
         "CALL db.node_embeddings.embed: missing parameter 'type'"),
        ("MATCH (n:Note) WITH collect(n) AS ns CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', "
         "nodes: ns}) YIELD embedded RETURN embedded",
         "CALL db.node_embeddings.embed: nodes[0] has type 'Note', expected 'Doc'"),
        ("MATCH (n:Note) WITH collect(n) AS ns CALL db.node_embeddings.embed({types: ['Doc', 'Card'], "
         "text_column: 'body', nodes: ns}) YIELD embedded RETURN embedded",
         "CALL db.node_embeddings.embed: nodes[0] has type 'Note', expected one of Card, Doc"),
        ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', nodes: [n, n]}) "
         "YIELD embedded RETURN embedded",
         "CALL db.node_embeddings.embed: node Doc:1 appears more than once (nodes[0] and nodes[1])"),
    ],
)
def test_argument_readers_name_the_procedure_parameter_and_kind(docs, call, message):
    with pytest.raises(tessel.KgError) as refused:
        docs.cypher(call)
    assert message in str(refused.value)


def test_an_unscoped_algorithm_under_a_deadline_refuses_to_scan_a_graph_over_two_million_nodes():
    import numpy as np
    import pandas as pd

    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(2_000_001)}), "P", "id")
    count = "CALL {}() YIELD node RETURN count(*) AS c"
    for name in ("degree", "connected_components", "label_propagation", "weakly_connected_components"):
        with pytest.raises(tessel.KgError) as refused:
            g.cypher(count.format(name), timeout_ms=600_000)
        assert str(refused.value).endswith(
            f"CALL {name}() on a graph with 2000001 nodes would scan the whole graph. Scope it with {{node_type: "
            "'...', where: '...'}, try a smaller graph, or pass timeout_ms=0 to override this guard.")
    assert g.cypher(count.format("degree"), timeout_ms=0).scalar() == 2_000_001
    scoped = "CALL degree({node_type: 'P'}) YIELD node RETURN count(*) AS c"
    assert g.cypher(scoped, timeout_ms=600_000).scalar() == 2_000_001
