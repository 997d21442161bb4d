// The graph-level entries of the type and id indexes: what the rest of the
// engine calls with a DirGraph in hand.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::indexes {

// A type's map built from its nodes in type-index order: the record's id, or
// the column store's id when the record holds Null (Null kept when neither
// holds one). Integer form when every id is a UniqueId, else a normalised
// General map. Duplicates are warned about, never refused.
IdMap build_id_map(const DirGraph& g, std::string_view type);

// The node of (type, id), building the type's id index on first use.
std::optional<NodeIndex> lookup_node_by_id(const DirGraph& g, std::string_view type, const Value& id);
// lookup_node_by_id of each id into out[i] (out.size() == ids.size()), the
// type's entry found once and the probes' reads overlapped where its map
// allows.
void lookup_nodes_by_ids(const DirGraph& g, std::string_view type, std::span<const Value* const> ids,
                         std::span<std::optional<NodeIndex>> out);
// REQUIRES: g held exclusively.
void ensure_id_index(DirGraph& g, std::string_view type);

// --- Type lookups ---

// Node type names the type index knows, without "TesselRecipe" and "TesselSkill".
std::vector<std::string> node_type_names(const DirGraph& g);
// The input field a type's ids came from; none for none or "title".
std::optional<std::string> id_alias_for_type(const DirGraph& g, std::string_view type);
bool has_connection_type(const DirGraph& g, std::string_view name);
// The recorded property type word after seeing a new one; none when it stays.
std::optional<std::string> merged_property_type(std::string_view current, std::string_view incoming);

}  // namespace tessel::indexes
