// Spreads every bit of a 64-bit word over the whole word (the 64-bit
// finaliser of MurmurHash3): hash tables that place entries by some of the
// bits get well-spread keys from inputs that differ only in a few.
#pragma once

#include <cstdint>

namespace tessel {

inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace tessel
