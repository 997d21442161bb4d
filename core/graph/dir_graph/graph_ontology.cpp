/*
 * Looks up the type's ancestors once, then labels the whole batch of new nodes one ancestor at a
 * time.
 */
#include "graph/dir_graph/graph_ontology.h"

#include <vector>

#include "graph/dir_graph/labels.h"

namespace tessel {

void label_new_nodes_with_ancestors(DirGraph& g, std::string_view type, std::span<const std::uint32_t> created) {
  if (created.empty() || g.managed_labels.empty() || g.ancestor_labels_silenced) return;
  auto it = g.ontology.class_ancestor_keys.find(name_key(type));
  if (it == g.ontology.class_ancestor_keys.end()) return;
  // A copy, so the loop holds no reference into the ontology while set_node_labels works on g.
  const std::vector<InternedKey> ancestors = it->second;
  for (InternedKey label : ancestors) set_node_labels(g, created, label);
}

}  // namespace tessel
