// Characters of UTF-8 texts for the string functions and the text screens
// of the MCP framework: every position, length and count is in Unicode
// scalar values. Case mapping and the character classes follow the Unicode
// tables of the linked Unicode library (kept out of this header).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::cypher::exec {

// The scalar values of a text; a byte that starts no valid sequence counts as
// one character (U+FFFD).
std::vector<char32_t> utf8_chars(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string utf8_from_chars(const char32_t* begin, const char32_t* end);
std::size_t utf8_length(std::string_view text);
// The byte offset where character k starts; the text's size when k is at or
// past its end.
std::size_t utf8_offset(std::string_view text, std::size_t k);

// Full case mapping (one character may become several: ß -> SS); lower case
// applies the final-sigma rule.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
// The lower-case mapping of one character on its own, appended.
void append_lower_char(std::string& out, char32_t c);

bool is_white_space(char32_t c);   // the White_Space property
bool is_alphanumeric(char32_t c);  // Alphabetic, or a number (Nd, Nl, No)

// The pieces of a text cut at every non-overlapping occurrence of a
// delimiter, scanning from the left, empty pieces kept; an empty text is one
// empty piece, and an empty delimiter cuts between all characters.
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view delimiter);

// The text without White_Space characters at the chosen ends.
std::string_view trim_white(std::string_view text, bool leading, bool trailing);

}  // namespace tessel::cypher::exec
