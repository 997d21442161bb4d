#include "graph/languages/cypher/executor/pipeline/valid_at_join.h"

#include <algorithm>

#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher::exec {
namespace {

constexpr std::uint64_t kVtCountCheckStride = 4096;

// The row's instant; none for a value that is no date or date-time and for
// an evaluation error (the generic route then reports it).
std::optional<temporal::ValidInstant> vt_row_instant(const ExecutionContext& ctx, const ValidAtJoin& join,
                                                     const BindingRow& row) {
  Result<Value> v = evaluate_expression(ctx, join.instant, row);
  if (!v.ok() || v->is_null()) return std::nullopt;
  return temporal::instant_from_value(*v);
}

void vt_add_column(RowSet& rows, const std::string& name) {
  if (std::find(rows.columns.begin(), rows.columns.end(), name) == rows.columns.end()) rows.columns.push_back(name);
}

// The MATCH and its WHERE over the incoming rows, as written; a counting
// join gives each matched row the count 1.
Result<RowSet> vt_generic_route(const ExecutionContext& ctx, const ValidAtJoin& join, RowSet input) {
  RowSet rows = TESSEL_TRY(run_match_clause(ctx, join.match_clause, std::move(input), nullptr));
  rows = TESSEL_TRY(apply_where_to_rows(ctx, join.where_clause.predicate, std::move(rows)));
  if (join.count_alias) {
    for (BindingRow& row : rows.rows) row_set_value(row, *join.count_alias, Value(std::int64_t{1}));
    vt_add_column(rows, *join.count_alias);
  }
  return rows;
}

// A MATCH of the bare labelled node, nothing else.
bool vt_counts_bare_nodes(const ValidAtJoin& join) {
  const MatchClause& m = join.match_clause;
  if (m.patterns.size() != 1 || m.patterns[0].elements.size() != 1 || !m.path_assignments.empty()) return false;
  const NodePattern* n = m.patterns[0].elements[0].node();
  return n != nullptr && !n->properties && n->extra_labels.empty() && !n->alt_labels && n->label_params.empty();
}

// The count route: one row per incoming row with the label's valid-node
// count at its instant (rows whose count is 0 give none); none when some
// row's count cannot be read from the index.
Result<std::optional<RowSet>> vt_count_route(const ExecutionContext& ctx, const DirGraph& g, const ValidAtJoin& join,
                                             const RowSet& input) {
  RowSet out;
  out.columns = input.columns;
  vt_add_column(out, *join.count_alias);
  std::uint64_t step = 0;
  for (const BindingRow& row : input.rows) {
    if (step++ % kVtCountCheckStride == 0) TESSEL_TRY(check_deadline(ctx));
    auto at = vt_row_instant(ctx, join, row);
    if (!at) return std::optional<RowSet>();
    auto count = temporal::valid_at_join_endpoints(g, join.label, *at);
    if (!count) return std::optional<RowSet>();
    if (*count == 0) continue;
    BindingRow extended = row;
    row_set_value(extended, *join.count_alias, Value(static_cast<std::int64_t>(*count)));
    out.rows.push_back(std::move(extended));
  }
  return std::optional<RowSet>(std::move(out));
}

void vt_append_bindings(BindingRow& row, const BindingRow& match) {
  for (const auto& [name, node] : match.nodes) row_set_node(row, name, node);
  for (const auto& [name, rel] : match.relationships) {
    bool replaced = false;
    for (auto& entry : row.relationships)
      if (entry.first == name) {
        entry.second = rel;
        replaced = true;
      }
    if (!replaced) row.relationships.emplace_back(name, rel);
  }
  for (const auto& [name, path] : match.paths) row_set_path(row, name, path);
  for (const auto& [name, value] : match.values) row_set_value(row, name, value);
}

// The row route: the MATCH once, then per incoming row the matched nodes
// valid at its instant; none when some row's instant does not read.
Result<std::optional<RowSet>> vt_row_route(const ExecutionContext& ctx, const DirGraph& g, const ValidAtJoin& join,
                                           const RowSet& input) {
  const RowSet matched = TESSEL_TRY(run_match_clause(ctx, join.match_clause, RowSet{}, nullptr));
  std::vector<std::uint32_t> nodes;
  nodes.reserve(matched.rows.size());
  for (const BindingRow& row : matched.rows) {
    auto n = row_node(row, join.var);
    if (!n) return std::optional<RowSet>();
    nodes.push_back(*n);
  }
  RowSet out;
  out.columns = input.columns;
  for (const std::string& c : matched.columns) vt_add_column(out, c);
  if (join.count_alias) vt_add_column(out, *join.count_alias);
  std::optional<temporal::ValidInstant> previous;
  std::shared_ptr<const temporal::ValidTimeMask> compiled;
  std::uint64_t step = 0;
  for (const BindingRow& row : input.rows) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    auto at = vt_row_instant(ctx, join, row);
    if (!at) return std::optional<RowSet>();
    if (!previous || !(*previous == *at)) {
      previous = at;
      // An index that cannot answer (an unreadable bound among them) sends
      // the join to the route that reports what valid_at() reports.
      compiled = temporal::label_valid_mask(g, join.label, *at);
      if (!compiled) return std::optional<RowSet>();
    }
    auto admits = [&](std::uint32_t n) { return compiled->node_visible(n); };
    if (join.count_alias) {
      std::int64_t count = 0;
      for (std::uint32_t n : nodes) {
        TESSEL_TRY(check_deadline_sampled(ctx, step++));
        if (admits(n)) ++count;
      }
      if (count == 0) continue;
      BindingRow extended = row;
      row_set_value(extended, *join.count_alias, Value(count));
      out.rows.push_back(std::move(extended));
      continue;
    }
    RowSet fresh;
    fresh.columns = out.columns;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, step++));
      if (!admits(nodes[i])) continue;
      TESSEL_TRY(check_row_budget(*ctx.budget, out.rows.size() + fresh.rows.size(), 1, "MATCH join"));
      BindingRow extended = row;
      vt_append_bindings(extended, matched.rows[i]);
      fresh.rows.push_back(std::move(extended));
    }
    if (join.residual) fresh = TESSEL_TRY(apply_where_to_rows(ctx, *join.residual, std::move(fresh)));
    for (BindingRow& r : fresh.rows) out.rows.push_back(std::move(r));
  }
  return std::optional<RowSet>(std::move(out));
}

}  // namespace

Result<RowSet> run_valid_at_join(const ExecutionContext& ctx, const ValidAtJoin& join, RowSet input) {
  if (input.rows.empty()) return input;
  const DirGraph* g = dir_graph_of(ctx);
  // A statement read through a valid-time context sees its own instant
  // everywhere: the join then runs as written.
  if (g == nullptr || ctx.valid_mask || ctx.valid_instant) return vt_generic_route(ctx, join, std::move(input));
  auto declared = g->validity.node_configs.find(join.label);
  if (declared == g->validity.node_configs.end() || secondary_label_members(*g, name_key(join.label)) != nullptr)
    return vt_generic_route(ctx, join, std::move(input));
  const temporal::TemporalConfig& config = declared->second;
  if (join.named_bounds &&
      (join.named_bounds->first != config.valid_from || join.named_bounds->second != config.valid_to))
    return vt_generic_route(ctx, join, std::move(input));
  if (join.count_alias && !join.residual && vt_counts_bare_nodes(join)) {
    std::optional<RowSet> counted = TESSEL_TRY(vt_count_route(ctx, *g, join, input));
    if (counted) return std::move(*counted);
  }
  std::optional<RowSet> joined = TESSEL_TRY(vt_row_route(ctx, *g, join, input));
  if (joined) return std::move(*joined);
  return vt_generic_route(ctx, join, std::move(input));
}

}  // namespace tessel::cypher::exec
