/*
 * Writes a graph or a selection as a node-and-link JSON document or as a pair of CSV texts. Both
 * exports hand two callbacks to walk_export_graph, which visits all the nodes before the first
 * link and so fixes the node positions that links refer to. The JSON form uses those positions as
 * link ends, while the CSV form uses storage indexes. Node and link objects are collected as
 * separate strings and joined at the end, and property values pass through value_to_plain_json.
 */
#include "graph/io/export/d3_json.h"

#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_json.h"
#include "datatypes/value_text.h"
#include "graph/fluent/selection.h"
#include "graph/io/export/csv_files.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

void append_plain_json_string(std::string& out, std::string_view text) { write_json_string(text, out); }

namespace {

// JSON has no notation for NaN or infinity, so these become null; finite values take the shortest
// float text.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float_shortest(out, v);
}

// A selection that has no levels counts as no selection and yields the whole graph.
std::vector<NodeIndex> node_set(const DirGraph& g, const fluent::Selection* selection) {
  if (selection != nullptr && !selection->levels.empty()) return fluent::last_level_nodes(*selection);
  return fluent::all_live_nodes(g);
}

// The shared empty string gives the function something lasting to return by reference when the key
// is not in the interner.
const std::string& d3_name(const DirGraph& g, InternedKey key) {
  static const std::string kEmpty;
  const std::string* name = g.interner->find(key);
  return name ? *name : kEmpty;
}

}  // namespace

// Works in two passes because an edge may point to a node that comes later in the order: a link
// can be judged and numbered only once every position is known.
bool walk_export_graph(const DirGraph& g, const fluent::Selection* selection, const ExportNodeVisit& on_node,
                       const ExportLinkVisit& on_link) {
  // The records this export reads from a disk graph's maps live until it ends.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  const std::vector<NodeIndex> nodes = node_set(g, selection);
  absl::flat_hash_map<NodeIndex, std::uint64_t> position;
  std::vector<NodeIndex> written;
  for (NodeIndex n : nodes) {
    // A vacant slot takes no position. If nodes 4, 7 and 9 are asked for and 7 is vacant, 4 gets
    // position 0 and 9 gets position 1.
    if (!storage::backend_node_type(g.backend, n)) continue;
    position[n] = written.size();
    written.push_back(n);
    if (!on_node(n)) return false;
  }
  for (NodeIndex n : written) {
    auto edges = storage::node_edges_iter(g.backend, n);
    while (auto e = edges.next()) {
      auto to = position.find(e->target);
      // An edge that leaves the written set is dropped, because its target would have no position
      // to name.
      if (to == position.end()) continue;
      if (!on_link(n, position[n], e->target, to->second, *e->record)) return false;
    }
  }
  return true;
}

// Picks the JSON form by the value's tag. Kinds are not marked, so a unique id, an integer and a
// node reference all come out as bare numbers.
std::string value_to_plain_json(const Value& value) {
  std::string out;
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(data).value);
    case ValueTag::Int64: return std::to_string(std::get<std::int64_t>(data));
    case ValueTag::Float64: append_float(out, std::get<double>(data)); return out;
    case ValueTag::String: append_plain_json_string(out, std::get<std::string>(data)); return out;
    case ValueTag::Boolean: return std::get<bool>(data) ? "true" : "false";
    case ValueTag::Date: append_plain_json_string(out, format_date_text(std::get<Date>(data))); return out;
    case ValueTag::Point: {
      const Point& p = std::get<Point>(data);
      out += "{\"lat\":";
      append_float(out, p.lat);
      out += ",\"lon\":";
      append_float(out, p.lon);
      out += "}";
      return out;
    }
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return std::to_string(std::get<NodeRef>(data).index);
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(data);
      // Doubled braces are literal braces to fmt, so 1 month, 2 days and 3 seconds give
      // {"months":1,"days":2,"seconds":3}.
      return fmt::format("{{\"months\":{},\"days\":{},\"seconds\":{}}}", d.months, d.days, d.seconds);
    }
    case ValueTag::Timestamp: {
      std::string text;
      // The timestamp is first laid out as text and then quoted, so it reaches the document as a
      // JSON string.
      append_timestamp_pattern(text, std::get<Timestamp>(data), kFractionTimestampPattern);
      append_plain_json_string(out, text);
      return out;
    }
    default: {
      // Nodes, relationships, paths, lists and maps: one member named after
      // the variant, holding the content.
      std::string inner = value_to_json_text(value, JsonMarkers::Off);
      std::string variant(builtin_value_type_name(value));
      // A list comes out as {"List":...} around its content. A value whose variant is not among
      // these five is returned without a wrapper.
      if (variant == "Relationship" || variant == "Node" || variant == "Path" || variant == "List" ||
          variant == "Map") {
        append_plain_json_string(out, variant);
        return "{" + out + ":" + inner + "}";
      }
      return inner;
    }
  }
}

std::string export_d3_json(const DirGraph& g, const fluent::Selection* selection) {
  std::vector<std::string> node_objects, link_objects;
  // The walk's result is not needed, since both callbacks return true and so never stop it.
  walk_export_graph(
      g, selection,
      [&](NodeIndex n) {
        std::string o =
            "{\"id\":" + value_to_plain_json(storage::backend_node_id(g.backend, n).value_or(Value())) + ",\"type\":";
        // The walk has already skipped nodes without a type, so the optional holds a value here.
        append_plain_json_string(o, d3_name(g, *storage::backend_node_type(g.backend, n)));
        o += ",\"title\":" + value_to_plain_json(storage::backend_node_title(g.backend, n).value_or(Value()));
        if (auto view = storage::resolve_node_view(g.backend, n)) {
          for (const auto& [name, value] : storage::node_property_pairs(*view, *g.interner)) {
            // These three members are written from the node itself above; a property of the same
            // name would put the key into the object twice.
            if (name == "id" || name == "type" || name == "title") continue;
            o.push_back(',');
            append_plain_json_string(o, name);
            o += ":" + value_to_plain_json(value);
          }
        }
        o.push_back('}');
        node_objects.push_back(std::move(o));
        return true;
      },
      [&](NodeIndex, std::uint64_t from, NodeIndex, std::uint64_t to, const storage::EdgeRecord& record) {
        // The ends are positions in the "nodes" array, not storage indexes, so they agree with
        // node_objects only while that callback adds exactly one object per visit.
        std::string o = fmt::format("{{\"source\":{},\"target\":{},\"type\":", from, to);
        append_plain_json_string(o, d3_name(g, record.connection_type));
        for (const auto& [key, value] : record.properties) {
          const std::string& name = d3_name(g, key);
          // The reserved names differ from those of a node: a link has no id or title member of
          // its own, so edge properties with those names are kept.
          if (name == "type" || name == "source" || name == "target") continue;
          o.push_back(',');
          append_plain_json_string(o, name);
          o += ":" + value_to_plain_json(value);
        }
        o.push_back('}');
        link_objects.push_back(std::move(o));
        return true;
      });
  std::string out;
  out.reserve(32 * 1024);
  out += "{\n  \"nodes\": [\n    ";
  // The separator goes before every object but the first. With no objects the array holds only
  // white space, which is still valid JSON.
  for (std::size_t i = 0; i < node_objects.size(); ++i) out += (i ? ",\n    " : "") + node_objects[i];
  out += "\n  ],\n  \"links\": [\n    ";
  for (std::size_t i = 0; i < link_objects.size(); ++i) out += (i ? ",\n    " : "") + link_objects[i];
  out += "\n  ]\n}";
  return out;
}

// Nodes keep their storage index as id, so the ids may have gaps, and edges name the same indexes.
// Types and titles go through csv_quote; the indexes are digits and need no quoting.
std::pair<std::string, std::string> export_csv_pair(const DirGraph& g, const fluent::Selection* selection) {
  std::string nodes = "id,type,title\n";
  std::string edges = "source,target,type\n";
  walk_export_graph(
      g, selection,
      [&](NodeIndex n) {
        nodes += std::to_string(n) + "," + csv_quote(d3_name(g, *storage::backend_node_type(g.backend, n))) + "," +
                 csv_quote(value_to_text(storage::backend_node_title(g.backend, n).value_or(Value()))) + "\n";
        return true;
      },
      [&](NodeIndex from, std::uint64_t, NodeIndex to, std::uint64_t, const storage::EdgeRecord& record) {
        edges += std::to_string(from) + "," + std::to_string(to) + "," + csv_quote(d3_name(g, record.connection_type)) +
                 "\n";
        return true;
      });
  return {std::move(nodes), std::move(edges)};
}

}  // namespace tessel::exports
