// Evaluation order of WHERE conditions: the operands of AND and OR are put
// cheaper first, by a fixed cost model of the condition's operators and the
// functions it calls, so a cheap test can decide a row before an expensive
// one runs. Operands are swapped only when neither can fail (a deadline or a
// budget aside): then the order cannot change what the condition answers or
// whether it fails.
#pragma once

#include <cstdint>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

std::uint32_t expression_cost(const Expression& e);
std::uint32_t predicate_cost(const Predicate& p);
// The condition with the operands of its ANDs and ORs in cost order.
Predicate order_predicate_operands(Predicate p);

void reorder_predicates_by_cost(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
