// SHOW INDEXES, SHOW CONSTRAINTS and SHOW ONTOLOGY: what a graph has
// installed or declared, under fixed columns.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"

namespace tessel::cypher::exec {

Result<RowSet> show_indexes(const ExecutionContext& ctx);
Result<RowSet> show_constraints(const ExecutionContext& ctx);
Result<RowSet> show_ontology(const ExecutionContext& ctx);

}  // namespace tessel::cypher::exec
