// Labels and relationship types written as parameters (MATCH (n:$label),
// -[:$type]->, CREATE (n:$label), SET n:$label, REMOVE n:$label, WHERE
// n:$label). The parser leaves a "$name" placeholder and a parameter record;
// before planning, each prepared query gets the call's string values written
// into place and the records emptied, so everything later sees static names.
#pragma once

#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

// Substitutes every label and type parameter of the clauses and checks that
// every $param of an inline property map of a MATCH-style pattern is
// supplied. The first failure is a Cypher execution error without position;
// the clauses may then be partly rewritten and must be discarded.
Result<void> resolve_dynamic_labels(std::vector<Clause>& clauses, const ParamMap& params);

// The string value of parameter `name`, or the failure for a missing or
// non-string parameter.
Result<std::string> resolve_label_param(const ParamMap& params, const std::string& name);

}  // namespace tessel::cypher
