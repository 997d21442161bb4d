/*
 * Turns a list of node indices into a table with one row per resolved node, under the columns
 * type, title and id followed by property names in sorted order. The nodes are resolved first,
 * then the property columns are settled for the whole set, and only then are rows filled, so all
 * rows have the same width.
 */
#include "graph/introspection/node_rows.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "graph/fluent/node_reads.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::introspection {
namespace {

bool is_fixed_column(std::string_view name) { return name == "id" || name == "title" || name == "type"; }

}  // namespace

Result<NodeTable> build_node_rows(const DirGraph& g, std::span<const NodeIndex> indices) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  std::vector<fluent::FluentNode> nodes;
  nodes.reserve(indices.size());
  for (NodeIndex n : indices) {
    // An index that does not resolve is skipped, so there may be fewer rows than indices; order
    // and repeats are kept.
    if (auto node = fluent::resolve_fluent_node(g, n)) nodes.push_back(*node);
  }
  std::vector<std::string_view> type_names;
  type_names.reserve(nodes.size());
  // One name per node, so position i matches in both vectors. A key that does not resolve fails
  // the whole table.
  for (const fluent::FluentNode& node : nodes) type_names.push_back(TESSEL_TRY(resolve_key(*g.interner, node.type)));

  const bool one_type = !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [&](const fluent::FluentNode& n) {
    return n.type == nodes.front().type;
  });
  std::set<std::string> names;
  const PropertyTypeMap* recorded = nullptr;
  // Large sets of a single type take their columns from the type's metadata instead of scanning
  // every node, so a column may appear that none of these nodes fills. Without a metadata entry
  // the scan still runs.
  if (one_type && nodes.size() > kNodeRowsFromMetadataAbove) {
    auto it = g.node_type_metadata->find(std::string(type_names.front()));
    if (it != g.node_type_metadata->end()) recorded = &it->second;
  }
  if (recorded != nullptr) {
    for (const auto& [name, word] : *recorded)
      if (!is_fixed_column(name)) names.insert(name);
  } else {
    for (const fluent::FluentNode& node : nodes) {
      for (auto& [name, value] : storage::node_property_pairs(node.view, *g.interner))
        if (!is_fixed_column(name)) names.insert(std::move(name));
    }
  }

  NodeTable table;
  table.columns = {"type", "title", "id"};
  table.columns.insert(table.columns.end(), names.begin(), names.end());
  table.rows.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const fluent::FluentNode& node = nodes[i];
    std::vector<Value> row;
    row.reserve(table.columns.size());
    row.emplace_back(std::string(type_names[i]));
    row.push_back(fluent::node_title_value(node));
    row.push_back(fluent::node_id_value(node));
    for (const std::string& name : names) row.push_back(fluent::read_property_value(node, name));
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace tessel::introspection
