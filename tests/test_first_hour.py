"""A new user's first hour, each step as a user takes it: the README's
quickstart in a fresh interpreter, a pandas round trip through both roads to a
data frame, the exports read back by networkx, the `tessel` shell on a
terminal, and `tessel-mcp-server` driven by the official MCP client. Nothing
here needs the network."""

import json
import re
import subprocess
import sys
from pathlib import Path

import anyio
import networkx as nx
import numpy as np
import pandas as pd
import pexpect
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tessel

README = Path(__file__).resolve().parent.parent / "README.md"
BIN = Path(sys.executable).parent


@pytest.fixture
def people(tmp_path):
    """Two people who know each other and the city one lives in, saved."""
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'Alice', age: 30})-[:KNOWS {since: 2019}]->(b:Person {id: 2, name: 'Bob', age: 25}), "
        "(b)-[:LIVES_IN]->(:City {id: 3, name: 'Oslo'})"
    )
    path = tmp_path / "people.tqz"
    g.save(str(path))
    return g, path


def test_readme_quickstart_in_a_fresh_interpreter(tmp_path):
    quickstart = re.search(r"^## Quickstart\n.*?^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)
    run = subprocess.run([sys.executable, "-c", quickstart.group(1)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout.splitlines()[-2:] == ["{'name': 'Alice', 'friend': 'Bob'}", "2"]
    assert tessel.load(str(tmp_path / "people.tqz")).cypher("MATCH (n) RETURN count(n)").scalar() == 2


def dtype_family(series):
    checks = [("bool", pd.api.types.is_bool_dtype), ("int", pd.api.types.is_integer_dtype),
              ("float", pd.api.types.is_float_dtype), ("datetime", pd.api.types.is_datetime64_any_dtype),
              ("timedelta", pd.api.types.is_timedelta64_dtype), ("string", pd.api.types.is_string_dtype)]
    family = next(name for name, check in checks if check(series.dtype))
    return family + (" nullable" if isinstance(series.dtype, pd.Int64Dtype) else "")


def test_pandas_round_trip_through_both_roads():
    frame = pd.DataFrame({
        "id": [1, 2, 3],
        "name": ["Ann", "Bo", "Cy"],
        "score": [1.5, np.nan, 3.0],
        "member": [True, False, True],
        "visits": pd.array([4, None, 6], dtype="Int64"),
        "joined": pd.to_datetime(["2020-01-05", "2021-03-01", "2022-07-19"]),  # every one at midnight
        "seen": pd.to_datetime(["2020-01-05 10:30:00", "2021-03-01 00:00:00", "2022-07-19 23:59:59"]),
        "wait": pd.to_timedelta(["1h", "2 days", "90s"]),
    })
    g = tessel.KnowledgeGraph()
    assert g.add_nodes(frame, "Member", "id", "name")["nodes_created"] == 3
    columns = ", ".join(f"m.{c} AS {c}" for c in frame.columns)
    roads = {
        "cypher": g.cypher(f"MATCH (m:Member) RETURN {columns} ORDER BY id").to_df(),
        "select": g.select("Member").sort("id").to_df().rename(columns={"title": "name"}),
    }
    for road, got in roads.items():
        for column in frame.columns:
            assert dtype_family(got[column]) == dtype_family(frame[column]), (road, column, got[column].dtype)
            pd.testing.assert_series_equal(got[column].reset_index(drop=True), frame[column], check_dtype=False,
                                           check_names=False, obj=f"{road} {column}")
    # Columns with no lossless graph form are refused, and nothing is written.
    for refused in [pd.Categorical(["x"]), np.array([1], dtype="uint32")]:
        with pytest.raises(ValueError, match="Unsupported column type"):
            g.add_nodes(pd.DataFrame({"id": [9], "c": refused}), "Other", "id")
    assert g.cypher("MATCH (o:Other) RETURN count(o)").scalar() == 0


def test_exports_read_back_by_networkx(people, tmp_path):
    g, _ = people
    g.export(str(tmp_path / "people.graphml"), format="graphml")
    g.export(str(tmp_path / "people.gexf"), format="gexf")
    graphml = nx.read_graphml(tmp_path / "people.graphml")
    gexf = nx.read_gexf(tmp_path / "people.gexf")
    for read in (graphml, gexf):
        assert read.is_directed() and (read.number_of_nodes(), read.number_of_edges()) == (3, 2)
        nodes = {data["title"]: data for _, data in read.nodes(data=True)}
        assert {title: data["type"] for title, data in nodes.items()} == {"Alice": "Person", "Bob": "Person",
                                                                          "Oslo": "City"}
        knows = [(read.nodes[u]["title"], read.nodes[v]["title"]) for u, v, data in read.edges(data=True)
                 if data["connection_type"] == "KNOWS"]
        assert knows == [("Alice", "Bob")]
    # GraphML carries every property, as one JSON text; GEXF a node's type and title.
    alice = next(data for _, data in graphml.nodes(data=True) if data["title"] == "Alice")
    assert json.loads(alice["properties"]) == {"name": "Alice", "age": 30}
    since = [json.loads(d["properties"]) for _, _, d in graphml.edges(data=True) if "properties" in d]
    assert since == [{"since": 2019}]


def test_shell_on_a_terminal(people):
    _, path = people
    shell = pexpect.spawn(str(BIN / "tessel"), [str(path)], encoding="utf-8", timeout=20, dimensions=(40, 200))
    try:
        shell.expect_exact(f"tessel shell — {path}")
        shell.expect_exact("tessel> ")
        shell.sendline("MATCH (p:Person) RETURN p.name AS name, p.age AS age")
        shell.expect_exact("   ...> ")  # no ";" yet
        shell.sendline("ORDER BY age;")
        shell.expect_exact('name    | age\r\n------- | ---\r\n"Bob"   | 25 \r\n"Alice" | 30 \r\n(2 rows)')
        # Tab after ":" offers nothing (the word is "c:Ci"), as the README says,
        # so the label stays "Ci"; a label typed as a word of its own completes.
        shell.send("MATCH (c:Ci\t) RETURN count(c) AS n;\r")
        shell.expect(r"\r\n0 *\r\n\(1 row\)")
        shell.send("MATCH Ci\t")
        shell.expect_exact("MATCH City")
        shell.send("\x15RETURN nope(1);\r")
        shell.expect_exact("error: ")
        shell.expect_exact("tessel> ")
        shell.sendline(".labels")
        shell.expect_exact("City")
        shell.sendline(".quit")
        shell.expect(pexpect.EOF)
        shell.wait()
        assert shell.exitstatus == 0
    finally:
        shell.close(force=True)


def test_mcp_server_with_the_official_client(people, tmp_path):
    _, path = people
    (tmp_path / "notes.md").write_text("# Notes\nAlice knows Bob.\n")

    async def session_steps():
        params = StdioServerParameters(command=str(BIN / "tessel-mcp-server"), args=["--graph", str(path)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                names = {t.name for t in (await session.list_tools()).tools}
                assert {"cypher_query", "graph_overview", "read_source", "grep", "list_source"} <= names
                answer = await session.call_tool(
                    "cypher_query", {"query": "MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name",
                                     "params": {"min": 26}})
                assert not answer.is_error and answer.structured_content["rows"] == [["Alice"]]
                typo = await session.call_tool("cypher_query", {"query": "RETURN 1 AS one", "parms": {}})
                assert not typo.is_error and typo.content[-1].text.startswith(
                    'Note: "parms" is not an argument of cypher_query and was ignored; cypher_query takes "params"')
                source = await session.call_tool("read_source", {"file_path": "notes.md"})
                assert not source.is_error and "Alice knows Bob." in source.content[0].text
                missing = await session.call_tool("read_source", {"file_path": "absent.md"})
                assert missing.is_error and missing.content[0].text.startswith("Error")

    anyio.run(session_steps)

    # A graph path that cannot be served is one line for the operator. (Where
    # the folder exists and nothing is at the path, a new empty graph is served.)
    (tmp_path / "notes.tqz").write_text("not a graph")
    for graph, named in [(tmp_path / "no-such-folder" / "g.tqz", "the folder '"), (tmp_path / "notes.tqz",
                                                                                   "is not a tessel graph")]:
        run = subprocess.run([BIN / "tessel-mcp-server", "--graph", str(graph)], input="", capture_output=True,
                             text=True, timeout=30)
        assert run.returncode != 0 and run.stdout == ""
        assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr
        assert run.stderr.startswith("tessel-mcp-server: error: ") and named in run.stderr
