// eval_scalar_function: the one entry point of every non-aggregate function
// call. It asks the function families in a fixed order (string, numeric,
// temporal, graph, collection, spatial, time series, vector, embedding,
// utility); the first family that recognises the name answers, and a name no
// family recognises fails with "Unknown function: {name}". A family that
// recognised the name and failed does not fall through to later families.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// What a family answers: none when the name is not one of its functions,
// else the function's value or failure. Functions evaluate their own
// arguments, in order and only as far as they need them; an argument's
// failure is the call's failure.
using FamilyOutcome = std::optional<Result<Value>>;
using FunctionFamily = FamilyOutcome (*)(const ExecutionContext& ctx, std::string_view name,
                                         const std::vector<Expression>& args, const BindingRow& row);

// `name` is the call's name as the parser stored it (ASCII letters folded to
// lower case).
Result<Value> eval_scalar_function(const ExecutionContext& ctx, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row);

// The utility family's part that refuses aggregates reaching dispatch
// outside RETURN or WITH.
FamilyOutcome eval_aggregate_refusal(const ExecutionContext& ctx, std::string_view name,
                                     const std::vector<Expression>& args, const BindingRow& row);

}  // namespace tessel::cypher::exec
