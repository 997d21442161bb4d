// The valid-at join: an UNWIND of instants followed by a MATCH of one label
// kept by `valid_at(n, instant)`, planned into one operator. The label's
// nodes are matched once and tested per distinct run of instants against
// its endpoint index; a join that only counts reads the counts from the
// index without touching a node. Whenever that route cannot serve (no
// usable declaration or index, an instant that does not read, a statement
// under a valid-time context), the MATCH and WHERE run as written.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

Result<RowSet> run_valid_at_join(const ExecutionContext& ctx, const ValidAtJoin& join, RowSet input);

}  // namespace tessel::cypher::exec
