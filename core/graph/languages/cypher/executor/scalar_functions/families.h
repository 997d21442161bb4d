// The function families dispatch hands a call to, and the small helpers
// their functions share. Each family answers only the FunctionIds of its
// group; `name` is the call's name as written (lower case), which a few
// messages repeat.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/parser/function_id.h"

namespace tessel::cypher::exec {

using Args = std::vector<Expression>;

Result<Value> eval_string_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                   const BindingRow& row);
Result<Value> eval_text_similarity_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                            const BindingRow& row);
Result<Value> eval_numeric_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row);
Result<Value> eval_temporal_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                     const BindingRow& row);
Result<Value> eval_graph_function(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row);
Result<Value> eval_collection_function(const ExecutionContext& ctx, FunctionId id, std::string_view name,
                                       const Args& args, const BindingRow& row);
Result<Value> eval_vector_function(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row);
Result<Value> eval_timeseries_function(const ExecutionContext& ctx, FunctionId id, std::string_view name,
                                       const Args& args, const BindingRow& row);
Result<Value> eval_retrieval_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                      const BindingRow& row);
Result<Value> eval_utility_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row);

inline GraphError function_error(std::string message) { return GraphError::execution(std::move(message)); }

// "{name}() requires at least one argument", with the name as written.
inline GraphError missing_argument(std::string_view name) {
  return function_error(fmt::format("{}() requires at least one argument", name));
}

// A String and Null as they are; any other value as its display text.
Value text_reading(Value v);
// An argument evaluated and read as text.
Result<Value> text_argument(const ExecutionContext& ctx, const Expression& e, const BindingRow& row);

}  // namespace tessel::cypher::exec
