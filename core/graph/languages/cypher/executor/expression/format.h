// The executor's use of the display texts (parser/display_text.h), and the
// step that exposes aggregate values under their column names.
#pragma once

#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher::exec {

using cypher::canonical_expression_key;
using cypher::format_expression;
using cypher::format_predicate_display;

// After a projection with aggregates: each aggregate item's value, stored
// under its canonical key, is also bound under the item's column name (its
// alias, else its display text) unless the row already binds that name.
void bind_aggregate_aliases(std::vector<BindingRow>& rows, const std::vector<ReturnItem>& items);

}  // namespace tessel::cypher::exec
