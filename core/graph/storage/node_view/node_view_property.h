// One property of a node read by name, whatever holds the node's values:
// the property's interned key is looked up at the node's row of its type's
// column store (an owned value), or in the record's own property map (a
// value borrowed from the record, valid while the record is). Every name is
// matched by its key, "id" and "title" included: the callers that give those
// two their reserved meaning decide that before they ask.
#pragma once

#include <string_view>

#include "graph/storage/column_store/store_value.h"
#include "graph/storage/node_view/node_view.h"

namespace tessel::storage {

// Absent when the node has no entry under the name; a stored Null is
// returned as it is.
StoreValue node_view_property(const NodeView& view, std::string_view name);
// The same read by the name's interned key.
StoreValue node_view_property(const NodeView& view, InternedKey key);

}  // namespace tessel::storage
