// pandas DataFrames into ColumnFrames, for the bulk loaders. A column's kind
// comes from its dtype text (or the caller's column type word); numeric and
// boolean columns are read from their numpy buffers in one pass, without a
// Python object per cell; text, object, date and duration columns through
// their cell lists. Findings about the input (mixed object columns,
// unparseable dates, sub-second durations) follow the caller's on_invalid
// word: a UserWarning, an ArgumentError, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/mutation/column_frame.h"
#include "module/python.h"

namespace tessel::py {

enum class OnInvalid : std::uint8_t { Warn = 0, Error = 1, Skip = 2 };

// Exactly "warn", "error" or "skip"; otherwise raises ArgumentError "on_invalid
// must be 'warn', 'error' or 'skip'. Got '<word>'." and gives none.
std::optional<OnInvalid> parse_on_invalid(std::string_view word);

struct FrameRequest {
  std::vector<std::string> id_columns;
  std::vector<std::string> columns;  // wanted, in order; names the frame lacks are passed over
  std::vector<std::pair<std::string, std::string>> type_hints;  // column, word as the caller wrote it
  bool nullable_int_downcast = false;
  OnInvalid on_invalid = OnInvalid::Warn;
  // Integer columns without a type hint whose values lie in a narrow range
  // are read coded (see FrameColumn): only for a reader that reads the
  // frame's cells through ColumnFrame::cell alone.
  bool code_integers = false;
};

// The wanted columns: `columns` in the caller's order, else every frame
// column; then the always-kept names not yet listed; then every name of
// `skip` removed.
std::vector<std::string> select_frame_columns(std::span<const std::string> frame_names,
                                              std::span<const std::string> always_kept,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const std::optional<std::vector<std::string>>& skip);

// The DataFrame's column names as str; none with the error set.
std::optional<std::vector<std::string>> frame_column_names(PyObject* df);

// Reads `df` (re-indexed 0..n-1 first) into a frame holding the id columns and
// the wanted columns that exist, in wanted order. None with the error set.
// REQUIRES: the interpreter lock is held.
std::optional<mutation::ColumnFrame> dataframe_to_frame(PyObject* df, const FrameRequest& request);

// Frees the frame's columns side by side on the query pool, leaving it
// without columns: a large frame's cells take long to give back from one
// thread.
void release_frame(mutation::ColumnFrame& frame);

// The number of cells a frame holds, all columns together.
std::size_t frame_cell_count(const mutation::ColumnFrame& frame);

// After a bulk load of a frame of `cells` cells, gives the memory that its
// frame and working buffers took back to the system when the load was large
// (malloc would otherwise keep it for later allocations of this process).
void give_back_freed_memory(std::size_t cells);

// Under on_invalid "error", refuses a frame with a null id in any id column:
// ArgumentError naming the first such row, its value as the caller's frame
// prints it ("null" without a frame) and the count. False with the error set.
bool refuse_null_ids(OnInvalid on_invalid, std::string_view caller, const mutation::ColumnFrame& frame,
                     std::span<const std::string> id_columns, PyObject* df);

// Reads a list of str (TypeError naming `what` otherwise); none with the error set.
std::optional<std::vector<std::string>> read_str_list(PyObject* list, const char* what);

}  // namespace tessel::py
