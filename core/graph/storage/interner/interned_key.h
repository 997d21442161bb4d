// InternedKey: the 64-bit key of a stored name (node type, connection type,
// property key, label). The key is a pure function of the name, so any layer
// can compute it without a table; the table back to names is StringInterner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessel {

struct InternedKey {
  std::uint64_t value = 0;

  friend bool operator==(InternedKey, InternedKey) = default;
  friend auto operator<=>(InternedKey, InternedKey) = default;

  template <class H>
  friend H AbslHashValue(H h, InternedKey k) {
    return H::combine(std::move(h), k.value);
  }
};

// The longest name (in UTF-8 bytes) a graph file records: a property key is
// framed with a 16-bit length in the column sections. Every stored name --
// label, node type, relationship type, property key -- keeps to it, so a
// graph that holds a name can always be saved.
inline constexpr std::size_t kMaxNameBytes = 65535;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a of the name's UTF-8 bytes.
constexpr InternedKey name_key(std::string_view name) {
  std::uint64_t h = kFnvOffsetBasis;
  for (char c : name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return InternedKey{h};
}

// Keys are already hash values: the table hash is one multiply and a rotate.
struct InternedKeyHash {
  std::size_t operator()(InternedKey k) const {
    std::uint64_t x = k.value * 0xf1357aea2e62a9c5ULL;
    return static_cast<std::size_t>((x << 26) | (x >> 38));
  }
};

// "InternedKey(123)", the debug form; messages print the plain decimal value.
std::string debug_string(InternedKey key);
inline std::string to_string(InternedKey key) { return std::to_string(key.value); }

}  // namespace tessel

template <>
struct std::hash<tessel::InternedKey> {
  std::size_t operator()(tessel::InternedKey k) const { return tessel::InternedKeyHash{}(k); }
};
