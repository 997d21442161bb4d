/*
 * Cuts UTF-8 text into lower-cased terms, one per call. A call scans forward to the first
 * alphanumeric code point, follows the run to its end and reports the byte position from which the
 * caller resumes. A run that lower-casing leaves alone comes back as a view into the text;
 * otherwise its lowered form goes to the caller's buffer and the view points there, so a term must
 * be used or copied before the next call.
 */
#include "graph/embeddings/text_index/analyzer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessel::text_index {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The code point at `at` (moved past it), or a negative value for an
// ill-formed sequence (still moved past it).
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(offset);
  return c;
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The full lowercase mapping without context. Among the unconditional
// special casings only capital I with dot above maps to more than one code
// point; every other character takes its simple mapping.
void append_lowered(std::string& out, UChar32 c) {
  if (c == 0x0130) {
    out += 'i';
    append_utf8(out, 0x0307);
    return;
  }
  append_utf8(out, u_tolower(c));
}

bool changes_when_lowered(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // No character from U+0080 to U+00BF has a different lowercase form, so the table lookup is
  // skipped.
  if (c < 0xC0) return false;
  return c == 0x0130 || u_tolower(c) != c;
}

}  // namespace

std::optional<NextToken> analyze_next_token(std::string_view text, std::size_t position, std::string& scratch) {
  std::size_t at = position;
  std::size_t start = text.size();
  while (at < text.size()) {
    const std::size_t here = at;
    const UChar32 c = next_code_point(text, at);
    if (c >= 0 && is_alphanumeric(c)) {
      start = here;
      break;
    }
  }
  if (start == text.size()) return std::nullopt;
  // `end` moves only past accepted code points, while `probe` may already stand behind the
  // separator that stopped the run.
  std::size_t end = start;
  bool changes = false;
  for (std::size_t probe = start; probe < text.size();) {
    const UChar32 c = next_code_point(text, probe);
    if (c < 0 || !is_alphanumeric(c)) break;
    changes = changes || changes_when_lowered(c);
    end = probe;
  }
  const std::string_view token = text.substr(start, end - start);
  // Text that is already lower case is returned without a copy, and `scratch` keeps its old
  // content.
  if (!changes) return NextToken{token, end};
  scratch.clear();
  for (std::size_t probe = 0; probe < token.size();) {
    const UChar32 c = next_code_point(token, probe);
    // The token holds accepted code points only, so `c` is never negative here.
    if (c < 0x80) {
      scratch += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c < 0xC0) {
      append_utf8(scratch, c);
    } else {
      append_lowered(scratch, c);
    }
  }
  return NextToken{scratch, end};
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  std::size_t at = 0;
  while (auto token = analyze_next_token(text, at, scratch)) {
    // The term may view `scratch`, which the next call can overwrite, so it is copied first.
    out.emplace_back(token->term);
    at = token->end;
  }
  return out;
}

}  // namespace tessel::text_index
