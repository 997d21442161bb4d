// Small UTF-8 helpers for file names and the text files kept beside a graph.
#pragma once

#include <string>
#include <string_view>

namespace tessel::graph_file {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at bytes[pos]; returns its length, or 0 when the
// sequence there is ill-formed (code_point is then left unchanged).
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& code_point);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace tessel::graph_file
