// RETURN and WITH projection: star expansion, the aggregation and plain
// paths, DISTINCT, HAVING, and WITH's narrowing of entity bindings.
#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/parallel/parallel_routines.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Rows from this many on are projected on the query worker pool.
constexpr std::size_t kParallelProjectionRows = 4096;

bool is_star_item(const ReturnItem& item) { return item.expression.kind() == ExprKind::Star && !item.alias; }

bool is_hidden_name(const std::string& name) {
  return (name.size() >= 2 && name[0] == '_' && name[1] == '_') || (!name.empty() && name[0] == kHiddenKeyPrefix);
}

// `*` becomes one item per name bound in the first row: value bindings, then
// nodes, relationships and paths; hidden names and explicit columns left out.
std::vector<ReturnItem> expand_star(const std::vector<ReturnItem>& items, const BindingRow& first) {
  absl::flat_hash_set<std::string> explicit_names;
  for (const ReturnItem& item : items)
    if (!is_star_item(item)) explicit_names.insert(item_column_name(item));
  std::vector<ReturnItem> out;
  absl::flat_hash_set<std::string> produced;
  auto add = [&](const std::string& name) {
    if (is_hidden_name(name) || explicit_names.contains(name) || !produced.insert(name).second) return;
    out.push_back(ReturnItem{Expression(E::Variable{name}), name, std::nullopt});
  };
  for (const ReturnItem& item : items) {
    if (!is_star_item(item)) {
      out.push_back(item);
      continue;
    }
    for (const auto& [name, v] : first.values) add(name);
    for (const auto& [name, n] : first.nodes) add(name);
    for (const auto& [name, r] : first.relationships) add(name);
    for (const auto& [name, p] : first.paths) add(name);
  }
  return out;
}

Result<void> project_row(const ExecutionContext& ctx, const std::vector<std::string>& columns,
                         const std::vector<Expression>& folded, const std::vector<std::string>& carried_names,
                         BindingRow& row) {
  std::vector<std::pair<std::string, Value>> values;
  values.reserve(folded.size() + carried_names.size());
  BindingRow projected;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, folded[i], row));
    row_set_value(projected, columns[i], std::move(v));
  }
  for (const std::string& name : carried_names) {
    if (value_binding_lookup(projected, name)) continue;
    if (const Value* v = value_binding_lookup(row, name)) row_set_value(projected, name, *v);
  }
  row.values = std::move(projected.values);
  return {};
}

Result<void> project_rows(const ExecutionContext& ctx, const std::vector<std::string>& columns,
                          const std::vector<Expression>& folded, const std::vector<std::string>& carried_names,
                          std::vector<BindingRow>& rows) {
  if (rows.size() < kParallelProjectionRows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));  // the pipeline checked before the clause
      TESSEL_TRY(project_row(ctx, columns, folded, carried_names, rows[i]));
    }
    return {};
  }
  QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  return parallel_try_for_each(rows, failure, [&](BindingRow& row) -> Result<void> {
    return project_row(ctx, columns, folded, carried_names, row);
  });
}

bool has_window_item(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.kind() == ExprKind::WindowFunction) return true;
  return false;
}

template <class Binding>
void narrow(std::vector<std::pair<std::string, Binding>>& list,
            const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, Binding>> out;
  for (const auto& [output, source] : pairs) {
    for (const auto& [name, binding] : list)
      if (name == source) {
        out.emplace_back(output, binding);
        break;
      }
  }
  list = std::move(out);
}

}  // namespace

Result<RowSet> project_return(const ExecutionContext& ctx, const ReturnClause& clause, RowSet rows,
                              const std::vector<std::string>& carried_names) {
  const ReturnClause* effective = &clause;
  ReturnClause expanded;
  bool has_star = false;
  for (const ReturnItem& item : clause.items) has_star |= is_star_item(item);
  if (has_star && !rows.rows.empty()) {
    expanded = clause;
    expanded.items = expand_star(clause.items, rows.rows.front());
    effective = &expanded;
  }
  const std::vector<ReturnItem>& items = effective->items;

  bool has_aggregate = false;
  for (const ReturnItem& item : items) has_aggregate |= has_aggregate_call(item.expression);
  if (has_window_item(items)) {
    return GraphError::execution("Window functions (row_number, rank, dense_rank) are not supported yet");
  } else if (has_aggregate) {
    AggregateOutput out = TESSEL_TRY(run_materialized_aggregate(ctx, *effective, rows.rows));
    rows.rows = std::move(out.rows);
    rows.columns = std::move(out.columns);
  } else {
    rows.columns.clear();
    for (const ReturnItem& item : items) rows.columns.push_back(item_column_name(item));
    if (effective->lazy_eligible && !effective->distinct && !effective->having) {
      rows.deferred_items = items;
      return rows;
    }
    std::vector<Expression> folded;
    folded.reserve(items.size());
    for (const ReturnItem& item : items) folded.push_back(fold_constant_expression(ctx, item.expression));
    TESSEL_TRY(project_rows(ctx, rows.columns, folded, carried_names, rows.rows));
    if (effective->distinct) keep_distinct(rows.rows, rows.columns);
  }
  // HAVING reads aggregates by their alias or by the call itself: the
  // aggregation bound each result under both.
  if (effective->having) return apply_where_to_rows(ctx, *effective->having, std::move(rows));
  return rows;
}

Result<RowSet> project_with(const ExecutionContext& ctx, const WithClause& clause, RowSet rows) {
  ReturnClause as_return;
  as_return.items = clause.items;
  as_return.distinct = clause.distinct;
  as_return.group_limit_hint = clause.group_limit_hint;
  RowSet out = TESSEL_TRY(project_return(ctx, as_return, std::move(rows), {}));

  bool keeps_all = false;
  for (const ReturnItem& item : clause.items) keeps_all |= item.expression.kind() == ExprKind::Star;
  if (!keeps_all) {
    std::vector<std::pair<std::string, std::string>> pairs;  // (output name, source variable)
    for (const ReturnItem& item : clause.items)
      if (const auto* v = item.expression.as<E::Variable>()) pairs.emplace_back(item.alias.value_or(v->name), v->name);
    for (BindingRow& row : out.rows) {
      narrow(row.nodes, pairs);
      narrow(row.relationships, pairs);
      narrow(row.paths, pairs);
    }
  }
  if (clause.where_clause) out = TESSEL_TRY(apply_where_to_rows(ctx, clause.where_clause->predicate, std::move(out)));
  // Aggregate results read back by their key end with the WITH that made them.
  for (BindingRow& row : out.rows)
    std::erase_if(row.values,
                  [](const auto& entry) { return !entry.first.empty() && entry.first[0] == kHiddenKeyPrefix; });
  return out;
}

}  // namespace tessel::cypher::exec
