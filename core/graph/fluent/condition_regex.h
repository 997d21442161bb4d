// The regular expressions of the fluent filters (`regex`, `=~`,
// `not_regex`): UTF-8 patterns searched unanchored anywhere in a text.
// A pattern is compiled once per filter call (RegexCache) and matched with a
// bounded amount of backtracking, so a hostile pattern cannot stall a scan:
// a search that exceeds the bound counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"

namespace tessel::fluent {

class ConditionRegex;
using SharedConditionRegex = std::shared_ptr<const ConditionRegex>;

// The compiled pattern, or the compiler's description of what is wrong
// ("missing closing parenthesis at offset 1").
MessageOr<SharedConditionRegex> compile_condition_regex(std::string_view pattern);
// Whether the pattern finds a match anywhere in the text. Invalid UTF-8 in
// the text is matched around, never read as characters.
bool regex_finds(const ConditionRegex& regex, std::string_view text);

// Pattern text -> compiled pattern, for one filter call. Patterns that do not
// compile are left out.
using RegexCache = absl::flat_hash_map<std::string, SharedConditionRegex>;

}  // namespace tessel::fluent
