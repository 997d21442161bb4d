/*
 * Reads and extends a table held column by column, hiding from callers whether a column stores
 * whole values or codes into a dictionary. Cell reads and the test for values both treat an empty
 * code and a Null value as no value. A constant column takes its kind from its value and its
 * length from the frame's first column.
 */
#include "graph/mutation/column_frame.h"

#include <algorithm>

namespace tessel::mutation {

std::string_view column_kind_word(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::UniqueId: return "UniqueId";
    case ColumnKind::Int64: return "Int64";
    case ColumnKind::Float64: return "Float64";
    case ColumnKind::String: return "String";
    case ColumnKind::Boolean: return "Boolean";
    case ColumnKind::DateTime: return "DateTime";
    case ColumnKind::Timestamp: return "Timestamp";
    case ColumnKind::List: return "List";
    case ColumnKind::Map: return "Map";
    case ColumnKind::Duration: return "Duration";
  }
  // The switch names every enumerator, so this serves only a number cast into the enum from
  // outside its range.
  return "String";
}

std::optional<std::size_t> ColumnFrame::position(std::string_view name) const {
  // Scans in column order, so the first column wins if two share a name.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return i;
  return std::nullopt;
}

// The column must be below columns.size(), which is not checked here, whereas a row past the end
// gives nullptr. The pointer refers into the frame's own storage, so it must not be kept across a
// change to that column.
const Value* ColumnFrame::cell(std::size_t column, std::size_t row) const {
  const FrameColumn& c = columns[column];
  if (c.coded()) {
    if (row >= c.row_count()) return nullptr;
    const std::uint32_t code = c.code(row);
    // The empty code is not a dictionary index and has to be caught before the lookup below.
    if (code == FrameColumn::kEmptyCode) return nullptr;
    const Value& v = c.dictionary[code];
    return v.is_null() ? nullptr : &v;
  }
  const auto& cells = c.cells;
  if (row >= cells.size() || cells[row].is_null()) return nullptr;
  return &cells[row];
}

std::string ColumnFrame::joined_names() const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

MessageOr<void> add_constant_column(ColumnFrame& frame, std::string name, const Value& value) {
  switch (value.tag()) {
    case ValueTag::Duration:
      return fail_text(
          "Cannot add a constant column with Duration value \u2014 durations are query-time-only (0.9.0 Cluster 2)");
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
      return fail_text(
          "Cannot add a constant column with List/Map/Node/Relationship/Path value \u2014 collection and graph-entity "
          "variants are query-result-time values, not column types");
    default: break;
  }
  // Checked before anything is pushed, so a refusal leaves the frame as it was.
  if (frame.position(name)) return fail_text("the query already returns a column of that name");
  // In a frame without columns this is 0, and the new column then has no cells.
  const std::size_t rows = frame.row_count();
  const ColumnKind kind = column_kind_of_value(value);
  frame.columns.push_back(FrameColumn{std::move(name), kind, std::vector<Value>(rows, value)});
  return {};
}

// Stops at the first value found. A coded column is judged by its rows and not by its dictionary,
// so a dictionary value that no row names does not count.
bool column_has_values(const FrameColumn& column) {
  if (column.coded()) {
    for (std::size_t row = 0; row < column.row_count(); ++row)
      if (const std::uint32_t code = column.code(row);
          code != FrameColumn::kEmptyCode && !column.dictionary[code].is_null())
        return true;
    return false;
  }
  return std::any_of(column.cells.begin(), column.cells.end(), [](const Value& v) { return !v.is_null(); });
}

ColumnKind column_kind_of_value(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return ColumnKind::UniqueId;
    case ValueTag::Int64: return ColumnKind::Int64;
    case ValueTag::Float64: return ColumnKind::Float64;
    case ValueTag::Boolean: return ColumnKind::Boolean;
    // A Date gives the DateTime kind, while a Timestamp keeps a kind of its own.
    case ValueTag::Date: return ColumnKind::DateTime;
    case ValueTag::Timestamp: return ColumnKind::Timestamp;
    case ValueTag::Duration: return ColumnKind::Duration;
    case ValueTag::List: return ColumnKind::List;
    case ValueTag::Map: return ColumnKind::Map;
    default: return ColumnKind::String;
  }
}

}  // namespace tessel::mutation
