// The text analyzer every text index uses, for documents and query texts
// alike: a token is a maximal run of alphanumeric characters (ASCII letters
// and digits, Unicode Alphabetic, or a numeric category Nd, Nl, No); every
// other character separates tokens. A token is lower-cased code point by code
// point with the full lowercase mapping and no context rule (a capital sigma
// is always the ordinary small sigma). Tokens are cut before lower-casing, so
// a mapping that yields a combining mark never splits a term. No stop words,
// stemming or length limits. Ill-formed UTF-8 separates tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::text_index {

struct NextToken {
  std::string_view term;  // into the text, or into the scratch buffer when lower-casing changed it
  std::size_t end = 0;    // the position after the token
};

// The next term at or after `position`, or none at the end of the text.
// `scratch` holds the lower-cased form when the token needed one; the view
// stays valid until the next call with the same buffer.
std::optional<NextToken> analyze_next_token(std::string_view text, std::size_t position, std::string& scratch);

// Every term of the text, in order.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace tessel::text_index
