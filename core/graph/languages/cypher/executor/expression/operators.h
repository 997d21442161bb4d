// The value operators of evaluate_expression applied to operands already
// evaluated, for the callers that evaluate the operands themselves (the
// fused node scans' compiled forms) and must give the same values and
// errors.
#pragma once

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// An arithmetic operator (Add, Subtract, Multiply, Divide, Modulo or
// Concat): `+` and `||` charge what they build against the query's clock.
Result<Value> apply_arithmetic(const ExecutionContext& ctx, ExprKind op, const Value& left, const Value& right);

// Unary minus: an integer or a float negated, the smallest integer refused,
// anything else Null.
Result<Value> evaluate_negate(const Value& v);

}  // namespace tessel::cypher::exec
