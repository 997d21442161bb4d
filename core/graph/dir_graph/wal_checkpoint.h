// The graph's side of a checkpoint of its write-ahead log.
#pragma once

#include <cstdint>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/wal/wal_writer.h"

namespace tessel::wal {

// Before a save writes a checkpoint: flushes the log and stamps the graph's
// checkpoint sequence number (next LSN - 1, or 0) and the log it belongs to.
Result<void> prepare_checkpoint(WalWriter& writer, std::uint64_t next_lsn, DirGraph& graph);

}  // namespace tessel::wal
