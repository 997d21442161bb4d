/*
 * Decodes UTF-8 one code point at a time and builds the key, validity and repair checks on that.
 * The loops advance by the length decode_at returns, which is at least 1, so they end on malformed
 * text too.
 */
#include "graph/vault/notes/text_scan.h"

#include <unicode/uchar.h>

#include "datatypes/unicode_chars.h"

namespace tessel::vault {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `at` must lie inside the text. Only the form of the sequence is checked here; surrogates,
// overlong forms and values past U+10FFFF come back decoded, and is_valid_utf8 rejects them.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return {c, 1};
  // 0xC0 and 0xC1 could start nothing but overlong forms, so they count as malformed, like stray
  // continuation bytes.
  const std::size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || at + n > text.size()) return {0xFFFD, 1};
  // The shift leaves the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
  // 0x29 gives U+00E9.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  return {cp, n};
}

bool is_unicode_space(char32_t c) { return cypher::exec::is_white_space(c); }
bool is_unicode_alphabetic(char32_t c) {
  return c < 0x80 ? is_ascii_alpha(static_cast<char>(c))
                  : u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_unicode_alnum(char32_t c) {
  return c < 0x80 ? is_ascii_alnum(static_cast<char>(c)) : cypher::exec::is_alphanumeric(c);
}

std::size_t find_backtick_run(std::string_view text, std::size_t from, std::size_t run) {
  std::size_t i = from;
  while (i < text.size()) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == '`') ++n;
    if (n == run) return i;
    // The whole run is stepped over, so a search for two backticks does not match inside a run of
    // three.
    i += n;
  }
  return std::string_view::npos;
}

bool is_marker_key(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t at = 0; at < key.size();) {
    auto [cp, n] = decode_at(key, at);
    const bool letter = is_unicode_alphabetic(cp) || cp == '_';
    const bool ok = at == 0 ? letter : (letter || is_unicode_alnum(cp) || cp == '-' || cp == '.');
    if (!ok) return false;
    at += n;
  }
  return true;
}

std::string unicode_lowered(std::string_view text) { return cypher::exec::to_lower_full(text); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    // Length 1 tells a malformed byte from a real U+FFFD in the text, which takes three bytes.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(text[at]) >= 0x80) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    // Overlong forms: a value that would have fitted in fewer bytes.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    at += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    if (cp == 0xFFFD && n == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace tessel::vault
