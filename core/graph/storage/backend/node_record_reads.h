// Reads of a node record the caller already holds, such as the one a node
// scan hands over, without looking the node up again.
#pragma once

#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// The id the record gives: its own, else the id cell of its column row.
Value node_record_id(const GraphBackend& backend, const NodeRecord& record);
// The same with the column store of the record's type in hand (null when
// the type has none).
Value node_record_id_in_store(const ColumnStore* store, const NodeRecord& record);
// The title the record gives, its own or its row's, with the store in hand.
Value node_record_title_in_store(const ColumnStore* store, const NodeRecord& record);

}  // namespace tessel::storage
