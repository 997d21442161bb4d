// Values about to be stored as properties are made free of node references:
// a reference to a storage slot would name another node once the slot is
// reused, so each one becomes the referenced node's title.
#pragma once

#include <optional>

#include "datatypes/value.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// The value with every node reference inside it (through lists, maps, paths
// and the property maps of node and relationship values) replaced by the
// referenced node's title, itself rewritten the same way; a slot that holds
// no node, or a node reached again while its own title is resolved, gives
// null. None when the value holds no reference.
std::optional<Value> node_refs_as_titles(const GraphBackend& backend, const Value& value);

// The same in place; a value without references is left untouched.
void resolve_value_node_refs(const GraphBackend& backend, Value& value);

// What a write stores: as `resolve_value_node_refs`, and a node value (a node
// the statement bound, alone or inside a list or map) is a reference to its
// node too, so SET m.owner = n stores n's title. Nodes inside a path stay the
// path's nodes.
void resolve_stored_value(const GraphBackend& backend, Value& value);

}  // namespace tessel::storage
