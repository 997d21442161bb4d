/*
 * Turns the shell's .import command into one write statement over a list of row maps.
 * import_csv_command checks the arguments and reads the entire file, stopping at the first bad
 * column name, field count or encoding, so no statement runs until every record has passed.
 * type_csv_cell gives each cell its type, trying integer, float and boolean before keeping the
 * text. The cell values travel in the "rows" parameter, while the node type and column names go
 * into building the statement and are checked as identifiers first.
 */
#include "cli/shell/csv_import.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cli/main/output.h"
#include "cli/render/render_result.h"
#include "cli/shell/dot_commands.h"
#include "cli/shell/shell_files.h"
#include "datatypes/prop_map.h"

namespace tessel::cli {
namespace {

constexpr const char* kImportUsage = "Usage: .import <file.csv> <NodeType> [--id <col>] [--title <col>]";

bool decimal_digit(char c) { return c >= '0' && c <= '9'; }

// After one optional sign every character must be a digit, so " 42" with a blank is not an
// integer. A number outside the 64-bit range gives none too, and type_csv_cell then tries it as a
// float.
std::optional<std::int64_t> integer_cell(std::string_view cell) {
  std::string_view digits = cell;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Magnitudes up to 2^63 (the negative bound) are collected unsigned.
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : digits) {
    if (!decimal_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the new magnitude cannot pass 2^63. At 922337203685477580 a
    // final 8 is accepted, since (2^63 - 8) / 10 is that same number, and a final 9 is refused.
    if (magnitude > (kLimit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  // 2^63 does not fit in a positive int64_t, so it cannot be cast and negated like the others and
  // is mapped to INT64_MIN directly.
  if (negative) return magnitude == kLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal float grammar: sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any letter case.
std::optional<double> float_cell(std::string_view cell) {
  std::string_view body = cell;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_lower(body, "nan")) return std::nan("");
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && decimal_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && decimal_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && decimal_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole cell must match before strtod sees it, because strtod also accepts hexadecimal and
  // stops at trailing text without complaint. The copy gives it the closing null character that a
  // string_view need not have.
  if (i != body.size()) return std::nullopt;
  const std::string text(cell);
  return std::strtod(text.c_str(), nullptr);
}

// Why a record is refused when one of its fields is not UTF-8 text; none when
// every field is.
std::optional<std::string> non_utf8_field(const std::vector<std::string>& record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!valid_utf8_text(record[i])) return "field " + std::to_string(i + 1) + " is not valid UTF-8";
  }
  return std::nullopt;
}

}  // namespace

// Integers are tried first because each of them also fits the float grammar: 42 stays an integer,
// while 4.2 and 1e3 become floats. An empty cell becomes a default Value, not an empty string.
Value type_csv_cell(std::string_view cell) {
  if (cell.empty()) return Value();
  if (auto n = integer_cell(cell)) return Value(*n);
  if (auto f = float_cell(cell)) return Value(*f);
  if (cell == "true" || cell == "True" || cell == "TRUE") return Value(true);
  if (cell == "false" || cell == "False" || cell == "FALSE") return Value(false);
  return Value(std::string(cell));
}

void import_csv_command(ShellState& state, std::string_view arguments) {
  std::vector<std::string> tokens;
  {
    std::istringstream in{std::string(arguments)};
    std::string token;
    while (in >> token) tokens.push_back(token);
  }
  if (tokens.size() < 2) {
    (void)print_stdout_line(kImportUsage);
    return;
  }
  const std::string& file = tokens[0];
  const std::string& node_type = tokens[1];
  if (!is_plain_identifier(node_type)) {
    report_shell_failure(state,
                         "'" + node_type + "' is not a valid node type (letters/digits/_, not starting with a digit)");
    return;
  }
  std::optional<std::string> id_column, title_column;
  // Flags are read in pairs with their column. A repeated flag keeps the last column, and a final
  // flag without one ends the loop and has no effect.
  for (std::size_t i = 2; i < tokens.size(); i += 2) {
    const std::string& flag = tokens[i];
    if (flag != "--id" && flag != "--title") {
      report_shell_failure(state, "unknown .import flag '" + flag + "'");
      return;
    }
    if (i + 1 >= tokens.size()) break;
    (flag == "--id" ? id_column : title_column) = tokens[i + 1];
  }

  auto contents = read_shell_file(file);
  if (!contents.ok()) {
    report_shell_failure(state, "cannot read " + file + ": " + contents.message());
    return;
  }
  CsvReader reader(std::move(contents).value());
  std::vector<std::string> header, record;
  std::string error;
  // next returns false at the end of the file as well as on failure, and a non-empty `error` tells
  // which. The check after the row loop relies on the same rule.
  if (!reader.next(header, error)) {
    report_shell_failure(state, "reading CSV header: " + (error.empty() ? std::string("the file is empty") : error));
    return;
  }
  if (auto refused = non_utf8_field(header)) {
    report_shell_failure(state, "reading CSV header: " + *refused);
    return;
  }
  for (const auto& column : header) {
    if (!is_plain_identifier(column)) {
      report_shell_failure(state, "column '" + column + "' is not a valid identifier — rename it in the CSV");
      return;
    }
  }
  for (const auto& [flag, column] : {std::pair{"--id", &id_column}, std::pair{"--title", &title_column}}) {
    if (*column && std::find(header.begin(), header.end(), **column) == header.end()) {
      report_shell_failure(state, std::string(flag) + " column '" + **column + "' is not in the CSV header");
      return;
    }
  }

  ValueList rows;
  while (reader.next(record, error)) {
    // Fields are matched to columns by position, so the counts must agree before header[i] and
    // record[i] are paired below.
    if (record.size() != header.size()) {
      report_shell_failure(state, "reading CSV row: found record with " + std::to_string(record.size()) +
                                      " fields, but the header has " + std::to_string(header.size()));
      return;
    }
    if (auto refused = non_utf8_field(record)) {
      report_shell_failure(state, "reading CSV row: " + *refused);
      return;
    }
    PropEntries entries;
    entries.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) entries.emplace_back(header[i], type_csv_cell(record[i]));
    rows.emplace_back(prop_map_from_entries(std::move(entries)));
  }
  if (!error.empty()) {
    report_shell_failure(state, "reading CSV row: " + error);
    return;
  }
  // Taken before the move below, after which `rows` no longer holds the records.
  const std::size_t count = rows.size();
  cypher::ParamMap params;
  params.emplace("rows", Value(std::move(rows)));
  const std::string statement =
      import_statement(node_type, import_property_assignments(header, id_column, title_column));
  if (run_shell_statement(state, statement, std::move(params))) {
    (void)print_stdout_line("imported " + std::to_string(count) + " " + node_type + " node(s) from " + file);
  }
}

}  // namespace tessel::cli
