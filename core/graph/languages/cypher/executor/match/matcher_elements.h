// A Cypher pattern in the shared matcher's terms, element by element: what
// one hop tests (relationship types with parameters resolved, direction,
// relationship property tests) and what a reached node must pass (labels and
// property map). The lambdas read the pattern and the parameters by address:
// both must outlive the elements.
#pragma once

#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::cypher::exec {

struct MatcherElements {
  std::vector<matching::EdgeElement> edges;    // at the relationship positions
  std::vector<matching::NodeElement> targets;  // at the node positions
};

// With `relationship_columns` (a statement that cannot write), relationship
// filters read the typed columns of the relationships they test.
Result<MatcherElements> matcher_elements(const QueryParameters& params, const Pattern& pattern,
                                         bool relationship_columns = false);

}  // namespace tessel::cypher::exec
