// TypedColumn: the values of one property key for the rows of one node
// type's column store, row r holding the value of row r.
//
// Seven typed variants keep one fixed-width element (or a text slice) per row
// plus one null byte per row (0 = value, non-zero = null; 1 is written); the
// Mixed variant keeps one Value per row (Null = absent). A column never
// refuses a value silently: push and set report a mismatch and the column
// store answers it by widening or retyping the column.
//
// Invariants: in the fixed-width variants data and nulls have the same
// length (the row count); a null row's element is 0. In String the offsets
// hold rows + 1 entries, start at 0, never decrease, and the last equals the
// live length of bytes; a null row repeats the previous offset. overrides
// holds rows whose text was replaced and not rewritten in place; an override
// wins over offsets and bytes on every read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace tessel::storage {

// The column type words, in the variant order of TypedColumn.
enum class ColumnType : std::uint8_t { Int64, Float64, UniqueId, Bool, Date, Timestamp, String, Mixed };

std::string_view column_type_word(ColumnType type);
// The canonical word of a type name ("Boolean" -> "bool"), or none ("unknown", "", "list").
std::optional<std::string_view> column_type_word(std::string_view type_name);
// The variant a type name selects: "unknown" makes String, unknown names Mixed.
ColumnType column_type_of_name(std::string_view type_name);

template <class E, ColumnType Tag>
struct FixedColumn {
  using Element = E;
  static constexpr ColumnType kType = Tag;
  MmapOrVec<E> data;
  MmapOrVec<std::uint8_t> nulls;
};

using Int64Column = FixedColumn<std::int64_t, ColumnType::Int64>;
using Float64Column = FixedColumn<double, ColumnType::Float64>;
using UniqueIdColumn = FixedColumn<std::uint32_t, ColumnType::UniqueId>;
using BoolColumn = FixedColumn<std::uint8_t, ColumnType::Bool>;
using DateColumn = FixedColumn<std::int32_t, ColumnType::Date>;
using TimestampColumn = FixedColumn<std::int64_t, ColumnType::Timestamp>;

struct StringColumn {
  MmapOrVec<std::uint64_t> offsets;
  MmapOrVec<std::uint8_t> nulls;
  MappedBytes bytes;
  absl::flat_hash_map<std::uint32_t, std::string> overrides;
};

struct MixedColumn {
  std::vector<Value> values;
};

struct TypedColumn {
  using Data = std::variant<Int64Column, Float64Column, UniqueIdColumn, BoolColumn, DateColumn, TimestampColumn,
                            StringColumn, MixedColumn>;
  Data data;

  ColumnType type() const { return static_cast<ColumnType>(data.index()); }
  std::uint64_t rows() const;
};

// Result of a text read without copying.
struct StrAt {
  enum class Kind : std::uint8_t { Borrowed, Absent, NotString };
  Kind kind = Kind::Absent;
  std::string_view text;  // for Borrowed
  static StrAt absent() { return {}; }
  static StrAt not_string() { return {Kind::NotString, {}}; }
  static StrAt borrowed(std::string_view t) { return {Kind::Borrowed, t}; }
};

// Stored microseconds of a timestamp (signed, since 1970-01-01T00:00:00),
// or none when it is not storable without loss: a leap-second form, a
// fraction below one microsecond, or a day beyond what 64-bit microseconds
// hold. A refused timestamp goes to a Mixed column whole.
std::optional<std::int64_t> timestamp_to_micros_exact(const Timestamp& ts);
// The instant of stored microseconds, split by floor division into days and
// a non-negative time of day; none when the day is outside the date type.
// The exact inverse of timestamp_to_micros_exact on what it accepts.
std::optional<Timestamp> micros_to_timestamp(std::int64_t micros);
// Whether an Int64 converts to a float and back unchanged.
bool int64_exact_in_float(std::int64_t x);

TypedColumn typed_column_new(std::string_view type_name);
TypedColumn typed_column_new(ColumnType type);
std::optional<Value> typed_column_get(const TypedColumn& col, std::uint32_t row);
StrAt typed_column_str_at(const TypedColumn& col, std::uint32_t row);
// Whether the row holds a value (typed: null byte 0; Mixed: not Null).
bool typed_column_has(const TypedColumn& col, std::uint64_t row);
// Whether every row below `rows` holds a value, as typed_column_has judges
// each: one pass over the null flags rather than a call per row.
bool typed_column_has_rows_below(const TypedColumn& col, std::uint64_t rows);
// Asks the processor for the lines a read of `row` starts with (its null
// flag and its value, or a text's offsets); reads nothing. `text_too`: the
// text's bytes as well, whose offsets the read then needs at once.
void typed_column_prefetch(const TypedColumn& col, std::uint64_t row, bool text_too = false);
// The places typed_column_prefetch asks for (a text's bytes aside), each
// with the size of its array's elements: the same place of a nearby row
// lies that many bytes per row away. Returns how many it wrote (at most 2).
struct RowPlace {
  const void* at = nullptr;
  std::uint32_t element_bytes = 0;
};
std::size_t typed_column_row_places(const TypedColumn& col, std::uint64_t row, std::array<RowPlace, 2>& out);
// Whether the variant accepts the value (the column's acceptance table).
bool typed_column_accepts(const TypedColumn& col, const Value& value);
// Writes in place; false (nothing changed) for a row beyond the column or a refused value.
bool typed_column_set(TypedColumn& col, std::uint32_t row, const Value& value);
// Appends a row: true, false for a mismatch (nothing changed), or an I/O error
// of a file-backed part (the column keeps its earlier rows).
Result<bool> typed_column_push(TypedColumn& col, const Value& value);
// Appends the values as one push each would, in one step: true, false when
// the column refuses one of them (nothing changed), or an I/O error of a
// file-backed part (the column keeps its earlier rows).
Result<bool> typed_column_push_values(TypedColumn& col, std::span<const Value> values);
// Room for `rows` rows and `text_bytes` bytes of text on the heap parts (a
// file-backed part keeps its own growth; a failed reserve changes nothing).
void typed_column_reserve(TypedColumn& col, std::uint64_t rows, std::uint64_t text_bytes);
// A heap column of the same type whose row i holds what row rows[i] of
// `col` holds (a row past the end reads as null), as pushing those rows'
// values one by one would make it, without a value per cell.
Result<TypedColumn> typed_column_gather(const TypedColumn& col, std::span<const std::uint32_t> rows);
// Appends a Null; a failing append turns the column into Mixed.
Result<void> typed_column_push_null(TypedColumn& col);
// Appends `count` Nulls as that many single pushes would, in bulk.
Result<void> typed_column_push_nulls(TypedColumn& col, std::uint64_t count);
// A new column holding the old rows and the value as its last row (a widened
// Int64 column for a UniqueId column and an Int64 value, else Mixed).
// Copies fail only by running out of memory or a broken array invariant.
// A Mixed column made here has room for `room` rows when that is more (a
// caller that knows how many rows it will push).
Result<TypedColumn> typed_column_push_promoting(const TypedColumn& col, const Value& value, std::size_t room = 0);
Result<TypedColumn> typed_column_to_mixed(const TypedColumn& col, std::size_t room = 0);
// A heap Int64 copy of a UniqueId column when the incoming value is Int64; else none.
Result<std::optional<TypedColumn>> typed_column_widen_to_int64(const TypedColumn& col, ValueTag incoming);
void typed_column_truncate(TypedColumn& col, std::uint64_t rows);
std::uint64_t typed_column_heap_bytes(const TypedColumn& col);
// Whether every part of the column is on the heap (none in a file) and a
// text column holds no rows set aside from its bytes.
bool typed_column_plain_heap(const TypedColumn& col);
// A copy whose parts are all on the heap. With room: the growth room a
// writer's private copy gets (incoming_text = byte length of the text about
// to be written).
Result<TypedColumn> typed_column_to_heap(const TypedColumn& col, bool with_room = false,
                                         std::uint64_t incoming_text = 0);
// Moves every heap part into a new file in dir ("{stem}.i64", "{stem}.null",
// ...); parts already in files and Mixed columns stay as they are.
Result<void> typed_column_spill(TypedColumn& col, const std::string& dir, std::string_view stem);

}  // namespace tessel::storage
