// Plans for the planner's unit tests: a query text parsed and optimised
// over an empty graph view, and the kinds of the clauses it became.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher::testing {

inline CypherQuery optimized_plan(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  StaticGraphView graph;
  optimize_query(out, graph, {}, {});
  return out;
}

inline std::vector<std::string> plan_clause_kinds(const CypherQuery& q) {
  std::vector<std::string> out;
  for (const Clause& c : q.clauses) out.emplace_back(clause_kind_name(c.kind()));
  return out;
}

}  // namespace tessel::cypher::testing
