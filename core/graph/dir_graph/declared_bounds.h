// Which written properties touch a declared validity bound: the two
// questions a write asks before it judges an interval. Both read only the
// graph's declarations, its interner and the node's labels, so the writers
// below the interval checks can ask them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {

// True when the property is the from or the to property of the declaration
// of one of the node's labels (its type or a secondary label). A property
// that no node declaration names is answered without reading the node.
bool is_declared_bound_of_node(const DirGraph& g, std::uint32_t node, std::string_view property);

// The keys of the from properties, and of the from and to properties, of the
// declarations that govern relationships of the type from the source type
// (the keyed one of that source type, else every unkeyed one), in first-seen
// order without repeats; none when no declaration applies.
std::optional<std::pair<std::vector<InternedKey>, std::vector<InternedKey>>> relationship_bound_keys(
    const DirGraph& g, const std::string& type, std::optional<std::string_view> source_type);

}  // namespace tessel::temporal
