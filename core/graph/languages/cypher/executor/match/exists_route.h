// The general route of an EXISTS condition: the condition's patterns run
// against the row as a MATCH that extends it, with the condition's WHERE
// applied to each extension; true as soon as one extension passes. Any
// failure (a time-out, a cancellation, a missing parameter, a budget) is the
// condition's failure, never false.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

Result<bool> exists_by_matcher(const ExecutionContext& ctx, const Predicate& exists, const BindingRow& row);

// Installs the route on a context whose reader is graph-backed.
void install_exists_route(ExecutionContext& ctx);

}  // namespace tessel::cypher::exec
