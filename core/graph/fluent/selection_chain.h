// What the writes along a selection read from its chain of levels: the
// level each node type first occurs on, and the parent a node hangs under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

// Node type name to the shallowest level holding a node of that type, the
// names kept in the order they were first met (level by level, group by
// group).
struct TypeLevels {
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, std::size_t> level;

  std::optional<std::size_t> find(const std::string& name) const {
    auto it = level.find(name);
    return it == level.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
};

// Vacant slots are passed over; a type key the interner cannot name is an
// internal error.
Result<TypeLevels> chain_type_levels(const DirGraph& g, const Selection& selection);

// ["Person", "City"]: each name a double-quoted literal with backslash escapes.
std::string quoted_name_list(const std::vector<std::string>& names);

// The node type name of a live node; none for a vacant slot.
Result<std::optional<std::string>> node_type_name_of(const DirGraph& g, NodeIndex node);

}  // namespace tessel::fluent
