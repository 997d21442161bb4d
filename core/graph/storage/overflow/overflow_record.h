// Overflow records: the per-row byte record of a column store's properties
// that have no column of their own.
//
// Overflow part of a store: offsets (u64 LE, rows + 1 of them, first 0) into
// data; row r's record is data[offsets[r], offsets[r+1]). Equal offsets mean
// no record; an end before its start or past the data is treated as none.
//
// Record layout (little-endian, no padding):
//   u16 count, then count entries of: u64 key (InternedKey), u8 tag, payload.
//   tag 0 Null (no payload)        tag 1 i64 Int64        tag 2 f64 Float64
//   tag 3 u32 UniqueId             tag 4 u8 Boolean       tag 5 i32 days DateTime
//   tag 6 u32 len + UTF-8 String (bad sequences read as U+FFFD)
//   tag 7 i64 seconds since 1970 -> Timestamp with 0 ns
//   tag 8 u32 len + bytes: skipped by every reader
//   tag 9 u32 len + postcard list of values -> List
//   tag 10 u32 len + postcard varint count + map entries -> Map
//   tag 11 u32 len (= 12) + i64 seconds + u32 nanos -> Timestamp
//   tag >= 12 u32 len + bytes: skipped
// Damage never raises an error: a lookup gives none and a full decode keeps
// what it read before the damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::storage {

enum class OverflowTag : std::uint8_t {
  Null = 0,
  Int64 = 1,
  Float64 = 2,
  UniqueId = 3,
  Bool = 4,
  Date = 5,
  String = 6,
  TimestampSeconds = 7,
  Skipped = 8,
  List = 9,
  Map = 10,
  Timestamp = 11,
};

using KeyValue = std::pair<InternedKey, Value>;

// Decodes one payload at cursor (advanced past it); none for a skipped or
// unknown tag, a payload that does not fit, or one that does not decode.
std::optional<Value> decode_overflow_value(std::string_view record, std::size_t& cursor, std::uint8_t tag);
// The first entry of key that is not a skipped tag, decoded (possibly none).
std::optional<Value> overflow_record_get(std::string_view record, InternedKey key);
std::vector<KeyValue> overflow_record_decode_all(std::string_view record);

// Walks a record's entries without decoding them: f(key, entry bytes) for
// each complete entry, stopping at count or at damage.
template <class F>
void overflow_record_walk(std::string_view record, F&& f);

// Row r's record from an offsets array (u64 LE bytes) and data, or none.
std::optional<std::string_view> overflow_row_record(std::string_view offsets, std::string_view data, std::uint64_t row);

// Encoding, for writers and tests. Values without an overflow form (nodes,
// relationships, paths, points, durations...) are not written and return false.
bool overflow_append_entry(std::string& record, InternedKey key, const Value& value);
std::string overflow_encode_record(const std::vector<KeyValue>& entries);

// The fixed payload size of a tag, or none for tags that carry a u32 length.
std::optional<std::size_t> overflow_fixed_size(std::uint8_t tag);

template <class F>
void overflow_record_walk(std::string_view record, F&& f) {
  if (record.size() < 2) return;
  auto u16 =
      static_cast<std::uint16_t>(static_cast<std::uint8_t>(record[0]) | (static_cast<std::uint8_t>(record[1]) << 8));
  std::size_t pos = 2;
  for (std::uint32_t seen = 0; seen < u16 && record.size() - pos >= 9; ++seen) {
    std::uint64_t key = 0;
    for (int i = 7; i >= 0; --i) key = (key << 8) | static_cast<std::uint8_t>(record[pos + i]);
    auto tag = static_cast<std::uint8_t>(record[pos + 8]);
    std::size_t payload;
    std::size_t after = pos + 9;
    if (auto fixed = overflow_fixed_size(tag)) {
      payload = *fixed;
    } else {
      if (record.size() - after < 4) return;
      std::uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(record[after + i]);
      payload = 4 + static_cast<std::size_t>(len);
    }
    if (record.size() - after < payload) return;
    f(InternedKey{key}, record.substr(pos, 9 + payload));
    pos = after + payload;
  }
}

}  // namespace tessel::storage
