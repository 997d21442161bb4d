"""describe(): the graph's self-description for agents, at every schema size
and on every surface (Python, the command line, the session)."""

import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import tessel
from tessel import KnowledgeGraph


def typed_graph(n_types, per_type=1):
    g = KnowledgeGraph()
    if n_types:
        parts = [f"(:T{i:05d} {{id: {j}, title: 't{j}'}})" for i in range(n_types) for j in range(per_type)]
        g.cypher("CREATE " + ", ".join(parts))
    return g


def people():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Ann', age: 30, nick: 'O\\'Brien'}), (b:Person {id: 2, title: 'Bo', age: 41}), "
        "(c:Company {id: 10, title: 'Acme'}), (a)-[:KNOWS {since: 2001}]->(b), (a)-[:WORKS_AT]->(c)"
    )
    return g


@pytest.mark.parametrize(
    "n_types, tier_marker",
    [(0, "<types>"), (15, "<types>"), (16, '<types count="16">'), (201, 'shown="50"'), (5001, "<type_distribution>")],
)
def test_overview_tier_by_schema_size(n_types, tier_marker):
    g = typed_graph(n_types)
    g.set_recipe("r", "q", "Q", "MATCH (n) RETURN n", recipe_description="R")  # never counted
    text = g.describe()
    root = ET.fromstring(text)
    assert root.tag == "graph" and root.get("tessel_version") == tessel.__version__
    assert tier_marker in text
    if n_types < 16:
        assert len(root.find("types").findall("type")) == n_types
    elif n_types == 201:
        assert '<more count="151"' in text
    elif n_types == 5001:
        assert root.get("types") == str(n_types + 1)  # the recipe type is in the distribution
        sizes = root.find("type_distribution/by_size").attrib
        assert sum(int(v) for v in sizes.values()) == n_types + 1


def test_small_overview_details_every_type():
    g = people()
    root = ET.fromstring(g.describe())
    assert root.get("nodes") == "3" and root.get("edges") == "2"
    types = {t.get("name"): t for t in root.find("types")}
    assert list(types) == ["Company", "Person"]
    person = types["Person"]
    assert person.get("count") == "2"
    props = {p.get("name"): p.attrib for p in person.find("properties")}
    assert props["age"]["vals"] == "30|41" and "coverage" not in props["age"]
    assert props["nick"]["coverage"] == "50%"
    assert person.find("example").get("query") == "MATCH (n:Person {id: 1}) RETURN n"
    outs = [(o.get("type"), o.get("target"), o.get("count")) for o in person.find("connections").findall("out")]
    assert outs == [("KNOWS", "Person", "1"), ("WORKS_AT", "Company", "1")]
    assert [n.get("id") for n in person.find("samples")] == ["1", "2"]
    conns = {c.get("type"): c.attrib for c in root.find("connections")}
    assert conns["KNOWS"] == {"type": "KNOWS", "count": "1", "from": "Person", "to": "Person", "properties": "since:Int64"}
    hints = [e.tag for e in root.find("extensions")]
    assert hints == ["algorithms", "rules", "cypher", "fluent_api", "connections", "temporal", "bug_report", "indexing"]
    assert root.find("conventions").text == "All nodes have .id and .title"


def test_graph_overview_inventory_and_hint():
    g = typed_graph(16)
    g.cypher("MATCH (n:T00003) CREATE (n)-[:LINK]->(:T00003 {id: 99})")
    text = g.describe()
    root = ET.fromstring(text)
    inventory = root.find("types").text.strip().split(", ")
    assert inventory[0] == "T00003[vs,vl]" and len(inventory) == 16
    assert len(root.find("exploration_hints/disconnected")) == 10
    assert root.find("hint").text == (
        "Use describe(types=['TypeName']) for properties, samples. "
        "Use describe(connections=['CONN_TYPE']) for edge property stats and samples."
    )


def test_names_with_markup_characters_are_escaped():
    g = KnowledgeGraph()
    g.cypher('CREATE (a:`A<&"B` {id: 1, `k<y`: "v&\\"w"})-[:`R&<`]->(b:`A<&"B` {id: 2})')
    g.set_instructions("a < b")
    text = g.describe()
    root = ET.fromstring(text)
    assert "  <instructions>a &lt; b</instructions>" in text
    assert root.find("types/type").get("name") == 'A<&"B'
    assert root.find("connections/conn").get("from") == 'A<&"B'
    detail = ET.fromstring(g.describe(types=['A<&"B']))
    assert detail.find("type/properties/prop").get("name") == "k<y"
    assert detail.find("type/example").get("query") == 'MATCH (n:`A<&"B` {id: 1}) RETURN n'
    deep = ET.fromstring(g.describe(connections=["R&<"]))
    assert deep.find("connection_type").get("name") == "R&<"


def test_type_detail_lists_a_small_types_connections_in_name_order():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (p:P {id: 1}), (x:X {id: 2}), (y:Y {id: 3}), (z:Y {id: 4}),"
        " (p)-[:A_REL]->(x), (p)-[:B_REL]->(y), (p)-[:B_REL]->(z)"
    )
    outs = ET.fromstring(g.describe(types=["P"])).findall("type/connections/out")
    assert [(o.get("type"), o.get("count")) for o in outs] == [("A_REL", "1"), ("B_REL", "2")]


def test_types_detail_and_missing_type():
    g = people()
    root = ET.fromstring(g.describe(types=["Person", "Person"]))
    assert [t.get("name") for t in root.findall("type")] == ["Person", "Person"]
    assert root.attrib == {"tessel_version": tessel.__version__}
    assert "age" in g.describe(types=[]) and g.describe(types=[]).startswith('<graph tessel_version="')

    g.cypher("CREATE (:person {id: 5})")
    with pytest.raises(tessel.ArgumentError) as err:
        g.describe(types=["Company", "Persn"])
    assert "Node type 'Persn' not found. Did you mean 'Person'? Available: Company, Person, person" in str(err.value)

    lower = KnowledgeGraph()
    lower.cypher("CREATE (:person {id: 1})")
    with pytest.raises(tessel.ArgumentError) as err:
        lower.describe(types=["Person"])
    assert str(err.value) == "Invalid argument: Node type 'Person' not found. Did you mean 'person'? Available: person"

    big = typed_graph(101)
    with pytest.raises(tessel.ArgumentError) as err:
        big.describe(types=["T0000X"])
    assert str(err.value).endswith("101 types in graph \u2014 use describe(type_search='t0000x') to search.")


def test_tracks():
    g = people()
    assert KnowledgeGraph().describe(connections=True) == "<connections/>\n"
    track = g.describe(connections=True)
    assert track.startswith("<connections>\n") and '<conn type="WORKS_AT" count="1" from="Person" to="Company"/>' in track
    assert g.describe(connections=False) == g.describe()

    detail = ET.fromstring(g.describe(connections=["KNOWS"]))
    knows = detail.find("KNOWS")
    assert knows.get("count") == "1"
    assert knows.find("endpoints/pair").attrib == {"from": "Person", "to": "Person", "count": "1"}
    assert knows.find("properties/prop").attrib == {
        "name": "since", "type": "int", "non_null": "1", "unique": "1", "vals": "2001"}
    assert knows.find("samples/edge").attrib == {"from": "Person:1", "to": "Person:2", "since": "2001"}
    assert g.describe(connections=[]) == "<connections>\n</connections>\n"
    with pytest.raises(tessel.ArgumentError) as info:
        g.describe(connections=["LIKES"])
    assert str(info.value) == "Invalid argument: Connection type 'LIKES' not found. Available: KNOWS, WORKS_AT"

    search = g.describe(type_search="PERS")
    assert search.startswith('<type_search pattern="PERS" matches="1" depth="1">') and search.endswith("</type_search>")
    assert '<connected depth="1">' in search and '<type name="Company" count="1">' in search
    none = g.describe(type_search="zzz")
    assert "<no_matches/>" in none and "    Person (2)" in none
    both = g.describe(type_search="comp", connections=True)
    assert "</type_search><connections>" in both

    with pytest.raises(TypeError, match="connections must be bool or list of strings"):
        g.describe(connections="KNOWS")


def test_skills_recipes_and_instructions_sections():
    g = people()
    g.set_skill("triage", "First line\nsecond line. More.", "body")
    for name in ("a", "b", "c"):
        g.set_recipe("audit", name, "Q", "MATCH (n) RETURN n", recipe_description="Audits things. In depth.")
    g.set_recipe("report", "x", "Q", "MATCH (n) RETURN n", recipe_description="Reports")
    g.set_instructions("only for tools", channel="tools")
    text = g.describe()
    root = ET.fromstring(text)
    assert root.find("instructions") is None
    assert root.find("skills/skill").attrib == {"name": "triage", "description": "First line second line."}
    recipes = [(r.get("name"), r.get("queries"), r.get("description")) for r in root.find("recipes")]
    assert recipes == [("audit", "3", "Audits things."), ("report", "1", "Reports")]
    assert "TesselRecipe" not in root.find("types").get("count", "") and len(root.find("types")) == 2


def test_command_line_and_session(tmp_path):
    g = people()
    path = tmp_path / "g.tqz"
    g.save(str(path))
    cli = [str(Path(sys.executable).with_name("tessel"))]
    done = subprocess.run(cli + ["describe", str(path), "--types", "Company"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert ET.fromstring(done.stdout).find("type").get("name") == "Company"
    hint = subprocess.run(cli + ["describe", str(path)], capture_output=True, text=True).stdout
    assert "tessel describe GRAPH --connections for all connection types" in hint
    missing = subprocess.run(cli + ["describe", str(path), "--types", "Nope"], capture_output=True, text=True)
    assert missing.returncode == 1 and "Node type 'Nope' not found." in missing.stderr

    session = subprocess.run(
        cli + ["session", str(path)],
        input='{"op":"describe","types":"Person"}\n{"op":"describe","types":["Nope"]}\n',
        capture_output=True, text=True,
    )
    first, second = map(json.loads, session.stdout.splitlines())
    assert first["ok"] and ET.fromstring(first["description"]).find("type").get("name") == "Person"
    assert second["error"].startswith("describe failed: Node type 'Nope' not found.")


def test_query_references():
    g = KnowledgeGraph()
    overview = g.describe(cypher=True)
    root = ET.fromstring(overview)
    assert root.tag == "cypher" and len(root.find("clauses")) == 26
    assert root.find("hint").text == "Use describe(cypher=['MATCH','cluster','spatial',...]) for detailed docs with examples."
    assert g.describe(cypher=[]) == overview
    topics = ET.fromstring(g.describe(cypher=["match", "Order By", "offset", "coreness", "node_semantic"]))
    assert [e.tag for e in topics] == ["MATCH", "ORDER_BY", "ORDER_BY", "k_core", "topic"]
    with pytest.raises(tessel.ArgumentError, match="Unknown Cypher topic 'Bogus'. Available: MATCH, WHERE"):
        g.describe(cypher=["SET", "Bogus"])

    fluent = ET.fromstring(g.describe(fluent=True))
    assert fluent.tag == "fluent_api" and len(fluent.findall("group")) == 17
    assert sum(len(grp) for grp in fluent.findall("group")) == 86
    extend = fluent.find(".//method[@sig=\"extend(other, conflict_handling='update')\"]")
    assert extend.text == ("Merge another in-memory KnowledgeGraph into this one in place (node identity (type,id); "
                           "unions secondary labels; dedups edges on (type,src,tgt)). Returns a report dict.")
    sections = ET.fromstring(g.describe(fluent=["SELECT", "where", "temporal"]))
    assert [e.tag for e in sections] == ["selection", "selection", "temporal"]
    assert len(sections[2].find("rules")) == 4
    with pytest.raises(tessel.ArgumentError, match="Unknown fluent API topic 'Bar'. Available: select, where"):
        g.describe(fluent=["select", "Bar"])
    both = g.describe(cypher=["SET"], fluent=["subgraph"])
    assert both.startswith("<cypher>") and "</cypher>\n<fluent_api>" in both


def test_supporting_types_fold_into_their_parent():
    g = typed_graph(16)
    g.cypher("CREATE (:Note {id: 1}), (:Note {id: 2}), (:Note {id: 3}), (:Part {id: 1}), (:Step {id: 1}), "
             "(:Step {id: 2}), (:Tag {id: 1})")
    g.cypher("CREATE (:Place {id: 1, lat: 1.0, lon: 2.0, shape: 'POINT (2 1)'})")
    g.set_spatial("Place", location=("lat", "lon"))
    for child in ("Part", "Step", "Tag"):
        g.set_parent_type(child, "T00000")
    g.set_parent_type("Place", "Note")
    g.build_text_index("Note", "title")
    text = g.describe()
    root = ET.fromstring(text)
    types = root.find("types")
    assert types.get("core") == "17" and types.get("supporting") == "4" and types.get("count") is None
    lines = types.text.strip().split(", ")
    assert "T00000[vs,vl] +3" in lines
    assert not any(line.startswith(("Part[", "Step[", "Tag[", "Place[")) for line in lines)
    assert any(line.startswith("Note[vs,vl,loc") and line.endswith(" +1") for line in lines)  # the child's flags

    detail = ET.fromstring(g.describe(types=["T00000"])).find("type")
    assert detail.find("supporting").text == "Step[vs,vl], Part[vs,vl], Tag[vs,vl]"  # largest first, then by text
    note = ET.fromstring(g.describe(types=["Note"])).find("type")
    assert [t.get("text_col") for t in note.findall("text_index")] == ["title"]
    place = ET.fromstring(g.describe(types=["Place"])).find("type")
    assert place.find("spatial").attrib == {"location": "lat,lon"}


def test_connections_name_their_relationship_text_indexes():
    g = people()
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 2002, note: 'old friends'}]->(b)")
    g.cypher("CALL db.relationship_text_index.build({type: 'KNOWS', text_column: 'note'})")
    conns = {c.get("type"): c.attrib for c in ET.fromstring(g.describe()).find("connections")}
    assert conns["KNOWS"]["text_index"] == "note" and "text_index" not in conns["WORKS_AT"]
    detail = ET.fromstring(g.describe(connections=["KNOWS"])).find("KNOWS")
    assert [t.get("text_col") for t in detail.findall("text_index")] == ["note"]


def test_extension_hints_follow_the_text_indexes_and_embedding_stores():
    def hints(g):
        return [(e.tag, e.get("hint")) for e in ET.fromstring(g.describe()).find("extensions")
                if e.tag in ("lexical", "hybrid", "semantic")]

    lexical_node = ("text_bm25(n, 'prop', 'query text') \u2014 BM25 relevance of the node's indexed text; 0.0 = indexed "
                    "but shares no word with the query, null = no document for that row. Build with "
                    "build_text_index(node_type, property).")
    lexical_rel = ("relationships: text_bm25(r, 'prop', 'query text') over an index built with CALL "
                   "db.relationship_text_index.build({type:'T', text_column:'prop'})")
    hybrid_node = ("score_fuse(text_bm25(n, 'prop', $q), vector_score(n, 'col_emb', $qv)) \u2014 one score from both "
                   "lanes (weights: a trailing list, e.g. [0.7, 0.3]). A lane that cannot see a row scores null and "
                   "drops out of the average rather than zeroing it; all lanes absent = null. Rank with ORDER BY "
                   "\u2026 DESC LIMIT k.")
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, title: 'graph stores'})-[:CITES {note: 'see also'}]->(:Doc {id: 2, title: 'b'})")
    assert hints(g) == []
    # Relationship text indexes only: the relationship text alone.
    g.cypher("CALL db.relationship_text_index.build({type: 'CITES', text_column: 'note'})")
    assert hints(g) == [("lexical", lexical_rel)]
    g.build_text_index("Doc", "title")
    assert hints(g) == [("lexical", lexical_node + "; " + lexical_rel)]
    # Node text indexes with a node embedding store: lexical, hybrid, then semantic.
    g.set_node_embeddings("Doc", "title", {1: [0.1, 0.2], 2: [0.3, 0.4]})
    assert [tag for tag, _ in hints(g)] == ["lexical", "hybrid", "semantic"]
    assert hints(g)[1] == ("hybrid", hybrid_node)


def test_type_search_folds_every_letter_of_pattern_and_name():
    g = KnowledgeGraph()
    g.cypher("CREATE (:`Ärzte` {id: 1}), (:Person {id: 2}), (:SalesPerson {id: 3}), (:person_role {id: 4}), "
             "(:`Wärme` {id: 5})")

    def matches(pattern):
        search = g.describe(type_search=pattern)
        return sorted(re.findall(r'<match name="([^"]+)"', search))

    assert matches("PERSON") == ["Person", "SalesPerson", "person_role"]
    # A name is found by its own spelling and by any case of it.
    assert matches("Ärzte") == matches("ärz") == matches("ÄRZTE") == ["Ärzte"]
    assert matches("är") == matches("ÄR") == ["Wärme", "Ärzte"]
    assert g.describe(type_search="ÄR").startswith('<type_search pattern="ÄR" matches="2" depth="1">')


def test_describe_help_text_opens_with_its_summary_line():
    first = KnowledgeGraph.describe.__doc__.split("\n")[0]
    assert first == "Return an XML description of this graph for AI agents (progressive disclosure)."


def test_set_instructions_chains_and_an_empty_text_removes_the_channel():
    g = KnowledgeGraph()
    assert g.set_instructions("first") is g
    assert g.set_instructions("for tools", channel="mcp") is g
    assert ET.fromstring(g.describe()).find("instructions").text == "first"
    g.set_instructions("")  # the default channel only
    assert ET.fromstring(g.describe()).find("instructions") is None
    g.set_instructions("back")
    assert ET.fromstring(g.describe()).find("instructions").text == "back"
    with pytest.raises(TypeError):
        g.set_instructions(None)
    assert ET.fromstring(g.describe()).find("instructions").text == "back"


def test_inferred_shapes_name_their_value_types():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, a: [1, 2], b: [], c: {x: 's', y: [1.5]}, d: [[[[1]]]], e: [true]})")
    props = {p.get("name"): p for p in ET.fromstring(g.describe(types=["P"])).iter("prop")}
    expected = {
        "a": "list<integer>",
        "b": "list<?>",
        "c": "map{x: string, y: list<float>}",
        "d": "list<list<list<list<...>>>>",
        "e": "list<boolean>",
    }
    for name, shape in expected.items():
        assert props[name].get("shape") == shape, name
        assert props[name].get("shape_inferred") == "true"
