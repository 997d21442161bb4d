// Conditions on a named relationship (`r.since > 2020`, `type(r) IN [...]`,
// `r.note IS NULL`) moved out of the WHERE after a MATCH into the
// relationship element's edge filter, which the expansion tests on each
// relationship before a row is built: the pass
// extract_pushable_rel_predicates.
//
// Only conditions whose filter form answers true, false and unknown exactly
// as the WHERE would are converted; a WHERE that may raise an error moves
// nothing. A conjunct taken whole leaves `true = true` in its place, and a
// WHERE left as `true = true` is removed.
#pragma once

#include <optional>
#include <string>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

// The condition with nothing left to test.
Predicate truth_placeholder();
bool is_truth_placeholder(const Predicate& p);

// The filter tree of a condition on relationship `rel`; none when some part
// of it has no filter form.
std::optional<EdgePredicate> convert_rel_predicate(const Predicate& p, const std::string& rel, const ParamMap& params);

// The convertible conjuncts of `p` as one filter (True when none) and what
// stays (the placeholder when nothing does).
struct RelConjuncts {
  EdgePredicate filter;
  Predicate residual;
};
RelConjuncts extract_rel_conjuncts(const Predicate& p, const std::string& rel, const ParamMap& params);

// True is the identity and False absorbs; And (Or) lists flatten.
EdgePredicate filter_and(EdgePredicate a, EdgePredicate b);
EdgePredicate filter_or(EdgePredicate a, EdgePredicate b);

void extract_pushable_rel_predicates(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
