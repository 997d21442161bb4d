// The number of relationships of one type at every node, counted in one pass
// over all relationships: what a per-row count such as
// COUNT { (n)-[:T]->(:L) } reads once the rows asking are many. The array
// is built once per cache slot and shared by every reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec {

using RelationshipCounts = std::vector<std::uint32_t>;  // by node index

struct RelationshipCountSpec {
  std::string type;                           // the one relationship type counted
  Direction direction = Direction::Outgoing;  // seen from the counted node
  const NodePattern* other_end = nullptr;     // its labels filter the far node
};

struct RelationshipCountSlot {
  Mutex mutex;
  std::shared_ptr<const RelationshipCounts> counts ABSL_GUARDED_BY(mutex);
};

// The counts of the slot, computed on the first call (a failure leaves the
// slot empty). A self-loop counts once in every direction; the far node must
// carry the other end's labels. Fails before the pass when max_work_units is
// below the number of relationships ("grouped relationship count").
Result<std::shared_ptr<const RelationshipCounts>> grouped_relationship_counts(RelationshipCountSlot& slot,
                                                                              const ExecutionContext& ctx,
                                                                              const RelationshipCountSpec& spec);

// The count of one node; 0 beyond the array.
inline std::uint32_t relationship_count_of(const RelationshipCounts& counts, std::uint32_t node) {
  return node < counts.size() ? counts[node] : 0;
}

}  // namespace tessel::cypher::exec
