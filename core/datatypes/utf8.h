// Small UTF-8 helpers for the storage layer: validation with the position of
// the first bad byte, lossy decoding (bad sequences become U+FFFD) and the
// character-boundary test used when slicing stored text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::storage {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the bad sequence, or none when the input ended inside a character.
  std::optional<std::size_t> error_len;
  std::string to_string() const;
};

// The first encoding error, or none when text is valid UTF-8 (no surrogates,
// no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Error> utf8_check(std::string_view text);
// The length of the text's leading run of ASCII bytes (no byte with its
// high bit set), read 32 and then eight bytes at a time.
std::size_t ascii_prefix(std::string_view text);
inline bool utf8_valid(std::string_view text) { return !utf8_check(text).has_value(); }
// Each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// True at 0, at the end, and before any byte that is not a continuation byte.
inline bool utf8_is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace tessel::storage
