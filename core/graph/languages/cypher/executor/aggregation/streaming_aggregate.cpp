#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"

#include <algorithm>

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <variant>

#include "datatypes/value_number.h"
#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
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
#include "graph/languages/cypher/planner/with_boundary.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

// How an aggregate call folds its rows: an accumulator of that kind, a
// list of the values (collect()), the numbers of the values (the numeric
// statistics and the percentiles), or a tally of the values (mode()).
enum class Kept : std::uint8_t { Accumulated, Collected, Numbers, Tallied };
struct StreamedCall {
  AccumulatorKind kind = AccumulatorKind::Count;
  Kept kept = Kept::Accumulated;
};

std::optional<StreamedCall> streamed_kind(const E::FunctionCall& f) {
  const std::string& n = f.name;
  // A percentile's fraction is read on the group's first row.
  if ((n == "percentile_cont" || n == "percentile_disc") && f.args.size() == 2 && !has_aggregate_call(f.args[0]) &&
      !has_aggregate_call(f.args[1]) && f.args[0].kind() != ExprKind::Star)
    return StreamedCall{AccumulatorKind::Count, Kept::Numbers};
  if (f.args.size() != 1) return std::nullopt;
  // An aggregate of an aggregate is refused by the grouping itself.
  if (has_aggregate_call(f.args[0])) return std::nullopt;
  if (n == "count")
    return StreamedCall{f.args[0].kind() == ExprKind::Star ? AccumulatorKind::CountStar : AccumulatorKind::Count};
  if (n == "sum") return StreamedCall{AccumulatorKind::Sum};
  if (n == "avg" || n == "mean" || n == "average") return StreamedCall{AccumulatorKind::Avg};
  if (n == "min") return StreamedCall{AccumulatorKind::Min};
  if (n == "max") return StreamedCall{AccumulatorKind::Max};
  if (f.args[0].kind() == ExprKind::Star) return std::nullopt;
  if (n == "collect") return StreamedCall{AccumulatorKind::Count, Kept::Collected};
  if (n == "stdev" || n == "std" || n == "variance" || n == "var_samp" || n == "median")
    return StreamedCall{AccumulatorKind::Count, Kept::Numbers};
  if (n == "mode") return StreamedCall{AccumulatorKind::Count, Kept::Tallied};
  return std::nullopt;
}

// Whether an item holding aggregates inside a larger expression folds them
// as its rows come: every aggregate call in it streams and the calls sit
// under scalar functions, arithmetic, negation, concatenation, list
// literals and the results of CASE only (whose operand and conditions hold
// none). The parts outside the calls
// are read on the group's first row, as the grouping of collected rows
// reads them; without keys (`variables` false), where the one group may
// have no row, they read no variable. `calls` receives the calls in
// evaluation order.
bool reads_no_variable(const Expression& e) {
  absl::flat_hash_set<std::string> read;
  collect_expression_variables(e, read);
  return read.empty();
}

bool reads_no_variable(const Predicate& p) {
  absl::flat_hash_set<std::string> read;
  collect_predicate_variables(p, read);
  return read.empty();
}

// `shaped`, when given, is set when calls sit under a CASE or in a list.
bool streams_nested(const Expression& e, bool variables, std::vector<const E::FunctionCall*>& calls,
                    bool* shaped = nullptr) {
  if (!has_aggregate_call(e)) return variables || reads_no_variable(e);
  auto both = [&](const Child<Expression>& l, const Child<Expression>& r) {
    return streams_nested(*l, variables, calls, shaped) && streams_nested(*r, variables, calls, shaped);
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
        if (!streams_nested(arg, variables, calls, shaped)) return false;
      return true;
    }
    case ExprKind::Add: return both(e.as<E::Add>()->left, e.as<E::Add>()->right);
    case ExprKind::Subtract: return both(e.as<E::Subtract>()->left, e.as<E::Subtract>()->right);
    case ExprKind::Multiply: return both(e.as<E::Multiply>()->left, e.as<E::Multiply>()->right);
    case ExprKind::Divide: return both(e.as<E::Divide>()->left, e.as<E::Divide>()->right);
    case ExprKind::Modulo: return both(e.as<E::Modulo>()->left, e.as<E::Modulo>()->right);
    case ExprKind::Concat: return both(e.as<E::Concat>()->left, e.as<E::Concat>()->right);
    case ExprKind::Negate: return streams_nested(*e.as<E::Negate>()->operand, variables, calls, shaped);
    case ExprKind::ListLiteral:
      if (shaped != nullptr) *shaped = true;
      for (const Expression& item : e.as<E::ListLiteral>()->items)
        if (!streams_nested(item, variables, calls, shaped)) return false;
      return true;
    case ExprKind::Case: {
      // The operand and the conditions are read on the group's first row
      // as they stand; the results are finished from the calls' values.
      const auto& c = *e.as<E::Case>();
      if (c.operand && (has_aggregate_call(**c.operand) || (!variables && !reads_no_variable(**c.operand))))
        return false;
      for (const auto& [cond, result] : c.when_clauses) {
        if (const auto* arm = std::get_if<CaseCondition::PredicateArm>(&cond.data)) {
          if (predicate_contains_aggregate(*arm->predicate) || (!variables && !reads_no_variable(*arm->predicate)))
            return false;
        } else if (const auto* value = std::get_if<CaseCondition::ExpressionArm>(&cond.data)) {
          if (has_aggregate_call(*value->expression) || (!variables && !reads_no_variable(*value->expression)))
            return false;
        }
      }
      if (shaped != nullptr) *shaped = true;
      for (const auto& [cond, result] : c.when_clauses)
        if (!streams_nested(result, variables, calls, shaped)) return false;
      return !c.else_expr || streams_nested(**c.else_expr, variables, calls, shaped);
    }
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
    case ExprKind::Concat: redo(out.as<E::Concat>()->left), redo(out.as<E::Concat>()->right); break;
    case ExprKind::Negate: redo(out.as<E::Negate>()->operand); break;
    case ExprKind::ListLiteral:
      for (Expression& item : out.as<E::ListLiteral>()->items) item = with_calls_read(item, calls, first, next);
      break;
    case ExprKind::Case: {
      auto& c = *out.as<E::Case>();
      for (auto& [cond, result] : c.when_clauses) result = with_calls_read(result, calls, first, next);
      if (c.else_expr) redo(*c.else_expr);
      break;
    }
    default: break;
  }
  return out;
}

struct StreamAggregate {
  AccumulatorKind kind = AccumulatorKind::Count;
  Kept kept = Kept::Accumulated;
  std::string name;  // the function's name
  bool distinct = false;
  std::optional<std::string> variable;  // a plain-variable argument
  Expression argument;                  // folded; unused for count(*)
  std::optional<Expression> fraction;   // a percentile's p, folded
  // A property of a node variable (`q.age`) read from its type's columns,
  // as the expression reads it, on a graph-backed reader.
  const E::PropertyAccess* property = nullptr;
  std::optional<NodeColumnRead> read;
};

// The state of one aggregate in one group.
//
// The grouping of collected rows orders a group's rows by the key slots
// they came with (the rows of one node before those of the next node with
// the same key value), then by input order. The aggregates whose answer
// depends on that order (collect() and the numeric statistics) keep their
// values in one part per slot, in the order the group met its slots, and
// join the parts when the group is finished.
struct StreamState {
  Accumulator plain;
  absl::flat_hash_set<std::uint32_t> nodes, relationships;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  std::vector<Value> values;  // distinct values in first-seen order
  ModeTally tally;            // the values of mode()
  // Per slot part: the values kept (collect(), or any DISTINCT numbers)
  // or the numbers of a statistic or percentile.
  std::vector<std::vector<Value>> value_parts;
  std::vector<std::vector<double>> number_parts;
  // Under DISTINCT: each value with the first part that keeps it.
  absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq> kept_in;
};

struct StreamGroup {
  GroupKey key;  // every slot resolved to its value, or to the node of a node-variable key
  std::vector<StreamState> states;
  BindingRow row;  // the key variables of the group's first row
  // The whole first row, kept when an item reads it around its aggregates.
  std::optional<BindingRow> first;
  std::size_t parts = 0;  // the slots met for it
};

// The aggregate's argument on the row.
Result<Value> argument_of(const ExecutionContext& ctx, StreamAggregate& a, const BindingRow& row) {
  if (a.read && row_value(row, a.property->variable) == nullptr)
    if (auto node = row_node(row, a.property->variable)) return a.read->read(*node);
  return evaluate_expression(ctx, a.argument, row);
}

template <class T>
std::vector<T>& part_of(std::vector<std::vector<T>>& parts, std::size_t part) {
  if (parts.size() <= part) parts.resize(part + 1);
  return parts[part];
}

// Whether a DISTINCT value met in `part` may be the first of its kind in
// the group's joined order: not when an earlier (or the same) part already
// holds it. `fresh` tells whether the group never met it before.
bool keep_distinct_in_part(StreamState& s, const Value& v, std::size_t part, bool& fresh) {
  auto [it, inserted] = s.kept_in.try_emplace(v, part);
  fresh = inserted;
  if (inserted) return true;
  if (it->second <= part) return false;
  it->second = part;
  return true;
}

// The parts joined in order, each value once under DISTINCT.
std::vector<Value> joined_values(StreamState& s, bool distinct) {
  std::vector<Value> out;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  for (std::vector<Value>& part : s.value_parts)
    for (Value& v : part)
      if (!distinct || seen.insert(v).second) out.push_back(std::move(v));
  return out;
}

// `part`: the row's slot part in its group.
Result<void> fold_row(const ExecutionContext& ctx, StreamAggregate& a, StreamState& s, const BindingRow& row,
                      std::size_t part) {
  if (a.kept == Kept::Numbers) {
    // Integers, floats and unique ids, each once under DISTINCT.
    Value v = TESSEL_TRY(argument_of(ctx, a, row));
    std::optional<double> d = number_as_double(v);
    if (!d) return {};
    bool fresh = false;
    if (!a.distinct)
      part_of(s.number_parts, part).push_back(*d);
    else if (keep_distinct_in_part(s, v, part, fresh))
      part_of(s.value_parts, part).push_back(std::move(v));
    return {};
  }
  if (a.kept == Kept::Tallied) {
    Value v = TESSEL_TRY(argument_of(ctx, a, row));
    if (v.is_null()) return {};
    if (a.distinct && !s.seen.insert(v).second) return {};
    s.tally.add(std::move(v));
    return {};
  }
  if (a.kept == Kept::Collected) {
    // Nulls left out, a DISTINCT list without repeats, each value kept
    // charged as the grouping of collected rows charges it (once).
    Value v = TESSEL_TRY(argument_of(ctx, a, row));
    if (v.is_null()) return {};
    bool fresh = true;
    if (a.distinct && !keep_distinct_in_part(s, v, part, fresh)) return {};
    if (fresh) TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, 1, "collect()"));
    part_of(s.value_parts, part).push_back(std::move(v));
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

// `first`: the group's first row (an empty row when none was kept), which a
// percentile's fraction is read on.
Result<Value> finish_state(const ExecutionContext& ctx, const StreamAggregate& a, StreamState& s,
                           const BindingRow& first) {
  if (a.kept == Kept::Collected) {
    std::vector<Value> values = joined_values(s, a.distinct);
    return Value(ValueList(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
  }
  if (a.kept == Kept::Tallied) return s.tally.result();
  if (a.kept == Kept::Numbers) {
    std::vector<double> numbers;
    if (a.distinct) {
      for (const Value& v : joined_values(s, true)) numbers.push_back(*number_as_double(v));
    } else {
      for (const std::vector<double>& part : s.number_parts) numbers.insert(numbers.end(), part.begin(), part.end());
    }
    if (!a.fraction) return statistic_of_numbers(a.name, std::move(numbers));
    Value p = TESSEL_TRY(evaluate_expression(ctx, *a.fraction, first));
    return percentile_of_numbers(a.name, std::move(numbers), p);
  }
  return finish_plain_or_distinct(a.kind, a.distinct, s);
}

// The variable a group key reads (`v` or `v.key`), if it reads one.
std::optional<std::string> key_variable_of(const Expression& key) {
  if (const auto* access = key.as<E::PropertyAccess>()) return access->variable;
  if (const auto* v = key.as<E::Variable>()) return v->name;
  return std::nullopt;
}

// An aggregate's value in a group's output row, under the column name and
// under the expression's own key (which later clauses read it by).
void set_aggregate_value(BindingRow& row, const std::string& key, const std::string& column, Value v) {
  row_set_value(row, key, v);
  row_set_value(row, column, std::move(v));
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
  if (at + 2 < clauses.size())
    if (const auto* order = clauses[at + 1].as<C::OrderBy>())
      if (const auto* limit = clauses[at + 2].as<C::Limit>())
        if (const auto* lit = limit->clause.count.as<E::Literal>())
          if (const std::int64_t* n = lit->value.as_int(); n && *n >= 0) {
            plan.order_items = order->clause.items;
            plan.order_limit = static_cast<std::uint64_t>(*n);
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
    a.kept = how.kept;
    a.name = f.name;
    a.distinct = f.distinct;
    if (a.kind != AccumulatorKind::CountStar) {
      a.argument = fold_constant_expression(ctx, f.args[0]);
      if (const auto* v = f.args[0].as<E::Variable>()) a.variable = v->name;
    }
    if (f.args.size() == 2) a.fraction = fold_constant_expression(ctx, f.args[1]);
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
    bool shaped = false;
    TESSEL_CHECK(streams_nested(items[p].expression, !plan.key_items.empty(), calls, &shaped),
                 "a streamed item's calls stream");
    if (shaped) fast_routes::taken(fast_routes::Route::StreamedCaseOrList);
    for (const E::FunctionCall* call : calls) add_call(*call);
    finish.count = calls.size();
    std::size_t next = 0;
    finish.expression = fold_constant_expression(ctx, with_calls_read(items[p].expression, calls, finish.first, next));
  }
  if (std::any_of(aggregates.begin(), aggregates.end(),
                  [](const StreamAggregate& a) { return a.kept == Kept::Numbers || a.kept == Kept::Tallied; }))
    fast_routes::taken(fast_routes::Route::StreamedValues);
  // Set once the list stands: a read points into its own aggregate.
  const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  if (reader != nullptr)
    for (StreamAggregate& a : aggregates)
      if (a.kind != AccumulatorKind::CountStar)
        if ((a.property = a.argument.as<E::PropertyAccess>()) != nullptr)
          a.read.emplace(reader->dir_graph(), a.property->property);
  // A key that is a node variable groups the rows of a node by the node
  // itself: a node's value carries its slot, so two nodes' values are equal
  // only when they are one node. Its value is built once per group, at the
  // end, or never when the node binding answers for it (`keeps_node`).
  std::vector<bool> node_variable_key(keys.size(), false), keeps_node(keys.size(), false);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto* v = keys[k].as<E::Variable>();
    node_variable_key[k] = v != nullptr;
    keeps_node[k] =
        plan.keep_node_keys && !plan.projection.distinct && v != nullptr && out.columns[plan.key_items[k]] == v->name;
  }
  // The slot a key value stands for: a node carried as a value joins the
  // group of its node when it reads as the node does.
  auto value_slot = [&](std::size_t k, const Value& v) -> GroupKeySlot {
    if (const NodeValue* n = v.as_node(); n != nullptr && node_variable_key[k])
      if (Result<Value> current = evaluate_key_for_node(ctx, n->id, keys[k]); current && value_equals(v, *current))
        return NodeIdentity{n->id};
    return v;
  };
  // The one key, when it is a property of a node variable, read from the
  // node type's columns as the expression reads it.
  const bool one_node_key = keys.size() == 1 && key_vars[0].has_value();
  std::optional<NodeColumnRead> key_read;
  if (one_node_key && reader != nullptr)
    if (const auto* access = keys[0].as<E::PropertyAccess>()) key_read.emplace(reader->dir_graph(), access->property);
  // Each aggregate item's canonical key, made once for all the groups.
  std::vector<std::string> aggregate_keys(items.size());
  for (std::size_t p : plan.aggregate_items) aggregate_keys[p] = canonical_expression_key(items[p].expression);
  // The group's first row is kept when an item reads it around its
  // aggregates, or a percentile reads its fraction on it.
  const bool keeps_first_row =
      (!plan.key_items.empty() &&
       std::any_of(finishes.begin(), finishes.end(), [](const Finish& f) { return f.expression.has_value(); })) ||
      std::any_of(aggregates.begin(), aggregates.end(),
                  [](const StreamAggregate& a) { return a.fraction && !reads_no_variable(*a.fraction); });
  // A group cap from a LIMIT after the projection: rows of later groups are
  // not folded. Only keys that are evaluated per row take it, as in the
  // materialized grouping; every route keeps the first groups.
  const std::optional<std::uint64_t> cutoff = any_key_var ? std::nullopt : plan.projection.group_limit_hint;
  if (cutoff) fast_routes::taken(fast_routes::Route::GroupLimit);

  std::vector<StreamGroup> groups;
  // Groups by their slots (rows of a known node skip key evaluation) and by
  // their resolved values (groups are formed by value).
  // A slot list's group and its part there.
  struct SlotGroup {
    std::size_t group = 0, part = 0;
  };
  absl::flat_hash_map<GroupKey, SlotGroup, GroupKeyHash, GroupKeyEq> by_slots;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> by_key;
  absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>, Value> node_keys;
  GroupKey slots;
  std::uint64_t row_number = 0;

  // The group of a row of a known node when the one key is that node: found
  // by the node alone, without building the row's slots.
  absl::flat_hash_map<std::uint32_t, SlotGroup> by_node;

  // The group of a resolved key, made from `row` when it is new; none when
  // the group cap drops the row.
  auto group_of = [&](GroupKey key, const BindingRow& row) -> std::optional<std::size_t> {
    if (auto found = by_key.find(key); found != by_key.end()) return found->second;
    if (cutoff && groups.size() >= *cutoff) return std::nullopt;
    const std::size_t g = groups.size();
    StreamGroup group;
    group.key = key;
    group.states.resize(aggregates.size());
    for (std::size_t a = 0; a < aggregates.size(); ++a) group.states[a].plain.kind = aggregates[a].kind;
    group_key_row(key_variables, row, group.row);
    if (keeps_first_row) group.first = row;
    groups.push_back(std::move(group));
    by_key.emplace(std::move(key), g);
    return g;
  };

  TESSEL_TRY(source([&](const BindingRow& row) -> Result<void> {
    TESSEL_TRY(check_deadline_sampled(ctx, row_number++));
    // Without a key every row is of the one group, once it is made.
    if (keys.empty() && !groups.empty()) {
      for (std::size_t a = 0; a < aggregates.size(); ++a)
        TESSEL_TRY(fold_row(ctx, aggregates[a], groups[0].states[a], row, 0));
      return {};
    }
    std::optional<std::uint32_t> key_node;
    if (one_node_key && !row_value(row, *key_vars[0])) key_node = row_node(row, *key_vars[0]);
    if (key_node)
      if (auto it = by_node.find(*key_node); it != by_node.end()) {
        for (std::size_t a = 0; a < aggregates.size(); ++a)
          TESSEL_TRY(fold_row(ctx, aggregates[a], groups[it->second.group].states[a], row, it->second.part));
        return {};
      }
    // A node met for the first time, when the one key is that node or its
    // property: its slot is the node, found by `by_node` from now on, and
    // its key is read once, here.
    if (key_node) {
      GroupKey key;
      if (node_variable_key[0])
        key.emplace_back(NodeIdentity{*key_node});
      else if (key_read)
        key.emplace_back(key_read->read(*key_node));
      else
        key.emplace_back(TESSEL_TRY(evaluate_key_for_node(ctx, *key_node, keys[0])));
      const std::optional<std::size_t> g = group_of(std::move(key), row);
      if (!g) return {};
      const SlotGroup at{*g, groups[*g].parts++};
      by_node.emplace(*key_node, at);
      for (std::size_t a = 0; a < aggregates.size(); ++a)
        TESSEL_TRY(fold_row(ctx, aggregates[a], groups[at.group].states[a], row, at.part));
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
    SlotGroup at;
    if (auto it = by_slots.find(slots); it != by_slots.end()) {
      at = it->second;
    } else {
      // Rows of one node skip key evaluation after its first row; groups
      // are still formed by the key values.
      GroupKey key;
      key.reserve(slots.size());
      for (std::size_t k = 0; k < slots.size(); ++k) {
        if (const auto* n = std::get_if<NodeIdentity>(&slots[k])) {
          if (node_variable_key[k]) {
            key.push_back(*n);
            continue;
          }
          auto [cached, fresh] = node_keys.try_emplace({n->node, k});
          if (fresh) cached->second = TESSEL_TRY(evaluate_key_for_node(ctx, n->node, keys[k]));
          key.push_back(cached->second);
        } else {
          key.push_back(value_slot(k, std::get<Value>(slots[k])));
        }
      }
      const std::optional<std::size_t> g = group_of(std::move(key), row);
      if (!g) return {};
      at = SlotGroup{*g, groups[*g].parts++};
      by_slots.emplace(slots, at);
    }
    for (std::size_t a = 0; a < aggregates.size(); ++a)
      TESSEL_TRY(fold_row(ctx, aggregates[a], groups[at.group].states[a], row, at.part));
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
  static const BindingRow kNoRow;
  out.rows.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    TESSEL_TRY(check_deadline_sampled(ctx, g));
    StreamGroup& group = groups[g];
    BindingRow row;
    for (std::size_t k = 0; k < plan.key_items.size(); ++k) {
      const auto* n = std::get_if<NodeIdentity>(&group.key[k]);
      if (n == nullptr) {
        row_set_value(row, out.columns[plan.key_items[k]], std::move(std::get<Value>(group.key[k])));
        continue;
      }
      // The node binding copied below answers a later read of the key.
      if (keeps_node[k] && row_node(group.row, *key_vars[k]) == n->node) continue;
      row_set_value(row, out.columns[plan.key_items[k]], TESSEL_TRY(evaluate_key_for_node(ctx, n->node, keys[k])));
    }
    for (std::size_t a = 0; a < plan.aggregate_items.size(); ++a) {
      const std::size_t item = plan.aggregate_items[a];
      const Finish& finish = finishes[a];
      const BindingRow& first = group.first ? *group.first : kNoRow;
      if (!finish.expression) {
        set_aggregate_value(row, aggregate_keys[item], out.columns[item],
                            TESSEL_TRY(finish_state(ctx, aggregates[finish.first], group.states[finish.first], first)));
        continue;
      }
      // The calls' values beside the group's first row, then the item.
      BindingRow hidden = first;
      for (std::size_t c = finish.first; c < finish.first + finish.count; ++c)
        row_set_value(hidden, fmt::format("__streamed_agg_{}", c),
                      TESSEL_TRY(finish_state(ctx, aggregates[c], group.states[c], first)));
      set_aggregate_value(row, aggregate_keys[item], out.columns[item],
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
