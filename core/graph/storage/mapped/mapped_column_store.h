// MappedColumnStore: a node type's columns read straight from the mapped
// column file ("columns.bin") of a disk generation.
//
// Region layout for a type of R rows (all numbers little-endian, regions
// unaligned and read byte-wise):
//   fixed data     R * width: int64 8 signed; float64 8 IEEE-754; uniqueid 4
//                  unsigned; bool 1 (non-zero true); date 4 signed days since
//                  1970-01-01; timestamp 8 signed microseconds since 1970
//   nulls          R bytes: 0 value, non-zero null
//   string data    the UTF-8 text of all rows, concatenated
//   string offsets R * 8 (at least): u64 END offsets, row r's text is
//                  data[end[r-1], end[r]) with end[-1] = 0
//   overflow offs  (R + 1) * 8 (at least): u64 start offsets into the data
//   overflow data  the overflow records of overflow_record.h
// Fixed type codes: 0 int64, 1 float64, 2 uniqueid, 3 bool, 4 date,
// 5 timestamp, 6 string (never stored for a fixed column), 255 none.
//
// Validity: every region lies inside the file, and every string column's
// data is UTF-8 with monotonic end offsets on character boundaries. The open
// refuses a file that breaks either, so reads slice without further checks.
// The bytes of a file with a block check are checked as they are read: every
// reader here asks for the bytes it takes first (the open's validation for
// the text it reads whole, each row reader for its cells).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/storage/column_store/store_value.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/mapped/block_check.h"

namespace tessel::storage {

// A whole file mapped read-only (no mapping for an empty file). A file of a
// published generation may carry a block check: its readers then ask for
// the bytes they read to be checked first (`ensure`).
class MappedFile {
 public:
  static Result<CowRef<MappedFile>> open(const std::string& path);
  // The same, its blocks checked as they are first read through `check`
  // (null: none, the caller checked it whole).
  static Result<CowRef<MappedFile>> open(const std::string& path, std::shared_ptr<const indexes::BlockCheck> check);
  // Wraps bytes held in memory (tests and packed buffers).
  static CowRef<MappedFile> from_bytes(std::string bytes);
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return {static_cast<const char*>(addr_), size_}; }
  // The path the file was opened from (empty for bytes held in memory).
  const std::string& path() const { return path_; }
  // Makes sure bytes [at, at + length) were checked; the part past the end
  // of the file is no byte of it.
  void ensure(std::uint64_t at, std::uint64_t length) const {
    if (check_ == nullptr || at >= size_ || length == 0) return;
    check_->ensure(static_cast<const std::uint8_t*>(addr_), at, std::min<std::uint64_t>(length, size_ - at));
  }

 private:
  const void* addr_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string owned_;
  std::string path_;
  std::shared_ptr<const indexes::BlockCheck> check_;
};

struct ColumnRegion {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool empty() const { return length == 0; }
};

enum class FixedCode : std::uint8_t {
  Int64 = 0,
  Float64 = 1,
  UniqueId = 2,
  Bool = 3,
  Date = 4,
  Timestamp = 5,
  String = 6,
  None = 255,
};

struct TextRegions {
  ColumnRegion data, offsets, nulls;
};
struct FixedColumnRef {
  ColumnRegion data, nulls;
  FixedCode code = FixedCode::None;
};
using StringColumnRef = TextRegions;

struct MappedColumnRef {
  enum class Kind : std::uint8_t { Fixed, String };
  Kind kind = Kind::Fixed;
  std::uint32_t index = 0;
};

struct MappedColumnStore {
  CowRef<MappedFile> file;
  std::uint32_t row_count = 0;
  bool id_is_text = false;
  std::optional<TextRegions> id_text;
  ColumnRegion id_fixed_data, id_fixed_nulls;
  FixedCode id_fixed_code = FixedCode::None;
  TextRegions title;
  std::vector<FixedColumnRef> fixed_columns;
  std::vector<StringColumnRef> string_columns;
  absl::flat_hash_map<InternedKey, MappedColumnRef, InternedKeyHash> column_map;
  // Keys of column_map in the order they were listed by the metadata.
  std::vector<InternedKey> column_order;
  bool has_overflow = false;
  ColumnRegion overflow_offsets, overflow_data;

  // The whole file, unchecked: a reader asks for the bytes it takes with
  // `ensure` or takes them through `region`.
  std::string_view file_bytes() const { return file ? file->bytes() : std::string_view(); }
  void ensure(std::uint64_t at, std::uint64_t length) const {
    if (file) file->ensure(at, length);
  }
  // The bytes of a region, checked first (empty when it lies outside the
  // file, as for region_bytes).
  std::string_view region(const ColumnRegion& r) const;
  // Lists a property column (keeps column_map and column_order together).
  void add_column(InternedKey key, MappedColumnRef ref) {
    if (column_map.emplace(key, ref).second) column_order.push_back(key);
  }
};

// The largest end (offset + length, saturating at the largest 64-bit value)
// over every region the store names: the id, title and overflow regions and
// each region of every fixed and string column. A mapped file shorter than
// this cannot serve the store.
std::uint64_t mapped_layout_end(const MappedColumnStore& store);

// Checks one string column; the error is the invalid-data
// "columns.bin string column '{type}.{label}' is corrupt: {detail} (...)".
// Without `check_text` only the regions are checked (inside the file, the
// offsets long enough): reads stay inside the map whatever the bytes hold.
// With it, the text and offsets are read whole (large ones in pieces side
// by side on the query pool); their blocks are checked through `check`
// (when given) only when the column fails, and left to its readers else.
Result<void> validate_mapped_string_column(std::string_view file, std::uint32_t rows, const TextRegions& regions,
                                           std::string_view type_name, std::string_view label, bool check_text = true,
                                           const MappedFile* check = nullptr);
// The open's checks: the file at least as long as mapped_layout_end (else
// "column file '{path}' holds {n} bytes but the metadata for type '{type}'
// needs {m}"), every region inside the file, fixed codes valid, and
// each string column (id, title, properties) validated (`check_text` as
// for validate_mapped_string_column).
Result<void> validate_mapped_column_store(const MappedColumnStore& store, std::string_view type_name,
                                          bool check_text = true);

// The bytes of a region (empty when it lies outside the file, which the
// validation excludes).
std::string_view region_bytes(std::string_view file, const ColumnRegion& region);

Result<Value> mapped_fixed_value(std::string_view file, std::uint64_t data_offset, FixedCode code, std::uint32_t row);
std::optional<Value> mapped_get(const MappedColumnStore& store, std::uint32_t row, InternedKey key);
StoreText mapped_get_str(const MappedColumnStore& store, std::uint32_t row, InternedKey key);
std::vector<InternedKey> mapped_row_keys(const MappedColumnStore& store, std::uint32_t row);
std::vector<std::pair<InternedKey, Value>> mapped_row_values(const MappedColumnStore& store, std::uint32_t row);
std::optional<Value> mapped_id_at(const MappedColumnStore& store, std::uint32_t row);
std::optional<Value> mapped_title_at(const MappedColumnStore& store, std::uint32_t row);
StoreText mapped_id_str_at(const MappedColumnStore& store, std::uint32_t row);
StoreText mapped_title_str_at(const MappedColumnStore& store, std::uint32_t row);
// Row r's overflow record in the mapped file, or none.
std::optional<std::string_view> mapped_overflow_record(const MappedColumnStore& store, std::uint32_t row);

}  // namespace tessel::storage
