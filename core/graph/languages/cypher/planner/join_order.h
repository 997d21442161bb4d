// The fallback sort key of the join-order pass: within a run of MATCH
// clauses, the clauses whose every pattern is pinned to one node by an `id`
// equality come first, the others keep their written order after them.
#pragma once

#include <cstddef>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {

// Compares by `unanchored` (clear first), then by position.
struct JoinOrderKey {
  bool unanchored = false;
  std::size_t position = 0;
  friend auto operator<=>(const JoinOrderKey&, const JoinOrderKey&) = default;
};

// A pattern is anchored when its first node element, or failing that its
// last, tests the property "id" (exactly that spelling) for equality with a
// literal or a parameter. A clause is anchored when it has patterns and all
// of them are. Fails as an internal error for a position that does not hold
// a MATCH clause.
Result<JoinOrderKey> join_order_key(const std::vector<Clause>& clauses, std::size_t position);

struct PassContext;

// The join-order pass over MATCH clauses: every run of two or more adjacent
// MATCH clauses (not OPTIONAL MATCH) without path assignments is put in
// `join_order_key` order, id-anchored clauses first, ties in written order.
// A run is left as written when one of its clauses carries a WHERE or an
// inline property value that reads another variable, since moving it could
// read that variable before it is bound. The graph keeps no per-label
// statistics cache, so the ordering never rests on row estimates.
void reorder_match_clauses(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
