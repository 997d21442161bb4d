// The shell's side of the line editor: when an input is complete and may run,
// the bracket-and-quote scan behind that rule, and Tab completion of dot
// commands, labels and relationship types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::cli {

// No quote left open and a bracket depth of zero or below at the end. A
// backslash escapes the next character; the three bracket kinds share one
// depth.
bool input_is_balanced(std::string_view text);

// Empty, a dot command, or a statement ending in ";" outside every quote and
// bracket.
bool input_is_complete(std::string_view buffer);

struct Completion {
  std::size_t start = 0;  // byte position where the replaced word begins
  std::vector<std::string> candidates;
};

// `vocabulary`: the graph's labels, then its relationship types.
Completion complete_shell_word(const std::vector<std::string>& vocabulary, std::string_view line, std::size_t cursor);

// Unicode white space at both ends removed.
std::string_view trim_unicode(std::string_view text);

}  // namespace tessel::cli
