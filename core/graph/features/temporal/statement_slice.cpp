#include "graph/features/temporal/statement_slice.h"

#include <fmt/format.h>

#include <cctype>

#include "datatypes/date.h"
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

std::optional<cypher::exec::ValidTimeEcho> statement_echo(const cypher::CypherQuery& plan, const DirGraph* graph,
                                                          const std::optional<StatementSlice>& slice) {
  if (!plan.context || plan.context->refusal || graph == nullptr) return std::nullopt;
  const cypher::StatementContext& context = *plan.context;
  cypher::exec::ValidTimeEcho echo;
  for (char c : context.axis) echo.axis.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (const auto* skipped = std::get_if<cypher::ContextOrigin::Skipped>(&context.origin.data)) {
    echo.source = "skipped:" + skipped->reason;
  } else if (std::holds_alternative<cypher::ContextOrigin::Default>(context.origin.data)) {
    echo.source = "default";
  } else {
    echo.source = context.instant ? "explicit" : "all";
  }
  echo.session_version = graph->version;
  if (!context.instant) {
    if (graph->validity.empty()) return std::nullopt;
    echo.instant = "all";
    echo.route = "plain";
    return echo;
  }
  if (!slice || !slice->hidden) return std::nullopt;
  if (const auto* ts = std::get_if<Timestamp>(&slice->instant.data())) {
    echo.instant = format_timestamp_text(*ts);
  } else if (const auto* d = std::get_if<Date>(&slice->instant.data())) {
    echo.instant = format_date_text(*d);
  }
  for (const auto& entry : graph->validity.node_configs) echo.targets.push_back(entry.first);
  for (const auto& entry : graph->validity.edge_configs) echo.targets.push_back(entry.first);
  echo.hidden = slice->hidden->hidden;
  echo.endpoint_invalid = slice->hidden->endpoint_invalid;
  std::uint64_t hidden = slice->hidden->endpoint_invalid;
  for (const auto& entry : echo.hidden) hidden += entry.second;
  echo.route = hidden == 0 ? "plain" : "guarded";
  return echo;
}

}  // namespace tessel::temporal
