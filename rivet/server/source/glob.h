// Shell-style globs for path filters and ignore files.
//
//   *      any run of characters within one path component
//   **     any run of components ("a/**/b", "**/x", "x/**")
//   ?      one character other than "/"
//   [a-z]  one character of a class; [!..] or [^..] negates
//   {a,b}  one of the alternatives
//   \c     the character c itself
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::rivet {

class Glob {
 public:
  // The glob, or the reason it does not compile (an unclosed class or brace).
  static MessageOr<Glob> compile(std::string_view pattern);
  // Matches the whole of `path` ("/"-separated).
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> alternatives_;  // braces expanded
};

// The rules of one ignore file (.gitignore, .ignore, info/exclude), read
// relative to the directory that holds it.
class IgnoreRules {
 public:
  void add_file(const std::string& file);
  void add_line(std::string_view line);
  // Ignored, not ignored (negated), or no rule speaks of it. `path` is
  // relative to the rules' directory.
  std::optional<bool> decide(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Glob glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // holds a "/" before its end: matched from the directory
  };
  std::vector<Rule> rules_;
};

}  // namespace tessel::rivet
