/*
 * Turns query result columns and rows into the text a result view prints. The renderer picks which
 * rows to show, formats their cells, measures each column over the header and those cells, then
 * writes frame and text lines from the same widths, so the widths must be final before the first
 * line goes out. Style selection is separate: a forced style wins, else standard output's encoding
 * is probed. Widths, cuts and padding all count characters, not bytes.
 */
#include "pyapi/result_table.h"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bridge/ref.h"
#include "datatypes/value_text.h"
#include "module/python.h"

namespace tessel::py {

// Positional initialisers: their order must follow the fields of TableStyle. The column separator
// carries the space that closes the cell before it, so it is two characters wide.
const TableStyle kBoxTableStyle{" ┆", "…", "┌", "┬", "┐", "─", "│", "╞", "╪", "╡", "═", "└", "┴", "┘"};
const TableStyle kAsciiTableStyle{" |", "...", "+", "+", "+", "-", "|", "+", "+", "+", "=", "+", "+", "+"};

namespace {

constexpr std::size_t kMaxCellChars = 30;
// Must stay at least kHeadRows + kTailRows, or the head and tail of a cut table would overlap.
constexpr std::size_t kWholeRows = 20;
constexpr std::size_t kHeadRows = 10;
constexpr std::size_t kTailRows = 5;

// Characters (Unicode scalar values) of UTF-8 text: every byte that is not a
// continuation byte starts one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of character `index` (the text's size past its end).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  // Counts characters passed so far. For "é1", index 1 gives byte 2, as "é" takes two bytes; a cut
  // here never splits a character.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == index) return i;
      ++seen;
    }
  }
  return text.size();
}

// The style the environment variable forces, if it forces one.
const TableStyle* forced_style() {
  const char* raw = std::getenv("TESSEL_ASCII_TABLE");
  if (raw == nullptr) return nullptr;
  std::string value(raw);
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  // An empty or blank variable forces nothing, the same as an unset one.
  if (value.empty()) return nullptr;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A negative word turns ASCII off, which forces the box style without the encoding probe; other
  // text forces ASCII.
  if (value == "0" || value == "no" || value == "off" || value == "false") return &kBoxTableStyle;
  return &kAsciiTableStyle;
}

// Whether sys.stdout's encoding can carry the box characters; any doubt
// answers yes.
bool stdout_takes_box_characters() {
  FetchedError pending = FetchedError::fetch(/*normalised=*/false);  // kept out of the probe
  bool box = true;
  if (const Ref sys = Ref::steal(PyImport_ImportModule("sys"))) {
    const Ref out = Ref::steal(PyObject_GetAttrString(sys.get(), "stdout"));
    const Ref encoding = out ? Ref::steal(PyObject_GetAttrString(out.get(), "encoding")) : Ref();
    if (encoding && PyUnicode_Check(encoding.get())) {
      // Has to hold each non-ASCII character of kBoxTableStyle; one added there belongs here too.
      const Ref probe = Ref::steal(PyUnicode_FromString("┌┬┐─│┆╞╪╡═└┴┘…"));
      const Ref bytes = probe ? Ref::steal(PyObject_CallMethod(probe.get(), "encode", "O", encoding.get())) : Ref();
      // Only a failed encode of these characters selects ASCII. A missing stdout, a non-text
      // encoding or an unknown codec name leaves the answer at box.
      if (!bytes && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) box = false;
    }
  }
  // Drops the probe's own error before the caller's earlier one is put back.
  PyErr_Clear();
  pending.restore();
  return box;
}

void append_repeat(std::string& out, std::string_view piece, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out += piece;
}

void append_rule_line(std::string& out, const std::vector<std::size_t>& widths, std::string_view left,
                      std::string_view fill, std::string_view junction, std::string_view right) {
  out += left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out += junction;
    // The two extra cover the space on each side of a cell. Widths 3 and 5 give runs of 5 and 7,
    // so rule and text lines both come to 15 characters.
    append_repeat(out, fill, widths[c] + 2);
  }
  out += right;
  out += '\n';
}

void append_text_line(std::string& out, const std::vector<std::size_t>& widths, const std::vector<std::string>& texts,
                      const TableStyle& style) {
  out += style.vertical;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out += style.column_separator;
    out += ' ';
    // A row shorter than the header gets blank cells; cells beyond the last column are not drawn.
    std::string_view text = c < texts.size() ? std::string_view(texts[c]) : std::string_view();
    out += text;
    // The min keeps the unsigned subtraction from wrapping if a text is wider than its column.
    append_repeat(out, " ", widths[c] - std::min(widths[c], char_count(text)));
  }
  out += ' ';
  out += style.vertical;
  out += '\n';
}

}  // namespace

const TableStyle& choose_table_style() {
  if (const TableStyle* forced = forced_style()) return *forced;
  return stdout_takes_box_characters() ? kBoxTableStyle : kAsciiTableStyle;
}

std::string table_cell_text(const Value& value) {
  std::string text;
  const double* f = value.as_float();
  // Zero, infinities and NaN take the general form below, as do magnitudes from 0.01 up.
  if (f != nullptr && std::isfinite(*f) && *f != 0.0 && std::fabs(*f) < 0.01) {
    // "1.23e-03" from the library; the exponent is written without padding.
    std::string raw = fmt::format("{:.2e}", *f);
    const std::size_t e = raw.find('e');
    std::string mantissa = raw.substr(0, e);
    std::string exponent = raw.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    // Strips leading zeros but keeps the last digit: 0.00123 gives "1.23e-03", whose exponent "03"
    // becomes "3", for "1.23e-3".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  } else {
    text = format_value(value, "%Y-%m-%dT%H:%M:%S");
  }
  if (char_count(text) > kMaxCellChars) {
    const std::size_t n = char_count(text);
    // 12 + 5 + 12 makes 29 characters. Only texts over 30 get here, so the two ends cannot
    // overlap.
    text = text.substr(0, byte_offset(text, 12)) + " ... " + text.substr(byte_offset(text, n - 12));
  }
  return text;
}

std::string render_result_table(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                                const TableStyle& style) {
  const std::size_t n = rows.size();
  const std::size_t m = columns.size();
  if (n == 0) return fmt::format("shape: (0, {})\n(empty)", m);

  // Indexes of the rows to draw. With 21 rows these are 0 to 9 and 16 to 20, leaving out 10 to 15.
  std::vector<std::size_t> shown;
  if (n <= kWholeRows) {
    for (std::size_t i = 0; i < n; ++i) shown.push_back(i);
  } else {
    for (std::size_t i = 0; i < kHeadRows; ++i) shown.push_back(i);
    for (std::size_t i = n - kTailRows; i < n; ++i) shown.push_back(i);
  }
  std::vector<std::vector<std::string>> texts;
  texts.reserve(shown.size());
  for (std::size_t i : shown) {
    std::vector<std::string> line;
    line.reserve(rows[i].size());
    for (const Value& v : rows[i]) line.push_back(table_cell_text(v));
    texts.push_back(std::move(line));
  }

  // Measured over the shown rows only, so a long cell in a left-out row does not widen its column.
  // Column names are not cut.
  std::vector<std::size_t> widths(m);
  for (std::size_t c = 0; c < m; ++c) {
    widths[c] = char_count(columns[c]);
    for (const auto& line : texts) {
      if (c < line.size()) widths[c] = std::max(widths[c], char_count(line[c]));
    }
    // The ellipsis row needs room too: three characters in the ASCII style, one in the box style.
    if (n > kWholeRows) widths[c] = std::max(widths[c], char_count(style.ellipsis));
  }

  std::string out;
  out.reserve(100 * n);
  out += fmt::format("shape: ({}, {})\n", n, m);
  append_rule_line(out, widths, style.top_left, style.rule, style.top_junction, style.top_right);
  append_text_line(out, widths, columns, style);
  append_rule_line(out, widths, style.header_left, style.header_rule, style.header_junction, style.header_right);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // Placed before the first tail row, which sits at position kHeadRows of the shown rows.
    if (n > kWholeRows && k == kHeadRows) {
      append_text_line(out, widths, std::vector<std::string>(m, std::string(style.ellipsis)), style);
    }
    append_text_line(out, widths, texts[k], style);
  }
  append_rule_line(out, widths, style.bottom_left, style.rule, style.bottom_junction, style.bottom_right);
  return out;
}

}  // namespace tessel::py
