// The inputs of a blueprint build. Every input, whatever its format,
// reaches the build as a Frame of text cells (a cell is null exactly when
// its text is empty), read whole or in chunks; typing happens later, column
// by column. The build's registry holds each declared input once, and the
// build cache loads each at most once, sharing the frame read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/blueprint/input_knobs.h"
#include "graph/io/delimited/delimited_reader.h"
#include "graph/mutation/column_frame.h"

namespace tessel::blueprint {

// Blueprint type codes: 1 int, 2 float, 3 string, 4 bool, 5 date,
// 6 timestamp, 7 list, 8 map, 9 duration.
using KnownTypes = std::map<std::string, std::uint8_t>;

struct Frame {
  std::vector<std::string> column_names;
  std::vector<std::vector<std::string>> rows;  // "" is a null cell
  std::vector<std::uint64_t> lines;            // 1-based data row numbers

  std::size_t row_count() const { return rows.size(); }
  // The first column of that name.
  std::optional<std::size_t> position(std::string_view name) const;
};

Frame slice_rows(const Frame& frame, std::size_t start, std::size_t end);
// Copies of the rows at the positions, in the order given.
Frame take_rows(const Frame& frame, const std::vector<std::size_t>& positions);

// Shortest text that reads back as the same float, with a digit after the
// point, in exponent form from 1e16 up and below 1e-4.
std::string float_cell_text(double v);

// How an exported tree writes a string cell so that "" and null stay apart:
// "" becomes \e and a leading backslash is doubled.
std::string escape_cell_text(std::string_view text);

// A comma-separated file (no knobs) or a delimited one.
struct TextInput {
  std::string resolved;
  std::string label;
  std::optional<DelimitedKnobs> knobs;
};

struct FrameInput {
  std::string label;
  Frame frame;
  KnownTypes known;
};

// The sheet of an "xlsx" input, read completely on first use and shared by
// every copy of the input.
struct XlsxSheetState {
  std::once_flag once;
  std::atomic<bool> loaded{false};
  std::optional<std::string> failure;
  std::shared_ptr<const Frame> frame;
  KnownTypes known;
  std::vector<std::string> cell_errors;
};

struct XlsxInput {
  std::string resolved;
  std::string label;
  XlsxKnobs knobs;
  std::shared_ptr<XlsxSheetState> sheet = std::make_shared<XlsxSheetState>();
};

// The loaded (or failed) sheet, loading it on the first call.
const XlsxSheetState& xlsx_sheet(const XlsxInput& input);
// The cell-error messages; empty before the sheet is loaded or when it failed.
std::vector<std::string> xlsx_cell_errors(const XlsxInput& input);

using InputSource = std::variant<TextInput, FrameInput, XlsxInput>;

// A caller's typed frame as a FrameInput; the messages are the
// frame_column_type advisories.
std::pair<FrameInput, std::vector<std::string>> typed_frame_to_frame(const std::string& name,
                                                                     const mutation::ColumnFrame& typed);

// Consecutive frames of at most `chunk` rows (0 reads one row at a time).
class ChunkReader {
 public:
  ChunkReader(std::unique_ptr<delimited::RecordReader> reader, std::size_t chunk);
  ChunkReader(std::shared_ptr<const Frame> frame, std::size_t chunk);
  // The next chunk; none at the end.
  MessageOr<std::optional<Frame>> next();
  const std::vector<std::string>& column_names() const;

 private:
  std::unique_ptr<delimited::RecordReader> reader_;
  std::shared_ptr<const Frame> frame_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 0;
};

enum class Visit : std::uint8_t { Continue, Stop };
using CellVisitor = std::function<Visit(std::size_t name_position, std::string_view text)>;

std::string input_label(const InputSource& input);
std::optional<std::uint64_t> input_byte_size(const InputSource& input);
MessageOr<Frame> load_frame(const InputSource& input);
MessageOr<ChunkReader> open_chunks(const InputSource& input, std::size_t chunk);
KnownTypes known_column_types(const InputSource& input);
MessageOr<void> visit_cells(const InputSource& input, const std::vector<std::string>& names,
                            const CellVisitor& visitor);

// The inputs of one build by name, in registration order.
struct InputRegistry {
  std::vector<std::pair<std::string, InputSource>> entries;

  // Registers unless the name is present (the first stays).
  void add(std::string name, InputSource input);
  MessageOr<const InputSource*> lookup(std::string_view name) const;
};

using SharedFrame = std::shared_ptr<const Frame>;

class BuildCache {
 public:
  // The input loaded once; failures are kept too.
  MessageOr<SharedFrame> cached_frame(const InputRegistry& inputs, const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::variant<SharedFrame, std::string>> loaded_;
};

}  // namespace tessel::blueprint
