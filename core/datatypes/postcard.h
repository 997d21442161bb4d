// The "postcard-v1" byte codec: the compact binary encoding shared by values,
// write-ahead log records, graph file sections and index files.
//
// Layout of the building blocks:
//   unsigned varint  7 bits per byte, lowest group first, 0x80 set on every
//                    byte but the last; u32 takes 1..5 bytes, u64 1..10.
//   signed varint    zig-zag ((n << 1) ^ (n >> (width - 1))) so 0, -1, 1, -2
//                    become 0, 1, 2, 3, then an unsigned varint of that width.
//   text / bytes     unsigned varint length, then the bytes, no terminator.
//   sequence         unsigned varint element count, then the elements.
//   float            IEEE-754 bits, little-endian: 8 bytes (f64), 4 (f32).
//   bool             one byte, 0 or 1.
//   optional         one byte 0 (absent) or 1 (present, the value follows).
//
// Validity rule for readers: every read checks the bytes left first, so a
// reader never looks past its input; a varint longer than its width allows or
// carrying bits beyond the width, a bool or option byte other than 0 or 1, and
// a length larger than the bytes left are refused with a message naming the
// byte offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel {

constexpr std::uint64_t zigzag_encode64(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::uint32_t zigzag_encode32(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::int64_t zigzag_decode64(std::uint64_t n) { return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1)); }
constexpr std::int32_t zigzag_decode32(std::uint32_t n) { return static_cast<std::int32_t>((n >> 1) ^ (~(n & 1) + 1)); }

// Appends to a byte vector it does not own. Writing cannot fail except through
// the vector's allocation.
class PostcardWriter {
 public:
  explicit PostcardWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  void write_u8(std::uint8_t v) { out_->push_back(v); }
  void write_bool(bool v) { out_->push_back(v ? 1 : 0); }
  void write_varint_u64(std::uint64_t v);
  void write_varint_u32(std::uint32_t v) { write_varint_u64(v); }
  void write_varint_i64(std::int64_t v) { write_varint_u64(zigzag_encode64(v)); }
  void write_varint_i32(std::int32_t v) { write_varint_u64(zigzag_encode32(v)); }
  void write_f64(double v);
  void write_f32(float v);
  // Raw bytes, no length.
  void write_raw(std::span<const std::uint8_t> bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
  // Length-prefixed bytes.
  void write_bytes(std::span<const std::uint8_t> bytes);
  void write_str(std::string_view text);
  void write_length(std::size_t n) { write_varint_u64(n); }
  void write_option_tag(bool present) { write_bool(present); }

  std::vector<std::uint8_t>& buffer() { return *out_; }
  std::size_t size() const { return out_->size(); }

 private:
  std::vector<std::uint8_t>* out_;
};

// Reads from a span it does not own; views it hands out (read_str, read_raw)
// point into that span.
class PostcardReader {
 public:
  explicit PostcardReader(std::span<const std::uint8_t> input) : input_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }

  MessageOr<std::uint8_t> read_u8();
  MessageOr<bool> read_bool();
  MessageOr<std::uint64_t> read_varint_u64();
  MessageOr<std::uint32_t> read_varint_u32();
  MessageOr<std::int64_t> read_varint_i64();
  MessageOr<std::int32_t> read_varint_i32();
  MessageOr<double> read_f64();
  MessageOr<float> read_f32();
  MessageOr<std::span<const std::uint8_t>> read_raw(std::size_t n);
  MessageOr<std::span<const std::uint8_t>> read_bytes();
  // No UTF-8 check: the writers put any bytes of a text on the wire as they
  // are, and the reader gives back exactly those bytes.
  MessageOr<std::string_view> read_str();
  MessageOr<bool> read_option_tag();
  // A sequence count, refused when even `min_element_size` bytes per element
  // could not fit in what is left; lets callers reserve the count safely.
  MessageOr<std::size_t> read_length(std::size_t min_element_size = 1);
  // Refuses bytes left over after a complete record.
  MessageOr<void> expect_end() const;

 private:
  FailureText truncated(std::string_view what, std::size_t needed) const;

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace tessel
