// Packed column entries (see packed_columns.h for their layouts) written
// from a typed column's buffers and read back into a typed column's buffers,
// without a Value per cell. Each side covers the common kinds and hands
// every other case back to the cell-by-cell codec, which stays the one that
// decides what a column holds and which fault an entry has.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/storage/column_store/typed_column.h"

namespace tessel::graph_file {

// A piece of an entry's bytes: made for the entry, or read in place from
// the column's buffers, which must outlive the entry.
using EntryPiece = std::variant<std::string, std::string_view>;

struct BufferedEntry {
  std::string_view word;           // the entry's type word ("int64d" when the deltas are smaller)
  std::string_view logical;        // the word the section's descriptor records ("int64" for "int64d")
  std::vector<EntryPiece> pieces;  // the entry's bytes, piece after piece
  bool any = false;                // some row holds a value; a column without any is not written

  std::size_t size() const;
  std::string bytes() const;  // the pieces joined
};

// The entry of a column's first `rows` rows, as the cell-by-cell writer
// would make it from the same values; none for a Mixed or Timestamp column,
// a string column with replaced texts, or a column whose buffers do not
// hold exactly `rows` rows in order.
std::optional<BufferedEntry> entry_from_column(const storage::TypedColumn& col, std::uint32_t rows);

// The entry of the column's rows listed in `rows` (each below `row_count`,
// the rows the column holds), in that order: what entry_from_column gives
// for a column holding just those rows. None as for entry_from_column.
std::optional<BufferedEntry> entry_from_column_rows(const storage::TypedColumn& col, std::uint32_t row_count,
                                                    std::span<const std::uint32_t> rows);

// The column an entry holds, as pushing its values one by one into a fresh
// column of the entry's kind would build it; none for "mixed" and
// "timestamp", for a string entry whose absent rows keep text, and for any
// entry the cell-by-cell reader would refuse.
std::optional<storage::TypedColumn> column_from_entry(std::string_view word, std::string_view data, std::uint32_t rows);

// What column_from_entry gives, with each of the column's arrays (values,
// null bytes, string offsets, string text) of at least
// storage::kSpillThresholdBytes written into a spill file of `dir` and
// mapped from there (see spill_columns.h); smaller arrays are on the heap.
// None, leaving no file, when `dir` is empty, when no array of the entry is
// that large, for an entry column_from_entry gives none for, and for a kind
// this reader leaves to column_from_entry ("mixed", "timestamp"); the caller
// then reads the entry as column_from_entry does. A spill that fails is an
// error ("creating the spill directory", "writing a …-byte spill column",
// "memory-mapping the spill column").
Result<std::optional<storage::TypedColumn>> column_from_entry_spilled(std::string_view word, std::string_view data,
                                                                      std::uint32_t rows, const std::string& dir);

}  // namespace tessel::graph_file
