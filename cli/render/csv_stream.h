// CSV written to standard output as the rows come, a large block at a time:
// the bytes are those of printing render_result's CSV text as a line. Cells
// the typed columns answer are written straight from them into the block
// (numbers by std::to_chars, texts quoted only when one scan finds a comma,
// a quote or a line break), so a row builds no value and no temporary text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/main/cli_error.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"

namespace tessel::cli {

class CsvStream {
 public:
  // Writes the header line into the first block.
  explicit CsvStream(const std::vector<std::string>& columns);

  CliStatus add_rows(const std::vector<std::vector<Value>>& rows);
  CliStatus add_cells(const cypher::exec::CellPiece& piece);
  // Writes what is left (and flushes a terminal).
  CliStatus finish();

 private:
  // A block is written once it holds this much at a row's end; the room
  // beyond it keeps a row's cells from splitting a write.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  static constexpr std::size_t kRoomBytes = kBlockBytes + (std::size_t{64} << 10);

  CliStatus write_block();
  // Room for `bytes` more at the end of the block (written first when full).
  CliStatus make_room(std::size_t bytes);
  CliStatus put(std::string_view bytes);
  CliStatus put_char(char c) {
    if (used_ == kRoomBytes) {
      if (auto failed = write_block()) return failed;
    }
    block_[used_++] = c;
    return std::nullopt;
  }
  CliStatus put_field(std::string_view text);
  CliStatus end_row();

  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
  std::string scratch_;  // a cell or row that is formatted first
  CliStatus failed_;     // a write failure while the header was put
};

}  // namespace tessel::cli
