// Character tests and small scans over note text, shared by the block parse,
// the link scan and note reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tessel::vault {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text);

// The code point at text[at] and its length; a malformed byte reads as
// U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at);
bool is_unicode_space(char32_t c);
bool is_unicode_alphabetic(char32_t c);
// Alphabetic or numeric.
bool is_unicode_alnum(char32_t c);

// The start of the next run of exactly `run` backticks at or after `from`;
// npos when there is none.
std::size_t find_backtick_run(std::string_view text, std::size_t from, std::size_t run);

// A marker key: a letter or "_", then letters, digits, "-", "." or "_".
bool is_marker_key(std::string_view key);

// Full Unicode lower-casing.
std::string unicode_lowered(std::string_view text);

// Whether the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with every byte that starts no valid sequence shown as U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tessel::vault
