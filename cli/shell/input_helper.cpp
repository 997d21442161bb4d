/*
 * Decides when typed text may run, trims it, and finds Tab completions for the word at the cursor.
 * The scans walk the text through next_char, which moves on by at least one byte each time, so
 * they end on malformed input too and yield byte positions between characters. input_is_complete
 * builds on the trimming and on the bracket-and-quote scan.
 */
#include "cli/shell/input_helper.h"

#include <array>
#include <cstdint>

namespace tessel::cli {
namespace {

// The array size must match the list: a larger one would leave null pointers at the end, which
// complete_shell_word would turn into string views. Matches are offered in this order.
constexpr std::array<const char*, 13> kDotCommands = {".help",   ".quit",    ".exit",  ".labels", ".rels",
                                                      ".schema", ".indexes", ".mode",  ".dump",   ".read",
                                                      ".import", ".save",    ".timing"};

// Decodes the character at `i` (advancing it); malformed bytes read as one
// character each.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loops
  // below inside the text.
  if (i + len > s.size()) len = 1;
  for (std::size_t k = 1; k < len; ++k) {
    // Setting len to 1 also ends this loop and makes the bad lead byte a character of its own.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each further byte adds six bits: for C3 A9 the lead gives 3, and 3 shifted by six plus 29 hex
  // is E9.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // Leading.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    // The step is made on a copy, so i stays in front of the first character that is not white
    // space.
    if (!is_unicode_space(next_char(text, j))) break;
    i = j;
  }
  text.remove_prefix(i);
  // Trailing: find the end of the last non-space character.
  std::size_t end = 0;
  // Scans forward again, as next_char can only decode from a character's first byte. If only white
  // space was there, end stays 0 and the result is empty.
  i = 0;
  while (i < text.size()) {
    const char32_t c = next_char(text, i);
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(0, end);
}

bool input_is_balanced(std::string_view text) {
  char32_t quote = 0;
  std::int64_t depth = 0;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_char(text, i);
    if (quote != 0) {
      if (c == quote && !escaped) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    // A backslash that is itself escaped does not escape the next character, so a string ending in
    // two backslashes closes at its quote.
    escaped = c == '\\' && !escaped;
  }
  // Surplus closing brackets count as balanced, since no further line could repair them; the input
  // is not held back for them.
  return quote == 0 && depth <= 0;
}

bool input_is_complete(std::string_view buffer) {
  const std::string_view t = trim_unicode(buffer);
  if (t.empty() || t.front() == '.') return true;
  // The second test matters when the last ";" lies inside an open string or bracket: RETURN ";
  // still waits for more lines.
  return t.back() == ';' && input_is_balanced(buffer);
}

Completion complete_shell_word(const std::vector<std::string>& vocabulary, std::string_view line, std::size_t cursor) {
  if (cursor > line.size()) cursor = line.size();
  // The word starts after the last white space before the cursor.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < cursor) {
    const char32_t c = next_char(line, i);
    // A white space character that straddles the cursor must not move start past it, or the word
    // length below would wrap around.
    if (is_unicode_space(c) && i <= cursor) start = i;
  }
  const std::string_view word = line.substr(start, cursor - start);
  Completion out;
  out.start = start;
  auto offer = [&](std::string_view candidate) {
    // An empty word is a prefix of everything, so Tab after a space offers the whole vocabulary.
    if (candidate.substr(0, word.size()) == word) out.candidates.emplace_back(candidate);
  };
  if (!word.empty() && word.front() == '.') {
    for (const char* c : kDotCommands) offer(c);
  } else {
    for (const auto& c : vocabulary) offer(c);
  }
  return out;
}

}  // namespace tessel::cli
