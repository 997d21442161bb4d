// match_pattern(): a path pattern in the pattern language of MATCH
// ("(a:Person {name: 'Ann'})-[:KNOWS*1..3]->(b)") matched against the whole
// graph without a Cypher statement, each match the bindings of the
// pattern's named variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::fluent {

// The matches, or why there are none: a text that does not parse (the
// parser's message) or a match that failed (the failure's message).
struct PatternMatches {
  enum class Failure : std::uint8_t { None, Syntax, Execution };
  Failure failure = Failure::None;
  std::string message;
  std::vector<matching::PatternMatch> matches;
};

// The pattern's matches in the graph, at most `limit` of them.
PatternMatches match_pattern(const DirGraph& g, std::string_view pattern, std::optional<std::size_t> limit);

}  // namespace tessel::fluent
