/*
 * Builds the listing in two passes over the graph. The first groups nodes by type name and prints
 * each group in order of id text; the second turns each edge it lists into a tuple of strings,
 * sorts the tuples and prints them. Both passes sort by the text that is shown and not by node
 * index, and properties go through a sorted map so that they print in name order.
 */
#include "graph/io/export/text_listing.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

bool is_provenance(std::string_view name) { return name == "updated_at" || name == "git_sha" || name == "modified_by"; }

// Serves as sort key and as printed text; a node without an id gets the text of a null value.
std::string id_text(const DirGraph& g, NodeIndex n) {
  return value_to_text(storage::backend_node_id(g.backend, n).value_or(Value::null()));
}

std::string join_key_values(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [name, text] : entries) {
    if (!out.empty()) out += ", ";
    out += name + "=" + text;
  }
  return out;
}

}  // namespace

std::string export_text(const DirGraph& g) {
  // The records this export reads from a disk graph's maps live until it ends.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  std::map<std::string, std::vector<NodeIndex>> by_type;
  {
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      auto key = storage::backend_node_type(g.backend, *n);
      // A node without a type belongs under no heading and is not listed.
      if (!key) continue;
      const std::string* name = g.interner->find(*key);
      by_type[name ? *name : std::string()].push_back(*n);
    }
  }
  std::string out;
  for (auto& [type, nodes] : by_type) {
    // Ids compare as text, so 10 is listed before 2.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](NodeIndex a, NodeIndex b) { return id_text(g, a) < id_text(g, b); });
    out += fmt::format("# {} ({} node(s))\n", type, nodes.size());
    for (NodeIndex n : nodes) {
      out += "  " + id_text(g, n) + " | " +
             value_to_text(storage::backend_node_title(g.backend, n).value_or(Value::null()));
      std::map<std::string, std::string> props;
      if (auto view = storage::resolve_node_view(g.backend, n)) {
        for (auto& [name, value] : storage::node_property_pairs(*view, *g.interner)) {
          // The id and title already open the line and the type is in the heading. A null value is
          // dropped, so it reads the same as an absent property.
          if (name == "id" || name == "title" || name == "type" || is_provenance(name) || value.is_null()) continue;
          props[name] = value_to_text(value);
        }
      }
      if (!props.empty()) out += " | " + join_key_values(props);
      out += "\n";
    }
    out += "\n";
  }
  // The fields stand in sort order: type, source id, target id, then the joined properties, which
  // settle the order of parallel edges between the same two nodes.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> edges;
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = it.next()) {
    const std::string source = id_text(g, *n);
    auto out_edges = storage::node_edges_iter(g.backend, *n);
    while (auto e = out_edges.next()) {
      if (!storage::backend_node_type(g.backend, e->target)) continue;
      std::map<std::string, std::string> props;
      for (const auto& [key, value] : e->record->properties) {
        const std::string* name = g.interner->find(key);
        if (name == nullptr || is_provenance(*name)) continue;
        props[*name] = value_to_text(value);
      }
      const std::string* type = g.interner->find(e->record->connection_type);
      edges.emplace_back(type ? *type : std::string(), source, id_text(g, e->target), join_key_values(props));
    }
  }
  // A graph without edges gets no edges heading at all.
  if (edges.empty()) return out;
  std::stable_sort(edges.begin(), edges.end());
  out += fmt::format("# edges ({})\n", edges.size());
  for (const auto& [type, source, target, props] : edges) {
    out += "  (" + source + ")-[" + type + "]->(" + target + ")";
    if (!props.empty()) out += " {" + props + "}";
    out += "\n";
  }
  return out;
}

}  // namespace tessel::exports
