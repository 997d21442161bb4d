// Two texts of an expression, for two different jobs:
//
//   format_expression        the display text: the column name of an
//                            unaliased RETURN or WITH item and the expression
//                            text of EXPLAIN. Lossy on purpose: CASE shows as
//                            "CASE", parentheses and quotes are dropped, so
//                            (1 + 2) * 3 and 1 + 2 * 3 read alike.
//   canonical_expression_key the identity of an expression: two expressions
//                            get the same key exactly when their trees are
//                            equal. Aggregate results are stored and read back
//                            under it, and ORDER BY and duplicate-column checks
//                            compare expressions by it. Never shown to users.
//
// The parser, the planner and the executor all name result columns, so the
// naming lives here, beside the trees it reads.
#pragma once

#include <string>
#include <string_view>

#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher {

std::string format_expression(const Expression& e);
std::string format_predicate_display(const Predicate& p);

std::string canonical_expression_key(const Expression& e);

// The column name of a RETURN or WITH item: its alias, else the display text.
std::string item_column_name(const ReturnItem& item);

// Whether `lower_case_name` is one of the 16 aggregate functions.
bool is_aggregate_function_name(std::string_view lower_case_name);

// Whether the expression is an aggregate: a call of one of the aggregate
// functions, or an expression that contains one where it makes the whole
// aggregating: in operands of arithmetic, lists, maps, index and slice, CASE
// results, a comprehension's source or projection, comparisons, IN and the
// text tests; not inside comprehension filters, a CASE operand or its
// conditions, null tests, AND, OR, XOR, NOT, quantifiers, reduce(), window
// functions or subqueries.
bool has_aggregate_call(const Expression& expr);

}  // namespace tessel::cypher
