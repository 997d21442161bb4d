/*
 * Walks the return items and copies each aggregate value from its canonical key to its column
 * name, leaving the entry under the key in place.
 */
#include "graph/languages/cypher/executor/expression/format.h"

#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {

void bind_aggregate_aliases(std::vector<BindingRow>& rows, const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (!has_aggregate_call(item.expression)) continue;
    std::string name = item.alias ? *item.alias : exec::format_expression(item.expression);
    std::string key = canonical_expression_key(item.expression);
    if (name == key) continue;
    for (BindingRow& row : rows) {
      // Also settles duplicate column names: the first item to bind the name wins.
      if (row_value(row, name)) continue;
      if (const Value* v = row_value(row, key)) row_set_value(row, name, *v);
    }
  }
}

}  // namespace tessel::cypher::exec
