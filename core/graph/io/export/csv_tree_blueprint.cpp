/*
 * Builds, as one JSON text, the instructions for reading a CSV tree back: a spec per node type,
 * with the connection files that start at that type nested inside it. For each node type it
 * searches every connection type for a matching source, takes the file stem from the stems and the
 * file path from the plan. The manifest, plan and stems must therefore describe the same export,
 * as a missing entry makes `at` throw. Nothing is written to disk here; the caller receives the
 * string.
 */
#include "graph/io/export/csv_tree_blueprint.h"

#include <nlohmann/json.hpp>

#include "graph/io/export/csv_files.h"

namespace tessel::exports {

namespace {

using nlohmann::json;

// Where the typed value will stand. The same kind can need a different word in an id column,
// another node column or a connection file.
enum class Column : std::uint8_t { Node, Id, Connection };

std::string type_word(PropertyKind kind, Column column) {
  using K = PropertyKind;
  switch (kind) {
    case K::UniqueId:
    case K::Int64: return "int";
    case K::Float64: return "float";
    case K::Boolean: return "bool";
    case K::DateTime: return "date";
    case K::Timestamp: return "timestamp";
    // A point keeps its own word in a node file but is declared as plain text in a connection
    // file.
    case K::Point: return column == Column::Connection ? "text" : "point";
    case K::Duration: return "duration";
    case K::List: return "list";
    case K::Map: return "map";
    // These kinds leave the switch for the fallback below, so a String id gives "string" while a
    // String title or property gives "text".
    case K::String:
    case K::Null:
    case K::Mixed: break;
  }
  return column == Column::Id ? "string" : "text";
}

json temporal_spec(const DeclarationEntry& e) {
  json out = json::object();
  out["convention"] = e.convention;
  out["from"] = e.from;
  out["to"] = e.to;
  if (e.empty_when) out["empty_when"] = *e.empty_when;
  return out;
}

json junction_spec(const ExportManifest& m, const std::string& conn, const std::string& source,
                   const RelSourceManifest& src, const std::string& csv) {
  std::vector<std::string> names;
  for (const auto& [name, kind] : src.properties) names.push_back(name);
  // The endpoint column names are derived from the property names. Places 0, 2 and 3 are used
  // below for the source key, target key and target type.
  const auto columns = endpoint_column_names(names);
  json out = json::object();
  out["csv"] = csv;
  if (!names.empty()) {
    out["properties"] = names;
    json types = json::object();
    for (const auto& [name, kind] : src.properties) types[name] = type_word(kind, Column::Connection);
    out["property_types"] = std::move(types);
  }
  out["source_fk"] = columns[0];
  // One target type is written as a plain string. With several, the target is an array and each
  // row has to name its own type, hence the extra column.
  if (src.targets.size() == 1) {
    out["target"] = src.targets.front();
  } else {
    out["target"] = src.targets;
    out["target_type_column"] = columns[3];
  }
  out["target_fk"] = columns[2];
  // The first matching declaration wins. One without a source type is passed over, since a
  // connection spec belongs to one source type.
  for (const auto& e : m.temporal) {
    if (e.target == "relationship" && e.name == conn && e.source_type && *e.source_type == source) {
      out["temporal"] = temporal_spec(e);
      break;
    }
  }
  return out;
}

}  // namespace

std::string build_csv_tree_blueprint(const ExportManifest& m, const ExportPathPlan& plan,
                                     const ConnectionStems& stems) {
  json nodes = json::object();
  for (const auto& [type, t] : m.node_types) {
    json spec = json::object();
    json junctions = json::object();
    for (const auto& [conn, r] : m.relationship_types) {
      auto src = r.sources.find(type);
      if (src == r.sources.end()) continue;
      const std::string& stem = stems.at({conn, type});
      junctions[conn] = junction_spec(m, conn, type, src->second, plan.connection_paths.at(stem));
    }
    if (!junctions.empty()) spec["connections"] = json{{"junction_edges", std::move(junctions)}};
    spec["csv"] = plan.node_paths.at(type);
    if (!t.labels.empty()) spec["labels"] = t.labels;
    if (t.parent) spec["parent"] = *t.parent;
    spec["pk"] = "id";
    json props = json::object();
    props["id"] = type_word(t.id_kind, Column::Id);
    props["title"] = type_word(t.title_kind, Column::Node);
    for (const auto& [name, kind] : t.properties) props[name] = type_word(kind, Column::Node);
    spec["properties"] = std::move(props);
    for (const auto& e : m.temporal) {
      if (e.target == "node" && e.name == type) {
        spec["temporal"] = temporal_spec(e);
        break;
      }
    }
    spec["title"] = "title";
    nodes[type] = std::move(spec);
  }
  json doc = json::object();
  doc["nodes"] = std::move(nodes);
  doc["settings"] = json{{"manifest", "manifest.json"}, {"root", "."}};
  // Bytes that are not valid UTF-8 become replacement characters; the library's default would
  // throw instead.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tessel::exports
