/*
 * Works on UTF-8 text by character instead of by byte, with ICU supplying the decoding, case
 * mapping and character classes. One helper decodes and turns malformed input into U+FFFD, so
 * counts, offsets and trimming agree on where a character ends. Case mapping tries a plain ASCII
 * pass first and otherwise uses an ICU case map kept per thread. If ICU fails there, the text
 * comes back unchanged and the caller gets no error.
 */
#include "datatypes/unicode_chars.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>

namespace tessel::cypher::exec {
namespace {

// Decodes the character at byte i and moves i past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& i) {
  auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // Malformed input leaves c negative, yet the macro still advances by at least one byte, so loops
  // that run until i reaches the end do finish. i must be below text.size() on entry.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case map, opened once per thread; null when it cannot
// be opened.
UCaseMap* root_case_map() {
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    // A failed open is kept as null for the life of the thread and is not tried again.
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return map.get();
}

// An ASCII text maps byte by byte (the root locale maps each ASCII letter to
// its ASCII pair and leaves the rest); nothing for any other text.
std::optional<std::string> ascii_case_mapped(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    // One non-ASCII byte discards the work so far, because the whole text must go to ICU: a
    // sigma's lower case depends on the letters around it.
    if (b >= 0x80) return std::nullopt;
    if (upper && b >= 'a' && b <= 'z') c = static_cast<char>(b - ('a' - 'A'));
    if (!upper && b >= 'A' && b <= 'Z') c = static_cast<char>(b + ('a' - 'A'));
  }
  return out;
}

// Maps a text with a case-mapping routine of the root locale, growing the
// output buffer when the first guess is short.
template <class Map>
std::string case_mapped(std::string_view text, bool upper, Map map) {
  if (std::optional<std::string> ascii = ascii_case_mapped(text, upper)) return std::move(*ascii);
  UCaseMap* case_map = root_case_map();
  if (case_map == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // Mapping can lengthen a text beyond the spare 8 bytes: five U+0390 take 10 bytes, but their
  // upper case takes 30, and the buffer holds 18.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    std::int32_t n = map(case_map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                         static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second attempt fits exactly. ICU then
      // reports a missing terminator as a warning, which U_FAILURE does not count as a failure.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace

std::vector<char32_t> utf8_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(decode_utf8_at(text, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  // Surrogates and values above U+10FFFF cannot be encoded, so U+FFFD is written in their place.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string utf8_from_chars(const char32_t* begin, const char32_t* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const char32_t* c = begin; c != end; ++c) append_utf8(out, *c);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) decode_utf8_at(text, i);
  return n;
}

// Walks from the start, so the cost grows with k. In "aßb", k = 2 gives byte offset 3.
std::size_t utf8_offset(std::string_view text, std::size_t k) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < k && i < text.size(); ++n) decode_utf8_at(text, i);
  return i;
}

std::string to_upper_full(std::string_view text) {
  return case_mapped(text, true,
                     [](UCaseMap* m, char* d, std::int32_t dn, const char* s, std::int32_t sn, UErrorCode* e) {
                       return ucasemap_utf8ToUpper(m, d, dn, s, sn, e);
                     });
}

std::string to_lower_full(std::string_view text) {
  return case_mapped(text, false,
                     [](UCaseMap* m, char* d, std::int32_t dn, const char* s, std::int32_t sn, UErrorCode* e) {
                       return ucasemap_utf8ToLower(m, d, dn, s, sn, e);
                     });
}

// With no letters around it, a capital sigma becomes the ordinary small sigma here, not the final
// form.
void append_lower_char(std::string& out, char32_t c) {
  std::string one;
  append_utf8(one, c);
  out += to_lower_full(one);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_pieces(std::string_view text, std::string_view delimiter) {
  std::vector<std::string_view> out;
  // Must come before the empty-delimiter case, whose loop would return no pieces for an empty
  // text.
  if (text.empty()) {
    out.emplace_back();
    return out;
  }
  if (delimiter.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t next = i;
      decode_utf8_at(text, next);
      out.push_back(text.substr(i, next - i));
      i = next;
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(delimiter, start)) != std::string_view::npos; start = at + delimiter.size())
    out.push_back(text.substr(start, at - start));
  // The rest after the last delimiter counts even when empty, so "a," cut at "," gives "a" and "".
  // The pieces are views into text and must not outlive it.
  out.push_back(text.substr(start));
  return out;
}

std::string_view trim_white(std::string_view text, bool leading, bool trailing) {
  std::size_t begin = 0, end = text.size();
  if (leading) {
    while (begin < end) {
      std::size_t next = begin;
      if (!is_white_space(decode_utf8_at(text, next))) break;
      begin = next;
    }
  }
  if (trailing) {
    while (end > begin) {
      // Step back to the start of the last character.
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::size_t probe = start;
      // The decoded character must end exactly at end. For a space followed by a stray 0x80, the
      // step back lands on the space, which decodes to one byte, so probe stops short and the
      // stray byte is kept.
      if (!is_white_space(decode_utf8_at(text, probe)) || probe != end) break;
      end = start;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessel::cypher::exec
