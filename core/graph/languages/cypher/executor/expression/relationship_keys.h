// The keys every relationship answers from itself when it stores no value of
// the name: its id, its type, and the ids of its two ends. r.key reads them
// so, and a relationship pattern's property map tests them so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"

namespace tessel::cypher::exec {

// The key's value for a relationship of `type` in slot `id` between the
// nodes `start` and `end`; Null for any other key.
Value relationship_reserved_property(const GraphReader* graph, std::string_view key, const std::string& type,
                                     std::uint32_t id, std::uint32_t start, std::uint32_t end);

}  // namespace tessel::cypher::exec
