// A reader of comma-separated and otherwise delimited text files, record by
// record. Comma-separated files are read with double-quote quoting, a
// byte-order mark skipped and empty lines between records dropped. Delimited
// files add their knobs: any separator (one byte with optional quoting, or a
// longer text split without quoting), skipped leading lines, comment lines,
// a suffix stripped from each line and Latin-1 decoding.
//
// Input is untrusted: a field longer than 64 MiB is refused, and every
// failure names the file and the 1-based physical line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::delimited {

inline constexpr std::size_t kMaxFieldBytes = std::size_t{64} << 20;

enum class TextEncoding : std::uint8_t { Utf8, Latin1 };

struct DelimitedKnobs {
  std::string delimiter;
  std::vector<std::pair<std::string, std::string>> prefix_strip;  // by column name
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> comment_prefix;
  std::optional<std::string> line_suffix;
  std::uint64_t skip_lines = 0;
  std::optional<char> quote;
  TextEncoding encoding = TextEncoding::Utf8;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

// One open file. `knobs` absent reads the comma-separated form.
class RecordReader {
 public:
  // Opens the file and reads its header (or takes the given column names).
  static MessageOr<std::unique_ptr<RecordReader>> open(const std::string& path, const std::string& label,
                                                       std::optional<DelimitedKnobs> knobs);

  const std::vector<std::string>& column_names() const { return columns_; }
  // The prefix to strip per column position (empty: none).
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  // The next record's fields; false at the end of the file.
  MessageOr<bool> next(std::vector<std::string>& fields);

 private:
  RecordReader() = default;
  MessageOr<bool> next_line(std::string& line);
  MessageOr<bool> next_raw_line();
  MessageOr<bool> read_record(std::vector<std::string>& fields);
  std::string fail_prefix(bool header) const;

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::string label_;
  std::optional<DelimitedKnobs> knobs_;
  bool reading_header_ = false;
  bool in_quoted_field_ = false;
  std::uint64_t physical_line_ = 0;
  std::vector<std::string> columns_;
  std::vector<std::string> prefixes_;
  std::string raw_;
  // Bytes read from the file and not yet taken, from buffer_pos_ on.
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  bool at_end_ = false;
};

}  // namespace tessel::delimited
