// Little-endian reads and writes of fixed-width numbers, independent of the
// host's byte order and alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace tessel {

// Reads a T (an integer or a float of 1, 2, 4 or 8 bytes) stored little-endian at p.
template <class T>
T load_le(const char* p) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  std::uint64_t v = 0;
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  T out;
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&out, &v, 8);
  } else {
    auto narrow = static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                 std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>(v);
    std::memcpy(&out, &narrow, sizeof(T));
  }
  return out;
}

// Appends the low `width` bytes of v, least significant first.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Overwrites `width` bytes at `at` with v, least significant first.
inline void store_le_at(std::string& out, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

}  // namespace tessel
