// The binary form of a Value inside every "postcard-v1" payload: one tag byte
// (the variant's tag, 0..15), then the payload:
//
//   0 UniqueId      unsigned varint
//   1 Int64         signed varint (64-bit zig-zag)
//   2 Float64       8-byte float
//   3 String        text
//   4 Boolean       one byte 0 or 1
//   5 DateTime      text: the date text ("2024-01-31", "+10000-01-01")
//   6 Point         lat then lon, 8-byte floats
//   7 Null          nothing
//   8 NodeRef       unsigned varint
//   9 Duration      months, days (32-bit zig-zag), seconds (64-bit zig-zag)
//  10 Node          node payload: id varint, labels (sequence of texts), map payload
//  11 Relationship  rel payload: id, start_id, end_id varints, rel_type text, map payload
//  12 Path          sequence of node payloads, then sequence of rel payloads
//  13 List          sequence of values, each with its tag byte
//  14 Map           map payload: entry count, then per entry the key text and the value
//  15 Timestamp     text: the timestamp text ("2024-01-02T03:04:05.500")
//
// Dates and timestamps travel as text (see date.h). A relationship's
// incarnation is never written, so one read back has none.
//
// Validity rule for the reader: exactly what the writer produces is accepted.
// Refused: truncated input, an unknown tag, a bool byte other than 0/1, a date
// or timestamp text that does not parse, map keys not in strictly ascending
// byte order, and values nested deeper than kMaxDecodeDepth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/postcard.h"
#include "datatypes/value.h"

namespace tessel {

// Lists, maps and paths nested deeper than this are refused by the reader, so
// a hostile input cannot exhaust the stack.
inline constexpr int kMaxDecodeDepth = 1000;

// True when some value inside `value` sits deeper than kMaxDecodeDepth, so
// that the reader would refuse its binary form. Walks without recursion.
bool nested_deeper_than_decodable(const Value& value);

void encode_value_binary(const Value& value, std::vector<std::uint8_t>& out);
void encode_value_binary(const Value& value, PostcardWriter& out);
void encode_node_value_binary(const NodeValue& node, PostcardWriter& out);
void encode_rel_value_binary(const RelValue& rel, PostcardWriter& out);
void encode_prop_map_binary(const PropMap& map, PostcardWriter& out);

// The same bytes, written into the buffer of a log record under construction.
inline void encode_value_binary_log(const Value& value, PostcardWriter& out) { encode_value_binary(value, out); }
inline void encode_node_value_binary_log(const NodeValue& node, PostcardWriter& out) {
  encode_node_value_binary(node, out);
}
inline void encode_rel_value_binary_log(const RelValue& rel, PostcardWriter& out) { encode_rel_value_binary(rel, out); }

// A list of values: the count, then each value with its tag byte (the payload
// of a List value, without the List tag).
void encode_value_list_binary(std::span<const Value> values, PostcardWriter& out);

// Reads one value (tag byte and payload) at the reader's position.
MessageOr<Value> decode_value_postcard(PostcardReader& in);
MessageOr<NodeValue> decode_node_value_postcard(PostcardReader& in);
MessageOr<RelValue> decode_rel_value_postcard(PostcardReader& in);
MessageOr<SharedPropMap> decode_prop_map_postcard(PostcardReader& in);
MessageOr<ValueList> decode_value_list_postcard(PostcardReader& in);
// One whole value filling the span; trailing bytes are refused.
MessageOr<Value> decode_value_binary(std::span<const std::uint8_t> bytes);

// The nested pair of the log records: a vector of 32-bit floats and an
// optional stamp. Element count (varint), each float as 4 bytes LE, then an
// option byte and, when 1, the stamp as unsigned varint.
struct VectorEntry {
  std::vector<float> vector;
  std::optional<std::uint64_t> stamp;
  friend bool operator==(const VectorEntry&, const VectorEntry&) = default;
};
void encode_vector_entry_binary(std::span<const float> vector, std::optional<std::uint64_t> stamp, PostcardWriter& out);
MessageOr<VectorEntry> decode_vector_entry_binary(PostcardReader& in);

}  // namespace tessel
