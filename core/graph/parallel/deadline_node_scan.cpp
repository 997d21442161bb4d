/*
 * Decides how long a candidate list must be to scan in parallel, and how long its chunks are.
 */
#include "graph/parallel/deadline_node_scan.h"

#include <algorithm>

namespace tessel {

std::size_t node_scan_size_gate(NodeScanCost cost) {
  switch (cost) {
    case NodeScanCost::NoPredicates:
    case NodeScanCost::ColumnFastPath: return 20000;
    case NodeScanCost::FullCheck: return 5000;
  }
  return 5000;
}

std::size_t node_scan_chunk_size(std::size_t candidates, std::size_t workers) {
  const std::size_t pieces = 4 * std::max<std::size_t>(workers, 1);
  // Rounds up, so 33 candidates over 32 pieces give chunks of 2.
  return std::max<std::size_t>((candidates + pieces - 1) / pieces, 1);
}

}  // namespace tessel
