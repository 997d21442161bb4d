// The properties a materialised node shows besides its id, title and type,
// taken out of its gathered view: what a change event's node image lists.
#pragma once

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/expression/node_value_keys.h"

namespace tessel::cypher::exec {

// The entries build_node_value gives the node, less "id", "title" and
// "type", unsorted; the view's stored values are moved out.
PropEntries take_visible_properties(NodeView& view);

}  // namespace tessel::cypher::exec
