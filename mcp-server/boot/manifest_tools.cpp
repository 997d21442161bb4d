/*
 * Turns the tool entries of a server manifest into live routes and edits routes that already
 * exist. Registration captures each fixed Cypher statement and its schema defaults in a handler; a
 * call then merges its arguments with those defaults, decodes them into typed parameters,
 * refreshes the served graph and runs the statement under a shared lock, refusing one that writes.
 * The override step works on the router as it stands, so it has to follow registration: it checks
 * the entries against the current routes first and swaps routes only after the last check has
 * passed.
 */
#include "mcp-server/boot/manifest_tools.h"

#include <spdlog/spdlog.h>

#include <map>
#include <nlohmann/json.hpp>

#include "datatypes/typed_json.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "mcp-server/graph_tools/cypher_result.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "mcp-server/graph_tools/raw_query_route.h"
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::mcp {

namespace {

using rivet::Json;
using rivet::RpcAnswer;

constexpr std::string_view kFixedReadOnly =
    "this manifest tool runs a fixed statement that writes; manifest Cypher tools only read the served graph";

// Dumping the name as a JSON string adds the quotes and escapes quotes or control characters
// inside it, so an odd tool name cannot garble a refusal text.
std::string route_quoted(const std::string& name) { return Json(name).dump(); }

Json error_result(const ServedGraph& served, const std::string& text) {
  return rivet::text_tool_result(append_served_notice(served, text), true);
}

// The fixed statement with the call's arguments (defaults filled in) as its
// parameters, read-only, under the shared lock.
Json run_manifest_cypher_tool(ServedGraph& served, const std::string& cypher,
                              const std::vector<std::pair<std::string, Json>>& defaults, Json arguments,
                              const cypher::exec::CsvImportAccess& load_csv_access) {
  // A call without an argument object counts as one with no arguments, so the defaults below still
  // apply.
  if (!arguments.is_object()) arguments = Json::object();
  // A default fills in only a key that is missing: with a default of 10 for `limit`, {} runs with
  // 10, while {"limit": null} keeps its null.
  for (const auto& [name, value] : defaults) {
    if (!arguments.contains(name)) arguments[name] = value;
  }
  // Decoding comes before the refresh and the lock, so a malformed parameter is refused without
  // touching the graph.
  auto params = decode_typed_params(arguments);
  if (auto* error = std::get_if<TypedJsonError>(&params))
    return rivet::text_tool_result(error->parameter_message(), true);
  // The refresh has to precede the reader lock below; the statement then reads whatever graph is
  // in place once that lock is held.
  refresh_served_graph(served);
  const cypher::exec::QueryOptions options =
      tool_query_options(std::move(std::get<TypedParams>(params)), kDefaultQueryTimeoutMs, load_csv_access);

  // These three outlive the locked block, so that the answer's text is composed after the lock is
  // released. An empty `run` means that `failure` holds the reason.
  std::optional<CypherRun> run;
  std::string failure;
  std::string footer;
  {
    ReaderLock lock(served.mu);
    if (!served.graph) return rivet::text_tool_result(std::string(kNoActiveGraph), true);
    // The statement is parsed here only to learn whether it writes; execute_read is given the text
    // again.
    auto parsed = cypher::parse_query_cached(cypher);
    if (!parsed.ok()) {
      failure = parsed.error().to_string();
    } else if (cypher::query_writes(*parsed)) {
      failure = std::string(kFixedReadOnly);
    } else {
      const DirGraph& graph = **served.graph;
      cypher::exec::DirGraphQuery views(graph);
      auto result = cypher::exec::execute_read(views.query(), cypher, options);
      if (!result.ok()) {
        failure = result.error().to_string();
      } else {
        // The rows are drawn while the lock is held, because they are read from `graph`, which
        // must not be replaced meanwhile.
        auto rows = eager_rows(*result, graph);
        if (!rows.ok()) {
          failure = rows.error().to_string();
        } else {
          run = CypherRun{std::move(*result), std::move(*rows)};
          footer = active_graph_footer(served);
        }
      }
    }
  }
  if (!run) return error_result(served, normalise_cypher_error(failure));
  // A fixed tool's answer carries no code-source tip.
  return cypher_tool_result(std::move(*run), cypher, served_graph_notice(served), footer, nullptr, false);
}

}  // namespace

// Bundled entries are left out because they alter an existing tool and claim no name of their own.
std::vector<std::string> manifest_tool_names(const rivet::WorkspaceManifest& manifest) {
  std::vector<std::string> names;
  for (const auto& tool : manifest.tools) {
    if (tool.kind != rivet::ManifestTool::Kind::Bundled) names.push_back(tool.name);
  }
  return names;
}

std::optional<std::string> register_manifest_cypher_tools(const rivet::RivetServer& server,
                                                          const rivet::WorkspaceManifest& manifest,
                                                          std::shared_ptr<ServedGraph> served,
                                                          const cypher::exec::CsvImportAccess& load_csv_access) {
  std::size_t count = 0;
  // A separate first pass looks for Python tools, so a refusal comes before any Cypher tool of the
  // manifest has been registered.
  for (const auto& tool : manifest.tools) {
    if (tool.kind == rivet::ManifestTool::Kind::Python) {
      return manifest.path + ": manifest python tool " + route_quoted(tool.name) +
             " is not available in this build of tessel-mcp-server; remove it to serve";
    }
  }
  for (const auto& tool : manifest.tools) {
    if (tool.kind != rivet::ManifestTool::Kind::Cypher) continue;
    // A tool that declares no parameters, or declares something other than an object, gets a
    // schema for an object without properties.
    const Json schema = tool.parameters && tool.parameters->is_object()
                            ? *tool.parameters
                            : Json{{"type", "object"}, {"properties", Json::object()}};
    // Collected once at registration. A property without a `default` stays absent from the call's
    // parameters unless the caller sends it.
    std::vector<std::pair<std::string, Json>> defaults;
    if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
      for (const auto& [name, property] : properties->items()) {
        if (property.is_object() && property.contains("default")) defaults.emplace_back(name, property["default"]);
      }
    }
    rivet::ToolRoute route;
    route.definition = {{"name", tool.name}, {"inputSchema", schema}, {"outputSchema", cypher_output_schema()}};
    route.arguments_are_parameters = true;
    if (tool.description) route.definition["description"] = *tool.description;
    // The handler owns copies of the statement, defaults and file access, and a share of the
    // graph, since it runs long after this loop's `tool` has gone out of scope.
    route.handler = [served, cypher = tool.cypher, defaults, load_csv_access](
                        const std::string&, Json arguments, const rivet::RequestContext&) -> RpcAnswer {
      return RpcAnswer::ok(run_manifest_cypher_tool(*served, cypher, defaults, std::move(arguments), load_csv_access));
    };
    server.add_tool(std::move(route));
    attach_raw_query_route(server, tool.name, {"params", "arguments"});
    ++count;
  }
  if (count > 0) spdlog::info("manifest cypher tools registered (count={})", count);
  return std::nullopt;
}

std::optional<std::string> apply_tool_overrides(const rivet::RivetServer& server,
                                                const rivet::WorkspaceManifest& manifest) {
  const std::string context = "manifest bundled-tool override failed: ";
  std::vector<const rivet::ManifestTool*> overrides;
  for (const auto& tool : manifest.tools) {
    if (tool.kind == rivet::ManifestTool::Kind::Bundled) overrides.push_back(&tool);
  }
  if (overrides.empty()) return std::nullopt;
  // These two recipe routes keep their names and stay visible, but an override may still change
  // their description.
  auto fixed = [](const std::string& name) { return name == "list_recipe_queries" || name == "run_recipe_query"; };
  for (const rivet::ManifestTool* o : overrides) {
    if (fixed(o->name) && (o->hidden || o->rename)) {
      return context + "fixed Cypher recipe route " + route_quoted(o->name) + " cannot be hidden or renamed";
    }
    if (!fixed(o->name) && o->rename && fixed(*o->rename)) {
      return context + "manifest bundled-tool route " + route_quoted(o->name) +
             " cannot be renamed onto fixed Cypher recipe route " + route_quoted(*o->rename);
    }
  }
  const auto router = server.tool_router();
  std::vector<const rivet::ManifestTool*> applied;
  // Recipe and other routes must be registered by now: a name the router does not hold ends the
  // boot, `repo_management` excepted.
  for (const rivet::ManifestTool* o : overrides) {
    if (router->find(o->name)) {
      applied.push_back(o);
    } else if (o->name == "repo_management") {
      spdlog::warn(
          "manifest bundled-tool override targets `repo_management`, which is not registered in this mode (github "
          "workspaces only) — override ignored");
    } else {
      return context + "manifest bundled-tool override targets unknown route " + route_quoted(o->name);
    }
  }
  // Maps the name each route will end up with to its present name, over the whole router. If `a`
  // is renamed to `b` while a route `b` stays as it is, the second emplace of `b` fails and the
  // boot ends before any route is touched.
  std::map<std::string, std::string> final_names;  // final name -> route
  for (const auto& [name, route] : router->routes) {
    std::string final_name = name;
    for (const rivet::ManifestTool* o : applied) {
      if (o->name == name && o->rename) final_name = *o->rename;
    }
    auto [it, inserted] = final_names.emplace(final_name, name);
    if (!inserted) {
      return context + "manifest bundled-tool rename " + route_quoted(final_name) + " conflicts between routes " +
             route_quoted(it->second) + " and " + route_quoted(name);
    }
  }
  for (const rivet::ManifestTool* o : applied) {
    // The router is fetched anew in each round, because the previous round removed and added
    // routes.
    const auto current = server.tool_router();
    const rivet::ToolRoute* found = current->find(o->name);
    if (!found) continue;
    // Replacing a route would lose its disabled state, so it is noted here and set again under the
    // final name.
    const bool was_disabled = current->disabled.contains(o->name);
    rivet::ToolRoute route = *found;
    const std::string final_name = o->rename.value_or(o->name);
    route.definition["name"] = final_name;
    if (o->description) route.definition["description"] = *o->description;
    server.remove_tool(o->name);
    server.add_tool(std::move(route));
    if (o->hidden || was_disabled) server.disable_tool(final_name);
  }
  return std::nullopt;
}

}  // namespace tessel::mcp
