/*
 * Walks the three index maps in turn; the first failing compaction returns its error at once,
 * leaving later indexes uncompacted.
 */
#include "graph/dir_graph/index_layers/graph_indexes.h"

namespace tessel {

Result<void> compact_index_tails(GraphIndexes& indexes) {
  for (auto& [_, idx] : indexes.property) TESSEL_TRY(idx.compact_owned_tail());
  for (auto& [_, idx] : indexes.composite) TESSEL_TRY(idx.compact_owned_tail());
  for (auto& [_, idx] : indexes.range) TESSEL_TRY(idx.compact_owned_tail());
  return ok();
}

}  // namespace tessel
