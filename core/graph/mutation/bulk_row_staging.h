// Small pieces the bulk writers share while turning input rows into writes:
// the staging table of a bulk update (a later row for the same target
// replaces the earlier one in place), the property values one input row gives
// a relationship, and the refusal of a traversal target type that the chain
// does not hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/slot_index.h"
#include "datatypes/value.h"
#include "graph/mutation/column_frame.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::mutation {

// What a staged row updates: a node named by a key property and its value,
// or a node by index. A named key never equals an index key, even when both
// mean the same node.
struct NamedRowKey {
  std::string name;
  Value value;
};
using StagedRowKey = std::variant<NamedRowKey, NodeIndex>;

struct StagedRowKeyHash {
  std::size_t operator()(const StagedRowKey& key) const;
};
struct StagedRowKeyEq {
  bool operator()(const StagedRowKey& a, const StagedRowKey& b) const;
};

template <class Row>
struct StagedRows {
  std::vector<std::pair<StagedRowKey, Row>> rows;  // staging order
  absl::flat_hash_map<StagedRowKey, std::uint64_t, StagedRowKeyHash, StagedRowKeyEq> positions;
};

// The last row staged under a key wins, in the place of the first.
template <class Row>
void stage_update_row(StagedRows<Row>& table, StagedRowKey key, Row row) {
  if (auto it = table.positions.find(key); it != table.positions.end()) {
    table.rows[it->second].second = std::move(row);
    return;
  }
  table.positions.emplace(key, table.rows.size());
  table.rows.emplace_back(std::move(key), std::move(row));
}

// One property column of a relationship input.
struct PropertyColumn {
  std::string name;
  InternedKey key;
  std::uint64_t column = 0;  // position in the input table
};

// The row's values of the columns, in column order; an empty or Null cell
// and a column past the table's end give nothing.
std::vector<std::pair<InternedKey, Value>> row_property_values(const std::vector<PropertyColumn>& columns,
                                                               const ColumnFrame& table, std::size_t row);

// "target_type 'X' not found in traversal chain. Available: [\"A\", \"B\"]",
// the names in the order given.
std::string traversal_target_error(std::string_view target_type, const std::vector<std::string_view>& available);

}  // namespace tessel::mutation
