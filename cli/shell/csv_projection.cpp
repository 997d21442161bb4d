// The pure half of the CSV import: identifiers, quoting, the projection of a
// header into the CREATE statement, and the CSV reader. No engine types, so
// the fuzz target links it alone.
#include <string>
#include <string_view>

#include "cli/shell/csv_import.h"

namespace tessel::cli {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The first character is checked on its own because a digit may follow but not lead: "a1" passes
// and "1a" fails. The empty test comes first since front() needs a character. Bytes outside ASCII
// fail both helper tests, so a name with an accented letter is not plain.
bool is_plain_identifier(std::string_view text) {
  if (text.empty() || !(ascii_letter(text.front()) || text.front() == '_')) return false;
  for (char c : text) {
    if (!(ascii_letter(c) || ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

std::string backtick_quoted(std::string_view name) {
  std::string out = "`";
  // A backtick inside the name gets a second one before it, so it cannot end the quoted name
  // early; the statement text stays one name whatever the column or type is called.
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::vector<std::string> import_property_assignments(const std::vector<std::string>& header,
                                                     const std::optional<std::string>& id_column,
                                                     const std::optional<std::string>& title_column) {
  std::vector<std::string> out;
  out.reserve(header.size());
  for (const std::string& column : header) {
    // The key in the row map is the exact header text, so each row passed as a parameter must use
    // the same spelling as its column.
    const std::string access = "r." + backtick_quoted(column);
    // The id test comes first, so a column chosen as both id and title is written once, as id.
    if (id_column && column == *id_column) {
      out.push_back("id: " + access);
    } else if (title_column && column == *title_column) {
      out.push_back("title: " + access);
    } else {
      out.push_back(backtick_quoted(column) + ": " + access);
    }
  }
  return out;
}

std::string import_statement(std::string_view node_type, const std::vector<std::string>& assignments) {
  std::string joined;
  for (const auto& a : assignments) {
    // The separator goes in front of every assignment but the first, so an empty list gives empty
    // braces.
    if (!joined.empty()) joined += ", ";
    joined += a;
  }
  return "UNWIND $rows AS r CREATE (:" + backtick_quoted(node_type) + " {" + joined + "})";
}

bool CsvReader::next(std::vector<std::string>& record, std::string& error) {
  record.clear();
  if (pos_ >= text_.size()) return false;
  // Errors name the line where the record begins, since line_ moves on while a quoted field spans
  // lines.
  const std::size_t record_line = line_;
  std::string field;
  bool quoted = false, after_quote = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (quoted) {
      if (c == '"') {
        // Two quotes in a row inside a quoted field stand for one and the field goes on; a single
        // one closes it. The field "a""b" thus reads as a"b.
        if (pos_ < text_.size() && text_[pos_] == '"') {
          field += '"';
          ++pos_;
        } else {
          quoted = false;
          // Remembers that the field was closed, so only a comma, a line break or the end of the
          // text may follow.
          after_quote = true;
        }
      } else {
        if (c == '\n') ++line_;
        field += c;
      }
      continue;
    }
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      after_quote = false;
    } else if (c == '\n' || c == '\r') {
      // A carriage return with a line feed after it is one record end and one line, not two.
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      ++line_;
      record.push_back(std::move(field));
      // A blank line comes back as a record with one empty field, not as the end of the data.
      return true;
    } else if (c == '"' && field.empty() && !after_quote) {
      quoted = true;
    } else if (after_quote) {
      error = "line " + std::to_string(record_line) + ": unexpected text after a closing quote";
      return false;
    } else {
      field += c;
    }
  }
  if (quoted) {
    error = "line " + std::to_string(record_line) + ": unterminated quoted field";
    return false;
  }
  // The last record needs no line break; a text ending in a comma gives a last empty field.
  record.push_back(std::move(field));
  return true;
}

}  // namespace tessel::cli
