// ORDER BY ... LIMIT k straight over an opening MATCH of single hops: the
// matches come as slot batches (no row per match), each one's sort keys are
// read from the node and relationship columns by slot, a bounded heap keeps
// the k best (keys, slots), and rows are bound for those k matches alone.
//
// It serves sort keys that are each a property of a pattern variable, read
// by the rules a row binding the variable reads it by: such a read cannot
// fail, so a match whose first key already loses to the heap's worst is
// dropped without its other keys being read. Ties keep the order the
// matches are found in, so the rows are the ones the full route keeps.
#pragma once

#include <optional>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The rows of the matches that the top-k `top` keeps of the MATCH's rows
// (with its folded WHERE, `where`), in its order, for `top` to project; none,
// with nothing run, when the MATCH or the keys are not of the shape above.
Result<std::optional<RowSet>> expansion_top_k_rows(const ExecutionContext& ctx, const MatchClause& match,
                                                   const Predicate* where, const Clause::FusedOrderByTopK& top);

}  // namespace tessel::cypher::exec
