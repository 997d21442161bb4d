/*
 * Edits the schema's per-key maps from value tuple to node after a node write, and reads the tail
 * of a type's node list. Reindexing trusts its caller for the tuples lost and gained, and does no
 * uniqueness check of its own.
 */
#include "graph/mutation/key_index.h"

#include <algorithm>

namespace tessel::mutation {

void reindex_node_constraint_keys(DirGraph& g, const KeyTupleChange& change, storage::NodeIndex node) {
  auto& indexes = g.schema.key_indexes;
  if (indexes.empty()) return;
  for (const auto& item : change.removed) {
    auto it = indexes.find(item.key);
    if (it == indexes.end()) continue;
    auto hit = it->second->find(item.values);
    if (hit == it->second->end() || hit->second != node) continue;
    it->second.make_mut().erase(item.values);
  }
  // Insertions follow the removals, so a tuple found in both lists ends up present. One that
  // another node holds is reassigned to this node.
  for (const auto& item : change.added) {
    auto it = indexes.find(item.key);
    if (it == indexes.end()) continue;
    it->second.make_mut().insert_or_assign(item.values, node);
  }
}

void drop_constraint_key_index(DirGraph& g, const KeyConstraintId& key) {
  g.schema.key_indexes.erase(key);
  std::erase(g.schema.unique_constraint_keys, key);
}

std::optional<std::vector<storage::NodeIndex>> last_nodes_of_type(const DirGraph& g, std::string_view type,
                                                                  std::size_t n) {
  auto slice = g.type_index.nodes_of_type(type);
  if (!slice) return std::nullopt;
  const std::size_t count = slice->size();
  if (count < n) return std::nullopt;
  std::vector<storage::NodeIndex> out;
  out.reserve(n);
  for (std::size_t i = count - n; i < count; ++i) out.push_back((*slice)[i]);
  return out;
}

}  // namespace tessel::mutation
