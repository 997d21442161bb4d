// Query results as text: an aligned table, CSV, or a pretty JSON array of row
// objects whose members keep the column order. Widths count characters
// (Unicode scalar values), never bytes. No form ends with a line break.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/args/cli_record.h"
#include "datatypes/value.h"

namespace tessel::cli {

std::string render_result(RenderFormat format, const std::vector<std::string>& columns,
                          const std::vector<std::vector<Value>>& rows, std::optional<std::uint64_t> max_width);

// The widest table cell: none when standard output is not a terminal, else
// COLUMNS clamped into 20..60 (60 when unset or malformed).
std::optional<std::uint64_t> max_cell_width();
// The same rule for a given terminal state and COLUMNS text.
std::optional<std::uint64_t> max_cell_width_for(bool terminal, const char* columns_env);

// The text cut to at most `width` characters, the last one "…" when cut
// (width 2 and more).
std::string fit_cell(std::string_view text, std::uint64_t width);
// The text as one CSV field, quoted only when it must be.
std::string csv_field(std::string_view text);
// True when the text takes quotes as a CSV field (a comma, a quote or a
// line break in it).
bool csv_field_needs_quotes(std::string_view text);
// The same field appended to `out`.
void append_csv_field(std::string& out, std::string_view text);
// An integer's CSV field appended to `out`.
void append_csv_integer(std::string& out, std::int64_t value);
// One value's CSV field appended to `out`: nothing for null.
void append_csv_value(std::string& out, const Value& value);

// Each row's (column, plain JSON value) pairs in column order; a repeated
// column name keeps its first place and takes the later value.
using JsonRowPairs = std::vector<std::pair<std::string, nlohmann::json>>;
std::vector<JsonRowPairs> json_row_pairs(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<Value>>& rows);
// One row's pairs as a compact JSON object text, members in column order.
std::string compact_row_object(const JsonRowPairs& row);

// Well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8_text(std::string_view text);
// Number of Unicode scalar values in UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace tessel::cli
