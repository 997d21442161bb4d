#include "graph/features/temporal/statement_slice.h"

#include <fmt/format.h>

#include <cctype>

#include "datatypes/date.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/deep_visit.h"
#include "graph/languages/cypher/planner/guard_template.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::temporal {
namespace {

using C = cypher::Clause;
using F = cypher::exec::FunctionId;

// Functions that read beyond the element they are given: a node's whole
// relationship lists, or a store's whole corpus. text_bm25 reads through
// the mask: its statistics count the documents the instant admits.
bool vt_reads_past_the_mask(const cypher::Expression::FunctionCall& call) {
  std::string lower;
  for (char c : call.name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  switch (cypher::exec::resolve_function_id(lower)) {
    case F::Degree:
    case F::InDegree:
    case F::OutDegree:
    case F::ShortestPathLength:
    case F::TextScore: return true;
    default: return false;
  }
}

struct VtMaskCheck {
  bool ok = true;
  cypher::DeepVisitor visitor;

  VtMaskCheck() {
    visitor.on_expression = [this](const cypher::Expression& e) {
      if (const auto* f = e.as<cypher::Expression::FunctionCall>(); f && vt_reads_past_the_mask(*f)) ok = false;
    };
    visitor.on_clause = [this](const cypher::Clause& c) { check(c); };
  }

  void returns(const cypher::ReturnClause& r) {
    for (const cypher::ReturnItem& i : r.items) visitor.expression(i.expression);
    if (r.having) visitor.predicate(*r.having);
  }
  void withs(const cypher::WithClause& w) {
    for (const cypher::ReturnItem& i : w.items) visitor.expression(i.expression);
    if (w.where_clause) visitor.predicate(w.where_clause->predicate);
  }

  // The operators the visitor does not open are opened here; the ones that
  // read the graph their own way take the slice.
  void check(const cypher::Clause& c) {
    if (const auto* call = c.as<C::Call>();
        call && cypher::is_metadata_procedure(cypher::normalize_procedure_name(call->clause.procedure_name))) {
      // A metadata procedure describes the graph as it is stored, whatever
      // the instant: it reads past the mask by design.
    } else if (c.as<C::Call>() || c.as<C::LoadCsv>() || c.as<C::SpatialJoin>() || c.as<C::FusedValidAtJoin>()) {
      ok = false;
    } else if (const auto* k = c.as<C::FusedVectorScoreTopK>()) {
      // A vector score reads the element's own vector: the top-k ranks
      // the nodes the mask admits.
      visitor.expression(k->score_call);
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedTextBm25TopK>()) {
      // The BM25 top-k ranks the nodes the mask admits, with statistics
      // over their documents.
      visitor.expression(k->score_call);
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedNodeScanAggregate>()) {
      visitor.match(k->match_clause);
      if (k->where_predicate) visitor.predicate(*k->where_predicate);
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedNodeScanTopK>()) {
      visitor.match(k->match_clause);
      if (k->where_predicate) visitor.predicate(*k->where_predicate);
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedOrderByTopK>()) {
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedMatchReturnAggregate>()) {
      visitor.match(k->match_clause);
      returns(k->return_clause);
    } else if (const auto* k = c.as<C::FusedMatchWithAggregate>()) {
      visitor.match(k->match_clause);
      withs(k->with_clause);
      if (k->secondary_match) visitor.match(*k->secondary_match);
    } else if (const auto* k = c.as<C::FusedOptionalMatchAggregate>()) {
      visitor.match(k->match_clause);
      withs(k->with_clause);
    }
  }
};

// The normalised name of the first graph algorithm the plan calls.
std::optional<std::string> first_algorithm_call(const cypher::CypherQuery& plan) {
  std::optional<std::string> found;
  cypher::DeepVisitor v;
  v.on_clause = [&found](const cypher::Clause& c) {
    const auto* call = c.as<C::Call>();
    if (found || call == nullptr) return;
    std::string name = cypher::normalize_procedure_name(call->clause.procedure_name);
    if (cypher::is_algorithm_procedure(name)) found = std::move(name);
  };
  v.clauses(plan.clauses);
  return found;
}

// The guard's targets in its order: node targets, then relationship ones,
// each with the bounds it expects.
std::vector<GuardTarget> guard_targets_of(const cypher::GuardTemplate& guard) {
  std::vector<GuardTarget> out;
  for (const cypher::NodeGuard& n : guard.nodes)
    out.push_back(
        GuardTarget{DeclarationTarget{false, n.label, std::nullopt}, n.bounds.from, n.bounds.to, n.bounds.convention});
  for (const cypher::EdgeGuard& e : guard.edges)
    out.push_back(GuardTarget{DeclarationTarget{true, e.rel_type, e.source_type}, e.bounds.from, e.bounds.to,
                              e.bounds.convention});
  return out;
}

std::uint64_t hidden_total(const SliceHidden& hidden) {
  std::uint64_t total = hidden.endpoint_invalid;
  for (const auto& entry : hidden.hidden) total += entry.second;
  return total;
}

}  // namespace

std::optional<ValidTimeFilter> valid_time_filter(const cypher::GuardTemplate* guard, const ValidInstant& at,
                                                 const GuardPlan& plan) {
  if (guard == nullptr || guard->empty() || !plan.mask) return std::nullopt;
  ValidTimeFilter filter;
  filter.masks = plan.mask;
  filter.instant = at;
  return filter;
}

bool plan_reads_through_mask(const cypher::CypherQuery& plan) {
  VtMaskCheck check;
  check.visitor.clauses(plan.clauses);
  return check.ok;
}

Result<std::optional<StatementSlice>> statement_slice(const cypher::exec::ExecutionContext& ctx,
                                                      const cypher::CypherQuery& plan) {
  if (!plan.context || !plan.context->instant || plan.context->refusal) return std::nullopt;
  const DirGraph* g = cypher::exec::dir_graph_of(ctx);
  if (g == nullptr || g->validity.empty()) return std::nullopt;
  const Value value =
      TESSEL_TRY(cypher::exec::evaluate_expression(ctx, *plan.context->instant, cypher::exec::BindingRow{}));
  auto at = instant_from_value(value);
  if (!at) return GraphError::execution("FOR VALID_TIME AS OF: " + not_an_instant_text(value));
  // A text instant reads as the date or date-time it spells.
  Value instant = at->nanos_of_day
                      ? Value(Timestamp{at->date, static_cast<std::uint32_t>(*at->nanos_of_day / 1'000'000'000ULL),
                                        static_cast<std::uint32_t>(*at->nanos_of_day % 1'000'000'000ULL)})
                      : Value(at->date);
  if (plan_reads_through_mask(plan)) {
    const cypher::GuardTemplate* guard = plan.context->merged ? plan.context->merged->template_.get() : nullptr;
    // Every declaration decides whether anything is hidden at the instant;
    // the mask and the counts are those of the declarations the guard reaches.
    std::shared_ptr<const GuardPlan> graph_plan = TESSEL_TRY(plan_valid_time_guard(*g, *at));
    std::shared_ptr<const GuardPlan> guard_plan = graph_plan;
    if (guard != nullptr && !guard->empty())
      guard_plan = TESSEL_TRY(plan_valid_time_guard(*g, guard_targets_of(*guard), *at));
    std::optional<ValidTimeFilter> filter = valid_time_filter(guard, *at, *guard_plan);
    return std::optional(StatementSlice{std::move(instant), nullptr, filter ? filter->masks : nullptr,
                                        guard_plan->counts, hidden_total(*graph_plan->counts)});
  }
  auto view = valid_slice_view(*g, *at);
  if (!view.ok()) {
    // A graph algorithm runs on the slice: its failure names the call.
    if (auto name = first_algorithm_call(plan))
      return GraphError::execution(
          fmt::format("CALL {}() under FOR VALID_TIME AS OF: {}", *name, failure_message(view.error())));
    return std::move(view).error();
  }
  const ValidSlice& sliced = **view;
  const std::uint64_t graph_hidden = hidden_total(*sliced.hidden);
  return std::optional(StatementSlice{std::move(instant), sliced.graph, nullptr, sliced.hidden, graph_hidden});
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
  const std::uint64_t hidden = slice->graph_hidden;
  echo.slice = slice->graph != nullptr && hidden != 0;
  // The echo names the declarations the statement reaches, as its merged
  // guard names them; a statement that reaches none reads unguarded.
  const cypher::MergedGuard* merged = context.merged.get();
  if (merged == nullptr || merged->target_names.empty()) {
    echo.endpoint_invalid = 0;
    echo.route = "plain";
    return echo;
  }
  echo.targets = merged->target_names;
  const std::size_t node_targets = merged->template_ ? merged->template_->nodes.size() : 0;
  std::uint64_t hidden_nodes = 0;
  for (std::size_t i = 0; i < merged->target_names.size(); ++i) {
    const std::string& target = merged->target_names[i];
    auto it = slice->hidden->by_target.find(target);
    const std::uint64_t count = it == slice->hidden->by_target.end() ? 0 : it->second;
    echo.hidden[target] = count;
    if (i < node_targets) hidden_nodes += count;
  }
  // Relationships lost with an end: none when the statement reaches no
  // relationship type, or no label it reaches hides a node.
  const bool reaches_relationships = node_targets < merged->target_names.size();
  echo.endpoint_invalid = reaches_relationships && hidden_nodes != 0 ? slice->hidden->endpoint_invalid : 0;
  echo.route = hidden == 0 ? "plain" : "guarded";
  return echo;
}

}  // namespace tessel::temporal
