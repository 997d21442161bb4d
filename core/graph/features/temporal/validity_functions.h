// The Cypher functions over validity intervals: valid_at(entity, date
// [, from_field, to_field]), valid_during(entity, start, end [, from_field,
// to_field]) and valid_instant(). Bounds come from the entity type's
// declaration unless the call names them.
#pragma once

#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::temporal {

enum class ValidityFunction : std::uint8_t { At, During, Instant };

Result<Value> eval_validity_function(const cypher::exec::ExecutionContext& ctx, ValidityFunction which,
                                     const std::vector<cypher::Expression>& args, const cypher::exec::BindingRow& row);

}  // namespace tessel::temporal
