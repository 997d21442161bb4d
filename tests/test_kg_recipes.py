"""Recipes carried by the graph: read-only parameterised queries set, read,
listed, deleted, and moved through JSON catalogues and markdown files."""

import json

import pytest

import tessel
from tessel import KnowledgeGraph

DEFAULT_SCHEMA = {"type": "object", "properties": {}, "required": [], "additionalProperties": False}
BY_NAME = {"type": "object", "properties": {"n": {"type": "string"}}, "required": ["n"], "additionalProperties": False}


def people():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'})")
    g.set_recipe("people", "all", "All people", "MATCH (p:P) RETURN p.name", recipe_description="About people")
    return g


def test_set_get_list_delete():
    g = KnowledgeGraph()
    assert g.list_recipes() == []
    with pytest.raises(tessel.ArgumentError, match="Invalid argument 'recipe_description': expected a non-empty"):
        g.set_recipe("people", "all", "All people", "MATCH (p:P) RETURN p")
    first = g.set_recipe("people", "all", "All", "MATCH (p:P) RETURN p", recipe_description="About", tool="list-p")
    assert first == {
        "recipe": "people",
        "name": "all",
        "description": "All",
        "parameters": DEFAULT_SCHEMA,
        "cypher": "MATCH (p:P) RETURN p",
        "recipe_description": "About",
        "tool": "list-p",
        "created": True,
    }
    second = g.set_recipe("people", "by_name", "One", "MATCH (p:P {name: $n}) RETURN p", parameters=BY_NAME)
    assert second["recipe_description"] == "About" and second["parameters"] == BY_NAME
    again = g.set_recipe("people", "all", "All", "MATCH (p:P) RETURN p")
    assert again["created"] is False and again["tool"] is None
    g.set_recipe("a", "z", "d", "RETURN 1", recipe_description="A")
    assert [(r["recipe"], r["name"]) for r in g.list_recipes()] == [("a", "z"), ("people", "all"), ("people", "by_name")]
    with pytest.raises(tessel.NodeNotFoundError, match=r'^Node not found: TesselRecipe with id "q/top"$'):
        g.get_recipe("q", "top")
    assert g.delete_recipe("a", "z") is True and g.delete_recipe("a", "z") is False


def query(**extra):
    q = {"description": "Q", "cypher": "MATCH (p:P) RETURN p.name", "parameters": DEFAULT_SCHEMA}
    q.update(extra)
    return q


@pytest.mark.parametrize(
    "catalogue, message",
    [
        ({"2024": {"description": "R", "queries": {"q": query()}}},
         'recipe identifier "2024" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
        ({"sales": {"description": "R"}}, 'recipe "sales": queries must be a non-empty mapping'),
        ({"sales": {"description": "R", "queries": {}}}, 'recipe "sales": queries must be a non-empty mapping'),
        ({"sales": {"description": "R", "queries": {"q": query()}, "owner": "x"}},
         'recipe "sales": unsupported recipe keys: ["owner"]'),
        ({"sales": {"description": "   ", "queries": {"q": query()}}},
         'recipe "sales": description must be a non-empty string'),
        ({"sales": {"description": "R", "queries": {"by_region": query(params={})}}},
         'recipe "sales": query "by_region": unsupported query keys: ["params"]'),
        ({"sales": {"description": "R", "queries": {"by_region": query(description="   ")}}},
         'recipe "sales": query "by_region": description must be a non-empty string'),
        ({"sales": {"description": "R", "queries": {"by_region": query(tool="-x")}}},
         'recipe "sales": query "by_region": tool name "-x" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$'),
        ({"sales": {"description": "R", "queries": {"1q": query()}}},
         'recipe "sales": query identifier "1q" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
        ({"a": {"description": "A", "queries": {"q1": query(tool="lookup")}},
          "b": {"description": "B", "queries": {"q2": query(tool="lookup")}}},
         'tool name "lookup" is claimed by two queries: a.q1 and b.q2'),
    ],
)
def test_catalogue_import_checks_every_level(tmp_path, catalogue, message):
    path = tmp_path / "catalogue.json"
    path.write_text(json.dumps(catalogue))
    g = KnowledgeGraph()
    with pytest.raises(tessel.ArgumentError) as refused:
        g.import_recipes(str(path))
    assert str(refused.value).endswith(message)
    assert g.list_recipes() == []


@pytest.mark.parametrize(
    "recipe, name, cypher, tool, message",
    [
        ("people", "bad", "MATCH (p:P) SET p.x = 1", None, "cypher must be read-only; mutation clauses are not allowed"),
        ("people", "bad", "MATCH (p:P) DETACH DELETE p", None, "cypher must be read-only"),
        ("people", "bad", "EXPLAIN MATCH (p) RETURN p", None, "EXPLAIN is not allowed in recipe queries"),
        ("people", "bad", "MATCH (p) RETURN p LIMIT 200", None, "literal LIMIT 200 is reserved"),
        ("people", "bad", "MATCH (p RETURN p", None, "cypher is not a valid Tessel query: "),
        ("people", "top-users", "RETURN 1", None, 'query identifier "top-users" must match ^[A-Za-z_][A-Za-z0-9_]*$'),
        ("1st", "q", "RETURN 1", None, 'recipe identifier "1st" must match'),
        ("people", "q", "RETURN 1", "9bad", 'tool name "9bad" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$'),
    ],
)
def test_refused_queries_store_nothing(recipe, name, cypher, tool, message):
    g = people()
    with pytest.raises(tessel.ArgumentError) as caught:
        g.set_recipe(recipe, name, "d", cypher, recipe_description="D", tool=tool)
    assert str(caught.value).startswith("Invalid argument: " + message)
    assert [r["name"] for r in g.list_recipes()] == ["all"]
    assert g.cypher("MATCH (p:P) RETURN p.x AS x").to_list() == [{"x": None}]


def test_catalogue_export_and_import_round_trip(tmp_path):
    g = people()
    g.set_recipe("people", "by_name", "One", "MATCH (p:P {name: $n}) RETURN p", parameters=BY_NAME, tool="find")
    path = tmp_path / "recipes.json"
    assert g.export_recipes(str(path)) is None
    document = json.loads(path.read_text())
    assert list(document["people"]) == ["description", "queries"]
    assert document["people"]["queries"]["by_name"]["tool"] == "find"
    assert "tool" not in document["people"]["queries"]["all"]
    h = KnowledgeGraph()
    assert h.import_recipes(str(path)) == ["people/all", "people/by_name"]
    assert h.list_recipes() == g.list_recipes()
    assert KnowledgeGraph().export_recipes(str(tmp_path / "empty.json")) is None
    assert (tmp_path / "empty.json").read_text() == "{}"
    wrapped = tmp_path / "wrapped.JSON"
    wrapped.write_text(json.dumps({"extensions": {"other": 1}}))
    assert h.import_recipes(str(wrapped)) == []
    (tmp_path / "x.yaml").write_text("a: 1")
    with pytest.raises(tessel.FileFormatError, match=r"x\.yaml\): recipe import reads a \.json catalogue"):
        h.import_recipes(str(tmp_path / "x.yaml"))


def test_markdown_recipes_share_a_group_description_and_are_checked_before_storing(tmp_path):
    folder = tmp_path / "md"
    folder.mkdir()
    (folder / "a.md").write_text("---\nrecipe: grp\nname: a\ndescription: A\n---\n\n```cypher\nMATCH (n) RETURN n\n```\n")
    (folder / "b.md").write_text(
        "---\nrecipe: grp\nname: b\ndescription: B\nrecipe_description: Group\n"
        "parameters:\n  type: object\n  properties: {}\n  required: []\n  additionalProperties: false\n---\n"
        "``` CYPHER \nMATCH (n) RETURN count(n)\n```\n"
    )
    g = KnowledgeGraph()
    assert g.import_recipes(str(folder)) == ["grp/a", "grp/b"]
    assert g.get_recipe("grp", "a")["recipe_description"] == "Group"
    assert g.get_recipe("grp", "b")["parameters"] == DEFAULT_SCHEMA

    (folder / "c.md").write_text("---\nrecipe: grp\nname: c\ndescription: C\n---\n```cypher\nCREATE (n)\n```\n")
    h = KnowledgeGraph()
    with pytest.raises(tessel.FileFormatError, match=r"c\.md\): Invalid argument: cypher must be read-only"):
        h.import_recipes(str(folder))
    assert h.list_recipes() == []
    (tmp_path / "two.md").write_text(
        "---\nrecipe: r\nname: n\ndescription: d\nrecipe_description: g\n---\n```cypher\nRETURN 1\n```\n```cypher\n"
        "RETURN 2\n```\n"
    )
    with pytest.raises(tessel.FileFormatError, match="exactly one ```cypher fenced block; found 2"):
        h.import_recipes(str(tmp_path / "two.md"))

    # A group none of whose files (nor the graph) states its description is refused whole.
    lone = tmp_path / "lone"
    lone.mkdir()
    (lone / "x.md").write_text("---\nrecipe: solo\nname: x\ndescription: X\n---\n```cypher\nRETURN 1\n```\n")
    with pytest.raises(tessel.ArgumentError) as refused:
        h.import_recipes(str(lone))
    assert str(refused.value) == (
        "Invalid argument: no file in recipe group `solo` declares a `recipe_description`; one of them must carry it "
        "and the rest inherit it (VAULT.md \u00a78)")
    assert h.list_recipes() == []


def test_unreadable_catalogues_are_refused_without_storing(tmp_path):
    g = KnowledgeGraph()
    for name, text, message in [
        ("deep.json", "[" * 100000, "nests deeper than 64 levels"),
        ("cut.json", '{"a": ', "not valid JSON"),
        ("list.json", "[1, 2]", "must be a mapping of recipe names"),
        ("tool.json", '{"g": {"description": "G", "queries": {"q": {"description": "Q", "cypher": "MATCH (n) '
         'RETURN n", "parameters": {}, "tool": 5}}}}', r"\btool must be a string$"),
    ]:
        (tmp_path / name).write_text(text)
        with pytest.raises((tessel.FileFormatError, tessel.ArgumentError), match=message):
            g.import_recipes(str(tmp_path / name))
    assert g.list_recipes() == []


@pytest.mark.parametrize(
    "cypher, parameters, message",
    [
        ("MATCH (p:P) RETURN p", {"type": "object", "properties": {}, "required": [], "additionalProperties": True},
         "root additionalProperties must be explicitly false"),
        ("MATCH (p:P) RETURN p", {"type": "object", "properties": {}, "required": []}, "root additionalProperties is required"),
        ("MATCH (p:P) RETURN p", {"type": ["object", "null"], "properties": {}, "additionalProperties": False},
         'root type must be exactly "object"'),
        ("MATCH (p:P) RETURN p", {"type": "object", "properties": {}, "additionalProperties": False, "default": 1},
         'parameters uses unsupported JSON Schema keywords ["default"]'),
        ("MATCH (p:P {a: $a, b: $b}) RETURN p",
         {"type": "object", "properties": {"a": {"type": "string"}, "c": {"type": "string"}}, "required": ["a", "c"],
          "additionalProperties": False},
         'parameter properties must exactly match Cypher $parameters; missing=["b"], unused=["c"]'),
        ("MATCH (p:P {n: $n}) RETURN p",
         {"type": "object", "properties": {"n": {"type": "int"}}, "required": ["n"], "additionalProperties": False},
         'parameters.properties.n.type: unsupported JSON Schema type "int"'),
        ("MATCH (p:P {n: $n}) RETURN p",
         {"type": "object", "properties": {"n": {"type": "integer", "minimum": 1.5}}, "required": ["n"],
          "additionalProperties": False},
         "parameters.properties.n.minimum must be an exact signed 64-bit integer for type integer"),
        ("MATCH (p:P {n: $n}) RETURN p",
         {"type": "object", "properties": {"n": {"type": "string", "default": "x"}}, "required": ["n"],
          "additionalProperties": False},
         'required must list every parameter property without a default exactly; optional=[], unknown=["n"]'),
        ("MATCH (p:P {n: $n}) RETURN p",
         {"type": "object", "properties": {"n": {"type": "number", "enum": [1, 1.0]}}, "required": ["n"],
          "additionalProperties": False},
         "parameters.properties.n.enum contains duplicate value 1.0"),
    ],
)
def test_parameter_schema_refusals(cypher, parameters, message):
    g = KnowledgeGraph()
    with pytest.raises(tessel.ArgumentError) as err:
        g.set_recipe("r", "q", "Q", cypher, parameters=parameters, recipe_description="R")
    assert str(err.value) == "Invalid argument: parameters schema is invalid: " + message
    assert g.list_recipes() == []


def test_parameter_schema_keeps_typed_marker_objects():
    g = KnowledgeGraph()
    schema = {"type": "object", "properties": {"d": {"type": "object", "description": "x"}}, "required": [],
              "additionalProperties": False}
    schema["properties"]["d"]["default"] = {"$date": "2024-01-31"}
    stored = g.set_recipe("r", "q", "Q", "MATCH (p:P) WHERE p.d = $d RETURN p", parameters=schema, recipe_description="R")
    assert stored["parameters"]["properties"]["d"]["default"] == {"$date": "2024-01-31"}


def _with_list(inner):
    return {"type": "object", "properties": {"xs": inner}, "required": ["xs"], "additionalProperties": False}


def _store_by_route(g, route, tmp_path, schema):
    """The schema stored through set_recipe, a JSON catalogue or a markdown recipe file."""
    cypher = "UNWIND $xs AS x RETURN x"
    if route == "set_recipe":
        return g.set_recipe("r", "q", "Q", cypher, parameters=schema, recipe_description="R")
    if route == "catalogue":
        path = tmp_path / "recipes.json"
        path.write_text(json.dumps({"r": {"description": "R", "queries": {
            "q": {"description": "Q", "cypher": cypher, "parameters": schema}}}}))
    else:
        path = tmp_path / "q.md"
        path.write_text(f"---\nrecipe: r\nname: q\ndescription: Q\nrecipe_description: R\n"
                        f"parameters: {json.dumps(schema)}\n---\n```cypher\n{cypher}\n```\n")
    g.import_recipes(str(path))
    return g.get_recipe("r", "q")


BIG = 18446744073709551615
RANGE = "integer is outside Tessel's exact signed 64-bit range"


# (schema of the list parameter, the refusal or None): every route reads the
# schema's numbers as written, integers beyond Int64 included.
@pytest.mark.parametrize(
    "inner, refusal",
    [
        ({"type": "array", "minItems": 0}, None),
        ({"type": "array", "minItems": 0, "maxItems": 0}, None),
        ({"type": "array", "maxItems": 9223372036854775807}, None),
        ({"type": ["number", "null"], "minimum": -9223372036854775808, "maximum": 9223372036854775807}, None),
        ({"type": "array", "minItems": -1}, "parameters.properties.xs.minItems must be a non-negative integer"),
        ({"type": "array", "maxItems": 2.0}, "parameters.properties.xs.maxItems must be a non-negative integer"),
        ({"type": "number", "minimum": BIG}, "parameters.properties.xs.minimum " + RANGE),
        ({"type": "number", "maximum": 9223372036854775808}, "parameters.properties.xs.maximum " + RANGE),
        ({"type": "integer", "minimum": BIG},
         "parameters.properties.xs.minimum must be an exact signed 64-bit integer for type integer"),
        ({"type": "number", "enum": [1, BIG]}, "parameters.properties.xs.enum[1] " + RANGE),
        # a count the stored schema could not hold is refused, never kept as a float
        ({"type": "array", "maxItems": BIG}, "parameters.properties.xs.maxItems " + RANGE),
    ],
)
@pytest.mark.parametrize("route", ["set_recipe", "catalogue", "markdown"])
def test_parameter_schema_keeps_its_integers_on_every_route(tmp_path, route, inner, refusal):
    g = KnowledgeGraph()
    schema = _with_list(inner)
    if refusal is not None:
        with pytest.raises((tessel.ArgumentError, tessel.FileFormatError)) as err:
            _store_by_route(g, route, tmp_path, schema)
        # A catalogue names the recipe and the query it refuses.
        context = 'recipe "r": query "q": ' if route == "catalogue" else ""
        assert str(err.value).endswith("Invalid argument: " + context + "parameters schema is invalid: " + refusal)
        assert g.list_recipes() == []
        return
    stored = _store_by_route(g, route, tmp_path, schema)["parameters"]
    assert stored == schema
    kinds = {k: type(v) for k, v in stored["properties"]["xs"].items()}
    assert kinds == {k: type(v) for k, v in inner.items()}
    path = tmp_path / "g.tqz"
    g.save(str(path))
    assert tessel.load(str(path)).get_recipe("r", "q")["parameters"] == schema


def test_skill_file_escapes_control_characters(tmp_path):
    yaml = pytest.importorskip("yaml")
    g = KnowledgeGraph()
    description = "tab\there\rcr\x85nel\u2028ls\x7fdel"
    g.set_skill("odd", description, "body")
    g.export_skills(str(tmp_path))
    text = next(tmp_path.rglob("*.md")).read_text()
    front = yaml.safe_load(text.split("---\n")[1])
    assert front["description"] == description
    g2 = KnowledgeGraph()
    g2.import_skills(str(tmp_path))
    assert g2.get_skill("odd")["description"] == description
