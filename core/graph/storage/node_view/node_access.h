// Node access: every reader of a node (pattern execution, scans, exports,
// log capture, the Python lookups) reaches its id, title and properties
// through these operations on a NodeView, whatever storage mode holds it.
//
// Lookups answer absent, borrowed (a value stored in the record, valid while
// the record is) or owned (read from a column), as StoreValue does. The
// names "id" and "title" (exact bytes) select the node's id and title; every
// other name is matched by its InternedKey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// The node's record, or nullptr for a vacant or unknown index.
const NodeRecord* materialize_node(const GraphBackend& backend, NodeIndex n);
// An owned copy of the record.
std::optional<NodeRecord> node_field_values(const GraphBackend& backend, NodeIndex n);

// The id or title of a store row: the column first, then the mapped base.
StoreValue store_row_id(const ColumnStore& store, std::uint32_t row);
StoreValue store_row_title(const ColumnStore& store, std::uint32_t row);

StoreValue node_view_id(const NodeView& view);
StoreValue node_view_title(const NodeView& view);
StoreValue node_property_by_name(const NodeView& view, std::string_view name);
// As node_property_by_name; when absent, "name" answers the title and
// "type", "label" and "node_type" the given type name.
StoreValue property_value_with_title(const NodeView& view, std::string_view type_name, std::string_view name,
                                     InternedKey key);
// The same as text: text, not text (present but not a String), or absent.
StoreText property_text_with_title(const NodeView& view, std::string_view type_name, std::string_view name,
                                   InternedKey key);

std::vector<KeyValue> node_property_entries(const NodeView& view);
// Entries whose key the interner cannot name are dropped.
std::vector<std::pair<std::string, Value>> node_property_pairs(const NodeView& view, const StringInterner& names);
absl::flat_hash_map<std::string, Value> node_property_map(const NodeView& view, const StringInterner& names);

struct NodeInfo {
  std::string node_type;
  Value id;
  Value title;
  absl::flat_hash_map<std::string, Value> properties;
};
// A type key the interner cannot name is an internal error.
Result<NodeInfo> node_record_from_view(const NodeView& view, const StringInterner& interner);

// The id as text ("" for a vacant index).
std::string node_id_text(const GraphBackend& backend, NodeIndex n);
// A non-empty String title, else a non-empty String id, else none.
std::optional<std::string> row_display_label(const ColumnStore& store, std::uint32_t row);

// Per node index of the type, its id and its title. Fails with "Node type
// cannot be empty" for the empty name.
struct NodeRows {
  absl::flat_hash_map<NodeIndex, Value> ids;
  absl::flat_hash_map<NodeIndex, Value> titles;
};
Result<NodeRows> node_rows_for_algorithm(const GraphBackend& backend, std::string_view type_name);

}  // namespace tessel::storage
