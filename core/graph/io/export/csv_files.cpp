/*
 * Turns graph values into CSV cells in two steps: csv_cell_text and csv_title_cell choose the
 * text, and csv_quote makes that text fit for a row. The first step returns unquoted text or
 * nothing, so a caller must still pass it through append_csv_field. Escaping with a backslash
 * belongs to the first step and keeps an empty string apart from a missing value.
 */
#include "graph/io/export/csv_files.h"

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/value_text.h"
#include "graph/io/export/typed_json.h"

namespace tessel::exports {

std::string escape_text_cell(std::string_view text) {
  if (text.empty()) return "\\e";
  // One more backslash in front is enough, because a reader needs to look only at the start of the
  // cell. The literal text \e becomes \\e and cannot be taken for the empty string.
  if (text.front() == '\\') return "\\" + std::string(text);
  return std::string(text);
}

// For example, a,b becomes "a,b" and say "x" becomes "say ""x""", while plain text passes through
// without quotation marks.
std::string csv_quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void append_csv_field(std::string& row, std::string_view field) { row += csv_quote(field); }

// A value whose tag fits the column kind gets that kind's own form. When it does not fit, its case
// breaks out of the switch and the value is written as escaped general text, so it is not lost.
std::optional<std::string> csv_cell_text(const Value& value, PropertyKind kind) {
  using K = PropertyKind;
  const auto& data = value.data();
  switch (value.tag()) {
    case ValueTag::Null:
    case ValueTag::NodeRef: return std::nullopt;
    case ValueTag::UniqueId:
      // Both integer tags are written as plain decimals and accepted in either integer column.
      if (kind == K::UniqueId || kind == K::Int64) return std::to_string(std::get<UniqueId>(data).value);
      break;
    case ValueTag::Int64:
      if (kind == K::UniqueId || kind == K::Int64) return std::to_string(std::get<std::int64_t>(data));
      break;
    case ValueTag::Float64:
      if (kind == K::Float64) {
        std::string out;
        append_float_shortest(out, std::get<double>(data));
        return out;
      }
      break;
    case ValueTag::Boolean:
      if (kind == K::Boolean) return std::string(std::get<bool>(data) ? "true" : "false");
      break;
    case ValueTag::Date:
      if (kind == K::DateTime) return format_date_text(std::get<Date>(data));
      break;
    case ValueTag::Point:
      if (kind == K::Point) {
        const Point& p = std::get<Point>(data);
        std::string out = "point(";
        append_float_shortest(out, p.lat);
        out += ", ";
        append_float_shortest(out, p.lon);
        out += ")";
        return out;
      }
      break;
    case ValueTag::Duration:
      if (kind == K::Duration) {
        const Duration& d = std::get<Duration>(data);
        // Doubled braces are literal ones in a fmt pattern, giving for example
        // {"days":1,"months":0,"seconds":30}. Its commas and quotation marks make csv_quote wrap
        // the cell later.
        return fmt::format("{{\"days\":{},\"months\":{},\"seconds\":{}}}", d.days, d.months, d.seconds);
      }
      break;
    case ValueTag::Timestamp:
      if (kind == K::Timestamp) {
        std::string out;
        append_timestamp_pattern(out, std::get<Timestamp>(data), kFractionTimestampPattern);
        return out;
      }
      break;
    case ValueTag::List:
      if (kind == K::List) return value_to_typed_json_text(value);
      break;
    case ValueTag::Map:
      if (kind == K::Map) return value_to_typed_json_text(value);
      break;
    // Strings ignore the column kind and are escaped in every column.
    case ValueTag::String: return escape_text_cell(std::get<std::string>(data));
    default: break;
  }
  return escape_text_cell(value_to_text(value));
}

std::optional<std::string> csv_title_cell(const Value& title, PropertyKind title_kind) {
  // Null and node references are left to csv_cell_text, which returns none, so the cell stays
  // empty instead of holding JSON text.
  if (title_kind == PropertyKind::Mixed && !title.is_null() && title.tag() != ValueTag::NodeRef)
    return value_to_typed_json_text(title);
  return csv_cell_text(title, title_kind);
}

std::array<std::string, 4> endpoint_column_names(const std::vector<std::string>& property_names) {
  // One clash renames all four, so a file with a property target_id also gets _kg_source_id and
  // the columns keep one style.
  for (const auto& n : property_names)
    if (n == "source_id" || n == "source_type" || n == "target_id" || n == "target_type")
      return {"_kg_source_id", "_kg_source_type", "_kg_target_id", "_kg_target_type"};
  return {"source_id", "source_type", "target_id", "target_type"};
}

}  // namespace tessel::exports
