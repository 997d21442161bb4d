// Small Unicode helpers for the declaration readers: UTF-8 decoding, white
// space, word characters and character counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// Decodes the code point at `pos` and advances past it; a malformed byte
// decodes as U+FFFD and advances by one.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
std::vector<char32_t> utf8_code_points(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Letters and digits: ASCII letters and digits, and every non-ASCII code point
// outside the white space, punctuation and symbol blocks.
bool is_unicode_alphanumeric(char32_t c);

std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII lower-casing; the declaration vocabularies are ASCII, and no other
// character lower-cases into one of their words' letters.
std::string ascii_lower(std::string_view text);

}  // namespace tessel
