"""Recipe queries served by tessel-mcp-server: the manifest's catalogue over
the graph's own recipes, listed and run with strictly checked variables, one
structured error envelope for every failure."""

import json
import subprocess
import sys
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")
INIT_LINE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "t", "version": "1"}}}

OLDER = {
    "type": "object",
    "properties": {"min": {"type": "integer", "default": 0}},
    "required": [],
    "additionalProperties": False,
}
MANIFEST = {
    "extensions": {
        "recipe_tools": True,
        "cypher_recipes": {
            "people": {
                "description": "Questions about people",
                "queries": {
                    "older_than": {
                        "description": "People older than an age",
                        "cypher": "MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name ORDER BY name",
                        "parameters": OLDER,
                        "tool": "people_older_than",
                    },
                },
            }
        },
    }
}


@pytest.fixture
def served(tmp_path):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30}), (:Person {name: 'Bob', age: 41})")
    g.set_recipe("people", "count", "How many people", "MATCH (p:Person) RETURN count(p) AS n",
                 recipe_description="Questions about people")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    (tmp_path / "g_mcp.yaml").write_text(json.dumps(MANIFEST))
    return path


def session_run(args, body):
    async def main():
        params = StdioServerParameters(command=SERVER, args=args)
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return anyio.run(main)


def answer(result):
    text = "".join(item.text for item in result.content if item.type == "text")
    return result.is_error, json.loads(text)


def test_recipes_list_run_and_refuse(served):
    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        calls = {
            "compact": await session.call_tool("list_recipe_queries", {}),
            "detail": await session.call_tool("list_recipe_queries", {"recipe": "people"}),
            "run": await session.call_tool(
                "run_recipe_query", {"recipe": "people", "query": "older_than", "variables": {"min": 35}}
            ),
            "echo": await session.call_tool(
                "run_recipe_query",
                {"recipe": "people", "query": "older_than", "variables": {}, "include_cypher": True},
            ),
            "graph": await session.call_tool("run_recipe_query", {"recipe": "people", "query": "count", "variables": {}}),
            "named": await session.call_tool("people_older_than", {"min": 0}),
            "no_vars": await session.call_tool("run_recipe_query", {"recipe": "people", "query": "count"}),
            "extra": await session.call_tool("list_recipe_queries", {"extra": 1}),
            "recipe": await session.call_tool("run_recipe_query", {"recipe": "People", "query": "x", "variables": {}}),
            "query": await session.call_tool(
                "run_recipe_query", {"recipe": "people", "query": "nope", "variables": {}, "include_cypher": True}
            ),
            "vars": await session.call_tool(
                "run_recipe_query", {"recipe": "people", "query": "older_than", "variables": {"max": 1, "min": "x"}}
            ),
        }
        return tools, {k: answer(v) for k, v in calls.items()}

    tools, got = session_run(["--graph", str(served)], body)
    assert {"list_recipe_queries", "run_recipe_query", "people_older_than"} <= set(tools)
    run_description = tools["run_recipe_query"].description
    assert "people.older_than — People older than an age; params: min: integer =0 → tool: people_older_than" in (
        run_description
    )
    assert "people.count — How many people; params: none" in run_description
    assert tools["run_recipe_query"].annotations.read_only_hint is True
    assert "valid_at" in tools["people_older_than"].input_schema["properties"]

    assert got["compact"] == (False, {"recipes": [{"description": "Questions about people", "name": "people",
                                                   "query_count": 2}]})
    detail = got["detail"][1]["recipes"][0]
    assert [q["name"] for q in detail["queries"]] == ["count", "older_than"]
    run_error, run = got["run"]
    assert not run_error and run["result"].pop("diagnostics")["timeout_ms"] == 180000
    assert run == {"query": "older_than", "recipe": "people",
                   "result": {"columns": ["name"], "row_count": 1, "rows": [["Bob"]]}}
    echo = got["echo"][1]
    assert echo["parameters"] == {"min": 0} and echo["cypher"].startswith("MATCH (p:Person)")
    assert got["graph"][1]["result"]["rows"] == [[2]]
    assert got["named"][1]["result"]["row_count"] == 2 and "cypher" not in got["named"][1]

    assert got["no_vars"] == (True, {"code": "invalid_request", "details": {"reason": "missing field `variables`"},
                                     "message": "Recipe tool request is invalid."})
    assert got["extra"][1]["details"]["reason"] == "unknown field `extra`, expected `recipe`"
    assert got["recipe"][1] == {"code": "unknown_recipe", "details": {"recipe": "People"},
                                "message": 'Unknown recipe "People".'}
    assert got["query"][1]["code"] == "unknown_query" and "cypher" not in got["query"][1]
    variables = got["vars"][1]
    assert variables["code"] == "invalid_variables"
    assert variables["details"]["unknown"] == ["$.max"]
    assert {i["category"] for i in variables["details"]["issues"]} == {"unknown", "wrong_type"}


def test_a_recipe_tool_name_owned_by_a_built_in_stops_the_boot(tmp_path, served):
    manifest = json.loads(json.dumps(MANIFEST))
    manifest["extensions"]["cypher_recipes"]["people"]["queries"]["older_than"]["tool"] = "ping"
    (served.parent / "g_mcp.yaml").write_text(json.dumps(manifest))
    proc = subprocess.run([SERVER, "--graph", str(served)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert (
        'recipe query people.older_than asks to be served as tool "ping", a name already owned by an already-registered '
        "tool — a built-in or a downstream domain tool" in proc.stderr
    )


def test_manifest_cypher_tools_and_overrides(tmp_path, served):
    manifest = {
        "tools": [
            {
                "name": "older",
                "description": "People older than min.",
                "cypher": "MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name",
                "parameters": {"type": "object", "properties": {"min": {"type": "integer", "default": 35}}},
            },
            {"name": "wipe", "cypher": "MATCH (p:Person) DETACH DELETE p"},
            {"bundled": "graph_overview", "rename": "overview", "hidden": True},
            {"bundled": "ping", "description": "Are you there?"},
        ]
    }
    (served.parent / "g_mcp.yaml").write_text(json.dumps(manifest))

    async def body(session):
        tools = {t.name: t for t in (await session.list_tools()).tools}
        older = await session.call_tool("older", {})
        younger = await session.call_tool("older", {"min": 1})
        wipe = await session.call_tool("wipe", {})
        return tools, older, younger, wipe

    tools, older, younger, wipe = session_run(["--graph", str(served)], body)
    assert "older" in tools and "graph_overview" not in tools and "overview" not in tools
    assert tools["ping"].description.startswith("Are you there?\n")
    assert "Bob" in older.content[0].text and "Ann" not in older.content[0].text
    assert "Ann" in younger.content[0].text and "Bob" in younger.content[0].text
    assert wipe.is_error and "only read" in wipe.content[0].text

    manifest["tools"].append({"bundled": "nope"})
    (served.parent / "g_mcp.yaml").write_text(json.dumps(manifest))
    proc = subprocess.run([SERVER, "--graph", str(served)], input="", capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert 'manifest bundled-tool override failed: manifest bundled-tool override targets unknown route "nope"' in (
        proc.stderr
    )


def test_bare_overview_is_framed_by_preamble_and_catalogue_line(served):
    manifest = {**MANIFEST, "overview_prefix": "Read me first."}
    (served.parent / "g_mcp.yaml").write_text(json.dumps(manifest))

    async def body(session):
        bare = await session.call_tool("graph_overview", {})
        typed = await session.call_tool("graph_overview", {"types": ["Person"]})
        return bare.content[0].text, typed.content[0].text

    bare, typed = session_run(["--graph", str(served)], body)
    assert bare.startswith("Read me first.\n<active_graph root=")
    line = ('<query-catalog recipes="1" queries="2" list-tool="list_recipe_queries" run-tool="run_recipe_query" '
            'names="people_older_than"/>')
    assert "\n" + line + "\n" in bare or bare.endswith("\n" + line)
    assert typed.startswith("<active_graph ") and "query-catalog" not in typed and "Read me first." not in typed


def test_list_counts_hold_for_manifest_and_graph_recipes(tmp_path):
    listed = {"type": "object", "properties": {"xs": {"type": "array", "minItems": 0, "maxItems": 2}},
              "required": ["xs"], "additionalProperties": False}
    cypher = "UNWIND $xs AS x RETURN x"
    g = tessel.KnowledgeGraph()
    g.set_recipe("lists", "stored", "Stored", cypher, parameters=listed, recipe_description="Lists")
    path = tmp_path / "g.tqz"
    g.save(str(path))
    manifest = {"extensions": {"recipe_tools": True, "cypher_recipes": {"given": {
        "description": "Given", "queries": {"q": {"description": "Q", "cypher": cypher, "parameters": listed}}}}}}
    (tmp_path / "g_mcp.yaml").write_text(json.dumps(manifest))

    async def body(session):
        return {recipe: [answer(await session.call_tool(
                    "run_recipe_query", {"recipe": recipe, "query": query, "variables": {"xs": xs}}))
                         for xs in ([], [1, 2, 3])]
                for recipe, query in [("lists", "stored"), ("given", "q")]}

    got = session_run(["--graph", str(path)], body)
    for recipe, (empty, too_many) in got.items():
        assert empty[1]["result"]["row_count"] == 0, recipe
        assert too_many[1]["code"] == "invalid_variables", recipe


def test_out_of_range_numbers_reach_every_query_tool(served):
    """A number beyond the double range in a query tool's parameters is still
    delivered and refused by the tool, for recipe runs, named recipe tools and
    the manifest's Cypher tools alike; elsewhere the line is not JSON."""
    manifest = json.loads(json.dumps(MANIFEST))
    manifest["tools"] = [{"name": "older", "cypher": "MATCH (p:Person) WHERE p.age > $min RETURN p.name"}]
    (served.parent / "g_mcp.yaml").write_text(json.dumps(manifest))
    call = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    lines = [
        json.dumps(init),
        call % (2, "run_recipe_query", '{"recipe":"people","query":"older_than","variables":{"min":1e400}}'),
        call % (3, "people_older_than", '{"min":1e400}'),
        call % (4, "older", '{"min":1e400}'),
        call % (5, "graph_overview", '{"limit":1e400}'),
        '{"jsonrpc":"2.0","id":6,"method":"ping"}',
    ]
    proc = subprocess.run([SERVER, "--graph", str(served)], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, timeout=60)
    by_id = {a.get("id"): a for a in map(json.loads, proc.stdout.splitlines())}
    assert 5 not in by_id and 6 in by_id
    for i in (2, 3, 4):
        result = by_id[i]["result"]
        assert result["isError"] is True
        assert result["content"][0]["text"] == "Query parameter $.min number is outside the finite 64-bit float range"


def _refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from _refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from _refs(value)


def test_output_schemas_are_the_generated_unions_and_hold_every_answer(served):
    """Each recipe tool's outputSchema is the success record or the error
    envelope, every record a named definition; every answer, success or
    error, is valid under it."""
    from jsonschema import Draft202012Validator

    failing = json.loads(json.dumps(MANIFEST))
    failing["extensions"]["cypher_recipes"]["people"]["queries"]["broken"] = {
        "description": "Fails as it runs", "cypher": "UNWIND [1] AS x RETURN x / 0",
        "parameters": {"type": "object", "properties": {}, "additionalProperties": False}}
    (served.parent / "g_mcp.yaml").write_text(json.dumps(failing))
    run = "run_recipe_query"
    calls = [
        ("list_recipe_queries", {}),
        ("list_recipe_queries", {"recipe": "people"}),
        ("list_recipe_queries", {"recipe": "nobody"}),
        (run, {"recipe": "people", "query": "older_than", "variables": {"min": 35}, "include_cypher": True}),
        (run, {"recipe": "people", "query": "older_than", "variables": {"min": "x", "max": 1}}),
        (run, {"recipe": "people", "query": "broken", "variables": {}, "include_cypher": True}),
        (run, {"recipe": "people", "query": "nope", "variables": {}}),
        (run, {"recipe": "people"}),
        ("people_older_than", {"min": 0}),
    ]
    lines = [INIT_LINE, {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
    lines += [{"jsonrpc": "2.0", "id": 3 + i, "method": "tools/call", "params": {"name": n, "arguments": a}}
              for i, (n, a) in enumerate(calls)]
    proc = subprocess.run([SERVER, "--graph", str(served)], input="".join(json.dumps(l) + "\n" for l in lines),
                          capture_output=True, text=True, timeout=60)
    by_id = {a["id"]: a for a in map(json.loads, proc.stdout.splitlines()) if "id" in a}
    schemas = {t["name"]: t["outputSchema"] for t in by_id[2]["result"]["tools"] if "outputSchema" in t}
    run_schema, list_schema = schemas[run], schemas["list_recipe_queries"]
    assert schemas["people_older_than"] == run_schema
    error_defs = {"RecipeErrorEnvelope", "RecipeErrorCode", "RecipeErrorDetails", "InvalidRequestDetails",
                  "UnknownRecipeDetails", "UnknownQueryDetails", "InvalidVariablesDetails", "VariableIssueDetail",
                  "QueryIdentityDetails", "StaleGraphDetails", "QueryFailedDetails", "QueryFailureCause",
                  "QueryFailurePosition", "ResultLimitExceededDetails"}
    for schema, success, records in [(run_schema, "RunRecipeQuerySuccess", {"RecipeQueryResult"}),
                                 (list_schema, "ListRecipeQueriesSuccess", {"RecipeSummary", "RecipeQuerySummary"})]:
        # As listed, the union sits beside the budget's preview, its
        # definitions lifted to the top so the references resolve.
        union = schema["anyOf"][0]
        assert list(union) == ["$schema", "anyOf"]
        assert union["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        assert union["anyOf"] == [{"$ref": f"#/$defs/{success}"}, {"$ref": "#/$defs/RecipeErrorEnvelope"}]
        assert set(schema["$defs"]) == error_defs | records | {success}
        assert {r for r in _refs(schema)} == {f"#/$defs/{name}" for name in set(schema["$defs"]) - {success}} | {
            f"#/$defs/{success}"}
        Draft202012Validator.check_schema(schema)
    defs = run_schema["$defs"]
    envelope = defs["RecipeErrorEnvelope"]
    assert envelope["required"] == ["code", "message", "details"]
    assert envelope["properties"]["code"] == {"$ref": "#/$defs/RecipeErrorCode"}
    assert envelope["properties"]["details"]["$ref"] == "#/$defs/RecipeErrorDetails"
    assert envelope["properties"]["details"]["description"].count("\n") == 2
    assert envelope["properties"]["parameters"] == {"type": ["object", "null"], "additionalProperties": True}
    assert [r["$ref"].rsplit("/", 1)[1] for r in defs["RecipeErrorDetails"]["anyOf"]] == [
        "InvalidRequestDetails", "UnknownRecipeDetails", "UnknownQueryDetails", "InvalidVariablesDetails",
        "QueryIdentityDetails", "StaleGraphDetails", "QueryFailedDetails", "ResultLimitExceededDetails"]
    assert defs["StaleGraphDetails"]["properties"]["retry_limit"] == {"type": "integer", "format": "uint32",
                                                                      "minimum": 0}
    assert defs["QueryFailureCause"]["required"] == ["category", "tessel_code", "message"]
    assert defs["QueryFailureCause"]["properties"]["position"] == {
        "anyOf": [{"$ref": "#/$defs/QueryFailurePosition"}, {"type": "null"}]}
    assert defs["RecipeQueryResult"]["properties"]["row_count"] == {"type": "integer", "format": "uint", "minimum": 0}
    assert defs["RecipeQueryResult"]["properties"]["diagnostics"] is True
    assert list_schema["$defs"]["RecipeSummary"]["properties"]["queries"] == {
        "type": ["array", "null"], "items": {"$ref": "#/$defs/RecipeQuerySummary"}}
    assert "Nullable_" not in json.dumps(schemas) and "Array_of_" not in json.dumps(schemas)

    codes = []
    for i, (name, _) in enumerate(calls):
        result = by_id[3 + i]["result"]
        content = result["structuredContent"]
        assert json.loads(result["content"][0]["text"]) == content
        Draft202012Validator(schemas[name]).validate(content)
        codes.append(content.get("code"))
    assert codes == [None, None, "unknown_recipe", None, "invalid_variables", "query_failed", "unknown_query",
                     "invalid_request", None]
    assert by_id[8]["result"]["structuredContent"]["details"]["cause"]["category"] == "cypher_execution"
