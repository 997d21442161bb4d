// eval_scalar_function: the one entry point of every non-aggregate function
// call. The call's name was resolved to a FunctionId when it was parsed
// (aliases folded in); dispatch switches on it and hands the call to its
// family (string, numeric, temporal, graph, collection, spatial, time
// series, vector, embedding, utility). A name that is no function fails
// with "Unknown function: {name}".
#pragma once

#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/parser/function_id.h"

namespace tessel::cypher::exec {

// A parsed call: its stored FunctionId decides, or its name when the call
// was built without one.
Result<Value> eval_scalar_call(const ExecutionContext& ctx, const Expression::FunctionCall& call,
                               const BindingRow& row);

// `name` is the call's name as the parser stores it (ASCII letters folded to
// lower case). Functions evaluate their own arguments, in order and only as
// far as they need them; an argument's failure is the call's failure.
Result<Value> eval_scalar_function(const ExecutionContext& ctx, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row);
Result<Value> eval_scalar_function(const ExecutionContext& ctx, FunctionId id, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row);

}  // namespace tessel::cypher::exec
