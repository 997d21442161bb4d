// A node's relationships as the fluent relationships() read answers them:
// each relationship in and out with its type, the far node's title and id,
// its own properties and, when asked, the far node's properties, seen under
// the handle's date context (a relationship counts only when the date
// admits it and its far node).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/date_context.h"

namespace tessel::fluent {

struct ConnectionEntry {
  std::string connection_type;
  Value node_title;
  Value node_id;
  SharedPropMap connection_properties;           // may be null: none
  std::optional<SharedPropMap> node_properties;  // absent: not asked for
};

struct SelectedNodeConnections {
  std::string type;
  Value id;
  Value title;
  std::vector<ConnectionEntry> incoming;
  std::vector<ConnectionEntry> outgoing;
};

// The node's type, id and title with its incoming, then outgoing
// relationships, each direction newest first; a far node's properties leave
// out its "title" and "id". None for an index that names no live node; an
// unnamed type or key is an internal error.
Result<std::optional<SelectedNodeConnections>> node_connections(const DirGraph& g, NodeIndex n,
                                                                bool with_node_properties, const FluentFilter& dates);

}  // namespace tessel::fluent
