// RETURN and WITH projection: star expansion, the aggregation, window and
// plain paths, DISTINCT, HAVING, and WITH's narrowing of entity bindings.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <numeric>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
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

// `*` becomes one item per name bound in the first row, hidden names and
// explicit columns left out. With the planner's scope order the names come
// in the order the query brought them into scope, whatever route bound the
// row (a pattern may be bound from either end); names that order does not
// know follow, as the row stores them: value bindings, then nodes,
// relationships and paths.
std::vector<ReturnItem> expand_star(const std::vector<ReturnItem>& items, const BindingRow& first,
                                    const std::vector<std::string>* order) {
  absl::flat_hash_set<std::string> explicit_names;
  for (const ReturnItem& item : items)
    if (!is_star_item(item)) explicit_names.insert(item_column_name(item));
  std::vector<ReturnItem> out;
  absl::flat_hash_set<std::string> produced;
  auto add = [&](const std::string& name) {
    if (is_hidden_name(name) || explicit_names.contains(name) || !produced.insert(name).second) return;
    out.push_back(ReturnItem{Expression(E::Variable{name}), name, std::nullopt});
  };
  auto bound = [&first](const std::string& name) {
    return row_value(first, name) != nullptr || row_node(first, name).has_value() || row_edge(first, name) != nullptr ||
           row_has_path(first, name);
  };
  for (const ReturnItem& item : items) {
    if (!is_star_item(item)) {
      out.push_back(item);
      continue;
    }
    if (order != nullptr)
      for (const std::string& name : *order)
        if (bound(name)) add(name);
    for (const auto& [name, v] : first.values) add(name);
    for (const auto& [name, n] : first.nodes) add(name);
    for (const auto& [name, r] : first.relationships) add(name);
    for (const auto& [name, p] : first.paths) add(name);
  }
  return out;
}

// Per item, a reader of the property when the item is `v.key`: a row that
// binds `v` to a node then reads the key from the node type's columns, the
// answer the general evaluation gives, without looking the key up by name.
// One set per thread (the readers keep what they found of the columns).
using ItemReads = std::vector<std::optional<NodeColumnRead>>;

ItemReads property_item_reads(const ExecutionContext& ctx, const std::vector<Expression>& folded) {
  ItemReads reads(folded.size());
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  if (reader == nullptr) return reads;
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (const auto* p = folded[i].as<E::PropertyAccess>()) reads[i].emplace(reader->dir_graph(), p->property);
  return reads;
}

Result<Value> project_item(const ExecutionContext& ctx, const Expression& item, std::optional<NodeColumnRead>& read,
                           const BindingRow& row) {
  if (read) {
    const auto& p = *item.as<E::PropertyAccess>();
    if (auto node = row_node(row, p.variable)) return read->read(*node);
  }
  return evaluate_expression(ctx, item, row);
}

Result<void> project_row(const ExecutionContext& ctx, const std::vector<std::string>& columns,
                         const std::vector<Expression>& folded, const std::vector<std::string>& carried_names,
                         ItemReads& reads, BindingRow& row) {
  BindingRow projected;
  projected.values.reserve(folded.size() + carried_names.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    Value v = TESSEL_TRY(project_item(ctx, folded[i], reads[i], row));
    row_set_value(projected, columns[i], std::move(v));
  }
  for (const std::string& name : carried_names) {
    if (row_value(projected, name)) continue;
    if (const Value* v = row_value(row, name)) row_set_value(projected, name, *v);
  }
  row.values = std::move(projected.values);
  return {};
}

// Rows [begin, end) projected a batch at a time, each item a column; a batch
// whose columns some item does not answer is projected row by row, which
// raises the failure of its first failing row. False, with nothing done,
// when no item runs on columns.
Result<bool> project_in_batches(const ExecutionContext& ctx, const std::vector<std::string>& columns,
                                const std::vector<Expression>& folded, const std::vector<std::string>& carried_names,
                                ItemReads& reads, std::vector<BindingRow>& rows, std::size_t begin, std::size_t end) {
  const bool checks = batch_checks_on();
  if (begin >= end || (end - begin < batched_from_rows() && !checks)) return false;
  BatchEvaluator eval(ctx, folded, rows[begin]);
  if (!eval.batched()) return false;
  std::vector<std::vector<Value>> items(folded.size());
  RowBatch batch;
  for (std::size_t from = begin; from < end; from += kRowBatchSize) {
    if (from > 0) TESSEL_TRY(check_deadline(ctx));
    const std::size_t count = std::min(kRowBatchSize, end - from);
    batch.fill(eval.schema(), rows.data() + from, count);
    bool answered = true;
    for (std::size_t j = 0; j < folded.size() && answered; ++j) answered = eval.evaluate(batch, j, items[j]);
    if (!answered) {
      for (std::size_t i = from; i < from + count; ++i)
        TESSEL_TRY(project_row(ctx, columns, folded, carried_names, reads, rows[i]));
      continue;
    }
    if (checks)
      for (std::size_t j = 0; j < folded.size(); ++j)
        check_batch_values(ctx, folded[j], batch, batch.selection, items[j]);
    for (std::size_t i = 0; i < count; ++i) {
      BindingRow& row = rows[from + i];
      BindingRow projected;
      projected.values.reserve(folded.size() + carried_names.size());
      for (std::size_t j = 0; j < folded.size(); ++j) row_set_value(projected, columns[j], std::move(items[j][i]));
      for (const std::string& name : carried_names) {
        if (row_value(projected, name)) continue;
        if (const Value* v = row_value(row, name)) row_set_value(projected, name, *v);
      }
      row.values = std::move(projected.values);
    }
  }
  return true;
}

Result<void> project_rows(const ExecutionContext& ctx, const std::vector<std::string>& columns,
                          const std::vector<Expression>& folded, const std::vector<std::string>& carried_names,
                          std::vector<BindingRow>& rows) {
  // Rows [begin, end) in order; the pipeline checked the deadline before the clause.
  auto project_range = [&](std::size_t begin, std::size_t end) -> Result<void> {
    ItemReads reads = property_item_reads(ctx, folded);
    if (TESSEL_TRY(project_in_batches(ctx, columns, folded, carried_names, reads, rows, begin, end))) return {};
    for (std::size_t i = begin; i < end; ++i) {
      if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
      TESSEL_TRY(project_row(ctx, columns, folded, carried_names, reads, rows[i]));
    }
    return {};
  };
  if (rows.size() < kParallelProjectionRows) return project_range(0, rows.size());
  // Ranges of rows on the query worker pool, each with its own readers. A
  // range stops at its first failing row; of the failures seen, the one
  // earliest in row order is reported.
  const std::size_t threads = std::max<std::size_t>(1, query_thread_count());
  const std::size_t piece = std::max<std::size_t>(1024, (rows.size() + 4 * threads - 1) / (4 * threads));
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t from = 0; from < rows.size(); from += piece)
    ranges.emplace_back(from, std::min(rows.size(), from + piece));
  QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  return parallel_try_for_each(ranges, failure, [&](std::pair<std::size_t, std::size_t>& range) -> Result<void> {
    return project_range(range.first, range.second);
  });
}

bool has_window_item(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.kind() == ExprKind::WindowFunction) return true;
  return false;
}

// A partition or order key that cannot be computed for a row reads as Null
// for that row; the run's own stops (deadline, cancel, memory, internal
// faults) and a missing parameter still end the clause.
Result<Value> window_key_value(const ExecutionContext& ctx, const Expression& key, const BindingRow& row) {
  Result<Value> v = evaluate_expression(ctx, key, row);
  if (v.ok()) return v;
  switch (v.error().kind()) {
    case GraphErrorKind::CypherTypeMismatch:
    case GraphErrorKind::Expr: return Value();
    case GraphErrorKind::CypherExecution:
      if (failure_message(v.error()).starts_with("Missing parameter")) return v;
      return Value();
    default: return v;
  }
}

// Keys of one row, compared key by key in the total value order, each
// reversed when descending. Nulls sort after every value either way.
std::weak_ordering window_row_compare(const std::vector<std::vector<Value>>& keys,
                                      const std::vector<OrderItem>& order_by, std::size_t a, std::size_t b) {
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    std::weak_ordering c = compare_values_total(keys[a][i], keys[b][i]);
    if (c != 0) return order_by[i].ascending ? c : 0 <=> c;
  }
  return std::weak_ordering::equivalent;
}

// Numbers the rows of every partition of one window item and binds the
// number under `column`.
Result<void> number_window(const ExecutionContext& ctx, const E::WindowFunction& w, const std::string& column,
                           std::vector<BindingRow>& rows) {
  enum class Numbering { RowNumber, Rank, DenseRank };
  Numbering numbering;
  if (w.name == "row_number") {
    numbering = Numbering::RowNumber;
  } else if (w.name == "rank") {
    numbering = Numbering::Rank;
  } else if (w.name == "dense_rank") {
    numbering = Numbering::DenseRank;
  } else {
    return GraphError::execution("Unknown window function: " + w.name);
  }
  std::vector<Expression> order_exprs, partition_exprs;
  for (const OrderItem& item : w.order_by) order_exprs.push_back(fold_constant_expression(ctx, *item.expression));
  for (const Expression& e : w.partition_by) partition_exprs.push_back(fold_constant_expression(ctx, e));

  std::vector<std::vector<Value>> keys(rows.size());
  std::vector<std::vector<std::size_t>> partitions;
  // Partitions are keyed by the display texts of their values, so values that
  // render alike share one (1 and '1', null and 'null'); the texts are kept
  // apart from each other rather than joined, so no text can run into the
  // next. Partitions open in order of first appearance.
  absl::flat_hash_map<std::vector<std::string>, std::size_t> partition_of;
  if (partition_exprs.empty()) partitions.emplace_back();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) TESSEL_TRY(check_deadline_sampled(ctx, r));
    keys[r].reserve(order_exprs.size());
    for (const Expression& e : order_exprs) keys[r].push_back(TESSEL_TRY(window_key_value(ctx, e, rows[r])));
    if (partition_exprs.empty()) {
      partitions.front().push_back(r);
      continue;
    }
    std::vector<std::string> pkey;
    pkey.reserve(partition_exprs.size());
    for (const Expression& e : partition_exprs)
      pkey.push_back(value_display_string(TESSEL_TRY(window_key_value(ctx, e, rows[r]))));
    auto [it, fresh] = partition_of.try_emplace(std::move(pkey), partitions.size());
    if (fresh) partitions.emplace_back();
    partitions[it->second].push_back(r);
  }

  const ValueListEq ties;
  for (std::vector<std::size_t>& part : partitions) {
    TESSEL_TRY(advance_clock(ctx, part.size()));
    std::stable_sort(part.begin(), part.end(),
                     [&](std::size_t a, std::size_t b) { return window_row_compare(keys, w.order_by, a, b) < 0; });
    std::int64_t number = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const bool tied = i > 0 && ties(keys[part[i]], keys[part[i - 1]]);
      switch (numbering) {
        case Numbering::RowNumber: number = static_cast<std::int64_t>(i) + 1; break;
        case Numbering::Rank:
          if (!tied) number = static_cast<std::int64_t>(i) + 1;
          break;
        case Numbering::DenseRank:
          if (!tied) ++number;
          break;
      }
      row_set_value(rows[part[i]], column, Value(number));
    }
  }
  return {};
}

// RETURN or WITH with window items: the other items are projected first (or
// aggregated, when they hold aggregates), then every window item numbers the
// projected rows in its partitions and window order. Rows keep their order.
Result<RowSet> compute_window_functions(const ExecutionContext& ctx, const ReturnClause& clause, RowSet rows,
                                        const std::vector<std::string>& carried_names) {
  std::vector<std::string> columns;
  ReturnClause ordinary;
  std::vector<std::string> ordinary_names;
  std::vector<Expression> folded;
  bool has_aggregate = false;
  for (const ReturnItem& item : clause.items) {
    columns.push_back(item_column_name(item));
    if (item.expression.kind() == ExprKind::WindowFunction) continue;
    ordinary.items.push_back(item);
    ordinary_names.push_back(columns.back());
    folded.push_back(fold_constant_expression(ctx, item.expression));
    has_aggregate |= has_aggregate_call(item.expression);
  }
  // The window keys may read incoming values no item keeps: they ride along
  // through the projection and leave once every item is numbered.
  NameSet key_names;
  for (const ReturnItem& item : clause.items)
    if (item.expression.kind() == ExprKind::WindowFunction) collect_expression_variables(item.expression, key_names);
  std::vector<std::string> carried = carried_names;
  std::vector<std::string> riders;
  for (const std::string& name : key_names)
    if (std::find(columns.begin(), columns.end(), name) == columns.end() &&
        std::find(carried.begin(), carried.end(), name) == carried.end()) {
      carried.push_back(name);
      riders.push_back(name);
    }
  if (has_aggregate) {
    AggregateOutput out = TESSEL_TRY(run_materialized_aggregate(ctx, ordinary, rows.rows));
    rows.rows = std::move(out.rows);
  } else {
    TESSEL_TRY(project_rows(ctx, ordinary_names, folded, carried, rows.rows));
  }
  for (std::size_t i = 0; i < clause.items.size(); ++i)
    if (const auto* w = clause.items[i].expression.as<E::WindowFunction>())
      TESSEL_TRY(number_window(ctx, *w, columns[i], rows.rows));
  if (!riders.empty())
    for (BindingRow& row : rows.rows)
      erase_if(row.values,
               [&](const auto& entry) { return std::find(riders.begin(), riders.end(), entry.first) != riders.end(); });
  if (clause.distinct) keep_distinct(rows.rows, columns);
  rows.columns = std::move(columns);
  rows.deferred_items.reset();
  return rows;
}

template <class List>
void narrow(List& list, const std::vector<std::pair<std::string, std::string>>& pairs) {
  List out;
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
    expanded.items = expand_star(clause.items, rows.rows.front(), clause.star_order ? &*clause.star_order : nullptr);
    effective = &expanded;
  }
  const std::vector<ReturnItem>& items = effective->items;

  bool has_aggregate = false;
  for (const ReturnItem& item : items) has_aggregate |= has_aggregate_call(item.expression);
  if (has_window_item(items)) {
    rows = TESSEL_TRY(compute_window_functions(ctx, *effective, std::move(rows), carried_names));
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
  as_return.star_order = clause.star_order;
  RowSet out = TESSEL_TRY(project_return(ctx, as_return, std::move(rows), {}));
  return finish_with_projection(ctx, clause, std::move(out));
}

Result<RowSet> finish_with_projection(const ExecutionContext& ctx, const WithClause& clause, RowSet out) {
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
    erase_if(row.values, [](const auto& entry) { return !entry.first.empty() && entry.first[0] == kHiddenKeyPrefix; });
  return out;
}

}  // namespace tessel::cypher::exec
