// The shape a table-valued node property was stored with: its column names in
// frame order, each column's pandas dtype text and the columns that had a
// missing cell, so that the frame can be rebuilt as it was given. The graph
// keeps one record per (node type, property), saved with its metadata and
// carried in the write-ahead log.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct TablePropertyMeta {
  std::vector<std::string> columns;
  // Columns with at least one missing cell, in the order the first missing
  // cell of each was met.
  std::vector<std::string> nullable;
  std::map<std::string, std::string> dtypes;  // column name -> dtype text
  friend bool operator==(const TablePropertyMeta&, const TablePropertyMeta&) = default;
};

// Keyed by table_meta_key(node type, property).
using TablePropertyMetaMap = std::map<std::string, TablePropertyMeta>;

// The node type, U+001F, then the property name.
inline std::string table_meta_key(std::string_view node_type, std::string_view property) {
  std::string key;
  key.reserve(node_type.size() + property.size() + 1);
  key.append(node_type);
  key.push_back('\x1f');
  key.append(property);
  return key;
}

}  // namespace tessel
