// The contents of the CSV files of a CSV tree: header rows, cell texts and
// quoting. UTF-8 without a byte order mark, comma separated, every row ending
// with one line feed. An empty field stands for no value; an empty string is
// written as the two characters \e, and a string starting with a backslash
// gets one more in front, so both read back exactly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/io/export/manifest.h"

namespace tessel::exports {

// "" -> "\e"; "\x" -> "\\x"; any other text unchanged.
std::string escape_text_cell(std::string_view text);

// The field between quotation marks (inner ones doubled) when it holds a
// comma, a quotation mark, a carriage return or a line feed.
std::string csv_quote(std::string_view field);
void append_csv_field(std::string& row, std::string_view field);

// The cell of a value in a column of the given kind; none for an empty cell.
std::optional<std::string> csv_cell_text(const Value& value, PropertyKind kind);

// The cell of a node's title: typed JSON text in a "Mixed" title column.
std::optional<std::string> csv_title_cell(const Value& title, PropertyKind title_kind);

// source id, source type, target id, target type: "_kg_" in front of all
// four when a property of the file has one of these names.
std::array<std::string, 4> endpoint_column_names(const std::vector<std::string>& property_names);

}  // namespace tessel::exports
