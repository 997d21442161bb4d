"""The rule procedures behind CALL: structural rules, the relationship rules
with and without parameters, outline, kg_knn, the ontology audit and its
listings, and db.ontology.declare/show/clear."""

import pytest

import tessel


def call_error(g, query):
    with pytest.raises(tessel.KgError) as err:
        g.cypher(query)
    return str(err.value)


def titles(g, query, *columns):
    rows = g.cypher(query).to_list()
    if len(columns) == 1:
        return [r[columns[0]] for r in rows]
    return [tuple(r[c] for c in columns) for r in rows]


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (x:P {id: 1, title: 'x', name: ''}), (y:P {id: 1, title: 'y', name: ' '}), (z:P {id: 2, title: 'x'}),"
        " (w:P {id: 3, title: 'w', name: 'w'}), (q:Q {id: 9, title: 'q'}),"
        " (x)-[:E]->(y), (y)-[:E]->(x), (x)-[:E]->(y), (z)-[:E]->(z), (z)-[:E]->(z), (q)-[:E]->(w)"
    )
    return g


def test_structural_rules(g):
    q = "CALL {}({}) YIELD {} RETURN {}"
    assert titles(g, q.format("orphan_node", "{type: 'P', direction: 'out'}", "node", "node.title AS t"), "t") == ["w"]
    assert titles(g, q.format("orphan_node", "{type: 'P'}", "node", "node.title AS t"), "t") == []
    assert titles(g, q.format("orphan_node", "{type: 'P', link_type: 'NONE'}", "node", "node.title AS t"), "t") == [
        "x", "y", "x", "w"
    ]
    assert titles(g, q.format("self_loop", "{type: 'P', edge: 'E'}", "node", "node.title AS t"), "t") == ["x"]
    # x->y twice and y->x once: one row per qualifying x->y edge, smaller index first.
    pairs = titles(g, q.format("cycle_2step", "{type: 'P', edge: 'E'}", "node_a, node_b",
                               "node_a.title AS a, node_b.title AS b"), "a", "b")
    assert pairs == [("x", "y"), ("x", "y")]
    assert titles(g, q.format("duplicate_id", "{type: 'P'}", "node", "node.title AS t"), "t") == ["x", "y"]
    assert titles(g, q.format("duplicate_title", "{type: 'P'}", "node", "node.id AS t"), "t") == [1, 2]
    assert titles(g, q.format("null_property", "{type: 'P', property: 'name'}", "node", "node.title AS t"), "t") == [
        "x", "x"
    ]
    rows = g.cypher("CALL parallel_edges({edge: 'E'}) YIELD a, b, count RETURN a.title AS a, b.title AS b, count")
    assert sorted((r["a"], r["b"], r["count"]) for r in rows.to_list()) == [("x", "y", 2), ("x", "x", 2)] or sorted(
        (r["a"], r["b"], r["count"]) for r in rows.to_list()) == sorted([("x", "y", 2), ("x", "x", 2)])


def test_rule_parameter_and_yield_messages(g):
    cases = [
        ("CALL orphan_node({type: 'P', direction: 'OUT'}) YIELD node",
         "CALL orphan_node: invalid direction 'OUT'. Use 'in', 'out', or 'both'."),
        ("CALL self_loop({type: 5, edge: 'E'}) YIELD node", "CALL self_loop: parameter 'type' must be a string, got Int64(5)"),
        ("CALL self_loop({type: 'Ghost', edge: 'E'}) YIELD node", "Type 'Ghost' has no nodes in this graph"),
        ("CALL type_domain_violation() YIELD source, target",
         "CALL type_domain_violation: missing required parameter 'edge'. Use map syntax \u2014 e.g. CALL "
         "type_domain_violation({edge: 'X'}). Accepted parameters \u2014 required: [edge, expected_source]."),
        ("CALL inverse_violation({rel_a: 'E', rel_b: 'E'}) YIELD a", "CALL inverse_violation: must YIELD 'b'. Got [\"a\"]."),
        ("CALL outline({root: 1}) YIELD node",
         "CALL outline: missing required parameter 'edge'. Use map syntax \u2014 e.g. CALL outline({edge: 'X'}). "
         "Accepted parameters \u2014 required: [root, edge], optional: [root_type, max_depth]."),
        ("CALL outline({edge: 'E'}) YIELD node", "CALL outline: missing required parameter 'root'"),
        ("CALL outline({edge: 'E', root: 3, max_depth: 2.0}) YIELD node",
         "CALL outline: 'max_depth' must be an integer, got Float64"),
        ("CALL outline({edge: 'E', root: 3, max_depth: -1}) YIELD node", "CALL outline: 'max_depth' must be non-negative"),
        ("CALL outline({edge: 'E', root: 1}) YIELD node",
         "CALL outline: root 1 is ambiguous; pass root_type to select one node"),
        ("CALL outline({edge: 'E', root: 77, root_type: 'P'}) YIELD node",
         "CALL outline: no node with id 77 and root_type 'P'"),
        ("CALL kg_knn({lat: '52', lon: 4, target_type: 'P'}) YIELD node",
         "CALL kg_knn: parameter 'lat' must be numeric, got String(\"52\")"),
        ("CALL kg_knn({lon: 4})",
         "CALL kg_knn: missing required parameter 'lat'. Accepted parameters \u2014 required: [lat, lon, target_type], "
         "optional: [k]."),
    ]
    for query, text in cases:
        assert text in call_error(g, query), query


def test_relationship_rules_with_parameters():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:T {id: 1}), (b:T {id: 2}), (c:T {id: 3}), (d:S {id: 4}),"
        " (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(c), (d)-[:R]->(a)"
    )
    rows = g.cypher("CALL transitivity_violation({rel: 'R'}) YIELD a, b, c, rule AS r "
                    "RETURN a.id AS a, b.id AS b, c.id AS c, r")
    assert sorted((x["a"], x["b"], x["c"], x["r"]) for x in rows.to_list()) == [(1, 2, 3, "R"), (4, 1, 2, "R")]
    rows = g.cypher("CALL inverse_violation({rel_a: 'R', rel_b: 'R'}) YIELD a, b RETURN a.id AS a, b.id AS b")
    assert sorted((x["a"], x["b"]) for x in rows.to_list()) == [(1, 2), (2, 3), (4, 1)]
    card = "CALL cardinality_violation({{type: 'T', edge: 'R'{}}}) YIELD node, count RETURN node.id AS n, count"
    assert titles(g, card.format(", min: 1"), "n", "count") == []
    assert sorted(titles(g, card.format(", max: 0"), "n", "count")) == [(1, 1), (2, 1), (3, 1)]
    assert titles(g, card.format(", min: 'x', max: 2.9"), "n", "count") == []
    dom = g.cypher("CALL type_domain_violation({edge: 'R', expected_source: 'T'}) YIELD source, target, rule "
                   "RETURN source.id AS s, rule")
    assert dom.to_list() == [{"s": 4, "rule": "R"}]
    # T is recorded on both sides of R, S only as a source.
    text = call_error(g, "CALL missing_inbound_edge({type: 'S', edge: 'R'}) YIELD node")
    assert text.endswith(
        "DirectionMismatch in CALL missing_inbound_edge: 'R' flows [\"S\", \"T\"] \u2192 [\"T\"] \u2014 'S' is on the "
        "source side. Use missing_required_edge with the same parameters instead.")
    assert titles(g, "CALL missing_required_edge({type: 'T', edge: 'R'}) YIELD node RETURN node.id AS n", "n") == []


def test_outline_walks_breadth_first():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:D {id: 7}), (b:D {id: 'b'}), (c:D {id: 'c'}), (e:F {id: 7}),"
        " (a)-[:HAS]->(b), (a)-[:HAS]->(c), (b)-[:HAS]->(c), (c)-[:HAS]->(a)"
    )
    q = ("CALL outline({{edge: 'HAS', root: 7, root_type: 'D'{}}}) YIELD node, depth, parent_id, node_id_type, "
         "parent_type RETURN node.id AS id, depth, parent_id, node_id_type, parent_type")
    rows = g.cypher(q.format("")).to_list()
    assert [(r["id"], r["depth"], r["parent_id"]) for r in rows] == [(7, 0, None), ("b", 1, 7), ("c", 1, 7)]
    assert rows[0]["parent_type"] is None and rows[1]["parent_type"] == "D"
    assert rows[1]["node_id_type"] == "String"
    assert [r["id"] for r in g.cypher(q.format(", max_depth: 0")).to_list()] == [7]


def test_kg_knn_orders_by_distance():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:C {id: 1, lat: 52.37, lon: 4.9}), (:C {id: 2, lat: 51.92, lon: 4.48}),"
        " (:C {id: 3, lat: 'x', wkt: 'POINT(4.9 52.37)'}), (:C {id: 4, lat: 'x'})"
    )
    g.set_spatial("C", location=("lat", "lon"), geometry="wkt")
    rows = g.cypher("CALL kg_knn({lat: 52.37, lon: 4.9, target_type: 'C', k: 2.9}) YIELD node, distance_m "
                    "RETURN node.id AS id, distance_m").to_list()
    # Equal distances: the higher node index first.
    assert [(r["id"], r["distance_m"]) for r in rows] == [(3, 0.0), (1, 0.0)]
    one = g.cypher("CALL kg_knn({lat: 52, lon: 4, target_type: 'C', k: -5}) YIELD node, distance_m RETURN node.id AS id")
    assert one.column("id") == [2]


ONTOLOGY = {
    "classes": {
        "Doc": {"required_properties": ["name"]},
        "Brief": {"is_a": "Doc", "property_types": {"year": "int"}},
        "Person": {},
    },
    "relationships": {
        "CITES": {"domain": "Doc", "range": "Doc", "required_properties": ["weight", "since"],
                  "property_types": {"weight": "float"}, "exempt": {"required_properties": ["Person"]}},
        "KNOWS": {"symmetric": True, "domain": "Person", "cardinality": {"max": 1}},
    },
}


@pytest.fixture
def kg():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (d:Doc {id: 1, name: 'd'}), (c:Brief {id: 2, year: 'old'}), (p:Person {id: 3}), (q:Person {id: 4}),"
        " (d)-[:CITES {weight: 1.0, since: 2020}]->(c), (c)-[:CITES {weight: 'heavy'}]->(d), (p)-[:CITES]->(d),"
        " (p)-[:KNOWS]->(q), (p)-[:KNOWS]->(d)"
    )
    g.define_ontology(ONTOLOGY)
    return g


def test_declaration_wide_forms_label_each_row(kg):
    rows = kg.cypher("CALL type_domain_violation() YIELD source, target, rule RETURN source.id AS s, rule").to_list()
    assert rows == [{"s": 3, "rule": "CITES.domain"}]
    rows = kg.cypher("CALL inverse_violation() YIELD a, b, rule RETURN a.id AS a, b.id AS b, rule").to_list()
    assert sorted((r["a"], r["b"], r["rule"]) for r in rows) == [(3, 1, "KNOWS.symmetric"), (3, 4, "KNOWS.symmetric")]
    rows = kg.cypher("CALL cardinality_violation() YIELD node, count, rule RETURN node.id AS n, count, rule")
    assert rows.to_list() == [{"n": 3, "count": 2, "rule": "KNOWS.cardinality"}]
    assert "must YIELD 'target'" in call_error(kg, "CALL type_range_violation() YIELD source")
    # Without an ontology the parameterised form reports the missing parameter.
    plain = tessel.KnowledgeGraph()
    assert "missing required parameter 'edge'" in call_error(plain, "CALL type_domain_violation() YIELD source, target")


def test_ontology_audit_scorecard(kg):
    rows = {r["rule"]: r for r in kg.cypher("CALL ontology_audit()").to_list()}
    assert set(rows["CITES.domain"]) == {"entity_kind", "rule", "severity", "violations", "exempted", "total", "pct",
                                         "domain_class", "property"}
    assert (rows["CITES.domain"]["violations"], rows["CITES.domain"]["total"], rows["CITES.domain"]["pct"]) == (1, 3, 33.3)
    # Two edges lack a required property; the one from a Person is exempt.
    req = rows["CITES.required_properties"]
    assert (req["violations"], req["exempted"], req["total"]) == (1, 1, 3)
    assert rows["CITES.property_types"]["violations"] == 1
    assert (rows["Doc.required_properties"]["violations"], rows["Doc.required_properties"]["total"]) == (1, 2)
    assert rows["Brief.property_types"]["violations"] == 1
    assert rows["KNOWS.cardinality"]["total"] == 2 and rows["KNOWS.cardinality"]["entity_kind"] == "edge"
    assert all(r["domain_class"] is None and r["property"] is None for r in rows.values())
    census = kg.cypher("CALL ontology_audit({by: 'property'}) YIELD rule, property, violations "
                       "WHERE rule = 'CITES.required_properties' RETURN property, violations").to_list()
    # The edge lacking both is exempt: only the one lacking `since` counts.
    assert census == [{"property": "weight", "violations": 0}, {"property": "since", "violations": 1}]
    by_class = kg.cypher("CALL ontology_audit({by: 'domain_class'}) YIELD rule, domain_class, violations "
                         "WHERE rule = 'CITES.domain' RETURN domain_class, violations").to_list()
    assert by_class == [{"domain_class": "Person", "violations": 1}]
    assert call_error(kg, "CALL ontology_audit({by: 'Property'})").endswith(
        "CALL ontology_audit(): invalid 'by' value 'Property'. Valid values: domain_class, property.")
    assert "unknown parameter 'group'" in call_error(kg, "CALL ontology_audit({group: 1})")
    assert call_error(tessel.KnowledgeGraph(), "CALL ontology_audit()").endswith(
        "ontology_audit: no ontology declared \u2014 define one with define_ontology()")


def test_property_violation_listings(kg):
    nodes = kg.cypher("CALL node_property_violation() YIELD node, class, check, property, properties "
                      "RETURN node.id AS n, class, check, properties").to_list()
    # Brief inherits Doc's required name; a Brief node fails under both classes.
    assert nodes == [
        {"n": 2, "class": "Brief", "check": "required_properties", "properties": ["name"]},
        {"n": 2, "class": "Brief", "check": "property_types", "properties": ["year"]},
        {"n": 2, "class": "Doc", "check": "required_properties", "properties": ["name"]},
    ]
    edges = kg.cypher("CALL edge_property_violation() YIELD source, check, properties, exempt "
                      "RETURN source.id AS s, check, properties, exempt").to_list()
    assert edges == [
        {"s": 2, "check": "required_properties", "properties": ["since"], "exempt": False},
        {"s": 3, "check": "required_properties", "properties": ["weight", "since"], "exempt": True},
        {"s": 2, "check": "property_types", "properties": ["weight"], "exempt": False},
    ]
    assert "takes no parameters" in call_error(kg, "CALL node_property_violation({x: 1})")


def test_ontology_declare_show_and_clear():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    shown = g.cypher("CALL db.ontology.show()").to_list()
    assert shown == [{"ontology": None, "locked": False, "enforcement": "advisory"}]
    declared = g.cypher("CALL db.ontology.declare({ontology: '{\"classes\": {\"P\": {}, \"Q\": {}}}'}) "
                        "YIELD declared, warnings RETURN declared, warnings")
    row = declared.to_list()[0]
    assert row["declared"] is True
    assert any("'Q' is concrete but no node type" in w for w in row["warnings"])
    assert any("'Q' is concrete but no node type" in w for w in declared.warnings)
    assert sorted(g.ontology()["classes"]) == ["P", "Q"]
    g.cypher("CALL db.ontology.declare({classes: {P: {}}})")
    shown = g.cypher("CALL db.ontology.show() YIELD ontology RETURN ontology").scalar()
    assert shown == g.ontology() and sorted(shown["classes"]) == ["P"]
    cases = [
        ("CALL db.ontology.declare({ontology: 5})", "CALL db.ontology.declare: 'ontology' must be a map or a JSON string"),
        ("CALL db.ontology.declare({ontology: {}, version: 1})", "not both"),
        ("CALL db.ontology.declare({ontology: '{'})", "CALL db.ontology.declare: ontology JSON parse:"),
        ("CALL db.ontology.declare({clases: {}})", "CALL db.ontology.declare: "),
    ]
    for query, text in cases:
        assert text in call_error(g, query), query
    assert sorted(g.ontology()["classes"]) == ["P"]
    assert g.cypher("CALL db.ontology.clear() YIELD cleared").scalar() is True
    assert g.ontology() is None
    assert g.cypher("CALL db.ontology.clear() YIELD cleared").scalar() is False


def test_table_upsert_and_delete():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Shop {id: 's1', title: 'S', stock: [{sku: 1, n: 1}, 7, {sku: 1, n: 2}]}), (:Shop {id: 's2'})")
    up = "CALL table.upsert({{type: 'Shop', id: '{}', property: 'stock', key: 'sku', row: {}}}) YIELD action, rows"
    assert g.cypher(up.format("s1", "{sku: 1, n: 9}")).to_list() == [{"action": "updated", "rows": 3}]
    assert g.cypher(up.format("s1", "{sku: 1.0, n: 5}")).to_list() == [{"action": "inserted", "rows": 4}]
    assert g.cypher(up.format("s2", "{sku: 2}")).to_list() == [{"action": "inserted", "rows": 1}]
    stock = g.cypher("MATCH (s:Shop {id: 's1'}) RETURN s.stock").scalar()
    assert stock == [{"sku": 1, "n": 9}, 7, {"sku": 1, "n": 2}, {"sku": 1.0, "n": 5}]
    rows = g.cypher("CALL table.delete({type: 'Shop', id: 's1', property: 'stock', key: 'sku', value: 1}) "
                    "YIELD removed, rows").to_list()
    assert rows == [{"removed": 2, "rows": 2}]
    # A node reference in a stored row becomes the node's title.
    g.cypher("MATCH (s:Shop {id: 's1'}) CALL table.upsert({type: 'Shop', id: 's2', property: 'stock', key: 'sku', "
             "row: {sku: 3, by: s}}) YIELD action RETURN action")
    assert g.cypher("MATCH (s:Shop {id: 's2'}) RETURN s.stock").scalar() == [{"sku": 2}, {"by": "S", "sku": 3}]
    g.cypher("MATCH (s:Shop {id: 's1'}) SET s.note = 'x'")
    cases = [
        ("CALL table.delete({type: 'Shop', id: 's1', property: 'note', key: 'sku', value: 1})",
         "table procedure target 'note' holds String \u2014 expected a list of maps"),
        ("CALL table.delete({type: 'Shop', id: 'nope', property: 'stock', key: 'sku', value: 1})",
         "CALL table.delete: no Shop node with id nope"),
        ("CALL table.upsert({type: 'Shop', id: 's1', property: 'stock', key: 'sku', row: 5})",
         "CALL table.upsert: 'row' must be a map, got Int64"),
        ("CALL table.upsert({type: 'Shop', id: 's1', property: 'stock', key: 'sku', row: {n: 1}})",
         "CALL table.upsert: the row carries no 'sku' cell to key on"),
        ("CALL table.upsert({type: 'Shop', property: 'stock', key: 'sku', row: {n: 1}})",
         "CALL table.upsert: missing parameter 'id'"),
    ]
    for query, text in cases:
        assert text in call_error(g, query), query
    assert g.cypher("MATCH (s:Shop {id: 's1'}) RETURN s.note").scalar() == "x"


def test_schema_listings_and_property_statistics():
    g = tessel.KnowledgeGraph()
    assert g.cypher("CALL db.graph_stats()").to_list() == [
        {"node_count": 0, "edge_count": 0, "label_count": 0, "relationship_type_count": 0}]
    viz = g.cypher("CALL db.schema.visualization() YIELD nodes, relationships RETURN size(nodes) AS n, "
                   "size(relationships) AS r").to_list()
    assert viz == [{"n": 0, "r": 0}]
    g.cypher("CREATE (:A {id: 1, v: 1}), (:A {id: 2, v: 1.0}), (:A {id: 3, v: '1'}), (:A {id: 4}), (:B {id: 5, v: 'x'}),"
             " (:B {id: 6, v: 'x'})")
    g.cypher("MATCH (a:A {id: 1}), (b:B {id: 5}) CREATE (a)-[:R]->(b)")
    assert g.cypher("CALL db.graph_stats()").to_list() == [
        {"node_count": 6, "edge_count": 1, "label_count": 2, "relationship_type_count": 1}]
    assert g.cypher("CALL db.schema() YIELD nodeType, properties RETURN nodeType, properties").to_list() == [
        {"nodeType": "A", "properties": ["v"]}, {"nodeType": "B", "properties": ["v"]}]
    labels = g.cypher("CALL db.schema.visualization() YIELD nodes, relationships "
                      "RETURN [n IN nodes | n.name] AS names, [r IN relationships | type(r)] AS types").to_list()
    assert labels == [{"names": ["A", "B"], "types": ["R"]}]
    stats = g.cypher("CALL db.property_stats({node_type: 'A', property: 'v'})").to_list()
    assert stats == [{"value_count": 3, "null_count": 1, "distinct_count": 3}]
    assert g.cypher("CALL db.property_uniqueness({node_type: 'A', property: 'v'})").to_list() == [
        {"is_unique": True, "violation_count": 0, "distinct_count": 3}]
    assert g.cypher("CALL db.property_uniqueness({node_type: 'B', property: 'v'})").to_list() == [
        {"is_unique": False, "violation_count": 1, "distinct_count": 1}]
    assert g.cypher("CALL db.property_stats({node_type: 'Ghost', property: 'v'})").to_list() == [
        {"value_count": 0, "null_count": 0, "distinct_count": 0}]
    assert "db.property_stats() requires a `node_type` string param" in call_error(
        g, "CALL db.property_stats({node_type: 1, property: 'v'})")
    assert "db.property_stats() requires a `property` string param" in call_error(
        g, "CALL db.property_stats({node_type: 'A'})")


def test_code_graph_procedures():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:File {id: 'src/a.py'}), (b:File {id: 'src/b.py'}), (t1:File {id: 'tests/t1.py', is_test: true}),"
        " (t2:File {id: 'tests/t2.py', is_test: true}),"
        " (b)-[:IMPORTS]->(a), (t1)-[:IMPORTS]->(a), (t2)-[:IMPORTS]->(b), (t2)-[:IMPORTS]->(t1),"
        " (m:Function {id: 'pkg.mod.main'}), (i:Function {id: 'pkg.C.__init__'}), (l:Function {id: 'pkg.mod.main_loop'}),"
        " (u:Function {id: 'pkg.used'}), (p:Function {id: 'pkg.pub', visibility: 'pub'}),"
        " (l)-[:CALLS]->(u), (x:Function {id: 'pkg.x', revs: ['v1', 'v2'], rev_fp: [1, 2], title: 'x', file_path: 'p.py'}),"
        " (y:Function {id: 'pkg.y', revs: ['v2'], rev_fp: [1]}), (z:Function {id: 'pkg.z', revs: ['v1'], rev_fp: [1]})"
    )
    q = "CALL affected_tests({{files: {}{}}}) YIELD test_file, depth RETURN test_file, depth"
    assert g.cypher(q.format("['src/a.py']", "")).to_list() == [
        {"test_file": "tests/t1.py", "depth": 1}, {"test_file": "tests/t2.py", "depth": 2}]
    assert g.cypher(q.format("\"['src/a.py']\"", ", max_depth: 1.9")).to_list() == [{"test_file": "tests/t1.py", "depth": 1}]
    assert g.cypher(q.format("'src/a.py'", ", max_depth: -3")).to_list() == []
    assert "parameter 'files' must be a list of file paths (got Int64(3))." in call_error(
        g, "CALL affected_tests({files: 3}) YIELD depth")
    dead = g.cypher("CALL dead_code({exclude_public: true}) YIELD node RETURN node.id AS id").column("id")
    assert dead == ["pkg.mod.main_loop", "pkg.x", "pkg.y", "pkg.z"]
    diff = g.cypher("CALL rev_diff({from: 'v1', to: 'v2', node_type: 'Function'}) "
                    "YIELD bucket, qualified_name, file RETURN bucket, qualified_name, file").to_list()
    assert diff == [
        {"bucket": "added", "qualified_name": "pkg.y", "file": None},
        {"bucket": "changed", "qualified_name": "pkg.x", "file": "p.py"},
        {"bucket": "removed", "qualified_name": "pkg.z", "file": None},
    ]
    assert g.cypher("CALL rev_diff({from: 'v1', to: 'v2'}) YIELD bucket, name WHERE bucket = 'changed' "
                    "RETURN name").scalar() == "x"
    assert 'revision "v9" is not present in this graph. Available revs: [v1, v2].' in call_error(
        g, "CALL rev_diff({from: 'v9', to: 'v2'})")
    assert "has no `revs` property" in call_error(g, "CALL rev_diff({from: 'v1', to: 'v2', node_type: 'File'})")
    stats = g.cypher("CALL refresh_stats() YIELD src_type, edge_type, tgt_type, count").to_list()
    assert {"src_type": "File", "edge_type": "IMPORTS", "tgt_type": "File", "count": 4} in stats


def test_declared_required_relationship_reports_a_class_that_was_never_a_source():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1}), (:Bot {id: 2})-[:WORKS_AT]->(:Org {id: 3})")
    g.define_ontology({"classes": {"Person": {}, "Bot": {}, "Org": {}},
                       "relationships": {"WORKS_AT": {"domain": "Person", "range": "Org", "required": True}}})
    rows = g.cypher("CALL missing_required_edge() YIELD node, rule RETURN node.id AS n, rule").to_list()
    assert rows == [{"n": 1, "rule": "WORKS_AT.required"}]
    # The parameterised form still names the recorded direction.
    assert "DirectionMismatch in CALL missing_required_edge: 'WORKS_AT' flows [\"Bot\"] \u2192 [\"Org\"]" in call_error(
        g, "CALL missing_required_edge({type: 'Person', edge: 'WORKS_AT'}) YIELD node")
