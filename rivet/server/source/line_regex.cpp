/*
 * Compiles a pattern once with PCRE2 and runs it on one line per search() call. Copies of a
 * LineRegex share the compiled code, which is freed with the last of them; match data and limits
 * are made anew for each search.
 */
#include "rivet/server/source/line_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessel::rivet {

namespace {
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 10000;
}  // namespace

struct LineRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

MessageOr<LineRegex> LineRegex::compile(std::string_view pattern, bool case_insensitive) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Lines with broken UTF-8 can still be searched, and \w, \d and case follow Unicode properties.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (case_insensitive) options |= PCRE2_CASELESS;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return fail_text("regex parse error at offset " + std::to_string(offset) + ": " +
                     reinterpret_cast<const char*>(buffer));
  }
  // The result is not needed: without JIT code pcre2_match interprets the pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  LineRegex out;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  out.code_ = std::move(holder);
  return out;
}

bool LineRegex::search(std::string_view line) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  // Negative codes cover both no match and errors such as a limit reached.
  return rc >= 0;
}

}  // namespace tessel::rivet
