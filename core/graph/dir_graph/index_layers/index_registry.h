// Questions about a graph's index registries, asked before an index is made,
// when indexes are listed, and when a lookup picks an index key. All only
// read the graph.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

struct CompositeIndexInfo {
  std::string node_type;
  std::vector<std::string> properties;
  bool deferred = false;  // declared, its build still pending
  friend bool operator==(const CompositeIndexInfo&, const CompositeIndexInfo&) = default;
};

// A property index on (type, property), names compared as given.
bool has_index(const DirGraph& g, std::string_view type, std::string_view property);
// The declared composite indexes (all deferred) while index work is pending,
// else the built ones.
std::vector<CompositeIndexInfo> list_composite_indexes(const DirGraph& g);
// The built property and composite indexes, each list ascending by its key:
// (node type, property) and (node type, properties as declared).
struct BuiltIndexKeys {
  std::vector<std::pair<std::string, std::string>> equality;
  std::vector<std::pair<std::string, std::vector<std::string>>> composite;
};
BuiltIndexKeys built_index_keys(const DirGraph& g);

// The refusal of an index on a name that is only a secondary label (neither
// a node type nor a declared one); none otherwise.
std::optional<std::string> secondary_label_index_error(const DirGraph& g, std::string_view name);
// Whether a lookup of `property` (under `type`, when given) may be served by
// the index of `candidate`; the names "node_type", "label" and "type", and
// "name" without a type, are never served.
bool lookup_key_allowed(const DirGraph& g, const std::optional<std::string>& type, std::string_view property,
                        std::string_view candidate);

}  // namespace tessel
