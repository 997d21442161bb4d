/*
 * Stamps a graph for a checkpoint only after its log has synced without error.
 */
#include "graph/dir_graph/wal_checkpoint.h"

namespace tessel::wal {

Result<void> prepare_checkpoint(WalWriter& writer, std::uint64_t next_lsn, DirGraph& graph) {
  TESSEL_TRY(sync(writer));
  // Zero is kept apart because the unsigned subtraction would wrap.
  graph.checkpoint_lsn = next_lsn == 0 ? 0 : next_lsn - 1;
  graph.wal_path = writer.path;
  return ok();
}

}  // namespace tessel::wal
