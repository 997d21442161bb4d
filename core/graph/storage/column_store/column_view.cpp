/*
 * Exposes a column's value and null-flag arrays as borrowed spans and decodes single rows from
 * them. column_view_of maps the column's type to a kind; column_view_value switches on that kind
 * twice, first for the element width that the bounds check needs, then for the decoding. Columns
 * without a fixed-width kind carry empty spans and are read through the stored column pointer.
 */
#include "graph/storage/column_store/column_view.h"

#include <cstring>

namespace tessel::storage {
namespace {

template <class Col>
ColumnView fixed_view(const Col& col, ColumnView::Kind kind, const TypedColumn& column) {
  return ColumnView{kind, std::as_bytes(col.data.view()), col.nulls.view(), &column};
}

// Copies the bytes out, so the span needs no particular alignment for E. There is no bounds check
// here: the caller must have shown that the whole element lies inside `values`.
template <class E>
E element_at(std::span<const std::byte> values, std::uint32_t row) {
  E out;
  std::memcpy(&out, values.data() + std::size_t{row} * sizeof(E), sizeof(E));
  return out;
}

}  // namespace

ColumnView column_view_of(const TypedColumn& column) {
  using Kind = ColumnView::Kind;
  switch (column.type()) {
    case ColumnType::Int64: return fixed_view(std::get<Int64Column>(column.data), Kind::Int64, column);
    case ColumnType::Float64: return fixed_view(std::get<Float64Column>(column.data), Kind::Float64, column);
    case ColumnType::UniqueId: return fixed_view(std::get<UniqueIdColumn>(column.data), Kind::UniqueId, column);
    case ColumnType::Bool: return fixed_view(std::get<BoolColumn>(column.data), Kind::Bool, column);
    case ColumnType::Timestamp: return fixed_view(std::get<TimestampColumn>(column.data), Kind::Timestamp, column);
    case ColumnType::Date:
    case ColumnType::String:
    case ColumnType::Mixed: break;
  }
  return ColumnView{Kind::NotViewable, {}, {}, &column};
}

std::optional<Value> column_view_value(const ColumnView& view, std::uint32_t row) {
  using Kind = ColumnView::Kind;
  std::size_t width = 8;
  switch (view.kind) {
    case Kind::NotViewable:
      // A default-constructed view has no column to fall back on and reads as none.
      if (view.column == nullptr) return std::nullopt;
      return typed_column_get(*view.column, row);
    case Kind::UniqueId: width = 4; break;
    case Kind::Bool: width = 1; break;
    case Kind::Int64:
    case Kind::Float64:
    case Kind::Timestamp: break;
  }
  // The size test on `nulls` must precede the indexing. Dividing counts only whole elements: 20
  // bytes at width 8 give 2 rows, so row 2 is refused.
  if (row >= view.nulls.size() || view.nulls[row] != 0 || row >= view.values.size() / width) return std::nullopt;
  switch (view.kind) {
    case Kind::Int64: return Value(element_at<std::int64_t>(view.values, row));
    case Kind::Float64: return Value(element_at<double>(view.values, row));
    case Kind::UniqueId: return Value(UniqueId{element_at<std::uint32_t>(view.values, row)});
    case Kind::Bool: return Value(element_at<std::uint8_t>(view.values, row) != 0);
    case Kind::Timestamp: {
      auto ts = micros_to_timestamp(element_at<std::int64_t>(view.values, row));
      if (!ts) return std::nullopt;
      return Value(*ts);
    }
    case Kind::NotViewable: break;
  }
  return std::nullopt;
}

}  // namespace tessel::storage
