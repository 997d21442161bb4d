// ColumnFrame: the rows of one bulk write held column by column, as the
// bulk node and relationship writers read them. Each column has a name, one
// of ten kinds (whose names are also the type words recorded for node
// properties) and one cell per row; Null stands for an empty cell, and a row
// beyond a column's end reads as empty too. A column of integers drawn from
// a narrow range may hold its rows coded instead (see FrameColumn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel::mutation {

enum class ColumnKind : std::uint8_t {
  UniqueId,
  Int64,
  Float64,
  String,
  Boolean,
  DateTime,
  Timestamp,
  List,
  Map,
  Duration,
};

// "UniqueId", "Int64", "Float64", "String", "Boolean", "DateTime",
// "Timestamp", "List", "Map", "Duration".
std::string_view column_kind_word(ColumnKind kind);

// The kind a column takes from one of its values (text for anything without
// a kind of its own).
ColumnKind column_kind_of_value(const Value& value);

// The rows of a column are either `cells`, one value each, or, for a coded
// column, one code per row naming its value in `dictionary`, `cells` then
// left empty: `codes` (kEmptyCode for an empty cell), or `byte_codes` when
// the dictionary holds fewer than 255 values (kEmptyByte for an empty
// cell). A relationship load's integer columns (endpoint ids, small numbers)
// are read coded: one to four bytes a row instead of a whole value, and the
// values the rows repeat are held once. Invariant: every code but the empty
// one is below dictionary.size(), and at most one of `cells`, `codes` and
// `byte_codes` is not empty. Readers go through ColumnFrame::cell, which
// serves every form.
struct FrameColumn {
  static constexpr std::uint32_t kEmptyCode = 0xFFFFFFFFu;
  static constexpr std::uint8_t kEmptyByte = 0xFF;
  std::string name;
  ColumnKind kind = ColumnKind::String;
  std::vector<Value> cells;
  std::vector<std::uint32_t> codes;
  std::vector<std::uint8_t> byte_codes;
  std::vector<Value> dictionary;

  bool coded() const { return !codes.empty() || !byte_codes.empty(); }
  std::size_t row_count() const {
    return !byte_codes.empty() ? byte_codes.size() : !codes.empty() ? codes.size() : cells.size();
  }
  // A coded row's code, kEmptyCode for an empty cell.
  // REQUIRES: coded() and row < row_count().
  std::uint32_t code(std::size_t row) const {
    if (byte_codes.empty()) return codes[row];
    return byte_codes[row] == kEmptyByte ? kEmptyCode : byte_codes[row];
  }
  // Where a coded row's code lies, for a read asked for ahead.
  // REQUIRES: coded() and row < row_count().
  const void* code_address(std::size_t row) const {
    return byte_codes.empty() ? static_cast<const void*>(&codes[row]) : &byte_codes[row];
  }
  // Drops the rows and their memory.
  void release() {
    cells = std::vector<Value>();
    codes = std::vector<std::uint32_t>();
    byte_codes = std::vector<std::uint8_t>();
    dictionary = std::vector<Value>();
  }
};

struct ColumnFrame {
  std::vector<FrameColumn> columns;

  // The row count of the first column; 0 without columns.
  std::size_t row_count() const { return columns.empty() ? 0 : columns.front().row_count(); }
  std::optional<std::size_t> position(std::string_view name) const;
  // The cell, or nullptr for an empty cell or a row past the column's end.
  const Value* cell(std::size_t column, std::size_t row) const;
  // "a, b, c": every column name in column order.
  std::string joined_names() const;
};

// Adds a column holding `value` in every row, of the value's kind. Refuses a
// Duration, a List, Map, Node, Relationship or Path (values of query results,
// not of columns), and a name the frame already has, with the reason.
MessageOr<void> add_constant_column(ColumnFrame& frame, std::string name, const Value& value);

// True when some cell of the column holds a value.
bool column_has_values(const FrameColumn& column);

}  // namespace tessel::mutation
