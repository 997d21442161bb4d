// One entry of the retained-result cache: the file "entries/<handle>.json".
//
// Layout: one JSON object written compactly (no white space, no trailing line
// break) with its members in this order:
//
//   format_version           integer, always 1 (read as an unsigned 8-bit number)
//   handle                   "tqr_" + 32 lowercase hex digits; equals the file name less ".json"
//   namespace                the graph the result belongs to; never empty when written
//   created_at_unix_seconds  unsigned 64-bit, wall clock at storing
//   creation_sequence        unsigned 64-bit, creation order across the cache; orders eviction
//   envelope                 the retained answer, objects in byte order of their keys
//
// Read back, members may come in any order and unknown members are ignored;
// a missing or repeated member, a value of the wrong type, malformed JSON or
// nesting deeper than the reader accepts makes the record undecodable. White
// space around the object is accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datatypes/message_or.h"

namespace tessel::cli {

inline constexpr std::string_view kHandlePrefix = "tqr_";
inline constexpr std::size_t kHandleLength = 36;
inline constexpr std::string_view kEntrySuffix = ".json";
inline constexpr std::string_view kTempMarker = ".tmp-";
// Deeper envelopes are refused on read: nothing downstream recurses without bound.
inline constexpr std::size_t kRetainedNestingLimit = 512;

struct RetainedRecord {
  std::uint8_t format_version = 1;
  std::string handle;
  std::string name_space;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t creation_sequence = 0;
  nlohmann::json envelope;
};

// "tqr_" followed by exactly 32 lowercase hexadecimal digits.
bool is_valid_handle(std::string_view text);
// Valid UTF-8, at least 5 bytes, ends with ".json", no ".tmp-" inside.
bool is_entry_name(std::string_view name);
// "tqr_" + the 16 bytes as lowercase hex, high half first.
std::string handle_from_bytes(const unsigned char (&bytes)[16]);

// The compact record text, members in the fixed order above.
std::string encode_retained_record(const RetainedRecord& record);
// The record, or the decoder's message.
MessageOr<RetainedRecord> decode_retained_record(std::string_view bytes);
// The same validation without building the envelope (left null): what a
// listing needs, at a fraction of the cost.
MessageOr<RetainedRecord> scan_retained_record(std::string_view bytes);

}  // namespace tessel::cli
