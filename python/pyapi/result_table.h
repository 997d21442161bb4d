// The text form of a result view: a framed table with a shape line, a
// header, at most 15 body rows of a large result (the first ten, an ellipsis
// row, the last five) and cells cut to 30 characters. Drawn with box
// characters when standard output can show them, else with ASCII;
// TESSEL_ASCII_TABLE forces the choice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel::py {

struct TableStyle {
  std::string_view column_separator;
  std::string_view ellipsis;
  std::string_view top_left, top_junction, top_right, rule;
  std::string_view vertical;
  std::string_view header_left, header_junction, header_right, header_rule;
  std::string_view bottom_left, bottom_junction, bottom_right;
};

extern const TableStyle kBoxTableStyle;
extern const TableStyle kAsciiTableStyle;

// Consults TESSEL_ASCII_TABLE, then whether sys.stdout can encode the box
// characters. Never fails. REQUIRES: the interpreter lock is held.
const TableStyle& choose_table_style();

// The text of one cell: tiny floats in exponent form, the display form
// otherwise, cut to 29 characters when longer than 30.
std::string table_cell_text(const Value& value);

// Pure: the table text of the columns and rows in the given style.
std::string render_result_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                                const TableStyle& style);

}  // namespace tessel::py
