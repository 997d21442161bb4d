/*
 * Builds the `graph_overview` route: an input schema plus a handler that turns its arguments into
 * a text answer. The handler reads the three selections first and answers at once if one is
 * malformed. It then refreshes the served graph, renders a status element and the description
 * under the reader lock, and appends the notice once that lock is released. A call with no
 * selections at all also triggers the optional cleanup at the start and gets the framing texts at
 * the end.
 */
#include "mcp-server/graph_tools/overview_tool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "datatypes/debug_quoted.h"
#include "graph/describe/describe.h"
#include "graph/introspection/value_texts.h"
#include "mcp-server/csv_side_server/csv_side_server.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/common/text.h"
#include "rivet/server/arg_schema.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

// A selection of `types` / `connections`: absent or false renders nothing,
// true or an empty list everything, a list of names those names.
struct Selection {
  bool enabled = false;
  std::vector<std::string> names;
  bool selects(const std::string& name) const {
    return enabled && (names.empty() || std::find(names.begin(), names.end(), name) != names.end());
  }
};

// Returns an error text, or none on success. An absent or null key is a success that leaves `out`
// disabled. With `list_only` a boolean is refused too: `types: true` gives "invalid type: boolean,
// expected a sequence", while `connections: true` is accepted.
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
    // Set only after every element has proved to be a string, so a list that fails halfway leaves
    // the selection disabled even though some names were already stored.
    out.enabled = true;
    return std::nullopt;
  }
  return list_only ? "invalid type: " + std::string(it->type_name()) + ", expected a sequence"
                   : std::string("data did not match any variant of untagged enum DetailSelection");
}

}  // namespace

rivet::ToolRoute graph_overview_route(std::shared_ptr<ServedGraph> served,
                                      std::shared_ptr<const GraphToolSettings> settings) {
  Json schema = rivet::ArgSchema("OverviewArgs")
                    .field("types", rivet::FieldType::OptionalTextList,
                           "Drill into specific node types (e.g. `[\"Person\", \"Document\"]`).")
                    .build();
  // The builder call above covers only the plain list, so the two arguments that also take a
  // boolean are added by hand. Both point to the shared definition placed under `$defs` below,
  // whose name must match the `$ref`.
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
  // The handler holds its own shared pointers, so the served state and the settings live at least
  // as long as the route's handler.
  route.handler = [served, settings](const std::string&, Json arguments, const rivet::RequestContext&) -> RpcAnswer {
    // Arguments that are not an object count as an empty object, which makes the call a bare one
    // rather than an error.
    const Json args = arguments.is_object() ? arguments : Json::object();
    Selection types, connections, cypher;
    // The first bad argument decides the message, as later ones are read only while `err` is
    // empty. The refusal is a tool result with the error flag set, not a protocol error.
    std::optional<std::string> err = read_selection(args, "types", types, true);
    if (!err) err = read_selection(args, "connections", connections, false);
    if (!err) err = read_selection(args, "cypher", cypher, false);
    if (err) return RpcAnswer::ok(rivet::text_tool_result("invalid arguments: " + *err, true));
    const auto given = [&args](const char* key) {
      auto it = args.find(key);
      return it != args.end() && !it->is_null();
    };
    // Bare depends on what was passed, not on what is enabled: `connections: false` renders no
    // connections but still counts as given, so that call gets neither cleanup nor framing. A null
    // counts as not given.
    const bool bare = !given("types") && !given("connections") && !given("cypher");
    if (bare && settings && settings->clean_temporary_on_overview) {
      (void)clean_temporary_files(settings->temporary_dir, settings->manifest_dir);
    }

    // Runs before the reader lock is taken, so the status and description below are read after the
    // refresh.
    refresh_served_graph(*served);
    std::string text;
    bool failed = false;
    // Under the served state's lock; the notice is read after it.
    {
      ReaderLock lock(served->mu);
      // A one-pass loop: `break` leaves the locked block early with `text` and `failed` set, so
      // failures still reach the notice and the framing below.
      do {
        if (!served->graph) {
          text = std::string(kNoActiveGraph);
          failed = true;
          break;
        }
        const DirGraph& g = **served->graph;
        std::string attrs;
        // The root is converted to valid UTF-8 before quoting, because the text ends up in a JSON
        // answer.
        if (auto root = served_root(*served)) attrs += " root=" + debug_quoted(rivet::lossy_utf8(*root));
        attrs +=
            " built_at=\"" + format_utc_timestamp(served->built_at) + "\" age=\"" + format_age(served->built_at) + "\"";
        if (auto saved = served_file_saved_ns(*served))
          attrs += " file_saved=\"" + format_utc_timestamp_ns(*saved) + "\"";
        attrs += " load=\"" + std::to_string(served->load_counter) + "\"";
        attrs += " state=\"" + served_state_text(*served) + "\"";
        describe::DescribeOptions options;
        if (types.enabled) options.types = types.names;
        // Maps a selection to one of three requests: `false` or absent to off, `true` or `[]` to
        // all, and `["CALLS"]` to just that name.
        auto section = [](const Selection& sel) {
          if (!sel.enabled) return describe::SectionRequest::off();
          return sel.names.empty() ? describe::SectionRequest::all() : describe::SectionRequest::named(sel.names);
        };
        options.connections = section(connections);
        options.cypher = section(cypher);
        options.sample_truncate = 40;
        options.surface = describe::DescribeSurface::Mcp;
        MessageOr<std::string> described = describe::describe(g, options);
        if (!described.ok()) {
          text = "graph_overview error: " + described.message();
          failed = true;
          break;
        }
        text = "<active_graph" + attrs + "/>\n" + *described;
      } while (false);
    }
    text = append_served_notice(*served, std::move(text));
    // A bare call is framed by the manifest's preamble, the recipe catalogue
    // line and the overview note (the index of the skills served).
    if (bare) {
      std::string framed;
      // Adds a newline only where the previous piece lacks one: "A" then "B" and "A\n" then "B"
      // both give "A\nB". Missing or empty pieces leave no blank line.
      auto add = [&framed](const std::optional<std::string>& piece) {
        if (!piece || piece->empty()) return;
        if (!framed.empty() && framed.back() != '\n') framed += '\n';
        framed += *piece;
      };
      add(served->overview_preamble);
      add(text);
      add(served->query_catalog_line);
      add(served->skills_index_text());
      text = std::move(framed);
    }
    return RpcAnswer::ok(rivet::text_tool_result(std::move(text), failed));
  };
  return route;
}

}  // namespace tessel::mcp
