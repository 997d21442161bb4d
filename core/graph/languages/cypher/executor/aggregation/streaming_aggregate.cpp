#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"

#include <algorithm>

#include <fmt/format.h>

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

// How an aggregate call folds its rows: an accumulator of that kind, or a
// list of the values (collect()).
struct StreamedCall {
  AccumulatorKind kind = AccumulatorKind::Count;
  bool collect = false;
};

std::optional<StreamedCall> streamed_kind(const E::FunctionCall& f) {
  if (f.args.size() != 1) return std::nullopt;
  // An aggregate of an aggregate is refused by the grouping itself.
  if (has_aggregate_call(f.args[0])) return std::nullopt;
  const std::string& n = f.name;
  if (n == "count")
    return StreamedCall{f.args[0].kind() == ExprKind::Star ? AccumulatorKind::CountStar : AccumulatorKind::Count};
  if (n == "sum") return StreamedCall{AccumulatorKind::Sum};
  if (n == "avg" || n == "mean" || n == "average") return StreamedCall{AccumulatorKind::Avg};
  if (n == "min") return StreamedCall{AccumulatorKind::Min};
  if (n == "max") return StreamedCall{AccumulatorKind::Max};
  if (n == "collect" && f.args[0].kind() != ExprKind::Star) return StreamedCall{AccumulatorKind::Count, true};
  return std::nullopt;
}

// Whether an item holding aggregates inside a larger expression folds them
// as its rows come: every aggregate call in it streams and the calls sit
// under scalar functions and arithmetic only. The parts outside the calls
// are read on the group's first row, as the grouping of collected rows
// reads them; without keys (`variables` false), where the one group may
// have no row, they read no variable. `calls` receives the calls in
// evaluation order.
bool streams_nested(const Expression& e, bool variables, std::vector<const E::FunctionCall*>& calls) {
  if (!has_aggregate_call(e)) {
    if (variables) return true;
    absl::flat_hash_set<std::string> read;
    collect_expression_variables(e, read);
    return read.empty();
  }
  auto both = [&](const Child<Expression>& l, const Child<Expression>& r) {
    return streams_nested(*l, variables, calls) && streams_nested(*r, variables, calls);
  };
  switch (e.kind()) {
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<E::FunctionCall>();
      if (is_aggregate_function_name(f.name)) {
        if (!streamed_kind(f)) return false;
        calls.push_back(&f);
        return true;
      }
      for (const Expression& arg : f.args)
        if (!streams_nested(arg, variables, calls)) return false;
      return true;
    }
    case ExprKind::Add: return both(e.as<E::Add>()->left, e.as<E::Add>()->right);
    case ExprKind::Subtract: return both(e.as<E::Subtract>()->left, e.as<E::Subtract>()->right);
    case ExprKind::Multiply: return both(e.as<E::Multiply>()->left, e.as<E::Multiply>()->right);
    case ExprKind::Divide: return both(e.as<E::Divide>()->left, e.as<E::Divide>()->right);
    case ExprKind::Modulo: return both(e.as<E::Modulo>()->left, e.as<E::Modulo>()->right);
    default: return false;
  }
}

// The item with each aggregate call in `calls` read from a hidden binding
// ("__streamed_agg_<first + i>") instead.
Expression with_calls_read(const Expression& e, const std::vector<const E::FunctionCall*>& calls, std::size_t first,
                           std::size_t& next) {
  if (const auto* f = e.as<E::FunctionCall>(); f && is_aggregate_function_name(f->name))
    return Expression(E::Variable{fmt::format("__streamed_agg_{}", first + next++)});
  if (!has_aggregate_call(e)) return e;
  Expression out = e;
  auto redo = [&](Child<Expression>& part) { *part = with_calls_read(*part, calls, first, next); };
  switch (out.kind()) {
    case ExprKind::FunctionCall:
      for (Expression& arg : out.as<E::FunctionCall>()->args) arg = with_calls_read(arg, calls, first, next);
      break;
    case ExprKind::Add: redo(out.as<E::Add>()->left), redo(out.as<E::Add>()->right); break;
    case ExprKind::Subtract: redo(out.as<E::Subtract>()->left), redo(out.as<E::Subtract>()->right); break;
    case ExprKind::Multiply: redo(out.as<E::Multiply>()->left), redo(out.as<E::Multiply>()->right); break;
    case ExprKind::Divide: redo(out.as<E::Divide>()->left), redo(out.as<E::Divide>()->right); break;
    case ExprKind::Modulo: redo(out.as<E::Modulo>()->left), redo(out.as<E::Modulo>()->right); break;
    default: break;
  }
  return out;
}

struct StreamAggregate {
  AccumulatorKind kind = AccumulatorKind::Count;
  bool collect = false;  // collect(): the values kept as a list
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
  // The whole first row, kept when an item reads it around its aggregates.
  std::optional<BindingRow> first;
};

// The aggregate's argument on the row.
Result<Value> argument_of(const ExecutionContext& ctx, StreamAggregate& a, const BindingRow& row) {
  if (a.read && row_value(row, a.property->variable) == nullptr)
    if (auto node = row_node(row, a.property->variable)) return a.read->read(*node);
  return evaluate_expression(ctx, a.argument, row);
}

Result<void> fold_row(const ExecutionContext& ctx, StreamAggregate& a, StreamState& s, const BindingRow& row) {
  if (a.collect) {
    // Nulls left out, a DISTINCT list without repeats, each value kept
    // charged as the grouping of collected rows charges it.
    Value v = TESSEL_TRY(argument_of(ctx, a, row));
    if (v.is_null()) return {};
    if (a.distinct && !s.seen.insert(v).second) return {};
    TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, 1, "collect()"));
    s.values.push_back(std::move(v));
    return {};
  }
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
  if (a.collect)
    return Value(ValueList(std::make_move_iterator(s.values.begin()), std::make_move_iterator(s.values.end())));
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
      plan.aggregate_items.push_back(i);
    } else if (e.as<E::Variable>() || e.as<E::PropertyAccess>()) {
      plan.key_items.push_back(i);
    } else {
      return std::nullopt;
    }
  }
  if (plan.aggregate_items.empty()) return std::nullopt;
  for (std::size_t p : plan.aggregate_items) {
    const auto* f = items[p].expression.as<E::FunctionCall>();
    if (f != nullptr && is_aggregate_function_name(f->name)) {
      if (!streamed_kind(*f)) return std::nullopt;
      continue;
    }
    std::vector<const E::FunctionCall*> calls;
    if (!streams_nested(items[p].expression, !plan.key_items.empty(), calls)) return std::nullopt;
  }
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
  absl::flat_hash_set<std::string> key_variables;
  for (std::size_t p : plan.key_items) collect_expression_variables(items[p].expression, key_variables);
  // Every aggregate call of the items, in item order; an item that holds
  // its calls inside a larger expression is finished from their values.
  std::vector<StreamAggregate> aggregates;
  struct Finish {
    std::size_t first = 0, count = 0;  // its calls among `aggregates`
    std::optional<Expression> expression;
  };
  std::vector<Finish> finishes;
  auto add_call = [&](const E::FunctionCall& f) {
    StreamAggregate a;
    const StreamedCall how = *streamed_kind(f);
    a.kind = how.kind;
    a.collect = how.collect;
    a.distinct = f.distinct;
    if (a.kind != AccumulatorKind::CountStar) {
      a.argument = fold_constant_expression(ctx, f.args[0]);
      if (const auto* v = f.args[0].as<E::Variable>()) a.variable = v->name;
    }
    aggregates.push_back(std::move(a));
  };
  for (std::size_t p : plan.aggregate_items) {
    Finish& finish = finishes.emplace_back();
    finish.first = aggregates.size();
    const auto* f = items[p].expression.as<E::FunctionCall>();
    if (f != nullptr && is_aggregate_function_name(f->name)) {
      add_call(*f);
      finish.count = 1;
      continue;
    }
    std::vector<const E::FunctionCall*> calls;
    TESSEL_CHECK(streams_nested(items[p].expression, !plan.key_items.empty(), calls), "a streamed item's calls stream");
    for (const E::FunctionCall* call : calls) add_call(*call);
    finish.count = calls.size();
    std::size_t next = 0;
    finish.expression = fold_constant_expression(ctx, with_calls_read(items[p].expression, calls, finish.first, next));
  }
  // Set once the list stands: a read points into its own aggregate.
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph))
    for (StreamAggregate& a : aggregates)
      if (a.kind != AccumulatorKind::CountStar)
        if ((a.property = a.argument.as<E::PropertyAccess>()) != nullptr)
          a.read.emplace(reader->dir_graph(), a.property->property);
  const bool keeps_first_row =
      !plan.key_items.empty() &&
      std::any_of(finishes.begin(), finishes.end(), [](const Finish& f) { return f.expression.has_value(); });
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
        if (keeps_first_row) group.first = row;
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
    for (std::size_t a = 0; a < plan.aggregate_items.size(); ++a) {
      const std::size_t item = plan.aggregate_items[a];
      const Finish& finish = finishes[a];
      if (!finish.expression) {
        set_aggregate_value(row, items, out.columns, item,
                            TESSEL_TRY(finish_state(aggregates[finish.first], group.states[finish.first])));
        continue;
      }
      // The calls' values beside the group's first row, then the item.
      BindingRow hidden = group.first ? *group.first : BindingRow{};
      for (std::size_t c = finish.first; c < finish.first + finish.count; ++c)
        row_set_value(hidden, fmt::format("__streamed_agg_{}", c),
                      TESSEL_TRY(finish_state(aggregates[c], group.states[c])));
      set_aggregate_value(row, items, out.columns, item,
                          TESSEL_TRY(evaluate_expression(ctx, *finish.expression, hidden)));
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
