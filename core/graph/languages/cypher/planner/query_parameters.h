// The parameter walk of query preparation: every parameter name a query
// refers to, gathered into one ordered set (byte order, each name once,
// held without its "$"), then looked up among the caller's parameters.
#pragma once

#include <set>
#include <string>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

using ParameterNames = std::set<std::string>;

// The label and type parameters of the pattern's elements, the parameters
// of their equality tests and the parameters inside their expression tests.
void collect_pattern_parameters(const Pattern& pattern, ParameterNames& names);
// Every parameter the predicate refers to: in its expressions, its
// parameter labels and the patterns and predicates of its EXISTS tests.
void collect_predicate_params(const Predicate& predicate, ParameterNames& names);
// The patterns of a MATCH body, then its WHERE.
void collect_match_parameters(const MatchClause& match, ParameterNames& names);
// One clause of the walk: a MATCH body through collect_match_parameters (the
// fused MATCH ... WITH aggregate's primary and secondary MATCH too), every
// other clause through all of its expressions, predicates and patterns.
void collect_clause_parameters(const Clause& clause, ParameterNames& names);

// The valid-time context's expression first, then each clause in order.
ParameterNames referenced_query_parameters(const CypherQuery& query);

// Fails with "Missing parameter: $name" for the smallest referenced name
// the caller did not supply.
Result<void> check_query_parameters(const CypherQuery& query, const ParamMap& supplied);

}  // namespace tessel::cypher
