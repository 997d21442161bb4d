// Index upkeep around one bulk node batch. The batch writes its new nodes
// and its updates first; the type's property, range and composite indexes
// and the tuple indexes of its key constraints follow afterwards, either
// patched node by node or rebuilt from the stored nodes, whichever costs
// less:
//   - a batch with updates and at least a quarter as many rows as the type
//     held before is rebuilt;
//   - patching C value changes costs C times the longest posting list
//     expected (the type's node count over the distinct keys of an index, or
//     the whole type for a composite index), against 16 times the node count
//     per index for a rebuild;
//   - key tuples are rebuilt when the batch's new and updated nodes exceed a
//     fifth of the type.
// Every change is journalled while the storage holds a statement undo log.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel::mutation {

// One updated node as it stood before the batch's first write to it.
struct BatchUpdateCapture {
  // (indexed property name, the value it was indexed under; none: absent).
  std::vector<std::pair<std::string, std::optional<Value>>> previous;
  // What its indexes held, for moving it to its current values.
  IndexedValuesBefore indexed;
  // Its key-constraint tuples.
  std::vector<KeyCandidate> key_candidates;
  storage::NodeIndex node = 0;
};

struct BatchIndexPlan {
  // Every property some index of the type covers.
  std::set<std::string> indexed_keys;
  std::vector<BatchUpdateCapture> update_rows;
  // Node to its update row while the batch runs: a node updated twice keeps
  // its first capture.
  absl::flat_hash_map<storage::NodeIndex, std::size_t> row_of_node;
  // Whether a batch with updates may be patched.
  bool incremental = false;
  // The type has indexes or key constraints to keep.
  bool has_work = false;
};

// Made before the batch's first write; `rows` is the batch's row count.
BatchIndexPlan plan_batch_index_upkeep(const DirGraph& g, std::string_view type, std::uint64_t rows);

// Called before an update of `node` writes anything.
void capture_batch_update(BatchIndexPlan& plan, const DirGraph& g, std::string_view type, storage::NodeIndex node);

// After the batch landed: the new nodes are the last `created` of the type's
// node list. REQUIRES: g held exclusively.
Result<void> apply_batch_index_upkeep(BatchIndexPlan& plan, DirGraph& g, std::string_view type, std::uint64_t created,
                                      std::uint64_t updated);

// Rebuilds every property, range and composite index of the type and the
// tuple indexes of its key constraints from the stored nodes.
Result<void> reindex_nodes(DirGraph& g, std::string_view type);

// Rebuild when C x worst > 16 x N x I, each side saturating at 2^64 - 1.
bool changes_cost_more_than_rebuild(std::uint64_t changes, std::uint64_t worst_posting, std::uint64_t nodes,
                                    std::uint64_t indexes);

}  // namespace tessel::mutation
