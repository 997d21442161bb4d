// The shell's `.import`: a CSV file's data rows become new nodes of one type,
// created by one statement with the rows as its only parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel::cli {

// Not empty, first an ASCII letter or "_", then ASCII letters, digits, "_".
bool is_plain_identifier(std::string_view text);

// Empty → Null; a signed 64-bit integer; a float (inf, nan too); the three
// spellings of true and false; else the text unchanged.
Value type_csv_cell(std::string_view cell);

// `name` in backticks, embedded backticks doubled: always a single name.
std::string backtick_quoted(std::string_view name);

// One property assignment per header column, in header order: "id: r.C" for
// the id column, "title: r.C" for the title column (the id wins), else
// "C: r.C"; every name backtick-quoted.
std::vector<std::string> import_property_assignments(const std::vector<std::string>& header,
                                                     const std::optional<std::string>& id_column,
                                                     const std::optional<std::string>& title_column);

// "UNWIND $rows AS r CREATE (:Type {assignments})".
std::string import_statement(std::string_view node_type, const std::vector<std::string>& assignments);

// A CSV reader: comma-separated, fields optionally in double quotes with a
// doubled quote for one inside; a quoted field may span lines.
class CsvReader {
 public:
  explicit CsvReader(std::string text) : text_(std::move(text)) {}
  // False at the end; on a malformed record `error` is set.
  bool next(std::vector<std::string>& record, std::string& error);

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace tessel::cli
