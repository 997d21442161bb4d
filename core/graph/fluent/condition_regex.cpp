/*
 * Compiles a text pattern with PCRE2 into a shareable object and tells whether it occurs anywhere
 * in a text. compile_condition_regex returns the compiled code and its search limits in one
 * ConditionRegex, or a message with the offset of the error. regex_finds only reads that object
 * and keeps its scratch data per thread, so one compiled pattern can serve several threads.
 */
#include "graph/fluent/condition_regex.h"

#include <pcre2.h>

#include <memory>

namespace tessel::fluent {

namespace {

// Bounds on one search: backtracking steps and nested backtracking frames.
constexpr std::uint32_t kRegexMatchLimit = 1'000'000;
constexpr std::uint32_t kRegexDepthLimit = 10'000;

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

}  // namespace

class ConditionRegex {
 public:
  // Takes ownership of both pointers; the caller must not free them afterwards.
  ConditionRegex(pcre2_code* code, pcre2_match_context* context) : code_(code), context_(context) {}
  ~ConditionRegex() { pcre2_code_free(code_); }
  // A copy would free the same compiled code twice.
  ConditionRegex(const ConditionRegex&) = delete;
  ConditionRegex& operator=(const ConditionRegex&) = delete;
  const pcre2_code* code() const { return code_; }
  // Read-only once built, so threads may share it.
  pcre2_match_context* context() const { return context_.get(); }

 private:
  pcre2_code* code_;  // owned, never null
  std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
};

MessageOr<SharedConditionRegex> compile_condition_regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed, so the pattern needs no terminating zero. PCRE2_MATCH_INVALID_UTF lets a
  // search run over text with broken UTF-8 instead of failing on it.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    // A negative result means that no message could be produced, hence the fallback text.
    int n = pcre2_get_error_message(error, buffer, sizeof buffer);
    std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                             : std::string("unknown error");
    return fail_text(text + " at offset " + std::to_string(offset));
  }
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    // No ConditionRegex owns the code yet, so it must be freed by hand here.
    pcre2_code_free(code);
    return fail_text("out of memory");
  }
  pcre2_set_match_limit(context, kRegexMatchLimit);
  pcre2_set_depth_limit(context, kRegexDepthLimit);
  return SharedConditionRegex(std::make_shared<const ConditionRegex>(code, context));
}

bool regex_finds(const ConditionRegex& regex, std::string_view text) {
  // One pair of offsets is enough: only whether a match exists is asked
  // (a pattern with groups then answers 0, still a match).
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
  if (!data) return false;
  const int rc = pcre2_match(regex.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             regex.context());
  // Negative values cover both no match and errors, so a search stopped by a limit counts as not
  // found.
  return rc >= 0;
}

}  // namespace tessel::fluent
