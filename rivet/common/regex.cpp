/*
 * Wraps PCRE2 in a copyable Regex: compile yields shared compiled code or an error text, and find
 * runs one search from a byte offset under a match limit. Copies share the code, while each find
 * makes its own match data and context, so a search leaves the Regex unchanged.
 */
#include "rivet/common/regex.h"

// Must stand before the include, since pcre2.h uses it to choose what the unsuffixed names mean.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace tessel::rivet {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

MessageOr<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a search run over ill-formed text instead of stopping with a UTF
  // error.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return fail_text(fmt::format("invalid pattern at offset {}: {}", offset, reinterpret_cast<const char*>(buffer)));
  }
  Regex regex;
  auto owned = std::make_shared<Code>();
  owned->code = code;
  regex.code_ = std::move(owned);
  return regex;
}

Regex::Outcome Regex::find(std::string_view text, std::size_t from, RegexMatch& match) const {
  // An offset equal to the size is allowed, so an empty match at the end can be found.
  if (!code_ || from > text.size()) return Outcome::NoMatch;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(pcre2_match_context_create(nullptr),
                                                                                    pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), kRegexMatchLimit);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(),
                             context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  if (rc < 0) return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ? Outcome::GaveUp : Outcome::NoMatch;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  match.begin = ov[0];
  match.end = ov[1];
  match.groups.clear();
  for (std::uint32_t g = 1; g < pairs; ++g) {
    // rc is the highest group that took part plus one. For (a)|(b) on "a" it is 2, so group 2
    // becomes nullopt; on "b" it is 3 and group 1 is PCRE2_UNSET. The groups are views into text.
    if (g >= static_cast<std::uint32_t>(rc) || ov[2 * g] == PCRE2_UNSET) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return Outcome::Match;
}

}  // namespace tessel::rivet
