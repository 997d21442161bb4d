// A LIMIT without ORDER BY after MATCH clauses: the rows are pulled through
// the clauses between the MATCH and the LIMIT a chunk at a time, and the
// matching stops once the LIMIT has its rows, instead of every clause
// running over every row before the cut. A closing RETURN DISTINCT takes
// its rows the same way, holding only the distinct ones.
//
// Every clause of such a tail makes the rows of each incoming row on its own
// and keeps their order (MATCH, OPTIONAL MATCH, WHERE, UNWIND, a WITH or a
// RETURN projecting each row), so the rows reach the cut in the order the
// clauses run one after another give them, and the rows kept are the first
// ones of that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

struct LimitTail {
  std::size_t match = 0;            // the MATCH the rows come from
  std::vector<std::size_t> stages;  // the clauses after it (and its WHERE) before the SKIP
  std::size_t cut = 0;              // the LIMIT, or the closing RETURN DISTINCT
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;  // none: a closing RETURN DISTINCT without one
};

// The tail from the MATCH at `match` (its WHERE, when `fused_where`, taken
// into it) to a LIMIT, or to a closing RETURN DISTINCT (whose rows are then
// the distinct ones alone, never every row), when the query streams and
// sets no max_work_units, every clause between makes each row's rows alone
// (a WITH DISTINCT keeps the first row of each key), and SKIP and LIMIT
// have counts they accept; none otherwise (the clauses then run as written).
Result<std::optional<LimitTail>> plan_limit_tail(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                 std::size_t match, bool fused_where);

// The rows the LIMIT leaves, with the columns the clauses give. `incoming`:
// the rows the MATCH extends (none for an opening MATCH).
Result<RowSet> run_limit_tail(const ExecutionContext& ctx, const std::vector<Clause>& clauses, const LimitTail& tail,
                              const Predicate* fused_where, RowSet incoming);

}  // namespace tessel::cypher::exec
