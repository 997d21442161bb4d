/*
 * Builds two tool routes that lead from a served code graph to source text. One resolves a
 * qualified name to a file and line span with a Cypher read, then passes the span and the caller's
 * filters to the source reader; the other hands a topic to the explore report. Both handlers
 * refresh the served graph before they take its reader lock. The first drops the lock before it
 * reads the file, while the second holds it until the report is done. Bad arguments and failed
 * lookups come back as ordinary text answers.
 */
#include "mcp-server/graph_tools/code_source_tool.h"

#include <algorithm>
#include <utility>

#include "graph/fluent/code_explore.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "rivet/server/source/source_tools.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

// The entity's location as the graph records it.
struct SourceSpan {
  std::string file_path;
  // Both line fields are empty when the node's property is missing or isn't an integer; the
  // handler of read_code_source then picks the fallback.
  std::optional<std::int64_t> line_number;
  std::optional<std::int64_t> end_line;
};

// JSON escaping adds the double quotes and escapes quotes and line breaks inside the name, so a
// message stays on one line.
std::string quoted(const std::string& s) { return Json(s).dump(); }

// A missing, null, negative, fractional or non-numeric value reads as absent, so the caller's
// default applies and no error is raised: 5 gives 5, while -3 and "5" give none.
std::optional<std::uint64_t> read_count(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // The unsigned form is tested first, because a count above the int64 range would turn negative
  // in the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> read_text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_of(const Value& v) {
  if (const auto* i = v.as_int()) return *i;
  return std::nullopt;
}

// Looks the name up among the nodes that carry it. The node type is compared
// with the nodes' labels here, never spliced into the statement.
std::variant<SourceSpan, std::string> graph_source(const DirGraph& g, const std::string& name,
                                                   const std::optional<std::string>& node_type) {
  cypher::exec::DirGraphQuery views(g);
  cypher::exec::QueryOptions options;
  // The name is bound as a parameter, so quotes or Cypher keywords inside it can't alter the
  // statement.
  options.params["q"] = Value(name);
  // The code below reads the columns by position: 1 is the file, 2 the start line, 3 the end line
  // and 4 the labels. A change to the RETURN list must keep that order. The limit of 50 applies
  // before the node type is compared.
  auto result = cypher::exec::execute_read(
      views.query(),
      "MATCH (n) WHERE n.qualified_name = $q RETURN n.qualified_name AS name, n.file_path AS file, n.line_number AS "
      "line, n.end_line AS end, labels(n) AS labels LIMIT 50",
      options);
  if (!result.ok()) return "graph.source(" + quoted(name) + ") failed: " + result.error().to_string();
  // These point into the rows of the result, so that must stay alive and unchanged until the span
  // has been copied out.
  std::vector<const std::vector<Value>*> hits;
  for (const auto& row : result->rows) {
    // A row passes when one of its labels equals the hint exactly, case included. Without a hint
    // every row is kept.
    if (node_type) {
      bool has = false;
      if (const auto* list = row[4].as_list()) {
        for (const Value& l : *list) {
          if (const std::string* s = l.as_string(); s && *s == *node_type) has = true;
        }
      }
      if (!has) continue;
    }
    hits.push_back(&row);
  }
  if (hits.empty()) {
    return "graph.source(" + quoted(name) +
           ") returned no match. Try passing `node_type` or using a different "
           "qualified name.";
  }
  // More than one hit is an answer in itself, not a guess at the first one. Each match is shown
  // with its first label, added before quoting: a name a.f on a Function and a Struct gives "a.f
  // (Function)", "a.f (Struct)", from which the caller can pick the node_type.
  if (hits.size() > 1) {
    std::string list;
    for (const auto* row : hits) {
      std::string label;
      if (const auto* labels = (*row)[4].as_list(); labels && !labels->empty()) {
        if (const std::string* s = labels->front().as_string()) label = *s;
      }
      list += (list.empty() ? "" : ", ") + quoted(name + (label.empty() ? "" : " (" + label + ")"));
    }
    return "ambiguous qualified_name " + quoted(name) + "; matches: [" + list + "]. Pass `node_type` to narrow.";
  }
  const auto& row = *hits.front();
  const std::string* file = row[1].as_string();
  // The file path is the one field that is required, since line numbers have fallbacks in the
  // handler but a missing file leaves nothing to read.
  if (!file) return "graph.source(" + quoted(name) + ") returned no file_path";
  return SourceSpan{*file, int_of(row[2]), int_of(row[3])};
}

}  // namespace

// The lock is held through both label lookups, because the view is made from the graph that it
// guards. No active graph counts as no code graph.
bool serves_code_graph(const ServedGraph& served) {
  ReaderLock lock(served.mu);
  if (!served.graph) return false;
  cypher::exec::DirGraphPlannerView view(**served.graph);
  return view.label_is_known("Function") || view.label_is_known("Class");
}

// The roots arrive as a callback that runs on each request reaching the file read, so changed
// roots take effect without building a new route. The handler holds its own share of the served
// graph and so keeps it alive.
rivet::ToolRoute read_code_source_route(std::shared_ptr<ServedGraph> served,
                                        std::function<std::vector<std::string>()> source_roots) {
  // The type pair lets a client send null for an argument it doesn't want to set; read_text and
  // read_count treat null like a missing key.
  auto optional_of = [](const char* type, const char* description) {
    return Json{{"type", Json::array({type, "null"})}, {"description", description}};
  };
  Json props = Json::object();
  props["qualified_name"] = {{"type", "string"},
                             {"description",
                              "Fully-qualified entity name to resolve (e.g. 'mypkg.parser.parse_file', "
                              "'KnowledgeGraph::cypher')."}};
  props["node_type"] = optional_of(
      "string", "Optional node-type hint when the qualified name is ambiguous (e.g. 'Function', 'Struct').");
  props["start_line"] =
      optional_of("integer", "Override the entity's start line (1-indexed). Defaults to the entity's defined start.");
  props["start_line"]["minimum"] = 0;
  props["end_line"] = optional_of(
      "integer", "Override the entity's end line (1-indexed, inclusive). Defaults to the entity's defined end.");
  props["end_line"]["minimum"] = 0;
  props["grep"] = optional_of("string", "Regex pattern to filter lines. Returns matching lines plus context.");
  props["grep_context"] = optional_of("integer", "Lines of context around each grep match (default 2).");
  props["grep_context"]["minimum"] = 0;
  props["max_chars"] = optional_of("integer", "Cap output size in characters.");
  props["max_chars"]["minimum"] = 0;
  rivet::ToolRoute route;
  route.definition = {
      {"name", "read_code_source"},
      {"description",
       "Read source code by fully-qualified entity name. Resolves the name through the active graph's "
       "`graph.source()` (which uses the code-graph node attributes), then reads the corresponding file slice from "
       "the configured source root(s). Equivalent to cypher → graph.source → read_source in a single MCP call. Same "
       "line-range / grep / max_chars filters as `read_source`."},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", {"qualified_name"}}}}};
  route.handler = [served, source_roots](const std::string&, Json arguments, const rivet::RequestContext&) {
    auto answer = [](std::string text) { return RpcAnswer::ok(rivet::text_tool_result(std::move(text), false)); };
    // Arguments that aren't an object are replaced by an empty one, so such a call ends in the
    // missing argument message.
    const Json args = arguments.is_object() ? arguments : Json::object();
    const auto name = read_text(args, "qualified_name");
    if (!name) return answer("read_code_source: missing required argument `qualified_name`.");
    const auto node_type = read_text(args, "node_type");
    refresh_served_graph(*served);
    // Starts out as the message for no active graph, which remains the answer when the block below
    // finds none.
    std::variant<SourceSpan, std::string> found = std::string(kNoActiveGraph);
    {
      // The lock covers the lookup alone. The span holds its own copies of the path and numbers,
      // so the file can be read later without keeping writers of the graph waiting.
      ReaderLock lock(served->mu);
      if (served->graph) found = graph_source(**served->graph, *name, node_type);
    }
    if (auto* message = std::get_if<std::string>(&found)) return answer("read_code_source: " + *message);
    const SourceSpan& span = std::get<SourceSpan>(found);
    const std::int64_t start = std::max<std::int64_t>(span.line_number.value_or(1), 1);
    const std::int64_t end = std::max<std::int64_t>(span.end_line.value_or(span.line_number.value_or(1)), 1);
    const std::vector<std::string> roots = source_roots ? source_roots() : std::vector<std::string>{};
    if (roots.empty()) {
      return answer(
          "read_code_source: no source roots configured. Pass `--source-root DIR`, `--workspace DIR`, or declare "
          "`source_root:` in the manifest.");
    }
    rivet::ReadSourceOptions options;
    // Each bound is overridden on its own: for a span of 10 to 40, a start_line of 20 alone reads
    // 20 to 40.
    options.start_line = read_count(args, "start_line").value_or(static_cast<std::uint64_t>(start));
    options.end_line = read_count(args, "end_line").value_or(static_cast<std::uint64_t>(end));
    options.grep = read_text(args, "grep");
    options.grep_context = read_count(args, "grep_context");
    options.max_chars = read_count(args, "max_chars");
    // The recorded path is read only from under the roots, like any caller's.
    const std::string text = rivet::read_source_at_rev(span.file_path, roots, options);
    // The heading gives the span recorded for the entity, not the caller's overrides, so it still
    // says where the whole entity lies when only part is shown.
    return answer("// " + *name + " (" + span.file_path + ":" + std::to_string(start) + "-" + std::to_string(end) +
                  ")\n" + text);
  };
  return route;
}

rivet::ToolRoute explore_route(std::shared_ptr<ServedGraph> served,
                               std::function<std::vector<std::string>()> source_roots) {
  auto optional_of = [](const char* type, const char* description) {
    return Json{{"type", Json::array({type, "null"})}, {"description", description}};
  };
  Json props = Json::object();
  props["query"] = {{"type", "string"},
                    {"description",
                     "Free-text topic. Matched against Function/Class names, signatures, and docstrings — exact name "
                     "matches rank highest. Pass a symbol or a short phrase, not a sentence."}};
  props["max_entities"] = optional_of("integer", "Top N entry points after lexical ranking. Default 10.");
  props["max_entities"]["minimum"] = 1;
  props["max_depth"] = optional_of("integer", "Hops for the neighborhood traversal. Default 2.");
  props["max_depth"]["minimum"] = 0;
  props["include_source"] =
      optional_of("boolean", "Whether to include grouped source slices for the entry points. Default true.");
  rivet::ToolRoute route;
  route.definition = {
      {"name", "explore"},
      {"description",
       "One-call codebase exploration. Lexically ranks Function / Class / Interface nodes against `query`, takes the "
       "top entries, 2-hop traverses CALLS / USES_TYPE / HAS_METHOD / DEFINES / REFERENCES_FN, and returns a "
       "markdown report with entry points, a relationship map, and grouped source slices. Designed to replace "
       "chains of grep + read calls when answering 'how does X work' over a code graph."},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", {"query"}}}}};
  route.handler = [served, source_roots](const std::string&, Json arguments, const rivet::RequestContext&) {
    auto answer = [](std::string text) { return RpcAnswer::ok(rivet::text_tool_result(std::move(text), false)); };
    const Json args = arguments.is_object() ? arguments : Json::object();
    const auto query = read_text(args, "query");
    if (!query) return answer("explore: missing required argument `query`.");
    fluent::ExploreOptions options;
    options.max_entities = read_count(args, "max_entities").value_or(10);
    options.max_depth = read_count(args, "max_depth").value_or(2);
    // This budget is fixed here and isn't offered among the tool's arguments.
    options.source_budget = 32768;
    // Only a real boolean changes the option; a null or a string such as "false" leaves the
    // default of ExploreOptions in place.
    if (auto it = args.find("include_source"); it != args.end() && it->is_boolean()) {
      options.include_source = it->get<bool>();
    }
    // An empty list is no error here, unlike in read_code_source, and the report is still
    // requested. The callback runs before the lock is taken, so its time isn't added to the time
    // the graph is locked.
    std::vector<std::filesystem::path> roots;
    if (source_roots) {
      for (const std::string& root : source_roots()) roots.emplace_back(root);
    }
    refresh_served_graph(*served);
    // Held until explore_code returns, because the report is made from the guarded graph.
    ReaderLock lock(served->mu);
    if (!served->graph) {
      return answer("explore: no graph is currently active. Load a graph with `cypher_query` or build one first.");
    }
    return answer(fluent::explore_code(**served->graph, *query, options, roots));
  };
  return route;
}

}  // namespace tessel::mcp
