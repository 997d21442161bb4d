#include "graph/features/temporal/statement_slice.h"

#include <fmt/format.h>

#include "graph/features/temporal/valid_slice.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"

namespace tessel::temporal {

Result<std::optional<StatementSlice>> statement_slice(const cypher::exec::ExecutionContext& ctx,
                                                      const cypher::CypherQuery& plan) {
  if (!plan.context || !plan.context->instant || plan.context->refusal) return std::nullopt;
  const DirGraph* g = cypher::exec::dir_graph_of(ctx);
  if (g == nullptr || g->validity.empty()) return std::nullopt;
  const Value value =
      TESSEL_TRY(cypher::exec::evaluate_expression(ctx, *plan.context->instant, cypher::exec::BindingRow{}));
  auto at = instant_from_value(value);
  if (!at)
    return GraphError::execution(
        fmt::format("FOR VALID_TIME AS OF expects a date or a datetime, got {}", builtin_value_type_name(value)));
  // A text instant reads as the date or date-time it spells.
  Value instant = at->nanos_of_day
                      ? Value(Timestamp{at->date, static_cast<std::uint32_t>(*at->nanos_of_day / 1'000'000'000ULL),
                                        static_cast<std::uint32_t>(*at->nanos_of_day % 1'000'000'000ULL)})
                      : Value(at->date);
  ValidSliceView view = TESSEL_TRY(valid_slice_view(*g, *at));
  return std::optional(StatementSlice{std::move(instant), std::move(view.graph), std::move(view.hidden)});
}

}  // namespace tessel::temporal
