// Computing the export manifest of a graph, or of the nodes of an export
// scope, from the stored data: node counts, id/title/property kinds, labels,
// relationship sources and targets, and the validity declarations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/io/export/manifest.h"

namespace tessel {
namespace fluent {
struct Selection;
}

namespace exports {

// Node type name -> its declared parent node type name.
using ParentTypes = std::map<std::string, std::string>;

// The nodes an export is limited to: a list in export order and the same
// indices as a set for membership tests.
struct ExportScope {
  std::vector<NodeIndex> nodes;
  absl::flat_hash_set<NodeIndex> members;
  bool contains(NodeIndex n) const { return members.contains(n); }
};

// None without a selection; else the nodes of the selection's last level (all
// live nodes when it has no level).
std::optional<ExportScope> selected_node_set(const DirGraph& g, const fluent::Selection* selection);

// Folds one value's kind into a running kind that starts at Null.
PropertyKind merge_property_kind(PropertyKind running, const Value& value);

ExportManifest build_export_manifest(const DirGraph& g, const std::optional<ExportScope>& scope,
                                     const ParentTypes& parents);

// The graph's declared parent node types, by node type name.
ParentTypes graph_parent_types(const DirGraph& g);

}  // namespace exports
}  // namespace tessel
