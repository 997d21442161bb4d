/*
 * Turns a text file into records of fields in three layers: next_raw_line cuts physical lines out
 * of a block buffer, next_line cleans, filters and decodes them, and read_record splits a line
 * into fields, pulling in more lines while a quote stays open. open fills the label, knobs, file
 * and column names that the other methods use. It reads a header through the same next() as the
 * data, so skipping, comments and quoting work alike for both. physical_line_ also counts dropped
 * lines, so error messages match the file as an editor shows it.
 */
#include "graph/io/delimited/delimited_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "datatypes/utf8_append.h"
#include "datatypes/utf8_text.h"

namespace tessel::delimited {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

std::string too_long(const std::string& label, std::uint64_t line) {
  return fmt::format("{}:{}: field longer than 64 MiB", label, line);
}

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A Latin-1 byte value is its code point, so 0xE9 becomes U+00E9, two bytes in UTF-8. Without
  // the cast, bytes from 0x80 up would turn negative where char is signed.
  for (char c : bytes) append_utf8_code_point(out, static_cast<unsigned char>(c));
  return out;
}

// The offset of the first ill-formed sequence, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
  // Well-formed text returns here; the walk below runs only to locate the bad sequence for the
  // error message.
  if (graph_file::is_valid_utf8(bytes)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = graph_file::decode_utf8(bytes, pos, cp);
    if (n == 0) return pos;
    pos += n;
  }
  return pos;
}

}  // namespace

std::string RecordReader::fail_prefix(bool header) const {
  if (knobs_) return fmt::format("delimited row {}: ", label_);
  return fmt::format("{} {}: ", header ? "CSV header" : "CSV row", label_);
}

MessageOr<std::unique_ptr<RecordReader>> RecordReader::open(const std::string& path, const std::string& label,
                                                            std::optional<DelimitedKnobs> knobs) {
  // The constructor is private, so make_unique cannot call it. The label and knobs are set before
  // fopen because the failure message needs both.
  std::unique_ptr<RecordReader> reader(new RecordReader());
  reader->label_ = label;
  reader->knobs_ = std::move(knobs);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Copied at once, before the formatting calls can change errno.
    const int err = errno;
    return fail_text(
        fmt::format("{} {}: {}", reader->knobs_ ? "delimited open" : "CSV open", label, std::strerror(err)));
  }
  reader->file_.reset(f);
  // Given column names consume no line, so the first line that is not dropped is already data.
  if (reader->knobs_ && reader->knobs_->columns) {
    reader->columns_ = *reader->knobs_->columns;
  } else {
    std::vector<std::string> header;
    reader->reading_header_ = true;
    auto got = reader->next(header);
    reader->reading_header_ = false;
    if (!got.ok()) return std::move(got).failure();
    // A file without any record still opens, with no column names.
    if (*got) reader->columns_ = std::move(header);
  }
  reader->prefixes_.assign(reader->columns_.size(), std::string());
  if (reader->knobs_) {
    // A prefix goes to the first column of its name: with columns id, name, id, one for id lands
    // at position 0 only. A name that matches no column is ignored.
    for (const auto& [column, prefix] : reader->knobs_->prefix_strip) {
      for (std::size_t i = 0; i < reader->columns_.size(); ++i) {
        if (reader->columns_[i] == column) {
          reader->prefixes_[i] = prefix;
          break;
        }
      }
    }
  }
  return reader;
}

// The bytes of the next physical line, without its '\n', in raw_; false
// when the file has no byte left. The file is read in large blocks and each
// line taken from the block up to its line end.
MessageOr<bool> RecordReader::next_raw_line() {
  raw_.clear();
  bool any = false;
  while (true) {
    if (buffer_pos_ == buffer_.size()) {
      // A last line without '\n' is still returned, as any is true by then. After a final '\n'
      // nothing follows, so the result is false.
      if (at_end_) return any;
      buffer_.resize(kReadBuffer);
      const std::size_t got = std::fread(buffer_.data(), 1, kReadBuffer, file_.get());
      buffer_.resize(got);
      buffer_pos_ = 0;
      // fread returns a short count both at the end of the file and on an error, so ferror has to
      // tell them apart before at_end_ is set.
      if (got < kReadBuffer) {
        if (std::ferror(file_.get()) != 0) {
          const int err = errno;
          return fail_text(fmt::format("{} {}: {}", knobs_ ? "delimited read" : "CSV row", label_, std::strerror(err)));
        }
        at_end_ = true;
      }
      continue;
    }
    // Set before the search for '\n', so an empty line is not mistaken for the end of the file.
    any = true;
    const char* start = buffer_.data() + buffer_pos_;
    const std::size_t available = buffer_.size() - buffer_pos_;
    const void* end = std::memchr(start, '\n', available);
    const std::size_t taken =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - start) : available;
    raw_.append(start, taken);
    buffer_pos_ += taken;
    // Checked after each append, so raw_ passes the limit by at most one block. The line is not
    // counted yet, hence the + 1.
    if (raw_.size() > kMaxFieldBytes) return fail_text(too_long(label_, physical_line_ + 1));
    if (end != nullptr) {
      ++buffer_pos_;
      return true;
    }
  }
}

// One preprocessed line; false at the end of the file.
MessageOr<bool> RecordReader::next_line(std::string& line) {
  while (true) {
    auto any = next_raw_line();
    if (!any.ok()) return any;
    if (!*any) return false;
    ++physical_line_;
    // Must precede the empty-line test, so that a line holding just "\r" counts as empty.
    if (!raw_.empty() && raw_.back() == '\r') raw_.pop_back();
    if (physical_line_ == 1 && raw_.starts_with("\xEF\xBB\xBF")) raw_.erase(0, 3);
    // Skipped lines are dropped before decoding, so bytes that are not valid UTF-8 do no harm
    // there.
    if (knobs_ && physical_line_ <= knobs_->skip_lines) continue;
    // An empty line inside a quoted field of a comma-separated file is part
    // of the field; elsewhere empty lines are dropped.
    if (raw_.empty() && !in_quoted_field_) continue;
    if (knobs_ && knobs_->encoding == TextEncoding::Latin1) {
      line = latin1_to_utf8(raw_);
    } else {
      if (auto bad = invalid_utf8_at(raw_)) {
        const std::string why = fmt::format("invalid UTF-8 sequence at byte {}", *bad + 1);
        if (knobs_)
          return fail_text(
              fmt::format("delimited {} line {}: {} — declare \"encoding\": \"latin-1\" if the file is not UTF-8.",
                          label_, physical_line_, why));
        return fail_text(fmt::format("{}line {}: {}", fail_prefix(reading_header_), physical_line_, why));
      }
      // Swapping avoids a copy; next_raw_line clears whatever raw_ receives here.
      line.swap(raw_);
    }
    // Prefix and suffix are compared after decoding, so they match as UTF-8 text even in a Latin-1
    // file.
    if (knobs_ && knobs_->comment_prefix && line.starts_with(*knobs_->comment_prefix)) continue;
    if (knobs_ && knobs_->line_suffix && line.ends_with(*knobs_->line_suffix))
      line.resize(line.size() - knobs_->line_suffix->size());
    return true;
  }
}

MessageOr<bool> RecordReader::read_record(std::vector<std::string>& fields) {
  fields.clear();
  std::string line;
  auto got = next_line(line);
  if (!got.ok()) return got;
  if (!*got) return false;
  if (knobs_ && knobs_->delimiter.size() > 1) {
    const std::string& d = knobs_->delimiter;
    std::size_t start = 0;
    while (true) {
      // With the delimiter "||", "a||b" is found at 1, start moves to 3, and the fields are "a"
      // and "b". A trailing delimiter leaves an empty last field.
      const std::size_t at = line.find(d, start);
      if (at == std::string::npos) {
        fields.push_back(line.substr(start));
        break;
      }
      fields.push_back(line.substr(start, at - start));
      start = at + d.size();
    }
    return true;
  }
  const char delim = knobs_ ? knobs_->delimiter[0] : ',';
  const char quote = knobs_ && knobs_->quote ? *knobs_->quote : '"';
  std::string field;
  bool in_quotes = false;
  bool quoted = false;
  while (true) {
    // Runs of plain bytes are taken whole: up to the next quote inside a
    // quoted field, up to the next delimiter outside one (a quote there is
    // a plain byte unless it opens the field).
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
      if (in_quotes) {
        const std::size_t q = line.find(quote, i);
        if (q == std::string::npos) {
          field.append(line, i, n - i);
          i = n;
        } else {
          field.append(line, i, q - i);
          // A doubled quote stands for one quote byte: "a""b" in quotes reads as a"b, because the
          // pair at 2 and 3 adds one quote and reading goes on at 4.
          if (q + 1 < n && line[q + 1] == quote) {
            field.push_back(quote);
            i = q + 2;
          } else {
            in_quotes = false;
            i = q + 1;
          }
        }
      } else if (line[i] == delim) {
        fields.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        field.clear();
        quoted = false;
        ++i;
      } else if (line[i] == quote && field.empty() && !quoted) {
        in_quotes = true;
        quoted = true;
        ++i;
      } else {
        // line[i] is already known to be part of the field, so the search starts one further on
        // and i always advances. min turns npos into the end of the line.
        const std::size_t d = std::min(line.find(delim, i + 1), n);
        field.append(line, i, d - i);
        i = d;
      }
      // Also bounds a quoted field that grows over many lines, each within the line limit.
      if (field.size() > kMaxFieldBytes) return fail_text(too_long(label_, physical_line_));
    }
    if (!in_quotes) break;
    // A quoted field runs on over the next line.
    field.push_back('\n');
    // Lets next_line keep empty lines for this one call. The flag is reset before the result is
    // examined, so it cannot leak into the next record.
    in_quoted_field_ = !knobs_;
    auto more = next_line(line);
    in_quoted_field_ = false;
    if (!more.ok()) return more;
    if (!*more) break;
  }
  // No delimiter follows the last field, so it is added here; "a," gives "a" and an empty field.
  fields.push_back(std::move(field));
  return true;
}

MessageOr<bool> RecordReader::next(std::vector<std::string>& fields) { return read_record(fields); }

}  // namespace tessel::delimited
