// Bit lanes: unsigned integers stored at one fixed width above a base.
//
// A lane of `count` values of `width` bits (0 to kMostLaneWidth) holds value
// i at bits [i * width, (i + 1) * width) of its bytes, little-endian. Its
// bytes end at the last byte a whole 8-byte word read of its last value
// touches (lane_bytes), so every value reads with one unaligned word load
// and no check of the end. A lane of width 0 holds no bytes: every value is
// the base.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tessel::graph_file {

// The widest lane a single word read covers (57 bits plus a shift of up to 7).
inline constexpr unsigned kMostLaneWidth = 57;

// The bits a lane needs for values from 0 to `span`.
inline unsigned lane_width_for(std::uint64_t span) { return static_cast<unsigned>(std::bit_width(span)); }

// The bytes of a lane of `count` values of `width` bits.
inline std::size_t lane_bytes(std::uint64_t count, unsigned width) {
  if (count == 0 || width == 0) return 0;
  return static_cast<std::size_t>((count - 1) * width / 8 + 8);
}

namespace bit_lane_detail {

inline std::uint64_t load_word(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_word(std::uint8_t* at, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

}  // namespace bit_lane_detail

// Writes values[i] - base at `width` bits into `out`, which holds
// lane_bytes(values.size(), width) bytes. REQUIRES: every value - base (as
// an unsigned difference) fits in `width` bits, width <= kMostLaneWidth.
// The bits gather in a word written whole once full: a store to the bytes
// the last store half covered would wait for it.
template <class T>
void pack_lane(std::span<const T> values, std::uint64_t base, unsigned width, std::uint8_t* out) {
  const std::size_t bytes = lane_bytes(values.size(), width);
  if (bytes == 0) return;
  std::uint8_t* at = out;
  std::uint64_t word = 0;
  unsigned filled = 0;  // bits of `word` taken, below 64
  for (const T v : values) {
    const std::uint64_t bits = static_cast<std::uint64_t>(v) - base;
    word |= bits << filled;
    filled += width;
    if (filled >= 64) {
      bit_lane_detail::store_word(at, word);
      at += 8;
      filled -= 64;
      // The bits that did not fit (none when the word filled exactly).
      word = filled == 0 ? 0 : bits >> (width - filled);
    }
  }
  // The last word's bytes, then zeros to the lane's end.
  std::uint8_t last[8];
  bit_lane_detail::store_word(last, word);
  const std::size_t rest = bytes - static_cast<std::size_t>(at - out);
  const std::size_t from_word = std::min<std::size_t>(rest, 8);
  std::memcpy(at, last, from_word);
  std::memset(at + from_word, 0, rest - from_word);
}

// Reads a lane's values in order. The caller checked that the lane's bytes
// hold lane_bytes(count, width); past the count it reads no more.
class BitLaneReader {
 public:
  BitLaneReader() = default;
  BitLaneReader(const std::uint8_t* at, std::uint64_t count, std::uint64_t base, unsigned width)
      : at_(width == 0 ? kZeros : at),
        count_(count),
        base_(base),
        width_(width),
        mask_(width == 0 ? 0 : (std::uint64_t{1} << width) - 1) {}

  // The next value (base plus its bits, wrapping), or false past the last.
  [[gnu::always_inline]] bool next(std::uint64_t& v) {
    if (taken_ == count_) [[unlikely]]
      return false;
    const std::uint64_t bit = taken_++ * width_;
    v = base_ + ((bit_lane_detail::load_word(at_ + (bit >> 3)) >> (bit & 7)) & mask_);
    return true;
  }
  bool at_end() const { return taken_ == count_; }
  std::uint64_t left() const { return count_ - taken_; }
  // The next n values into `out`, without a check per value: a loop the
  // compiler keeps in registers. REQUIRES: n <= left(), and every value
  // fits in T.
  template <class T>
  void take(T* out, std::size_t n) {
    std::uint64_t bit = taken_ * width_;
    for (std::size_t k = 0; k < n; ++k, bit += width_)
      out[k] = static_cast<T>(base_ + ((bit_lane_detail::load_word(at_ + (bit >> 3)) >> (bit & 7)) & mask_));
    taken_ += n;
  }

 private:
  static constexpr std::uint8_t kZeros[8] = {};
  const std::uint8_t* at_ = kZeros;
  std::uint64_t count_ = 0, base_ = 0, taken_ = 0;
  unsigned width_ = 0;
  std::uint64_t mask_ = 0;
};

}  // namespace tessel::graph_file
