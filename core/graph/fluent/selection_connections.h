// create_connections: a selection's chain of levels made into direct
// relationships of one type, from each node of a source level to each node
// of a target level that descends from it, optionally carrying properties
// of the nodes along the way. Written through a connection batch in the
// chosen conflict mode, after the batch's admission; the whole call is one
// unit, put back when it or the relationship requirements judged after it
// refuse.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/bulk_connection_write.h"

namespace tessel::fluent {

struct ChainConnectionSpec {
  std::string connection_type;
  std::optional<std::string> conflict_handling;  // none: "update"
  // Node type name to the properties its chain nodes give each connection;
  // an empty list gives all of them. Later chain nodes win a name.
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> properties;
  std::optional<std::string> source_type;  // none: level 0
  std::optional<std::string> target_type;  // none: the last level
};

// REQUIRES: g held exclusively.
Result<mutation::ConnectionAddReport> create_connections(DirGraph& g, const Selection& selection,
                                                         const ChainConnectionSpec& spec);

}  // namespace tessel::fluent
