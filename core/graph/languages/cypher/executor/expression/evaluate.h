// Expression evaluation over one row: the single evaluator of the query
// language. Projections, ORDER BY keys, aggregate arguments, UNWIND sources,
// write clauses, WHERE operands and every scalar function end here.
//
// Re-entrant and lock-free: worker threads of one query evaluate different
// rows at once, sharing the context and the graph. The first failure of any
// sub-expression ends evaluation and is handed up unchanged; a failure is
// never turned into Null or false on the way. Kinds that bind iteration
// variables work on copies of the row; the caller's row never changes.
#pragma once

#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {

Result<Value> evaluate_expression(const ExecutionContext& ctx, const Expression& expr, const BindingRow& row);

// A WHERE condition over one row: true, false or unknown.
Result<Tri> evaluate_predicate(const ExecutionContext& ctx, const Predicate& pred, const BindingRow& row);

// `v IN list` in three-valued logic: true on an equal item, unknown when an
// item (or `list_has_null`) leaves it open, false otherwise; a null `v` is
// false only against an empty list without nulls.
Tri list_membership(const Value& v, const ValueList& list, bool list_has_null);

// variable.key against the row: node bindings first, then relationship,
// path and value bindings. Never fails; whatever cannot be found is Null.
Value evaluate_property_access(const ExecutionContext& ctx, std::string_view variable, std::string_view key,
                               const BindingRow& row);

// The same read on `graph` outside a query's run (a view projecting its rows
// later): relationship bindings are checked against `registry` when there is
// one, as a running query checks them against its own.
Value binding_property(const GraphReader* graph, const IdentityRegistry* registry, std::string_view variable,
                       std::string_view key, const BindingRow& row);

// expr.key where expr is not a plain variable, by the kind of its value.
Value property_of_value(const ExecutionContext& ctx, const Value& value, std::string_view key);

// Reads `key` from a text that holds a map literal ("{a: 1, b: 'x'}");
// none when the text is no map text or has no such key.
std::optional<Value> map_text_property(std::string_view text, std::string_view key);

using cypher::has_aggregate_call;
using cypher::is_aggregate_function_name;

}  // namespace tessel::cypher::exec
