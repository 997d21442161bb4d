// `MATCH (a:A), (b:B)-[:R]->(c) RETURN count(*)`: comma patterns that share
// no variable and no WHERE across them join every row of one with every row
// of the others, so the count of the joined rows is the product of each
// pattern's own count, made without joining a row.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The one row of the RETURN after the opening MATCH at `at` (the statement's
// last clause, a lone count(*), or count(v) of a variable the patterns
// bind), counted as the product of the patterns' counts. None when the
// statement has another shape, two patterns share a variable or both hold
// relationships (a relationship is used once per joined row), a pattern
// names a path, or the joined rows would cross the row or work budget (the
// join then refuses as it does).
Result<std::optional<RowSet>> run_product_count(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                std::size_t at);

}  // namespace tessel::cypher::exec
