/*
 * Decodes strict UTF-8 one code point at a time and builds validation, repair and white-space
 * trimming on that. A decoded length of 0 marks an ill-formed sequence, and each caller must
 * handle it before moving on, or its loop would stand still. The position passed in must lie
 * inside the text.
 */
#include "datatypes/utf8_text.h"

namespace tessel::graph_file {

std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum for the length rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  code_point = cp;
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Moves one byte at a time, so a cut-off E2 82 at the end becomes two U+FFFD.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode(std::string_view text) {
  // Printable ASCII at both ends (the common cell): nothing to trim.
  const auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  // Leading: walk forward code point by code point.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(text, start, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing: find the start of each last code point by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80) --lead;
    char32_t cp;
    std::size_t n = decode_utf8(text, lead, cp);
    // The character must fill the whole span from lead to end. An ill-formed tail gives n = 0,
    // which cannot match, so the trim stops there and cp is not read unset.
    if (n != end - lead || !is_unicode_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace tessel::graph_file
