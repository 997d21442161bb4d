// The framing of one entry of a packed column store (little-endian): u16
// name length, name, u16 type word length, type word, u64 data length, data.
// Callers keep names and words within 65535 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "datatypes/byte_order.h"

namespace tessel::storage {

// Writes the entry's name, word and room for its data length; returns where
// the length goes, for packed_entry_close once the data has been appended.
inline std::size_t packed_entry_open(std::string& out, std::string_view name, std::string_view word) {
  put_le(out, name.size(), 2);
  out.append(name);
  put_le(out, word.size(), 2);
  out.append(word);
  const std::size_t at = out.size();
  out.append(8, '\0');
  return at;
}

inline void packed_entry_close(std::string& out, std::size_t length_at) {
  store_le_at(out, length_at, out.size() - length_at - 8, 8);
}

inline void put_packed_entry(std::string& out, std::string_view name, std::string_view word, std::string_view data) {
  const std::size_t at = packed_entry_open(out, name, word);
  out.append(data);
  packed_entry_close(out, at);
}

}  // namespace tessel::storage
