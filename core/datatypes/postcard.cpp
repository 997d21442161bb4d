/*
 * Encodes numbers and byte strings into a growing buffer and decodes them from a fixed span.
 * Writers append in call order without field tags, so a reader has to make the matching calls in
 * the same order. Each read checks its input before it advances pos_, or puts pos_ back, so a
 * failed read leaves the position where it began. Composite reads build on the varint readers and
 * pass their failures on through TESSEL_TRY_MSG.
 */
#include "datatypes/postcard.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tessel {

void PostcardWriter::write_varint_u64(std::uint64_t v) {
  // 300 is written as 0xAC 0x02: its low seven bits with the high bit set, then 300 >> 7 = 2. Zero
  // skips the loop and still writes one byte.
  while (v >= 0x80) {
    out_->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_->push_back(static_cast<std::uint8_t>(v));
}

void PostcardWriter::write_f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  // Shifting the integer rather than copying its memory makes the byte order independent of the
  // host. 1.0 is written as six zero bytes, then 0xF0 and 0x3F.
  for (int i = 0; i < 8; ++i) out_->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void PostcardWriter::write_f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out_->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void PostcardWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  write_varint_u64(bytes.size());
  write_raw(bytes);
}

void PostcardWriter::write_str(std::string_view text) {
  // The length counts bytes, not characters, as read_str expects.
  write_varint_u64(text.size());
  out_->insert(out_->end(), reinterpret_cast<const std::uint8_t*>(text.data()),
               reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

FailureText PostcardReader::truncated(std::string_view what, std::size_t needed) const {
  return fail_text(fmt::format("unexpected end of input at byte {} reading {}: {} bytes needed, {} left", pos_, what,
                               needed, remaining()));
}

MessageOr<std::uint8_t> PostcardReader::read_u8() {
  if (remaining() < 1) return truncated("a byte", 1);
  return input_[pos_++];
}

MessageOr<bool> PostcardReader::read_bool() {
  if (remaining() < 1) return truncated("a bool", 1);
  std::uint8_t b = input_[pos_];
  // The byte is only looked at until it proves valid, so a refusal does not consume it.
  if (b > 1) return fail_text(fmt::format("invalid bool byte {} at byte {}", b, pos_));
  ++pos_;
  return b == 1;
}

MessageOr<std::uint64_t> PostcardReader::read_varint_u64() {
  const std::size_t start = pos_;
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= input_.size()) {
      pos_ = start;
      return truncated("a varint", 1);
    }
    std::uint8_t b = input_[pos_++];
    // The tenth byte holds only the top bit of 64.
    if (i == 9 && b > 0x01) {
      pos_ = start;
      return fail_text(fmt::format("varint at byte {} overflows 64 bits", start));
    }
    // 0xAC 0x02 gives 0x2C = 44 first, then 2 << 7 = 256, together 300.
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  pos_ = start;
  return fail_text(fmt::format("varint at byte {} is longer than 10 bytes", start));
}

// Applies its own 32-bit limit instead of narrowing the 64-bit result: 0xFF 0xFF 0xFF 0xFF 0x0F is
// 4294967295, the largest value accepted.
MessageOr<std::uint32_t> PostcardReader::read_varint_u32() {
  const std::size_t start = pos_;
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= input_.size()) {
      pos_ = start;
      return truncated("a varint", 1);
    }
    std::uint8_t b = input_[pos_++];
    // The fifth byte holds only the top 4 bits of 32.
    if (i == 4 && b > 0x0F) {
      pos_ = start;
      return fail_text(fmt::format("varint at byte {} overflows 32 bits", start));
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  pos_ = start;
  return fail_text(fmt::format("varint at byte {} is longer than 5 bytes", start));
}

MessageOr<std::int64_t> PostcardReader::read_varint_i64() {
  std::uint64_t v = TESSEL_TRY_MSG(read_varint_u64());
  // An encoded 3 decodes to 1 ^ -1 = -2.
  return zigzag_decode64(v);
}

MessageOr<std::int32_t> PostcardReader::read_varint_i32() {
  std::uint32_t v = TESSEL_TRY_MSG(read_varint_u32());
  return zigzag_decode32(v);
}

MessageOr<double> PostcardReader::read_f64() {
  if (remaining() < 8) return truncated("an 8-byte float", 8);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(input_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

MessageOr<float> PostcardReader::read_f32() {
  if (remaining() < 4) return truncated("a 4-byte float", 4);
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(input_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

MessageOr<std::span<const std::uint8_t>> PostcardReader::read_raw(std::size_t n) {
  if (remaining() < n) return truncated("bytes", n);
  auto out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

MessageOr<std::span<const std::uint8_t>> PostcardReader::read_bytes() {
  const std::size_t start = pos_;
  std::uint64_t n = TESSEL_TRY_MSG(read_varint_u64());
  // Compared as 64 bits before the cast below, so a huge length cannot be cut down to a small one.
  // Once this check passes, read_raw has enough bytes.
  if (n > remaining()) {
    std::size_t left = remaining();
    pos_ = start;
    return fail_text(
        fmt::format("length {} at byte {} runs past the end of the input ({} bytes left)", n, start, left));
  }
  return read_raw(static_cast<std::size_t>(n));
}

MessageOr<std::string_view> PostcardReader::read_str() {
  auto bytes = TESSEL_TRY_MSG(read_bytes());
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

MessageOr<bool> PostcardReader::read_option_tag() {
  if (remaining() < 1) return truncated("an option byte", 1);
  std::uint8_t b = input_[pos_];
  if (b > 1) return fail_text(fmt::format("invalid option byte {} at byte {}", b, pos_));
  ++pos_;
  return b == 1;
}

MessageOr<std::size_t> PostcardReader::read_length(std::size_t min_element_size) {
  const std::size_t start = pos_;
  std::uint64_t n = TESSEL_TRY_MSG(read_varint_u64());
  // Dividing avoids the overflow that n * min_element_size could have. With 10 bytes left and 4
  // per element, a count of 2 passes and 3 is refused. A minimum of 0 skips the test, which also
  // keeps the divisor from being zero.
  if (min_element_size > 0 && n > remaining() / min_element_size) {
    std::size_t left = remaining();
    pos_ = start;
    return fail_text(fmt::format("sequence of {} elements at byte {} cannot fit in the {} bytes left", n, start, left));
  }
  return static_cast<std::size_t>(n);
}

MessageOr<void> PostcardReader::expect_end() const {
  // An input read to its last byte passes, and so does an empty one.
  if (!at_end()) {
    return fail_text(fmt::format("{} unexpected bytes after the end of the record at byte {}", remaining(), pos_));
  }
  return {};
}

}  // namespace tessel
