/*
 * Streams result rows to standard output as CSV through one fixed buffer. The constructor puts the
 * header there, add_rows and add_cells append rows, and end_row writes the buffer once it is full
 * enough. The caller must end with finish, or the rows still buffered are not written.
 */
#include "cli/render/csv_stream.h"

#include <unistd.h>

#include <charconv>
#include <cstring>

#include "cli/main/output.h"
#include "cli/render/render_result.h"
#include "datatypes/value_text.h"

namespace tessel::cli {

CsvStream::CsvStream(const std::vector<std::string>& columns) : block_(std::make_unique<char[]>(kRoomBytes)) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) scratch_ += ',';
    append_csv_field(scratch_, columns[i]);
  }
  scratch_ += '\n';
  // Kept because a constructor returns no status; the public methods return it before doing any
  // work. The block starts empty, so only a header larger than the whole block is written here.
  failed_ = put(scratch_);
}

CliStatus CsvStream::write_block() {
  const std::size_t bytes = used_;
  // Reset before the write, so the block counts as empty even when printing fails.
  used_ = 0;
  return print_stdout(std::string_view(block_.get(), bytes));
}

CliStatus CsvStream::make_room(std::size_t bytes) {
  if (used_ + bytes <= kRoomBytes) return std::nullopt;
  return write_block();
}

CliStatus CsvStream::put(std::string_view bytes) {
  if (auto failed = make_room(bytes.size())) return failed;
  // Larger than a block: written as it is.
  if (bytes.size() > kRoomBytes) return print_stdout(bytes);
  char* at = block_.get() + used_;
  // A short cell is copied by hand: cheaper than a call per cell.
  if (bytes.size() <= 16) {
    for (const char c : bytes) *at++ = c;
  } else {
    std::memcpy(at, bytes.data(), bytes.size());
  }
  used_ += bytes.size();
  return std::nullopt;
}

// `a"b` goes out as an opening quote, the run `a"`, a second quote, the run `b` and a closing
// quote: `"a""b"`.
CliStatus CsvStream::put_field(std::string_view text) {
  if (!csv_field_needs_quotes(text)) return put(text);
  // Quoted: each run up to and including a quote is copied, the quote doubled.
  if (auto failed = put_char('"')) return failed;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
    if (quote == nullptr) {
      if (auto failed = put(std::string_view(at, static_cast<std::size_t>(end - at)))) return failed;
      break;
    }
    if (auto failed = put(std::string_view(at, static_cast<std::size_t>(quote - at) + 1))) return failed;
    if (auto failed = put_char('"')) return failed;
    at = quote + 1;
  }
  return put_char('"');
}

CliStatus CsvStream::end_row() {
  if (auto failed = put_char('\n')) return failed;
  // Below 1 MiB the row stays buffered, which leaves the next row more than 64 KiB to end in the
  // same block.
  if (used_ < kBlockBytes) return std::nullopt;
  return write_block();
}

CliStatus CsvStream::add_rows(const std::vector<std::vector<Value>>& rows) {
  if (failed_) return failed_;
  for (const auto& row : rows) {
    scratch_.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) scratch_ += ',';
      append_csv_value(scratch_, row[i]);
    }
    if (auto failed = put(scratch_)) return failed;
    if (auto failed = end_row()) return failed;
  }
  return std::nullopt;
}

CliStatus CsvStream::add_cells(const cypher::exec::CellPiece& piece) {
  using Kind = cypher::exec::StreamedCell::Kind;
  if (failed_) return failed_;
  // The most an integer cell and its separator take.
  constexpr std::size_t kIntegerRoom = 24;
  // One pointer walks the whole piece, so the cells must lie row after row, `width` to a row.
  const cypher::exec::StreamedCell* cell = piece.cells.data();
  for (std::size_t r = 0; r < piece.rows; ++r) {
    for (std::size_t i = 0; i < piece.width; ++i, ++cell) {
      if (i > 0) {
        if (auto failed = put_char(',')) return failed;
      }
      switch (cell->kind) {
        case Kind::Int:
        case Kind::UniqueId: {
          // The digits are written straight into the block, so the room must exist first. A 64-bit
          // integer takes at most 20 characters, sign included.
          if (auto failed = make_room(kIntegerRoom)) return failed;
          char* at = block_.get() + used_;
          used_ += static_cast<std::size_t>(std::to_chars(at, at + kIntegerRoom, cell->i).ptr - at);
          break;
        }
        case Kind::Float:
          scratch_.clear();
          append_float_shortest(scratch_, cell->f);
          if (auto failed = put(scratch_)) return failed;
          break;
        case Kind::Text:
          if (auto failed = put_field(cell->text)) return failed;
          break;
        case Kind::Value:
          scratch_.clear();
          // For this kind `i` is an index into piece.values, not a number to print.
          append_csv_value(scratch_, piece.values[static_cast<std::size_t>(cell->i)]);
          if (auto failed = put(scratch_)) return failed;
          break;
      }
    }
    if (auto failed = end_row()) return failed;
  }
  return std::nullopt;
}

CliStatus CsvStream::finish() {
  if (failed_) return failed_;
  if (auto failed = write_block()) return failed;
  if (is_terminal(STDOUT_FILENO)) flush_stdout();
  return std::nullopt;
}

}  // namespace tessel::cli
