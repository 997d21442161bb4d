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
  return "String";
}

std::optional<std::size_t> ColumnFrame::position(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return i;
  return std::nullopt;
}

const Value* ColumnFrame::cell(std::size_t column, std::size_t row) const {
  const auto& cells = columns[column].cells;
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

bool column_has_values(const FrameColumn& column) {
  return std::any_of(column.cells.begin(), column.cells.end(), [](const Value& v) { return !v.is_null(); });
}

ColumnKind column_kind_of_value(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return ColumnKind::UniqueId;
    case ValueTag::Int64: return ColumnKind::Int64;
    case ValueTag::Float64: return ColumnKind::Float64;
    case ValueTag::Boolean: return ColumnKind::Boolean;
    case ValueTag::Date: return ColumnKind::DateTime;
    case ValueTag::Timestamp: return ColumnKind::Timestamp;
    case ValueTag::Duration: return ColumnKind::Duration;
    case ValueTag::List: return ColumnKind::List;
    case ValueTag::Map: return ColumnKind::Map;
    default: return ColumnKind::String;
  }
}

}  // namespace tessel::mutation
