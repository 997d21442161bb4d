/*
 * Validates UTF-8 strictly and reports where and how it first breaks, or repairs it with U+FFFD.
 * The check skips ASCII runs in bulk and decodes one character at a time elsewhere, while the
 * repair decodes every character. Both tell an invalid sequence from one cut off by the end of the
 * input.
 */
#include "datatypes/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tessel::storage {
namespace {

// Length of the valid character starting at i, or 0 with bad_len set to the
// length of the invalid prefix (0 when the input ends inside the character).
std::size_t decode_one(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; some leads narrow them. E0 and F0 raise the floor to exclude
  // overlong forms, ED lowers the ceiling to exclude surrogates, and F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_len = 0;  // ran out of input
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The k bytes before the offending one form the bad sequence, and decoding resumes at the
      // offender: E2 82 41 gives 2, so 'A' is kept.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  while (text.size() - i >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + i, 32);
    // A set high bit in any of the 32 bytes ends this loop without saying where; the narrower
    // loops below then find the exact byte.
    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
    i += 32;
  }
  while (text.size() - i >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

std::optional<Utf8Error> utf8_check(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    i += ascii_prefix(text.substr(i));
    if (i == text.size()) break;
    std::size_t bad = 0;
    std::size_t n = decode_one(text, i, bad);
    if (n == 0) {
      Utf8Error e;
      e.valid_up_to = i;
      if (bad != 0) e.error_len = bad;
      return e;
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = decode_one(text, i, bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    if (bad == 0) break;  // the rest is one truncated character
    i += bad;
  }
  return out;
}

}  // namespace tessel::storage
