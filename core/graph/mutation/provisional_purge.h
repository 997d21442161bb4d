// Dropping the stub nodes that relationship loads made for missing endpoints
// and that no node row has promoted since: every node whose "_provisional"
// property is Boolean true goes, with its relationships.
#pragma once

#include <cstdint>
#include <utility>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::mutation {

// (nodes purged, relationships removed with them). A marker that is false,
// text or a number does not count. A disk-mode graph's mutation lease is
// taken first. REQUIRES: g held exclusively.
Result<std::pair<std::uint64_t, std::uint64_t>> purge_provisional_nodes(DirGraph& g);

}  // namespace tessel::mutation
