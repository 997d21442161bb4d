// Which node types an inventory of the graph shows: the graph-carried
// bookkeeping types TesselRecipe and TesselSkill and the supporting types
// (those with a parent type) are never listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::introspection {

// The type names an inventory leaves out (compared as whole names).
bool is_bookkeeping_type(std::string_view name);
bool is_hidden_type(const DirGraph& g, std::string_view name);

// Fold step: the running count, plus one when the entry is shown.
std::uint64_t visible_node_type_count(const DirGraph& g, std::uint64_t count, std::string_view name);
// Node types an inventory shows.
std::uint64_t count_visible_node_types(const DirGraph& g);
// The text with every character replaced by its Unicode lower-case mapping.
std::string unicode_lowered_chars(std::string_view text);
// The searched text (compared as given, already lowered) in the type name
// lowered the same way; the empty text matches every name.
bool type_name_matches(std::string_view type_name, std::string_view search);
// (name, node count) of a shown type whose name matches, else none.
std::optional<std::pair<std::string, std::uint64_t>> type_search_entry(const DirGraph& g, std::string_view search,
                                                                       std::string_view name, std::uint64_t count);

}  // namespace tessel::introspection
