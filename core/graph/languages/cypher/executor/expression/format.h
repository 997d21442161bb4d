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
// Callers in this namespace must qualify format_expression: the parser has a
// function of the same name (its own text form) in the enclosing namespace.
#pragma once

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

std::string format_expression(const Expression& e);
std::string format_predicate_display(const Predicate& p);

std::string canonical_expression_key(const Expression& e);

// After a projection with aggregates: each aggregate item's value, stored
// under its canonical key, is also bound under the item's column name (its
// alias, else its display text) unless the row already binds that name.
void bind_aggregate_aliases(std::vector<BindingRow>& rows, const std::vector<ReturnItem>& items);

}  // namespace tessel::cypher::exec
