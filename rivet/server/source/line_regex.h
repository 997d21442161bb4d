// Regular expressions of the source tools: PCRE2 (Perl-compatible syntax),
// UTF-8, with a match limit so a pathological pattern cannot spin forever on
// one line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"

namespace tessel::rivet {

inline constexpr std::string_view kRegexDialect = "PCRE2 (Perl-compatible)";

class LineRegex {
 public:
  // The compiled pattern, or the compiler's message.
  static MessageOr<LineRegex> compile(std::string_view pattern, bool case_insensitive = false);
  // True when the pattern matches somewhere in `line`. A match that runs
  // into the match limit counts as no match.
  bool search(std::string_view line) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace tessel::rivet
