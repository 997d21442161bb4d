/*
 * Runs parse, conversion and match in turn and returns at the first stage that fails, so `matches`
 * is filled only when `failure` is None.
 */
#include "graph/fluent/pattern_matches.h"

#include <utility>

#include "graph/fluent/pattern_adapter.h"
#include "graph/languages/cypher/parser/match_pattern.h"

namespace tessel::fluent {

PatternMatches match_pattern(const DirGraph& g, std::string_view pattern, std::optional<std::size_t> limit) {
  PatternMatches out;
  auto parsed = cypher::parse_match_pattern(pattern);
  if (!parsed.ok()) {
    out.failure = PatternMatches::Failure::Syntax;
    out.message = parsed.message();
    return out;
  }
  // With no parameter map, a property test against a parameter is false for every value rather
  // than an error.
  auto elements = matching::matcher_elements(parsed.value(), nullptr);
  if (!elements.ok()) {
    out.failure = PatternMatches::Failure::Execution;
    out.message = failure_message(elements.error());
    return out;
  }
  matching::MatcherOptions opts;
  // Borrowed: `g` must stay alive for the matcher run below.
  opts.graph = &g;
  opts.limit = limit;
  Result<std::vector<matching::PatternMatch>> matches = matching::run_pattern_matcher(opts, *elements);
  if (!matches.ok()) {
    out.failure = PatternMatches::Failure::Execution;
    out.message = failure_message(matches.error());
    return out;
  }
  out.matches = std::move(matches).value();
  return out;
}

}  // namespace tessel::fluent
