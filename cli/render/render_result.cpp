/*
 * Turns columns and rows into one finished string as a table, CSV or JSON, and holds the CSV,
 * UTF-8 and width helpers these forms share. The table path formats and measures the cells before
 * it writes a line, the CSV path appends field by field, and the JSON path first pairs values with
 * column names. Table widths rest on char_count and fit_cell, which must count characters in the
 * same way or the columns lose their alignment. Nothing is kept between calls.
 */
#include "cli/render/render_result.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/main/output.h"
#include "datatypes/typed_json.h"
#include "datatypes/utf8_text.h"
#include "datatypes/value_text.h"

namespace tessel::cli {
namespace {

// True for 0x80 to 0xBF, the bytes that follow the lead byte of a multi-byte character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the first `chars` characters.
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  while (i < text.size()) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the lead byte of the first unwanted character, so no character is split: for "éa"
      // and one character, both bytes of "é" are passed and the result is 2.
      if (seen == chars) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

std::string cell_text(const Value& v) {
  if (v.is_null()) return "NULL";
  return format_value(v, kDisplayTimestampPattern);
}

void append_padded(std::string& out, std::string_view text, std::uint64_t width) {
  const std::string cut = fit_cell(text, width);
  out += cut;
  const std::size_t n = char_count(cut);
  if (n < width) out.append(width - n, ' ');
}

std::string table_form(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                       std::optional<std::uint64_t> max_width) {
  const std::string footer = "(" + std::to_string(rows.size()) + (rows.size() == 1 ? " row)" : " rows)");
  // Without columns the row count is the whole output, even when the rows hold cells.
  if (columns.empty()) return footer;

  std::vector<std::uint64_t> widths;
  widths.reserve(columns.size());
  for (const auto& c : columns) widths.push_back(char_count(c));
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    auto& line = cells.emplace_back();
    line.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      line.push_back(cell_text(row[i]));
      if (i < widths.size()) {
        widths[i] = std::max<std::uint64_t>(widths[i], char_count(line.back()));
        // The cap is applied only while a cell is measured, so a header wider than the cap keeps
        // its width if no row reaches its column. With a cap of 20, a 25-character header and a
        // 10-character cell, the width starts at 25, stays 25 after the maximum and ends at 20.
        if (max_width) widths[i] = std::min(widths[i], *max_width);
      }
    }
  }

  std::string out;
  auto write_line = [&](std::size_t count, auto&& text_at) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += " | ";
      // A cell past the last column gets width 0, so fit_cell cuts it to nothing and only its
      // separator shows.
      append_padded(out, text_at(i), i < widths.size() ? widths[i] : 0);
    }
    out += '\n';
  };
  write_line(columns.size(), [&](std::size_t i) -> std::string_view { return columns[i]; });
  std::vector<std::string> rules;
  rules.reserve(widths.size());
  for (auto w : widths) rules.emplace_back(w, '-');
  write_line(columns.size(), [&](std::size_t i) -> std::string_view { return rules[i]; });
  for (const auto& line : cells) {
    write_line(line.size(), [&](std::size_t i) -> std::string_view { return line[i]; });
  }
  out += footer;
  return out;
}

void append_csv_header(std::string& out, const std::vector<std::string>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_field(out, columns[i]);
  }
  out += '\n';
}

void append_csv_row(std::string& out, const std::vector<Value>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_value(out, row[i]);
  }
  out += '\n';
}

std::string csv_form(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  std::string out;
  append_csv_header(out, columns);
  for (const auto& row : rows) append_csv_row(out, row);
  // Drops the final line break. The header line puts one there even with no columns and no rows,
  // so the string is not empty here.
  out.pop_back();
  return out;
}

// A nested value written pretty at `indent` spaces: the writer's own layout,
// its line breaks followed by the indentation of this level.
void append_pretty(std::string& out, const nlohmann::json& value, std::size_t indent) {
  // The replace handler matters: by default dump throws on text that is not valid UTF-8.
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string prefix(indent, ' ');
  // dump escapes line breaks inside strings, so those met here are layout only. At indent 4, `[1]`
  // gets its element at six spaces and its closing bracket at four.
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
}

std::string json_form(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  const auto pairs = json_row_pairs(columns, rows);
  if (pairs.empty()) return "[]";
  std::string out = "[";
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    out += r == 0 ? "\n  " : ",\n  ";
    // Pairs follow the columns, so a row is empty here exactly when there are no columns, whatever
    // cells it carries.
    if (pairs[r].empty()) {
      out += "{}";
      continue;
    }
    out += '{';
    for (std::size_t i = 0; i < pairs[r].size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += nlohmann::json(pairs[r][i].first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ": ";
      append_pretty(out, pairs[r][i].second, 4);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

}  // namespace

bool valid_utf8_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b >> 5) == 0x6) {
      len = 2;
      min = 0x80;
    } else if ((b >> 4) == 0xE) {
      len = 3;
      min = 0x800;
    } else if ((b >> 3) == 0x1E) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut off at the end is refused and
    // not read past.
    if (i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // `min` is what refuses overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 a two-byte
    // sequence must reach.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Does not validate: in ill-formed text each byte that is not a continuation byte counts as one
// character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

std::string fit_cell(std::string_view text, std::uint64_t width) {
  if (char_count(text) <= width) return std::string(text);
  // The ellipsis takes one of the `width` places: "abcdef" at width 4 keeps three characters
  // before it. Below 2 it would displace the only character, so the text is simply cut.
  if (width >= 2) return std::string(text.substr(0, prefix_bytes(text, width - 1))) + "\u2026";
  return std::string(text.substr(0, prefix_bytes(text, width)));
}

namespace {

// The bytes that make a CSV field take quotes.
constexpr std::array<bool, 256> kQuotedBytes = [] {
  // Must be indexed by unsigned char, since a signed char from 0x80 up would give a negative
  // index.
  std::array<bool, 256> table{};
  table[static_cast<unsigned char>(',')] = true;
  table[static_cast<unsigned char>('"')] = true;
  table[static_cast<unsigned char>('\r')] = true;
  table[static_cast<unsigned char>('\n')] = true;
  return table;
}();

}  // namespace

bool csv_field_needs_quotes(std::string_view text) {
  for (const char c : text)
    if (kQuotedBytes[static_cast<unsigned char>(c)]) return true;
  return false;
}

void append_csv_field(std::string& out, std::string_view text) {
  if (!csv_field_needs_quotes(text)) {
    out.append(text);
    return;
  }
  const char* at = text.data();
  const char* const end = at + text.size();
  // Quoted: each run up to and including a quote is copied, the quote doubled.
  out += '"';
  while (at != end) {
    // For `say "x"` the runs are `say "` and `x"`, each followed by one more quote; then `at`
    // equals `end` and the loop stops.
    const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
    if (quote == nullptr) {
      out.append(at, static_cast<std::size_t>(end - at));
      break;
    }
    out.append(at, static_cast<std::size_t>(quote - at) + 1);
    out += '"';
    at = quote + 1;
  }
  out += '"';
}

void append_csv_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(done.ptr - digits));
}

// Null and an empty string both add nothing, so they look the same in the output. Integers skip
// the quoting scan because digits and a sign do not need it.
void append_csv_value(std::string& out, const Value& value) {
  switch (value.tag()) {
    case ValueTag::Null: return;
    case ValueTag::Int64: append_csv_integer(out, *value.as_int()); return;
    case ValueTag::String: append_csv_field(out, *value.as_string()); return;
    default: append_csv_field(out, value_to_csv_cell(value)); return;
  }
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

std::vector<JsonRowPairs> json_row_pairs(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<Value>>& rows) {
  std::vector<JsonRowPairs> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto& pairs = out.emplace_back();
    // Runs over the columns, not the cells: a short row is filled up with null, and cells past the
    // last column are dropped.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      nlohmann::json value = i < row.size() ? value_to_json(row[i]) : nlohmann::json(nullptr);
      auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == columns[i]; });
      if (same != pairs.end()) {
        same->second = std::move(value);
      } else {
        pairs.emplace_back(columns[i], std::move(value));
      }
    }
  }
  return out;
}

// Written member by member because a plain nlohmann::json object sorts its keys and would lose the
// column order.
std::string compact_row_object(const JsonRowPairs& row) {
  std::string out = "{";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    out += nlohmann::json(row[i].first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    out += row[i].second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

std::string render_result(RenderFormat format, const std::vector<std::string>& columns,
                          const std::vector<std::vector<Value>>& rows, std::optional<std::uint64_t> max_width) {
  switch (format) {
    case RenderFormat::Table: return table_form(columns, rows, max_width);
    case RenderFormat::Csv: return csv_form(columns, rows);
    case RenderFormat::Json: break;
  }
  return json_form(columns, rows);
}

std::optional<std::uint64_t> max_cell_width_for(bool terminal, const char* columns_env) {
  if (!terminal) return std::nullopt;
  if (columns_env == nullptr) return 60;
  const std::string_view text(columns_env);
  // Comes before the trim and the parse, so ill-formed text takes the default without its digits
  // being read.
  if (!valid_utf8_text(text)) return 60;
  const auto n = parse_unsigned(graph_file::trim_unicode(text));
  if (!n) return 60;
  // 5 gives 20, 45 stays 45 and 100 gives 60. The limit holds for each cell, so a line of several
  // columns can still be wider than the terminal.
  return std::clamp<std::uint64_t>(*n, 20, 60);
}

std::optional<std::uint64_t> max_cell_width() {
  return max_cell_width_for(is_terminal(STDOUT_FILENO), std::getenv("COLUMNS"));
}

}  // namespace tessel::cli
