// Constant folding: before a clause evaluates an expression or a predicate
// row by row, every sub-expression whose value cannot depend on the row
// (literals, parameters, constant arithmetic and calls other than the random
// ones and aggregates) is evaluated once and replaced by a literal, and IN
// tests over lists that became constant turn into prepared literal sets.
//
// Folding never fails: a sub-expression whose evaluation fails stays as it
// was, so its error surfaces only when a row evaluates it. The input trees
// are only read; a cached plan can run again with other parameters.
#pragma once

#include <vector>

#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/membership_set.h"

namespace tessel::cypher::exec {

bool is_constant_expression(const Expression& expr);

Expression fold_constant_expression(const ExecutionContext& ctx, const Expression& expr);
Predicate fold_constant_predicate(const ExecutionContext& ctx, const Predicate& pred);

}  // namespace tessel::cypher::exec
