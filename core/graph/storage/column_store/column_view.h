// A raw view of one column for row-by-row reads: the fixed-width kinds
// (integers, floats, 4-byte ids, booleans, timestamps) keep their values
// and null-flag arrays as they are, on the heap or mapped; dates, texts and
// mixed columns are read through the column itself.
//
// A view borrows the column's arrays: it is valid while the column is held
// and not grown or replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "datatypes/value.h"
#include "graph/storage/column_store/typed_column.h"

namespace tessel::storage {

struct ColumnView {
  enum class Kind : std::uint8_t { Int64 = 0, Float64 = 1, UniqueId = 2, Bool = 3, Timestamp = 4, NotViewable = 5 };
  Kind kind = Kind::NotViewable;
  // The values array (8 bytes a row for Int64, Float64 and Timestamp, 4 for
  // UniqueId, 1 for Bool) and one null flag a row, 0 meaning a value.
  std::span<const std::byte> values;
  std::span<const std::uint8_t> nulls;
  // The viewed column; a NotViewable view reads its rows through it.
  const TypedColumn* column = nullptr;
};

ColumnView column_view_of(const TypedColumn& column);

// The value of a row, or none for a null row, a row past either array or a
// timestamp whose day lies outside the date range.
std::optional<Value> column_view_value(const ColumnView& view, std::uint32_t row);

}  // namespace tessel::storage
