// The keys every relationship answers from itself when it stores no value of
// the name: its id, its type, and the ids of its two ends. r.key reads them
// so, and a relationship pattern's property map tests them so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/graph_reader.h"

namespace tessel::cypher::exec {

// Whether the key is one a relationship answers from itself.
bool relationship_answers_key(std::string_view key);

// The key's value for a relationship of `type` in slot `id` between the
// nodes `start` and `end`; Null for any other key.
Value relationship_reserved_property(const GraphReader* graph, std::string_view key, const std::string& type,
                                     std::uint32_t id, std::uint32_t start, std::uint32_t end);

}  // namespace tessel::cypher::exec
