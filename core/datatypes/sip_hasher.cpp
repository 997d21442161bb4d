/*
 * Keeps four 64-bit state words and mixes the input into them eight bytes at a time, least
 * significant byte first. Bytes that do not fill a word wait in tail_ between writes, so the hash
 * depends on the byte stream and not on how it was cut into calls. The finish mixes in the pending
 * bytes together with the total length.
 */
#include "datatypes/sip_hasher.h"

namespace tessel {

namespace {
// b must lie within 1 to 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 0;
  const std::size_t n = bytes.size();
  // Top up a partly filled word first, then whole words straight from the
  // input, then keep what is left for the next write or the finish.
  while (tail_len_ != 0 && at < n) {
    tail_ |= static_cast<std::uint64_t>(p[at++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Input is left here only when tail_len_ is 0, so whole words never skip past pending bytes.
  for (; at + 8 <= n; at += 8) compress(load_le64(p + at));
  for (; at < n; ++at) tail_ |= static_cast<std::uint64_t>(p[at]) << (8 * tail_len_++);
  total_ += n;
}

void SipHasher::write_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, 8));
}

std::uint64_t SipHasher::finish() const {
  // Working on a copy lets the caller write more and finish again.
  SipHasher s = *this;
  // At most seven bytes are pending, which leaves the top byte free for the length modulo 256.
  const std::uint64_t b = ((s.total_ & 0xFF) << 56) | s.tail_;
  s.compress(b);
  s.v2_ ^= 0xFF;
  for (int i = 0; i < s.d_rounds_; ++i) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace tessel
