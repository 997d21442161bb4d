// KnowledgeGraph methods that hand texts to people and agents rather than
// query the graph: explain_mcp (the MCP server quickstart, a static method)
// and bug_report (appends a report to a markdown file).
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "graph/recipes/bug_report.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// clang-format off
constexpr std::string_view kQuickstart = R"doc(<mcp_quickstart version=")doc" TESSEL_VERSION R"doc(">
  <install>
    <command>pip install tessel</command>
    <command>pip install tessel-mcp-server</command>
  </install>
  <bundled_cli desc="tessel-mcp-server serves one graph file over MCP (JSON-RPC lines on standard input and output)">
    <command>tessel-mcp-server --graph /abs/path/to/your_graph.tqz</command>
    <bundled_tools>
      <tool name="graph_overview">The graph's self-description: node types, connection types, properties, samples; start here.</tool>
      <tool name="cypher_query">Runs one Cypher statement. Returns up to 15 rows inline; append FORMAT CSV to the query to get the full result as a CSV export served by a local side server on 127.0.0.1.</tool>
      <tool name="ping">Answers at once: checks that the server is up.</tool>
    </bundled_tools>
    <flags>
      <flag>--mcp-config PATH: the manifest to read instead of the one found next to the graph.</flag>
      <flag>--writable: allow Cypher writes and the save tools; without it the graph is served read-only.</flag>
      <flag>--selftest: load the graph and the manifest, print what the server would serve, and exit.</flag>
    </flags>
  </bundled_cli>
  <manifest>
    <discovery>The server looks for a manifest named after the graph file's base name with the suffix _mcp.yaml next to the graph (your_graph.tqz gives your_graph_mcp.yaml), or takes the one given with --mcp-config.</discovery>
    <source_root><![CDATA[
source_root: ../src            # or several:
source_roots: [../src, ../include]
]]>Sandboxes the tools read_source, grep and list_source to those directories; relative paths resolve against the manifest's directory, and a path that leaves every root is refused.</source_root>
    <cypher_tools><![CDATA[
tools:
  - name: people_in_city
    description: People living in a city, oldest first
    parameters:
      type: object
      properties:
        city: {type: string}
      required: [city]
    cypher: |
      MATCH (p:Person)-[:LIVES_IN]->(c:City {name: $city})
      RETURN p.name AS name, p.age AS age ORDER BY age DESC
]]>Each entry becomes an MCP tool: the call's arguments are bound to the Cypher parameters by name, and its output is capped at 15 rows.</cypher_tools>
    <embedder><![CDATA[
trust:
  allow_embedder: true
extensions:
  embedder:
    library: sentence-transformers
    model: all-MiniLM-L6-v2
]]>Enables text embedding for the semantic search functions. trust.allow_embedder must be set before any embedder is constructed; without it the extension is not loaded.</embedder>
  </manifest>
  <register_with_claude>
    <claude_desktop config="macOS: ~/Library/Application Support/Claude/claude_desktop_config.json; Windows: %APPDATA%/Claude/claude_desktop_config.json"><![CDATA[
{
  "mcpServers": {
    "my-graph": {
      "command": "tessel-mcp-server",
      "args": ["--graph", "/abs/path/to/your_graph.tqz"]
    }
  }
}
]]></claude_desktop>
    <claude_code config=".mcp.json in the project directory"><![CDATA[
{
  "mcpServers": {
    "my-graph": {
      "command": "tessel-mcp-server",
      "args": ["--graph", "/abs/path/to/your_graph.tqz"]
    }
  }
}
]]></claude_code>
    <note>Restart the client after changing its configuration. When several installations exist, give the absolute path of the tessel-mcp-server program as the command.</note>
  </register_with_claude>
  <forking>When the manifest cannot express what you need (replacing the built-in tools, another transport, tools that appear only under some conditions), write a server program of your own on the MCP framework the bundled server is built on.</forking>
</mcp_quickstart>
)doc";
// clang-format on

PyObject* explain_mcp_impl(PyObject* /*cls*/, PyObject* /*unused*/) {
  // The length is passed explicitly, so Python builds the str from exactly size() bytes, decoded
  // as UTF-8, without searching for a terminator. Each call returns a new reference, or null with
  // the error set if the str cannot be built. No borrow is taken because no graph is touched.
  return PyUnicode_FromStringAndSize(kQuickstart.data(), static_cast<Py_ssize_t>(kQuickstart.size()));
}

// ---- bug_report ----

constexpr const char* kBugPos[] = {"query", "result", "expected", "description", "path"};
// The 4 makes query, result, expected and description required, which leaves path optional. The
// order of names in kBugPos fixes the slot numbers that bug_report_impl reads, so both must change
// together.
constexpr ArgSpec kBugSpec{"KnowledgeGraph", "bug_report", kBugPos, 0, 4, {}};

// Converts the arguments first, then takes the borrow, then writes the report. A call with a bad
// argument therefore fails on that argument even when the graph is also busy.
PyObject* bug_report_impl(PyObject* self, const BoundArgs& args) {
  // These strings belong to this call and are filled in by the conversions below. An empty path
  // means the caller named no file, and the choice is left to file_bug_report.
  std::string query, result, expected, description;
  std::optional<std::string> path;
  // The || chain converts slots 0 to 4 in order and stops at the first failure, so with a bad
  // result and a bad expected only result is reported. Returning null relies on the failed
  // conversion having set the Python error.
  if (!args.to_string(0, query) || !args.to_string(1, result) || !args.to_string(2, expected) ||
      !args.to_string(3, description) || !optional_text(args, 4, path))
    return nullptr;
  // The shared borrow lasts until the function returns, so it also covers the file write. Only the
  // texts and the path are passed on; nothing is read from the graph itself.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The outcome carries one message for both cases: the error text when ok is false, otherwise the
  // text returned to the caller.
  const recipes::BugReportOutcome outcome = recipes::file_bug_report(query, result, expected, description, path);
  // A failed report surfaces in Python as OSError, so callers can handle it like other file
  // errors.
  if (!outcome.ok) {
    PyErr_SetString(PyExc_OSError, outcome.message.c_str());
    return nullptr;
  }
  // release() gives the caller the only reference held here; if the str could not be made, it
  // passes on null.
  return new_str(outcome.message).release();
}

// explain_mcp has the plain two-pointer C signature and can be cast directly, and METH_STATIC lets
// it be called on the class without an instance. bug_report takes BoundArgs, so it goes through
// vector_entry, which binds the call's arguments according to kBugSpec.
PyMethodDef kHelpTextMethods[] = {
    {"explain_mcp", reinterpret_cast<PyCFunction>(&explain_mcp_impl), METH_NOARGS | METH_STATIC,
     "explain_mcp()\n--\n\nReturn a self-contained XML quickstart for setting up a Tessel MCP server."},
    {"bug_report", as_pycfunction(&vector_entry<kBugSpec, &bug_report_impl>), METH_FASTCALL | METH_KEYWORDS,
     "bug_report($self, query, result, expected, description, path=None)\n--\n\nFile a bug report to "
     "`reported_bugs.md`.\n\nAll inputs are sanitised against code injection. The newest report comes first, below the "
     "file's title; `path` names another file."},
};

MethodBlock kHelpTextBlock{kKnowledgeGraphClass, kHelpTextMethods, {}, {}};
// Constructing this object is what hands the block over; nothing else here refers to it. It must
// stay below kHelpTextBlock, since objects in one source file are initialised in order of
// definition.
const BlockRegistrar kHelpTextRegistrar(kHelpTextBlock);

}  // namespace
}  // namespace tessel::py
