// Constant folding before a clause runs over its rows: every sub-expression
// that needs no row (is_constant_expression) is evaluated once and replaced
// by its value. A sub-expression whose evaluation fails is left as it was, so
// the failure surfaces, unchanged, when a row evaluates it.
#pragma once

#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

Expression fold_constant_expression(const ExecutionContext& ctx, const Expression& expr);

// Folds the operands of a condition; an IN whose list became all literals
// turns into an InLiteralSet.
Predicate fold_predicate_constants(const ExecutionContext& ctx, const Predicate& pred);

}  // namespace tessel::cypher::exec
