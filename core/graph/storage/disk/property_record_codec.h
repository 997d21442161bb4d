// Property records: the (InternedKey, Value) pairs of one stored element as
// postcard bytes (an entry count, then per entry the key as a u64 varint and
// the value). The codec of the disk graph's relationship properties, with a
// scanner that checks one encoded value without building it and tells
// whether it holds a node reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/postcard.h"
#include "datatypes/result.h"
#include "datatypes/value_binary.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel::disk {

inline constexpr std::string_view kRecordCodec = "postcard-v1";

// Unsigned LEB128; each consumes what it reads. None when the input ends
// first or the last byte passes its limit (10 bytes, the tenth 0 or 1, for
// 64 bits; 5 bytes, the fifth at most 15, for 32 bits).
std::optional<std::uint64_t> read_varint_u64(std::span<const std::uint8_t>& cursor);
std::optional<std::uint32_t> read_varint_u32(std::span<const std::uint8_t>& cursor);

// Appends the record of any sized sequence of (InternedKey, Value) pairs.
template <class Entries>
void append_property_record(const Entries& entries, std::string& out) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter w(bytes);
  w.write_length(entries.size());
  for (const auto& [key, value] : entries) {
    w.write_varint_u64(key.value);
    encode_value_binary(value, w);
  }
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends the encoding of the entries, in order; nothing on failure.
Result<void> encode_property_record(const std::vector<storage::KeyValue>& entries, std::string& out);
// Invalid-data errors "postcard-v1 decode failed: …" and "payload has N
// trailing bytes".
Result<std::vector<storage::KeyValue>> decode_property_record(std::string_view bytes);

enum class ValueScan : std::uint8_t { Clean, HasNodeRef, Undecided };
// Scans one encoded value; consumes it when it decides.
ValueScan scan_encoded_value(std::span<const std::uint8_t>& cursor, int depth = 0);

}  // namespace tessel::disk
