#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <variant>

#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/group_keys.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

std::optional<AccumulatorKind> streamed_kind(const E::FunctionCall& f) {
  if (f.args.size() != 1) return std::nullopt;
  const std::string& n = f.name;
  if (n == "count") return f.args[0].kind() == ExprKind::Star ? AccumulatorKind::CountStar : AccumulatorKind::Count;
  if (n == "sum") return AccumulatorKind::Sum;
  if (n == "avg" || n == "mean" || n == "average") return AccumulatorKind::Avg;
  if (n == "min") return AccumulatorKind::Min;
  if (n == "max") return AccumulatorKind::Max;
  return std::nullopt;
}

struct StreamAggregate {
  AccumulatorKind kind = AccumulatorKind::Count;
  bool distinct = false;
  std::optional<std::string> variable;  // a plain-variable argument
  Expression argument;                  // folded; unused for count(*)
  // A property of a node variable (`q.age`) read from its type's columns,
  // as the expression reads it, on a graph-backed reader.
  const E::PropertyAccess* property = nullptr;
  std::optional<NodeColumnRead> read;
};

// The state of one aggregate in one group.
struct StreamState {
  Accumulator plain;
  absl::flat_hash_set<std::uint32_t> nodes, relationships;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  std::vector<Value> values;  // distinct values in first-seen order
};

struct StreamGroup {
  GroupKey key;  // every slot resolved to its value
  std::vector<StreamState> states;
  BindingRow row;  // the key variables of the group's first row
};

// The aggregate's argument on the row.
Result<Value> argument_of(const ExecutionContext& ctx, StreamAggregate& a, const BindingRow& row) {
  if (a.read && row_value(row, a.property->variable) == nullptr)
    if (auto node = row_node(row, a.property->variable)) return a.read->read(*node);
  return evaluate_expression(ctx, a.argument, row);
}

Result<void> fold_row(const ExecutionContext& ctx, StreamAggregate& a, StreamState& s, const BindingRow& row) {
  if (a.kind == AccumulatorKind::CountStar) {
    ++s.plain.count;
    return {};
  }
  // A node or relationship binding counts by its identity; its value (never
  // null) is not built.
  if (a.kind == AccumulatorKind::Count && a.variable && !row_value(row, *a.variable)) {
    if (auto n = row_node(row, *a.variable)) {
      if (!a.distinct)
        ++s.plain.count;
      else
        s.nodes.insert(*n);
      return {};
    }
    if (const auto* r = row_edge(row, *a.variable)) {
      if (!a.distinct)
        ++s.plain.count;
      else
        s.relationships.insert(r->edge);
      return {};
    }
  }
  Value v = TESSEL_TRY(argument_of(ctx, a, row));
  if (!a.distinct) {
    s.plain.add(std::move(v));
    return {};
  }
  if (v.is_null()) return {};
  if (s.seen.insert(v).second) s.values.push_back(std::move(v));
  return {};
}

Result<Value> finish_state(const StreamAggregate& a, StreamState& s) {
  if (!a.distinct) return s.plain.result();
  if (a.kind == AccumulatorKind::Count)
    return Value(static_cast<std::int64_t>(s.nodes.size() + s.relationships.size() + s.values.size()));
  Accumulator fresh;
  fresh.kind = a.kind;
  for (Value& v : s.values) fresh.add(std::move(v));
  return fresh.result();
}

// The variable a group key reads (`v` or `v.key`), if it reads one.
std::optional<std::string> key_variable_of(const Expression& key) {
  if (const auto* access = key.as<E::PropertyAccess>()) return access->variable;
  if (const auto* v = key.as<E::Variable>()) return v->name;
  return std::nullopt;
}

// An aggregate's value in a group's output row, under the column name and
// under the expression's own key (which later clauses read it by).
void set_aggregate_value(BindingRow& row, const std::vector<ReturnItem>& items, const std::vector<std::string>& columns,
                         std::size_t item, Value v) {
  row_set_value(row, canonical_expression_key(items[item].expression), v);
  row_set_value(row, columns[item], std::move(v));
}

}  // namespace

std::optional<StreamingAggregatePlan> plan_streaming_aggregate(const std::vector<Clause>& clauses, std::size_t at) {
  if (at >= clauses.size()) return std::nullopt;
  // Without an aggregate there is nothing to stream: decided before the
  // projection is copied.
  const std::vector<ReturnItem>* written = nullptr;
  if (const auto* r = clauses[at].as<C::Return>()) written = &r->clause.items;
  if (const auto* w = clauses[at].as<C::With>()) written = &w->clause.items;
  if (written == nullptr || std::none_of(written->begin(), written->end(),
                                         [](const ReturnItem& item) { return has_aggregate_call(item.expression); }))
    return std::nullopt;
  StreamingAggregatePlan plan;
  if (const auto* r = clauses[at].as<C::Return>()) {
    if (r->clause.having) return std::nullopt;
    plan.projection = r->clause;
  } else if (const auto* w = clauses[at].as<C::With>()) {
    plan.projection.items = w->clause.items;
    plan.projection.distinct = w->clause.distinct;
    plan.projection.group_limit_hint = w->clause.group_limit_hint;
    plan.is_with = true;
  } else {
    return std::nullopt;
  }
  const std::vector<ReturnItem>& items = plan.projection.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expression& e = items[i].expression;
    if (has_aggregate_call(e)) {
      const auto* f = e.as<E::FunctionCall>();
      if (!f || !streamed_kind(*f)) return std::nullopt;
      plan.aggregate_items.push_back(i);
    } else if (e.as<E::Variable>() || e.as<E::PropertyAccess>()) {
      plan.key_items.push_back(i);
    } else {
      return std::nullopt;
    }
  }
  if (plan.aggregate_items.empty()) return std::nullopt;
  return plan;
}

Result<AggregateOutput> run_streaming_aggregate(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                                const StreamRowSource& source) {
  fast_routes::taken(fast_routes::Route::StreamingAggregate);
  const std::vector<ReturnItem>& items = plan.projection.items;
  AggregateOutput out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));

  std::vector<Expression> keys;
  std::vector<std::optional<std::string>> key_vars;
  bool any_key_var = false;
  for (std::size_t p : plan.key_items) {
    keys.push_back(fold_constant_expression(ctx, items[p].expression));
    key_vars.push_back(key_variable_of(keys.back()));
    any_key_var |= key_vars.back().has_value();
  }
  std::vector<StreamAggregate> aggregates;
  for (std::size_t p : plan.aggregate_items) {
    const auto& f = *items[p].expression.as<E::FunctionCall>();
    StreamAggregate a;
    a.kind = *streamed_kind(f);
    a.distinct = f.distinct;
    if (a.kind != AccumulatorKind::CountStar) {
      a.argument = fold_constant_expression(ctx, f.args[0]);
      if (const auto* v = f.args[0].as<E::Variable>()) a.variable = v->name;
    }
    aggregates.push_back(std::move(a));
  }
  // Set once the list stands: a read points into its own aggregate.
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph))
    for (StreamAggregate& a : aggregates)
      if (a.kind != AccumulatorKind::CountStar)
        if ((a.property = a.argument.as<E::PropertyAccess>()) != nullptr)
          a.read.emplace(reader->dir_graph(), a.property->property);
  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t p : plan.key_items) collect_expression_variables(items[p].expression, key_variables);
  // A group cap from a LIMIT after the projection: rows of later groups are
  // not folded. Only keys that are evaluated per row take it, as in the
  // materialized grouping; every route keeps the first groups.
  const std::optional<std::uint64_t> cutoff = any_key_var ? std::nullopt : plan.projection.group_limit_hint;
  if (cutoff) fast_routes::taken(fast_routes::Route::GroupLimit);

  std::vector<StreamGroup> groups;
  // Groups by their slots (rows of a known node skip key evaluation) and by
  // their resolved values (groups are formed by value).
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> by_slots, by_key;
  absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>, Value> node_keys;
  GroupKey slots;
  std::uint64_t row_number = 0;

  // The group of a row of a known node when the one key is that node: found
  // by the node alone, without building the row's slots.
  absl::flat_hash_map<std::uint32_t, std::size_t> by_node;
  const bool one_node_key = keys.size() == 1 && key_vars[0].has_value();

  TESSEL_TRY(source([&](const BindingRow& row) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_number++));
    // Without a key every row is of the one group, once it is made.
    if (keys.empty() && !groups.empty()) {
      for (std::size_t a = 0; a < aggregates.size(); ++a)
        TESSEL_TRY(fold_row(ctx, aggregates[a], groups[0].states[a], row));
      return {};
    }
    std::optional<std::uint32_t> key_node;
    if (one_node_key && !row_value(row, *key_vars[0])) key_node = row_node(row, *key_vars[0]);
    if (key_node)
      if (auto it = by_node.find(*key_node); it != by_node.end()) {
        for (std::size_t a = 0; a < aggregates.size(); ++a)
          TESSEL_TRY(fold_row(ctx, aggregates[a], groups[it->second].states[a], row));
        return {};
      }
    slots.clear();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::uint32_t> node;
      if (key_vars[k] && !row_value(row, *key_vars[k])) node = row_node(row, *key_vars[k]);
      if (node)
        slots.emplace_back(NodeIdentity{*node});
      else
        slots.emplace_back(TESSEL_TRY(evaluate_expression(ctx, keys[k], row)));
    }
    std::size_t g = 0;
    if (auto it = by_slots.find(slots); it != by_slots.end()) {
      g = it->second;
    } else {
      // Rows of one node skip key evaluation after its first row; groups
      // are still formed by the key values.
      GroupKey key;
      key.reserve(slots.size());
      for (std::size_t k = 0; k < slots.size(); ++k) {
        if (const auto* n = std::get_if<NodeIdentity>(&slots[k])) {
          auto [cached, fresh] = node_keys.try_emplace({n->node, k});
          if (fresh) cached->second = TESSEL_TRY(evaluate_key_for_node(ctx, n->node, keys[k]));
          key.push_back(cached->second);
        } else {
          key.push_back(std::get<Value>(slots[k]));
        }
      }
      if (auto found = by_key.find(key); found != by_key.end()) {
        g = found->second;
      } else {
        if (cutoff && groups.size() >= *cutoff) return {};
        g = groups.size();
        StreamGroup group;
        group.key = key;
        group.states.resize(aggregates.size());
        for (std::size_t a = 0; a < aggregates.size(); ++a) group.states[a].plain.kind = aggregates[a].kind;
        group_key_row(key_variables, row, group.row);
        groups.push_back(std::move(group));
        by_key.emplace(std::move(key), g);
      }
      by_slots.emplace(slots, g);
    }
    if (key_node) by_node.emplace(*key_node, g);
    for (std::size_t a = 0; a < aggregates.size(); ++a)
      TESSEL_TRY(fold_row(ctx, aggregates[a], groups[g].states[a], row));
    return {};
  }));

  if (plan.projection.group_limit_hint && groups.size() > *plan.projection.group_limit_hint)
    groups.resize(*plan.projection.group_limit_hint);
  // No key and no row: one row of empty aggregates.
  if (keys.empty() && groups.empty()) {
    StreamGroup empty;
    empty.states.resize(aggregates.size());
    for (std::size_t a = 0; a < aggregates.size(); ++a) empty.states[a].plain.kind = aggregates[a].kind;
    groups.push_back(std::move(empty));
  }
  out.rows.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    TESSEL_TRY(check_deadline_sampled(ctx, g));
    StreamGroup& group = groups[g];
    BindingRow row;
    for (std::size_t k = 0; k < plan.key_items.size(); ++k)
      row_set_value(row, out.columns[plan.key_items[k]], std::move(std::get<Value>(group.key[k])));
    for (std::size_t a = 0; a < aggregates.size(); ++a) {
      const std::size_t item = plan.aggregate_items[a];
      set_aggregate_value(row, items, out.columns, item, TESSEL_TRY(finish_state(aggregates[a], group.states[a])));
    }
    group_key_row(key_variables, group.row, row);
    out.rows.push_back(std::move(row));
  }
  if (plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return out;
}

Result<AggregateOutput> counted_groups_output(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                              std::vector<CountedGroup> groups) {
  const std::vector<ReturnItem>& items = plan.projection.items;
  AggregateOutput out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<Expression> keys;
  std::vector<std::optional<std::string>> key_vars;
  for (std::size_t p : plan.key_items) {
    keys.push_back(fold_constant_expression(ctx, items[p].expression));
    key_vars.push_back(key_variable_of(keys.back()));
  }
  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t p : plan.key_items) collect_expression_variables(items[p].expression, key_variables);
  // DISTINCT compares the keys' values, so it keeps them.
  std::vector<bool> keeps_node(keys.size(), false);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto* v = keys[k].as<E::Variable>();
    keeps_node[k] =
        plan.keep_node_keys && !plan.projection.distinct && v != nullptr && out.columns[plan.key_items[k]] == v->name;
  }
  if (plan.projection.group_limit_hint && groups.size() > *plan.projection.group_limit_hint)
    groups.resize(*plan.projection.group_limit_hint);
  // No key and no row: one row of empty counts.
  if (keys.empty() && groups.empty())
    groups.push_back(CountedGroup{{}, std::vector<std::int64_t>(plan.aggregate_items.size(), 0)});
  // Summed for a closing sum(): no row per group, the sum as that sum()
  // gives it (an error past the 64-bit range).
  const bool keys_kept = std::all_of(keeps_node.begin(), keeps_node.end(), [](bool k) { return k; });
  if (plan.summed_count && *plan.summed_count < plan.aggregate_items.size() && keys_kept && !groups.empty() &&
      !plan.projection.distinct) {
    IntegerSum sum;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      TESSEL_TRY(check_deadline_sampled(ctx, g));
      TESSEL_CHECK(groups[g].counts.size() == plan.aggregate_items.size(),
                   "a counted group holds one count per aggregate");
      sum.add(groups[g].counts[*plan.summed_count]);
    }
    BindingRow& row = out.rows.emplace_back();
    row_set_value(row, out.columns[plan.aggregate_items[*plan.summed_count]], TESSEL_TRY(sum.result()));
    out.summed_groups = groups.size();
    return out;
  }
  // Each aggregate's canonical key, made once for all the groups.
  std::vector<std::string> aggregate_keys;
  aggregate_keys.reserve(plan.aggregate_items.size());
  for (std::size_t item : plan.aggregate_items)
    aggregate_keys.push_back(canonical_expression_key(items[item].expression));
  out.rows.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    TESSEL_TRY(check_deadline_sampled(ctx, g));
    CountedGroup& group = groups[g];
    TESSEL_CHECK(group.counts.size() == plan.aggregate_items.size(), "a counted group holds one count per aggregate");
    BindingRow row;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::uint32_t> node;
      if (key_vars[k] && !row_value(group.row, *key_vars[k])) node = row_node(group.row, *key_vars[k]);
      // The node binding copied below answers a later read of the key.
      if (node && keeps_node[k]) continue;
      Value key = node ? TESSEL_TRY(evaluate_key_for_node(ctx, *node, keys[k]))
                       : TESSEL_TRY(evaluate_expression(ctx, keys[k], group.row));
      row_set_value(row, out.columns[plan.key_items[k]], std::move(key));
    }
    for (std::size_t a = 0; a < plan.aggregate_items.size(); ++a) {
      const Value count(group.counts[a]);
      row_set_value(row, aggregate_keys[a], count);
      row_set_value(row, out.columns[plan.aggregate_items[a]], count);
    }
    group_key_row(key_variables, group.row, row);
    out.rows.push_back(std::move(row));
  }
  if (plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return out;
}

}  // namespace tessel::cypher::exec
