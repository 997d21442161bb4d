// RowSet: what flows from one clause to the next. A clause takes the incoming
// RowSet by value and returns a new one, or a failure message; a failing
// clause returns no partial rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher::exec {

struct RowSet {
  std::vector<BindingRow> rows;
  std::vector<std::string> columns;
  // A RETURN whose projection the result applies when rows are read.
  std::optional<std::vector<ReturnItem>> deferred_items;
};

// One PROFILE row: the clause's label, rows in and out, time in the clause.
struct ProfileRow {
  std::string clause;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t elapsed_us = 0;
  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

// Value bindings under names that begin with this byte hold aggregate results
// under their canonical expression key; they are never columns.
inline constexpr char kHiddenKeyPrefix = '\x01';

using cypher::item_column_name;

// The DISTINCT key of a row: its value under each column name, in column
// order, Null where the row binds none. Keys compare by structural value
// equality (Int64 1 and Float64 1.0 differ; NaN equals NaN).
std::vector<Value> distinct_key(const BindingRow& row, const std::vector<std::string>& columns);
struct ValueListHash {
  std::size_t operator()(const std::vector<Value>& values) const;
};
struct ValueListEq {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};

// Keeps the first row of each distinct key over `columns`, in order.
void keep_distinct(std::vector<BindingRow>& rows, const std::vector<std::string>& columns);

}  // namespace tessel::cypher::exec
