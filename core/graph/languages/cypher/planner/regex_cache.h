// Compiled regular expressions for =~ and the text-matching functions.
//
// Two caches sit in front of the compiler: a process-wide map of up to 128
// compiled expressions (by the exact text compiled, oldest evicted first,
// behind one reader-writer lock), and per thread an ordered list of up to 8
// ready matchers (by the pattern as written, oldest evicted first, no lock).
// A compiled program is shared by every thread; the matching scratch space
// belongs to one thread. Failed compilations are cached nowhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "datatypes/result.h"

namespace tessel::cypher::exec {

inline constexpr std::size_t kRegexSizeLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kSharedRegexCapacity = 128;
inline constexpr std::size_t kThreadMatcherCapacity = 8;

// An immutable compiled expression, safe to match from several threads.
class CompiledRegex;
using SharedRegex = std::shared_ptr<const CompiledRegex>;

// Compiles without any cache; the failure is the engine's message (for an
// expression over the size limit: "Compiled regex exceeds size limit of
// 2097152 bytes.").
Result<SharedRegex> compile_regex_uncached(std::string_view text);
// Through the process-wide cache.
Result<SharedRegex> compile_regex_shared(std::string_view text);

// Whether the expression matches anywhere in the text. Fails only when the
// engine gives up (a resource limit), never silently.
Result<bool> regex_search(const CompiledRegex& regex, std::string_view text);

// "Invalid regular expression '{pattern}': {error}"
std::string invalid_regex_message(std::string_view pattern, std::string_view error);

// Whether the whole text matches the pattern: the =~ operator. Compiles
// "^(?:{pattern})$" through both caches.
Result<bool> regex_full_match(std::string_view pattern, std::string_view text);

// Introspection for tests.
bool thread_matcher_cache_holds(std::string_view pattern);
bool shared_regex_cache_holds(std::string_view text);

}  // namespace tessel::cypher::exec
