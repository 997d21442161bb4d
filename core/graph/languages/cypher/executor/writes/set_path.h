// Nested SET paths: SET n.p.k = v and SET n.p[i] = v rebuild the whole value
// of property p with one place inside it replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// One evaluated step: a map key or a list index.
using SetPathStep = std::variant<std::string, std::int64_t>;

// Steps in written order; an index must evaluate to an integer.
Result<std::vector<SetPathStep>> evaluate_set_path(const ExecutionContext& ctx, const BindingRow& row,
                                                   const std::vector<PathSegment>& path);

// The new value of the whole property. Null stands for an empty map under a
// key step; lists never grow; a negative index counts from the end.
Result<Value> set_at_path(const Value& current, std::string_view property, const std::vector<SetPathStep>& steps,
                          Value value);

}  // namespace tessel::cypher::exec
