// The general routes of EXISTS, COUNT { } and pattern comprehensions: the
// patterns run against the row as a MATCH that extends it, with the WHERE
// applied to each extension. EXISTS is true as soon as one extension passes.
// Any failure (a time-out, a cancellation, a missing parameter, a budget) is
// the expression's failure, never false, 0 or an empty list.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

Result<bool> exists_by_matcher(const ExecutionContext& ctx, const Predicate& exists, const BindingRow& row);

// COUNT { }: the number of ways the patterns extend the row (after the
// WHERE); 0 when they do not match.
Result<std::int64_t> count_by_matcher(const ExecutionContext& ctx, const Expression& count, const BindingRow& row);

// [pattern WHERE ... | expression]: the expression once per extension of
// the row, in match order.
Result<Value> comprehend_by_matcher(const ExecutionContext& ctx, const Expression& comprehension,
                                    const BindingRow& row);

// Installs the routes on a context whose reader is graph-backed. An EXISTS
// or COUNT { } of one typed hop from a node of the row, (n)-[:T]->(:L), reads
// that node's adjacency. Under a work budget below twice the relationships
// EXISTS runs the matcher, and COUNT { } is expanded for its first 64 rows,
// after which every node's count comes from one pass over the relationships,
// kept for the rest of the statement.
void install_exists_route(ExecutionContext& ctx);

}  // namespace tessel::cypher::exec
