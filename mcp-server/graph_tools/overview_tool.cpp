#include "mcp-server/graph_tools/overview_tool.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "rivet/server/arg_schema.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

std::string xml_attr(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string utc_of_ns(std::int64_t ns) {
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A selection of `types` / `connections`: absent or false renders nothing,
// true or an empty list everything, a list of names those names.
struct Selection {
  bool enabled = false;
  std::vector<std::string> names;
  bool selects(const std::string& name) const {
    return enabled && (names.empty() || std::find(names.begin(), names.end(), name) != names.end());
  }
};

std::optional<std::string> read_selection(const Json& args, const char* key, Selection& out, bool list_only) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean() && !list_only) {
    out.enabled = it->get<bool>();
    return std::nullopt;
  }
  if (it->is_array()) {
    for (const Json& e : *it) {
      if (!e.is_string()) {
        return list_only ? "invalid type: " + std::string(e.type_name()) + ", expected a string"
                         : std::string("data did not match any variant of untagged enum DetailSelection");
      }
      out.names.push_back(e.get<std::string>());
    }
    out.enabled = true;
    return std::nullopt;
  }
  return list_only ? "invalid type: " + std::string(it->type_name()) + ", expected a sequence"
                   : std::string("data did not match any variant of untagged enum DetailSelection");
}

}  // namespace

rivet::ToolRoute graph_overview_route(std::shared_ptr<ServedGraph> served) {
  Json schema = rivet::ArgSchema("OverviewArgs")
                    .field("types", rivet::FieldType::OptionalTextList,
                           "Drill into specific node types (e.g. `[\"Person\", \"Document\"]`).")
                    .build();
  const Json detail = {{"anyOf", Json::array({{{"$ref", "#/$defs/DetailSelection"}}, {{"type", "null"}}})}};
  schema["properties"]["connections"] = detail;
  schema["properties"]["connections"]["description"] =
      "`true` for all connection types; or `[\"CALLS\"]` for a deep-dive.";
  schema["properties"]["cypher"] = detail;
  schema["properties"]["cypher"]["description"] =
      "`true` for the Cypher language reference; or `[\"MATCH\",\"WHERE\"]`.";
  schema["$defs"] = {
      {"DetailSelection",
       {{"anyOf", Json::array({{{"type", "boolean"}}, {{"type", "array"}, {"items", {{"type", "string"}}}}})}}}};
  rivet::ToolRoute route;
  route.definition = {
      {"name", "graph_overview"},
      {"description",
       "Inspect and explore the active graph's schema — start here to understand a codebase or dataset: node types, "
       "properties, connections, sample values, and a per-type example query (anchored on each type's real "
       "identifier property). With no args returns the inventory; pass types=[...] / connections=true|[...] / "
       "cypher=true|[...] for drill-down."},
      {"inputSchema", std::move(schema)}};
  route.handler = [served](const std::string&, Json arguments, const rivet::RequestContext&) -> RpcAnswer {
    const Json args = arguments.is_object() ? arguments : Json::object();
    Selection types, connections, cypher;
    std::optional<std::string> err = read_selection(args, "types", types, true);
    if (!err) err = read_selection(args, "connections", connections, false);
    if (!err) err = read_selection(args, "cypher", cypher, false);
    if (err) return RpcAnswer::ok(rivet::text_tool_result("invalid arguments: " + *err, true));
    const bool argument_less = !args.contains("types") && !args.contains("connections") && !args.contains("cypher");

    refresh_served_graph(*served);
    std::string text;
    {
      ReaderLock lock(served->mu);
      if (!served->graph) {
        return RpcAnswer::ok(rivet::text_tool_result(append_served_notice(*served, std::string(kNoActiveGraph)), true));
      }
      const DirGraph& g = **served->graph;
      std::string attrs;
      if (served->source_path) attrs += " source=\"" + xml_attr(*served->source_path) + "\"";
      if (served->binding && served->binding->identity.exists && !served->binding->identity.directory) {
        attrs += " file_saved=\"" + utc_of_ns(served->binding->identity.mtime_ns) + "\"";
      }
      attrs += " load=\"" + std::to_string(served->load_counter) + "\"";
      attrs += std::string(" state=\"") + (served->unsaved_locked() ? "unsaved changes" : "clean") + "\"";
      const auto [nodes, edges] = graph_counts(g);
      text = "<active_graph" + attrs + "/>\n<graph nodes=\"" + std::to_string(nodes) + "\" edges=\"" +
             std::to_string(edges) + "\">\n";
      cypher::exec::DirGraphPlannerView view(g);
      for (const std::string& type : view.node_type_names()) {
        if (!argument_less && !types.selects(type)) continue;
        std::string props;
        if (auto names = view.node_type_properties(type)) {
          for (const auto& p : *names) props += (props.empty() ? "" : ",") + p;
        }
        text += "  <node_type name=\"" + xml_attr(type) + "\" properties=\"" + xml_attr(props) + "\"/>\n";
      }
      const auto node_types = view.node_type_names();
      for (const std::string& rel : view.relationship_type_names()) {
        if (!argument_less && !connections.selects(rel)) continue;
        std::string pairs;
        if (connections.enabled) {
          for (const auto& a : node_types) {
            for (const auto& b : node_types) {
              if (view.relationship_connects(rel, a, b)) pairs += (pairs.empty() ? "" : ",") + a + "->" + b;
            }
          }
        }
        text += "  <connection type=\"" + xml_attr(rel) + "\"" +
                (pairs.empty() ? "" : " between=\"" + xml_attr(pairs) + "\"") + "/>\n";
      }
      text += "</graph>";
      if (cypher.enabled) {
        text +=
            "\n<cypher>Read with MATCH ... RETURN; bind values with params={...} and $name. FOR VALID_TIME AS OF "
            "date('YYYY-MM-DD') scopes a statement to a valid time.</cypher>";
      }
    }
    return RpcAnswer::ok(rivet::text_tool_result(append_served_notice(*served, std::move(text)), false));
  };
  return route;
}

}  // namespace tessel::mcp
