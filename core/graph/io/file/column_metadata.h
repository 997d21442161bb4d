// The column metadata document of a disk generation (`Envelope`): where the
// id, title, property and overflow columns of every node type lie in the
// type's column file, which file each type uses and which types are kept as
// raw column sidecars instead.
//
// Stored forms, newest first (only the first pair is written):
//   "columns_meta.json"        compact JSON {"format":2,"types":[...],
//                              "files":{...},"sidecars":{...}}
//   "columns_meta.v2.bin.zst"  the same record as a framed "postcard-v1"
//                              payload: format varint, types, files, sidecars
//   "columns_meta.bin.zst"     framed postcard: a bare sequence of types
//   "columns_meta.json"        a bare JSON array of types
// The file name alone decides the form. A document of a format above 2 is
// refused; the older forms read with empty `files` and `sidecars`.
//
// Record layouts (fields in declaration order, which is also the JSON key
// order and the wire order):
//   RegionMeta      offset, len                       (u64 each)
//   FixedColMeta    col_type_str, data, nulls
//   StrColMeta      data, offsets, nulls
//   ColMapEntry     key_u64, col_type_str, idx
//   ColumnTypeMeta  type_name, row_count (u32), id_is_string, id_data,
//                   id_nulls, id_str_data, id_str_offsets, title_data,
//                   title_offsets, title_nulls, col_map, fixed_cols,
//                   str_cols, overflow_offsets, overflow_data, has_overflow
// Every key of every record is required in JSON; a record is also read in
// array form (its fields by position).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/binary_codec.h"
#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/mapped/mapped_column_store.h"

namespace tessel::graph_file {

inline constexpr std::uint32_t kColumnMetadataFormat = 2;
inline constexpr std::string_view kColumnMetadataJson = "columns_meta.json";
inline constexpr std::string_view kColumnMetadataBinary = "columns_meta.v2.bin.zst";
inline constexpr std::string_view kColumnMetadataBinaryV1 = "columns_meta.bin.zst";
// The shared column file of older layouts, used by types `files` does not name.
inline constexpr std::string_view kSharedColumnFile = "columns.bin";
// The directory below which raw column sidecars live, and their file name.
inline constexpr std::string_view kRawSidecarRoot = "columns";
inline constexpr std::string_view kRawSidecarFile = "columns.zst";
inline constexpr std::string_view kTypeColumnsDir = "type_columns";

struct RegionMeta {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  friend bool operator==(const RegionMeta&, const RegionMeta&) = default;
};

struct ColMapEntry {
  std::uint64_t key_u64 = 0;
  std::string col_type_str;
  std::uint64_t idx = 0;
  friend bool operator==(const ColMapEntry&, const ColMapEntry&) = default;
};

struct FixedColMeta {
  std::string col_type_str;
  RegionMeta data, nulls;
  friend bool operator==(const FixedColMeta&, const FixedColMeta&) = default;
};

struct StrColMeta {
  RegionMeta data, offsets, nulls;
  friend bool operator==(const StrColMeta&, const StrColMeta&) = default;
};

struct ColumnTypeMeta {
  std::string type_name;
  std::uint32_t row_count = 0;
  bool id_is_string = false;
  RegionMeta id_data, id_nulls, id_str_data, id_str_offsets;
  RegionMeta title_data, title_offsets, title_nulls;
  std::vector<ColMapEntry> col_map;
  std::vector<FixedColMeta> fixed_cols;
  std::vector<StrColMeta> str_cols;
  RegionMeta overflow_offsets, overflow_data;
  bool has_overflow = false;
  friend bool operator==(const ColumnTypeMeta&, const ColumnTypeMeta&) = default;
};

struct Envelope {
  std::uint32_t format = kColumnMetadataFormat;
  std::vector<ColumnTypeMeta> types;
  std::map<std::string, std::string> files;     // type name -> column file, relative to the document's directory
  std::map<std::string, std::string> sidecars;  // type name -> "columns/...", relative to the generation
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// --- forms ------------------------------------------------------------------

// The compact JSON form (no whitespace), keys in declaration order.
std::string column_metadata_json(const Envelope& envelope);
// The postcard payload of the record (before the frame).
std::vector<std::uint8_t> column_metadata_payload(const Envelope& envelope);
// The stored bytes of "columns_meta.v2.bin.zst": payload, size check, frame,
// zstd at level 3. `Encode` or `SizeLimit` on failure.
metadata::CodecResult<std::vector<std::uint8_t>> encode_column_metadata(const Envelope& envelope);

// Parses "columns_meta.json" text (current or bare-array form); the message
// is the JSON reader's, with its line and column.
MessageOr<Envelope> parse_column_metadata_json(std::string_view text);
// Decodes a postcard payload: an Envelope, or (`bare_sequence`) a sequence
// of types. Trailing bytes are refused.
metadata::CodecResult<Envelope> decode_column_metadata_payload(std::span<const std::uint8_t> payload,
                                                               bool bare_sequence);

// --- files ------------------------------------------------------------------

// Writes "columns_meta.json", then "columns_meta.v2.bin.zst", into `dir`
// (which must exist); returns the JSON file's path.
Result<std::string> write_column_metadata(const std::string& dir, const Envelope& envelope);
// The first existing of "seg_000/columns_meta.v2.bin.zst",
// "seg_000/columns_meta.bin.zst", "seg_000/columns_meta.json", then the same
// three in `dir` itself.
std::optional<std::string> find_column_metadata_file(const std::string& dir);
// Reads the file in the form its name gives. Failures are invalid-data I/O
// errors labelled "disk graph column metadata '{path}'", except read
// failures, which keep their kind behind "reading".
Result<Envelope> load_column_metadata(const std::string& path);

// `dir`/`relative` for a name taken from column metadata; a name that is
// empty, absolute, or holds a "." or ".." component is refused with
// "column metadata names a file outside its directory: '{}'".
Result<std::string> resolve_column_file(const std::string& dir, std::string_view relative);
// A `sidecars` value: resolved below `generation_dir`, it must start with the
// component "columns" and have one more; refused with "column metadata names
// a sidecar outside 'columns/': '{}'".
Result<std::string> resolve_sidecar_dir(const std::string& generation_dir, std::string_view relative);

// "type_columns/<16 hex digits of the type's key>.bin", or with "-N" before
// ".bin" while the name is in `taken`.
std::string type_column_file_name(std::string_view type_name, const std::vector<std::string>& taken);
// "columns/<16 hex digits>", or with "-N" appended while taken.
std::string raw_sidecar_dir_name(std::string_view type_name, const std::vector<std::string>& taken);

// --- mapped stores ------------------------------------------------------------

// A type's store read in place from its mapped column file. The regions are
// checked against the file; with `check_text` every string column's bytes
// and offsets are checked too.
Result<storage::MappedColumnStore> mapped_store_from_meta(const ColumnTypeMeta& meta, CowRef<storage::MappedFile> file,
                                                          bool check_text = true);
// Whether the environment asks to skip the string-column checks of a load
// (TESSEL_SKIP_UTF8_VALIDATION set to anything).
bool skip_utf8_validation();

}  // namespace tessel::graph_file
