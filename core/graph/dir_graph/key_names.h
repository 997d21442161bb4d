// The names of a graph's node types, relationship types, labels and property
// keys, resolved by the graph's own table: what a front end asks when it
// turns a stored key into text or checks names before a write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// The stored name of a key; a key the graph cannot name is an internal error.
inline Result<std::string_view> key_name(const DirGraph& g, InternedKey key) { return resolve_key(*g.interner, key); }

// The stored name, or nullptr when the graph has no name for the key.
inline const std::string* find_key_name(const DirGraph& g, InternedKey key) { return g.interner->find(key); }

// The keys of names in order (duplicates kept), checked against the graph's
// names and against each other: two names of one key are refused. Interns
// nothing.
inline Result<std::vector<InternedKey>> check_key_names(const DirGraph& g, std::span<const std::string_view> names) {
  return intern_names(*g.interner, names);
}

// Enters a name into the graph's table (a shared table is copied first) and
// answers its key; a collision or an over-long name is refused.
inline Result<InternedKey> intern_graph_name(DirGraph& g, std::string_view name) {
  return intern_name(g.interner, name);
}

// Whether the graph has a node type of this name.
inline bool has_node_type(const DirGraph& g, std::string_view type) { return g.type_index.has_node_type(type); }

// The nodes of a type, or none when the graph has no such type (or its list
// cannot be read from the mapped file).
inline std::optional<indexes::NodeSlice> nodes_of_type(const DirGraph& g, std::string_view type) {
  return g.type_index.nodes_of_type(type);
}

// Every node type with its nodes: the owned types first, then the mapped
// file's others.
inline std::vector<std::pair<std::string_view, indexes::NodeSlice>> node_type_entries(const DirGraph& g) {
  return g.type_index.entries();
}

}  // namespace tessel
