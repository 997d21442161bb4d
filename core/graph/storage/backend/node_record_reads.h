// Reads of a node record the caller already holds, such as the one a node
// scan hands over, without looking the node up again.
#pragma once

#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// The id the record gives: its own, else the id cell of its column row.
Value node_record_id(const GraphBackend& backend, const NodeRecord& record);

}  // namespace tessel::storage
