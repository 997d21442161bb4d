// Regular expressions through PCRE2 (UTF, Unicode properties), with a match
// limit so that a hostile pattern or text cannot run away: a search that hits
// the limit reports "gave up" instead of a match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::rivet {

inline constexpr std::uint32_t kRegexMatchLimit = 1000000;

struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // group 1 onwards
};

class Regex {
 public:
  // "(?i)" and other inline options work as usual.
  static MessageOr<Regex> compile(std::string_view pattern);
  bool valid() const { return code_ != nullptr; }

  enum class Outcome { Match, NoMatch, GaveUp };
  // The first match at or after `from`.
  Outcome find(std::string_view text, std::size_t from, RegexMatch& match) const;
  bool matches(std::string_view text) const {
    RegexMatch m;
    return find(text, 0, m) == Outcome::Match;
  }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace tessel::rivet
