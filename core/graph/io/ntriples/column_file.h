// The column file of an N-Triples bulk build: "columns.bin", every node
// type's regions back to back (each region at a multiple of 8 bytes, the
// overflow regions last), described by "columns_meta.json".
//
// Regions of a type of R rows (little-endian throughout):
//   id_data         R x u32 unique ids (numeric ids)
//   id_str_data     the text ids concatenated; id_str_offsets R x u64 END offsets
//   title_data      the titles concatenated; title_offsets R x u64 END offsets
//   fixed column    R x width (int64 8, float64 8, uniqueid 4, bool 1, date 4
//                   days since 1970-01-01, timestamp 8)
//   string column   data, R x u64 END offsets
//   any nulls       R bytes: 0xFF no value, 0x00 a value
//   overflow_offsets (R + 1) x u64 START offsets of the rows' bags, the last
//                   entry the end of the last bag
//   overflow_data   the bags: u16 entry count, then per entry u64 key, u8 tag
//                   and the payload of overflow_record.h (a point as the text
//                   "lat,lon"; a value without a form as tag 0).
// A row without a text ends where the row before it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/io/file/column_metadata.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/mapped/mapped_column_store.h"

namespace tessel::ntriples {

inline constexpr std::string_view kColumnsFile = "columns.bin";
inline constexpr std::string_view kColumnsMetaFile = "columns_meta.json";
// A bag counts its entries in 16 bits.
inline constexpr std::size_t kMaxBagEntries = 65535;

using graph_file::ColMapEntry;
using graph_file::ColumnTypeMeta;
using graph_file::FixedColMeta;
using graph_file::RegionMeta;
using graph_file::StrColMeta;

// The column type word's kind code (0 int64 ... 6 string), or
// "column type tag '{}' is not one this version of tessel knows".
MessageOr<std::uint8_t> parse_column_type_tag(std::string_view word);
// The word of a kind code 0..6.
std::string_view column_type_word_of(std::uint8_t code);

// A type's store read straight from the mapped file, no column copied. The
// regions are checked against the file.
MessageOr<storage::MappedColumnStore> column_store_from_meta(const ColumnTypeMeta& meta,
                                                             CowRef<storage::MappedFile> file);

// One bag: the entries' count, then each entry; refuses more than 65,535
// entries ("the row carries N sparse properties; a row holds at most 65535").
MessageOr<void> append_overflow_bag(std::string& out, const std::vector<std::pair<InternedKey, Value>>& entries);

}  // namespace tessel::ntriples
