/*
 * Compiles expressions with PCRE2 and answers matches through two layers of caching.
 * `regex_full_match` looks in the calling thread's matchers first, then goes through
 * `compile_regex_shared`, which compiles only when the process-wide map lacks the text. Both
 * layers hold shared pointers, so a program evicted from one stays alive while the other or a
 * caller still uses it. Programs are finished, JIT step included, before they are handed out;
 * matching then writes only to the match data, which must not be used by two threads at once.
 */
#include "graph/languages/cypher/planner/regex_cache.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"

#include "graph/parallel/parallel_failure.h"

namespace tessel::cypher::exec {

// Owns one compiled program and frees it once; copying is deleted because two owners would free
// the same pointer.
class CompiledRegex {
 public:
  explicit CompiledRegex(pcre2_code* code) : code_(code) {}
  ~CompiledRegex() { pcre2_code_free(code_); }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_;  // owned, never null
};

namespace {

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative count means the code is unknown to the engine or its text did not fit the buffer;
  // the bare number is reported instead.
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

Result<bool> search_with(const CompiledRegex& regex, pcre2_match_data* data, std::string_view text) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(regex.code(), subject, text.size(), 0, 0, data, nullptr);
  // The JIT's small default stack can run out where the interpreter, with
  // its own limits, still decides the match.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(regex.code(), subject, text.size(), 0, PCRE2_NO_JIT, data, nullptr);
  // Zero counts as a match too: it only says that the match data had no room for every capture
  // group.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return GraphError::execution(fmt::format("Regular expression match failed: {}", engine_message(rc)));
}

// The process-wide cache of compiled expressions.
struct SharedCache {
  SharedMutex mutex;
  std::unordered_map<std::string, SharedRegex> map ABSL_GUARDED_BY(mutex);
  // Holds the keys of `map` in order of insertion. A hit does not move a key, so eviction goes by
  // age and not by use.
  std::deque<std::string> order ABSL_GUARDED_BY(mutex);  // oldest first
};

SharedCache& shared_cache() {
  static SharedCache cache;
  return cache;
}

// One thread's ready matchers, oldest first.
struct Matcher {
  std::string pattern;
  SharedRegex regex;
  MatchData data;
};
// Needs no lock, being private to its thread.
thread_local std::vector<Matcher> t_matchers;

}  // namespace

Result<SharedRegex> compile_regex_uncached(std::string_view text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, malformed UTF-8 in a subject does not end the match with an
  // error; such bytes simply cannot be part of a match.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code) return GraphError::execution(fmt::format("{} at offset {}", engine_message(error), offset));
  // Takes ownership before the size check, so that the early return below also frees the program.
  auto regex = std::make_shared<const CompiledRegex>(code);
  std::size_t size = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size) == 0 && size > kRegexSizeLimit)
    return GraphError::execution(fmt::format("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit));
  // The interpreter serves the expression when the JIT compiler cannot.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return SharedRegex(std::move(regex));
}

Result<SharedRegex> compile_regex_shared(std::string_view text) {
  auto& cache = shared_cache();
  {
    ReaderLock lock(cache.mutex);
    if (auto it = cache.map.find(std::string(text)); it != cache.map.end()) return it->second;
  }
  // Compiled with no lock held, so a slow expression does not hold up other threads. Two threads
  // may therefore compile the same text; the second lookup below keeps the first one stored. A
  // failure returns here, before anything is cached.
  SharedRegex compiled = TESSEL_TRY(compile_regex_uncached(text));
  WriterLock lock(cache.mutex);
  std::string key(text);
  if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;  // another thread was first
  while (cache.map.size() >= kSharedRegexCapacity) {
    // Keeps the loop going to its end should the map be full with no recorded order, where
    // `front()` on an empty deque would be undefined.
    if (cache.order.empty()) {
      cache.map.erase(cache.map.begin());
      continue;
    }
    cache.map.erase(cache.order.front());
    cache.order.pop_front();
  }
  // Must come before the next line, which moves `key` away. If that insertion throws, the order
  // holds a key the map lacks, and evicting it later merely erases nothing.
  cache.order.push_back(key);
  cache.map.emplace(std::move(key), compiled);
  return compiled;
}

// Creates scratch space for each call, so it touches neither cache and callers may share one
// expression between threads.
Result<bool> regex_search(const CompiledRegex& regex, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(regex.code(), nullptr));
  if (!data) return statement_out_of_memory();
  return search_with(regex, data.get(), text);
}

std::string invalid_regex_message(std::string_view pattern, std::string_view error) {
  return fmt::format("Invalid regular expression '{}': {}", pattern, error);
}

Result<bool> regex_full_match(std::string_view pattern, std::string_view text) {
  Matcher* found = nullptr;
  for (auto& m : t_matchers)
    if (m.pattern == pattern) {
      found = &m;
      break;
    }
  if (!found) {
    // The group makes the anchors apply to the whole pattern: `a|b` becomes `^(?:a|b)$`, whereas
    // `^a|b$` would accept "ab".
    auto compiled = compile_regex_shared(fmt::format("^(?:{})$", pattern));
    if (!compiled.ok()) {
      // The pattern's own error reads better than that of its anchored form.
      auto plain = compile_regex_uncached(pattern);
      // The anchored form's error is used only if the pattern compiles by itself, as when the
      // added text takes it over the size limit.
      return GraphError::execution(
          invalid_regex_message(pattern, failure_message(plain.ok() ? compiled.error() : plain.error())));
    }
    MatchData data(pcre2_match_data_create_from_pattern(compiled.value()->code(), nullptr));
    if (!data) return statement_out_of_memory();
    // Erasing the front keeps the rest in order of age. `found` is set only after the insertion,
    // since both steps can move the elements.
    if (t_matchers.size() >= kThreadMatcherCapacity) t_matchers.erase(t_matchers.begin());
    t_matchers.push_back(Matcher{std::string(pattern), std::move(compiled).value(), std::move(data)});
    found = &t_matchers.back();
  }
  return search_with(*found->regex, found->data.get(), text);
}

bool thread_matcher_cache_holds(std::string_view pattern) {
  for (const auto& m : t_matchers)
    if (m.pattern == pattern) return true;
  return false;
}

bool shared_regex_cache_holds(std::string_view text) {
  auto& cache = shared_cache();
  ReaderLock lock(cache.mutex);
  return cache.map.contains(std::string(text));
}

}  // namespace tessel::cypher::exec
