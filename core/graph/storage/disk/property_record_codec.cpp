/*
 * Decodes property records into key and value pairs, and walks single encoded values without
 * building them. decode_property_record reads through PostcardReader and turns a failed read into
 * an invalid-data error. The scanner works on a plain byte span with its own varint readers and
 * reports no errors: whatever it cannot follow is Undecided, and the caller's cursor then stays
 * where it was. Encoding is left to the append template in the header.
 */
#include "graph/storage/disk/property_record_codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/storage/disk/disk_error.h"

namespace tessel::disk {
namespace {

constexpr int kMaxScanDepth = 128;
// Caps only the reservation; a record with more entries still decodes, with the vector growing as
// needed.
constexpr std::size_t kMaxReservedEntries = 26214;

GraphError decode_failed(std::string_view why) {
  return disk_error(IoErrorKind::InvalidData, fmt::format("{} decode failed: {}", kRecordCodec, why));
}

// Seven bits a byte, lowest first: AC 02 gives 0x2C + 2 * 128 = 300. The last byte's limit keeps
// out bits past the type's width: nine bytes fill 63 of 64 bits and leave one, four fill 28 of 32
// and leave four. The cursor moves only on success.
template <class T, int kMaxBytes, unsigned kLastMax>
std::optional<T> read_leb(std::span<const std::uint8_t>& cursor) {
  std::uint64_t value = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (static_cast<std::size_t>(i) >= cursor.size()) return std::nullopt;
    const std::uint8_t b = cursor[static_cast<std::size_t>(i)];
    if (i == kMaxBytes - 1 && b > kLastMax) return std::nullopt;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      cursor = cursor.subspan(static_cast<std::size_t>(i) + 1);
      return static_cast<T>(value);
    }
  }
  return std::nullopt;
}

bool skip(std::span<const std::uint8_t>& cursor, std::uint64_t n) {
  if (n > cursor.size()) return false;
  cursor = cursor.subspan(static_cast<std::size_t>(n));
  return true;
}

// On failure the cursor may already stand past the length; the scanner can allow that because it
// passes its own copy.
bool skip_text(std::span<const std::uint8_t>& cursor) {
  auto len = read_varint_u64(cursor);
  if (!len || *len > cursor.size()) return false;
  const std::string_view text(reinterpret_cast<const char*>(cursor.data()), static_cast<std::size_t>(*len));
  if (!storage::utf8_valid(text)) return false;
  return skip(cursor, *len);
}

}  // namespace

std::optional<std::uint64_t> read_varint_u64(std::span<const std::uint8_t>& cursor) {
  return read_leb<std::uint64_t, 10, 1>(cursor);
}

std::optional<std::uint32_t> read_varint_u32(std::span<const std::uint8_t>& cursor) {
  return read_leb<std::uint32_t, 5, 15>(cursor);
}

Result<void> encode_property_record(const std::vector<storage::KeyValue>& entries, std::string& out) {
  append_property_record(entries, out);
  return ok();
}

Result<std::vector<storage::KeyValue>> decode_property_record(std::string_view bytes) {
  PostcardReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto count = r.read_varint_u64();
  if (!count.ok()) return decode_failed(count.message());
  // Each entry takes at least two bytes (a key and a value tag): a count the
  // remaining bytes cannot hold fails before anything is allocated.
  if (*count > r.remaining() / 2) return decode_failed("Hit the end of buffer, expected more data");
  std::vector<storage::KeyValue> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReservedEntries)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = r.read_varint_u64();
    if (!key.ok()) return decode_failed(key.message());
    auto value = decode_value_postcard(r);
    if (!value.ok()) return decode_failed(value.message());
    out.emplace_back(InternedKey{*key}, std::move(value).value());
  }
  if (!r.at_end())
    return disk_error(IoErrorKind::InvalidData, fmt::format("payload has {} trailing bytes", r.remaining()));
  return out;
}

ValueScan scan_encoded_value(std::span<const std::uint8_t>& cursor, int depth) {
  // The outermost value is at depth 0, so 129 levels are scanned and a 130th gives up, which
  // bounds the stack that nested input can use.
  if (depth > kMaxScanDepth) return ValueScan::Undecided;
  std::span<const std::uint8_t> at = cursor;
  auto tag = read_varint_u32(at);
  if (!tag) return ValueScan::Undecided;
  bool fine = true;
  bool node_ref = false;
  switch (static_cast<ValueTag>(*tag)) {
    case ValueTag::UniqueId: fine = read_varint_u32(at).has_value(); break;
    case ValueTag::Int64: fine = read_varint_u64(at).has_value(); break;
    case ValueTag::Float64: fine = skip(at, 8); break;
    case ValueTag::String: fine = skip_text(at); break;
    case ValueTag::Boolean: fine = !at.empty() && at[0] <= 1 && skip(at, 1); break;
    case ValueTag::Point: fine = skip(at, 16); break;
    case ValueTag::Null: break;
    case ValueTag::NodeRef:
      fine = read_varint_u32(at).has_value();
      node_ref = true;
      break;
    case ValueTag::Duration:
      fine = read_varint_u32(at).has_value() && read_varint_u32(at).has_value() && read_varint_u64(at).has_value();
      break;
    case ValueTag::List:
    case ValueTag::Map: {
      const bool map = static_cast<ValueTag>(*tag) == ValueTag::Map;
      auto count = read_varint_u64(at);
      if (!count) return ValueScan::Undecided;
      for (std::uint64_t i = 0; i < *count; ++i) {
        if (at.empty()) return ValueScan::Undecided;  // each element takes a byte at least
        if (map && !skip_text(at)) return ValueScan::Undecided;
        const ValueScan inner = scan_encoded_value(at, depth + 1);
        if (inner == ValueScan::Undecided) return ValueScan::Undecided;
        // A reference found early does not end the loop: the remaining elements must still be
        // checked and passed over so that the cursor ends just after the whole value.
        node_ref = node_ref || inner == ValueScan::HasNodeRef;
      }
      break;
    }
    default: return ValueScan::Undecided;  // dates, timestamps, nodes, relationships, paths, unknown tags
  }
  if (!fine) return ValueScan::Undecided;
  cursor = at;
  return node_ref ? ValueScan::HasNodeRef : ValueScan::Clean;
}

}  // namespace tessel::disk
