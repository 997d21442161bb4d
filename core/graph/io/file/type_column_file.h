// The column files and raw column sidecars of a disk generation.
//
// Column file ("seg_000/type_columns/<16 hex digits>.bin", one per node
// type): the type's regions back to back from byte 0, no header, no padding,
// no compression, so that a reader maps it and reads every region in place;
// a file whose regions are all empty is one zero byte. Regions as written:
// the id (numeric: data, nulls; text: data, offsets, nulls), the title
// (data, offsets, nulls), each property column (fixed: data, nulls; text:
// data, offsets, nulls) and the overflow part (offsets, data). Null regions
// hold one byte per row, 1 for no value; text offsets are one u64 end offset
// per row; numbers are little-endian. The type's `ColumnTypeMeta` records
// every region.
//
// A column of whole values whose values are all of one kind is written as a
// column of that kind; ids of both integer kinds (uniqueid and int64) as one
// int64 column, as a uniqueid column widens when an int64 value arrives. A
// store holding what a column file cannot (a column
// of values of several kinds, an id of another kind than int64, uniqueid or
// string, a title of another kind than string or int64) is written as a raw
// column sidecar instead:
// "columns/<16 hex digits>/columns.zst", one zstd stream at level 3 of
//   offset 0   8 bytes  "TQZCOLv2"
//   offset 8   4 bytes  row count, u32 little-endian
//   offset 12  rest     the store in packed form (the column section payload)
// Content shorter than 12 bytes or under any other magic ("TQZCOLv1" among
// them) is the retired format and is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::graph_file {

inline constexpr std::string_view kRawSidecarMagic = "TQZCOLv2";

// One byte source of a column file: bytes (borrowed), or `fill_count` bytes
// of value `fill`.
struct ColumnFilePiece {
  std::string_view bytes;
  std::uint64_t fill_count = 0;
  std::uint8_t fill = 0;
  std::uint64_t size() const { return fill_count != 0 ? fill_count : bytes.size(); }
};

struct BuiltColumnFile {
  ColumnTypeMeta meta;
  std::vector<ColumnFilePiece> pieces;  // borrow from the section they were built from and from `made`
  // Columns of whole values rebuilt as columns of the one kind they hold.
  std::vector<std::unique_ptr<storage::TypedColumn>> made;
  // Bytes made for the file (the appended rows' text end offsets).
  std::deque<std::string> owned;
};

// The column file of one type from its decoded column section of `rows`
// rows; none when a column of the section has no column file form (the
// type is then written as a raw column sidecar).
std::optional<BuiltColumnFile> build_type_column_file(std::string_view type_name, const DecodedColumnSection& section,
                                                      std::uint32_t rows);

// The column file of a store that rests on the column file of an earlier
// generation and continues in one tail layer holding the rows added since:
// the earlier file's regions as borrowed slices of its map, each followed by
// the added rows' buffers (and fill runs where a part lacks a column), so
// that nothing is repacked row by row. None when the store holds anything
// else beside its base (values set or removed over the base rows, removed
// rows, an overflow part, a column whose kind differs from the base's, an
// id or title of another kind than the base's, replaced texts): it is then
// written from its rows. Int64 ids added to uniqueid ones (or the other way
// round) make one int64 id column, the uniqueid part widened. A base region lying past the end of its map is an
// internal error.
Result<std::optional<BuiltColumnFile>> build_appended_column_file(std::string_view type_name,
                                                                  const storage::ColumnStore& store);

// The column file of a store that is its mapped base and nothing else (no
// tail, no id, title, overflow or property values of its own, no removed
// row): every region of the base as a borrowed slice of its map, in the
// order the file lays regions out, the column map, kinds and row count
// carried over. None for any other store, and for a base whose id or title
// regions would read back as another kind. A base region lying past the
// end of its map is an internal error.
Result<std::optional<BuiltColumnFile>> build_mapped_column_file(std::string_view type_name,
                                                                const storage::ColumnStore& store);

// The column file of a store of one plain layer (no tail, mapped base,
// overflow part, null overlay or removed row) whose every row holds an id
// (int64, uniqueid or text) and a title (text or int64): each column's
// buffers handed over as they are, rows a column does not reach as fill
// runs, columns without a value left out. None when a column is of whole
// values or holds replaced texts, or for any other store: it is then
// written from its rows.
std::optional<BuiltColumnFile> build_store_column_file(std::string_view type_name, const storage::ColumnStore& store);

// What one row of a type holds, as its node shows it.
struct RowCells {
  std::optional<Value> id, title;
  std::vector<storage::KeyValue> properties;
};
// All region buffers of one write_rows_column_file together.
inline constexpr std::size_t kStreamBufferBudget = std::size_t{16} << 20;
// Writes the column file of a type of `rows` rows into a new file at
// `path` from what `row` gives for each row, asked twice per row: once to
// learn each column's kind and text length, which fixes every region's
// place, and once to write each value there, each region through a buffer
// of at most `buffer_bytes` (all of them within kStreamBufferBudget). The
// layout is the packed writer's: id, title, the property columns in name
// order (a column without a value left out). None, and no file, when a
// column holds values of several kinds (ids of both integer kinds make
// one int64 column) or the id or title is of a kind a column file does not
// hold. Rows that differ between the passes are an internal error.
Result<std::optional<ColumnTypeMeta>> write_rows_column_file(
    const std::string& path, std::string_view type_name, std::uint32_t rows, const StringInterner& names,
    absl::FunctionRef<Result<void>(std::uint32_t, RowCells&)> row, std::size_t buffer_bytes = std::size_t{1} << 20);

// Writes the pieces into a new file at `path` through a 1 MiB buffer (one
// zero byte when they are empty).
Result<void> write_column_file(const std::string& path, std::span<const ColumnFilePiece> pieces);

// The column file's word for a fixed-width kind ("int64", "float64", "uniqueid",
// "bool", "date", "timestamp"); empty for a kind the file holds no fixed
// column of.
std::string_view fixed_code_word(storage::FixedCode code);

// The stored bytes of a raw column sidecar holding `packed` (the pieces of
// one packed column store, one after another) for `rows` rows.
Result<std::string> encode_raw_column_sidecar(std::uint32_t rows, std::span<const std::string_view> packed);

struct RawSidecarItem {
  std::string type_name;
  std::string path;  // of its "columns.zst"
};
struct DecodedRawSidecar {
  std::uint32_t rows = 0;
  DecodedColumnSection section;
};
// Reads, decompresses, checks and decodes every item's sidecar, items side
// by side on the query pool; one result per item, in item order.
std::vector<Result<DecodedRawSidecar>> decode_raw_column_sidecars(std::span<const RawSidecarItem> items);

}  // namespace tessel::graph_file
