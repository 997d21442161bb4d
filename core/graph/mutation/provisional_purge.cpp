/*
 * Gathers the nodes whose provisional marker is Boolean true and hands the whole set to one
 * detaching delete, whose pair of counts becomes the result.
 */
#include "graph/mutation/provisional_purge.h"

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::mutation {

Result<std::pair<std::uint64_t, std::uint64_t>> purge_provisional_nodes(DirGraph& g) {
  // A disk-mode graph's lease first, as for every other write of its data.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  const InternedKey marker = name_key(kProvisionalProperty);
  NodeRemovalSet stubs;
  // The set is complete before anything is deleted, so the iterator never walks a backend that is
  // being changed.
  auto it = storage::iter_node_indices(g.backend);
  while (auto n = storage::node_indices_next(it)) {
    auto v = storage::node_property_by_index(g.backend, *n, marker);
    if (v && v->as_bool() != nullptr && *v->as_bool()) stubs.insert(*n);
  }
  if (stubs.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return detach_delete_nodes(g, stubs);
}

}  // namespace tessel::mutation
