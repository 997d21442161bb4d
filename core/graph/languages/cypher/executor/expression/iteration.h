// Index access, slices, list comprehensions, quantifiers and reduce(). The
// kinds that bind an iteration variable bind it on a copy of the row per
// element; the caller's row never changes.
#pragma once

#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {

Result<Value> evaluate_index_expression(const ExecutionContext& ctx, const Expression::IndexAccess& e,
                                        const BindingRow& row);
// container[index] for an evaluated container and index.
Result<Value> evaluate_index_access(const Value& container, const Value& index);
Result<Value> evaluate_list_slice(const ExecutionContext& ctx, const Expression::ListSlice& e, const BindingRow& row);
Result<Value> evaluate_list_comprehension(const ExecutionContext& ctx, const Expression::ListComprehension& e,
                                          const BindingRow& row);
Result<Value> evaluate_quantified_list(const ExecutionContext& ctx, const Expression::QuantifiedList& e,
                                       const BindingRow& row);
Result<Value> evaluate_reduce(const ExecutionContext& ctx, const Expression::Reduce& e, const BindingRow& row);

}  // namespace tessel::cypher::exec
