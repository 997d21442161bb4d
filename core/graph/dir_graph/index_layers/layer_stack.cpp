/*
 * Compacts a posting list by sliding first occurrences forward over repeats, so {5, 3, 5, 7}
 * becomes {5, 3, 7}.
 */
#include "graph/dir_graph/index_layers/layer_stack.h"

#include <absl/container/flat_hash_set.h>

namespace tessel {

void dedup_node_indices(PostingList& list) {
  absl::flat_hash_set<std::uint32_t> seen;
  seen.reserve(list.size());
  std::size_t kept = 0;
  for (std::uint32_t node : list) {
    if (seen.insert(node).second) list[kept++] = node;
  }
  list.resize(kept);
}

}  // namespace tessel
