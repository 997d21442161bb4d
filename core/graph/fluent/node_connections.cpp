/*
 * Answers a relationships read for one node by walking its incoming and then its outgoing edges.
 * The node is resolved first, then each edge must pass the date filter and have a live far node
 * before its names and values are copied into an entry. A key that cannot be named ends the whole
 * call with an error, so the entries gathered until then are dropped.
 */
#include "graph/fluent/node_connections.h"

#include <memory>
#include <utility>

#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/fluent/node_reads.h"

namespace tessel::fluent {
namespace {

SharedPropMap node_props(const DirGraph& g, const FluentNode& node) {
  auto props = std::make_shared<PropMap>();
  for (auto& [name, value] : node_properties_at(g, node.view)) {
    // The entry carries the far node's title and id in fields of their own, so they are left out
    // here.
    if (name != "title" && name != "id") props->entries.emplace_back(std::move(name), std::move(value));
  }
  return props;
}

}  // namespace

Result<std::optional<SelectedNodeConnections>> node_connections(const DirGraph& g, NodeIndex n,
                                                                bool with_node_properties, const FluentFilter& dates) {
  const std::optional<FluentNode> node = resolve_fluent_node(g, n);
  if (!node) return std::optional<SelectedNodeConnections>{};
  SelectedNodeConnections out;
  out.type = std::string(TESSEL_TRY(key_name(g, node->type)));
  out.id = node_id_value(*node);
  out.title = node_title_value(*node);
  for (Direction dir : {Direction::Incoming, Direction::Outgoing}) {
    storage::EdgesIter it = node_relationships(g, n, dir);
    while (auto e = it.next()) {
      // The type and properties below are read through the record, so an edge without one is
      // skipped.
      if (e->record == nullptr) continue;
      const NodeIndex other = dir == Direction::Outgoing ? e->target : e->source;
      // For an edge 5 -> 9 read from node 5, the outgoing pass tests node 9; the dates are not
      // asked about n itself.
      if (!dates.edge_valid(e->index) || !dates.node_valid(other)) continue;
      auto neighbour = resolve_fluent_node(g, other);
      if (!neighbour) continue;
      ConnectionEntry entry;
      entry.connection_type = std::string(TESSEL_TRY(key_name(g, e->record->connection_type)));
      entry.node_title = node_title_value(*neighbour);
      entry.node_id = node_id_value(*neighbour);
      auto props = std::make_shared<PropMap>();
      for (const auto& [key, value] : e->record->properties)
        props->entries.emplace_back(std::string(TESSEL_TRY(key_name(g, key))), value);
      entry.connection_properties = std::move(props);
      if (with_node_properties) entry.node_properties = node_props(g, *neighbour);
      (dir == Direction::Outgoing ? out.outgoing : out.incoming).push_back(std::move(entry));
    }
  }
  return std::optional<SelectedNodeConnections>{std::move(out)};
}

}  // namespace tessel::fluent
