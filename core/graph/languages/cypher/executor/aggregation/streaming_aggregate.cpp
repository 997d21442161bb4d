#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"

#include <algorithm>
#include <numeric>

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
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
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

// A literal whole number, or its negation.
bool integer_literal(const Expression& e) {
  if (const auto* n = e.as<E::Negate>()) return integer_literal(*n->operand);
  const auto* l = e.as<E::Literal>();
  return l != nullptr && l->value.as_int() != nullptr;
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
    // An index or slice of an aggregate by whole-number literals: read on
    // the finished value, as the grouping of collected rows reads it.
    case ExprKind::IndexAccess: {
      const auto& x = *e.as<E::IndexAccess>();
      return integer_literal(*x.index) && streams_nested(*x.expr, variables, calls, shaped);
    }
    case ExprKind::ListSlice: {
      const auto& x = *e.as<E::ListSlice>();
      return (!x.start || integer_literal(**x.start)) && (!x.end || integer_literal(**x.end)) &&
             streams_nested(*x.expr, variables, calls, shaped);
    }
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
    case ExprKind::IndexAccess: redo(out.as<E::IndexAccess>()->expr), redo(out.as<E::IndexAccess>()->index); break;
    case ExprKind::ListSlice: {
      auto& x = *out.as<E::ListSlice>();
      redo(x.expr);
      if (x.start) redo(*x.start);
      if (x.end) redo(*x.end);
      break;
    }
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

// Values in arrival order, each tagged with its slot part; joined, they come
// part by part (parts in order, each in arrival order). A group whose rows
// meet every slot in one run (each node once, or its rows together) needs
// no reordering.
template <class T>
struct PartedList {
  std::vector<T> items;
  std::vector<std::size_t> parts;
  bool in_order = true;

  void add(T v, std::size_t part) {
    if (!parts.empty() && part < parts.back()) in_order = false;
    items.push_back(std::move(v));
    parts.push_back(part);
  }
  std::vector<T> joined() {
    if (in_order) return std::move(items);
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return parts[a] < parts[b]; });
    std::vector<T> out;
    out.reserve(items.size());
    for (std::size_t i : order) out.push_back(std::move(items[i]));
    return out;
  }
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
  // The values kept (collect(), or any DISTINCT numbers) or the numbers of
  // a statistic or percentile, each with its slot part, in arrival order.
  PartedList<Value> value_parts;
  PartedList<double> number_parts;
  // Under DISTINCT: each value with the first part that keeps it.
  absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq> kept_in;
  // A fold of a chunk of rows keeps the float terms of a sum in order, so
  // that a join adds them to the earlier rows' sum as one fold would.
  bool keeps_terms = false;
  std::vector<double> terms;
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
  std::vector<Value> joined = s.value_parts.joined();
  if (!distinct) return joined;
  std::vector<Value> out;
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  for (Value& v : joined)
    if (seen.insert(v).second) out.push_back(std::move(v));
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
      s.number_parts.add(*d, part);
    else if (keep_distinct_in_part(s, v, part, fresh))
      s.value_parts.add(std::move(v), part);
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
    s.value_parts.add(std::move(v), part);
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
    if (s.keeps_terms) {
      if (const auto* i = v.as_int())
        s.terms.push_back(static_cast<double>(*i));
      else if (const auto* d = v.as_float())
        s.terms.push_back(*d);
      else if (v.tag() == ValueTag::UniqueId)
        s.terms.push_back(static_cast<double>(std::get<UniqueId>(v.data()).value));
    }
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
      numbers = s.number_parts.joined();
    }
    if (!a.fraction) return statistic_of_numbers(a.name, std::move(numbers));
    Value p = TESSEL_TRY(evaluate_expression(ctx, *a.fraction, first));
    return percentile_of_numbers(a.name, std::move(numbers), p);
  }
  return finish_plain_or_distinct(a.kind, a.distinct, s);
}

// A slot list's group and its part there.
struct GroupAt {
  std::size_t group = 0, part = 0;
};

// The groups one fold made and the look-ups it made them by: the whole
// run's, or one chunk's of rows on a worker, with its own aggregates (their
// column readers belong to the fold's thread) and its own key reader.
struct GroupFold {
  // The aggregates and the key reader the fold reads through: the run's
  // own, or copies of them owned here (`own_*`).
  std::vector<StreamAggregate>* aggregates = nullptr;
  std::optional<NodeColumnRead>* key_read = nullptr;
  std::vector<StreamAggregate> own_aggregates;
  std::optional<NodeColumnRead> own_key_read;
  std::vector<StreamGroup> groups;
  absl::flat_hash_map<GroupKey, GroupAt, GroupKeyHash, GroupKeyEq> by_slots;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash, GroupKeyEq> by_key;
  absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>, Value> node_keys;
  // The group of a row of a known node when the one key is that node: found
  // by the node alone, without building the row's slots.
  absl::flat_hash_map<std::uint32_t, GroupAt> by_node;
  GroupKey slots;
  std::uint64_t row_number = 0;
  bool on_pool = false;  // a chunk's fold on a worker
};

// Whether an aggregate's states over two runs of rows join into its state
// over both: the accumulators and their DISTINCT sets do; the kept values
// of collect(), the statistics and mode() hang on the slot parts.
bool joins_partials(const StreamAggregate& a) { return a.kept == Kept::Accumulated; }

// Folds `later`, the group's state over rows after those of `into`, into
// `into`, as one fold over them all would have left it: a float sum adds
// the later terms one by one, so it rounds as one fold does.
void join_state(const StreamAggregate& a, StreamState& into, StreamState& later) {
  if (a.distinct) {
    into.nodes.insert(later.nodes.begin(), later.nodes.end());
    into.relationships.insert(later.relationships.begin(), later.relationships.end());
    for (Value& v : later.values)
      if (into.seen.insert(v).second) into.values.push_back(std::move(v));
    return;
  }
  Accumulator& to = into.plain;
  Accumulator& from = later.plain;
  switch (a.kind) {
    case AccumulatorKind::CountStar:
    case AccumulatorKind::Count: to.count += from.count; return;
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
      to.count += from.count;
      to.exact.merge(from.exact);
      to.all_integer = to.all_integer && from.all_integer;
      for (double t : later.terms) to.float_sum += t;
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max:
      if (from.held) to.add(std::move(*from.held));
      return;
  }
}

// Rows held whole are folded on the pool from this many on, a chunk of at
// least kFoldChunkRows per worker fold: below it the calling thread alone is
// as fast.
constexpr std::size_t kParallelFoldRows = 16384;
constexpr std::size_t kFoldChunkRows = 4096;
constexpr std::size_t kFoldChunksPerWorker = 4;
// The groups of a pooled fold are finished on the pool from this many on.
constexpr std::size_t kParallelFinishGroups = 4096;

struct RowChunk {
  std::size_t from = 0, to = 0;
};

struct KeyByPointerHash {
  std::size_t operator()(const GroupKey* key) const { return GroupKeyHash{}(*key); }
};
struct KeyByPointerEq {
  bool operator()(const GroupKey* a, const GroupKey* b) const { return GroupKeyEq{}(*a, *b); }
};

// The groups of `rows` in the order one fold over them meets them, folded a
// chunk of rows per worker (`fold(f, row)` into a fold set up by `make(f)`) and
// the chunks' partial groups joined in row order: a group's first row and
// key variables come from its first chunk, and its states are joined chunk
// after chunk; the rows are let go. None when the statement stays on this
// thread, or a chunk fails: the caller then folds the rows itself, which
// meets the first failure where one fold meets it.
template <class Make, class Fold>
std::optional<std::vector<StreamGroup>> fold_on_pool(const ExecutionContext& ctx, std::vector<BindingRow>& rows,
                                                     const std::vector<StreamAggregate>& aggregates, Make& make,
                                                     Fold& fold) {
  const std::size_t workers = current_worker_count();
  if (!ctx.parallel || !ctx.parallel_key_reads || workers < parallel_detail::kMinJoinedSplitWorkers ||
      rows.size() < kParallelFoldRows)
    return std::nullopt;
  const std::size_t chunks = std::clamp<std::size_t>(rows.size() / kFoldChunkRows, 2, workers * kFoldChunksPerWorker);
  std::vector<RowChunk> cut;
  for (std::size_t c = 0; c < chunks; ++c)
    cut.push_back(RowChunk{rows.size() * c / chunks, rows.size() * (c + 1) / chunks});
  // Each chunk's groups are also sorted into partitions by their key's hash,
  // so the partitions can be joined side by side.
  const std::size_t partitions = workers * kFoldChunksPerWorker;
  struct Partial {
    std::vector<StreamGroup> groups;
    std::vector<std::vector<std::uint32_t>> by_partition;
    std::vector<char> joined;  // the group was joined into an earlier chunk's
  };
  const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  Result<std::vector<Partial>> folded =
      parallel_try_map(std::span<const RowChunk>(cut), failure, [&](const RowChunk& c) -> Result<Partial> {
        GroupFold f;
        make(f);
        for (std::size_t r = c.from; r < c.to; ++r) TESSEL_TRY(fold(f, rows[r]));
        Partial p;
        p.by_partition.resize(partitions);
        const GroupKeyHash hash;
        for (std::size_t g = 0; g < f.groups.size(); ++g)
          p.by_partition[(hash(f.groups[g].key) >> 7) % partitions].push_back(static_cast<std::uint32_t>(g));
        p.joined.assign(f.groups.size(), 0);
        p.groups = std::move(f.groups);
        return p;
      });
  if (!folded.ok()) return std::nullopt;
  std::vector<Partial>& parts = *folded;
  // Each partition's groups meet their first chunk's in chunk order; the
  // partitions share no group, so they join side by side.
  std::vector<std::size_t> ids(partitions);
  for (std::size_t i = 0; i < partitions; ++i) ids[i] = i;
  ParallelFailure join_failure(deadline);
  Result<std::vector<char>> joined =
      parallel_try_map(std::span<const std::size_t>(ids), join_failure, [&](const std::size_t& q) -> Result<char> {
        // The group that first met each key (its key stays where it is
        // while the partition joins).
        absl::flat_hash_map<const GroupKey*, StreamGroup*, KeyByPointerHash, KeyByPointerEq> first;
        for (Partial& p : parts)
          for (std::uint32_t g : p.by_partition[q]) {
            StreamGroup& group = p.groups[g];
            auto [it, fresh] = first.try_emplace(&group.key, &group);
            if (fresh) continue;
            for (std::size_t a = 0; a < aggregates.size(); ++a)
              join_state(aggregates[a], it->second->states[a], group.states[a]);
            p.joined[g] = 1;
            group = StreamGroup{};
          }
        return 1;
      });
  if (!joined.ok()) return std::nullopt;
  fast_routes::taken(fast_routes::Route::ParallelGroupFold);
  // The rows are let go on the workers too, each chunk's by one.
  ParallelFailure free_failure(deadline);
  (void)parallel_try_map(std::span<const RowChunk>(cut), free_failure, [&](const RowChunk& c) -> Result<char> {
    for (std::size_t r = c.from; r < c.to; ++r) rows[r] = BindingRow{};
    return 1;
  });
  rows = {};
  std::vector<StreamGroup> out;
  for (Partial& p : parts)
    for (std::size_t g = 0; g < p.groups.size(); ++g)
      if (!p.joined[g]) out.push_back(std::move(p.groups[g]));
  return out;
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

std::optional<StreamingAggregatePlan> plan_streaming_aggregate(const std::vector<Clause>& clauses, std::size_t at,
                                                               bool distinct_keys) {
  if (at >= clauses.size()) return std::nullopt;
  // Without an aggregate there is nothing to stream, unless the projection
  // is DISTINCT and `distinct_keys` asks for it (its rows are then the
  // groups of its keys): decided before the projection is copied.
  const std::vector<ReturnItem>* written = nullptr;
  bool distinct = false;
  if (const auto* r = clauses[at].as<C::Return>()) {
    written = &r->clause.items;
    distinct = distinct_keys && r->clause.distinct;
  }
  if (const auto* w = clauses[at].as<C::With>()) {
    written = &w->clause.items;
    distinct = distinct_keys && w->clause.distinct;
  }
  if (written == nullptr || (!distinct && std::none_of(written->begin(), written->end(), [](const ReturnItem& item) {
        return has_aggregate_call(item.expression);
      })))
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
  if (plan.aggregate_items.empty() && (!plan.projection.distinct || plan.key_items.empty())) return std::nullopt;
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

namespace {

// The rows of `source`, or when it is null the rows of `held` (which may
// then be folded on the pool), folded into the projection's groups.
Result<AggregateOutput> fold_groups(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                    const StreamBlockSource& source, std::vector<BindingRow>* held) {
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

  // Groups by their slots (rows of a known node skip key evaluation) and by
  // their resolved values (groups are formed by value).
  auto new_fold = [&](GroupFold& f) {
    f.on_pool = true;
    f.own_aggregates = std::vector<StreamAggregate>(aggregates.begin(), aggregates.end());
    // Each fold reads the columns through readers of its own thread.
    for (StreamAggregate& a : f.own_aggregates)
      if (a.read) a.read.emplace(reader->dir_graph(), a.property->property);
    if (key_read) f.own_key_read.emplace(reader->dir_graph(), key_read->key());
    f.aggregates = &f.own_aggregates;
    f.key_read = &f.own_key_read;
  };

  // The group of a resolved key, made from `row` when it is new; none when
  // the group cap drops the row.
  auto group_of = [&](GroupFold& f, GroupKey key, const BindingRow& row) -> std::optional<std::size_t> {
    if (auto found = f.by_key.find(key); found != f.by_key.end()) return found->second;
    if (cutoff && f.groups.size() >= *cutoff) return std::nullopt;
    const std::size_t g = f.groups.size();
    StreamGroup group;
    group.key = key;
    group.states.resize(aggregates.size());
    for (std::size_t a = 0; a < aggregates.size(); ++a) {
      group.states[a].plain.kind = aggregates[a].kind;
      group.states[a].keeps_terms =
          f.on_pool && (aggregates[a].kind == AccumulatorKind::Sum || aggregates[a].kind == AccumulatorKind::Avg);
    }
    group_key_row(key_variables, row, group.row);
    if (keeps_first_row) group.first = row;
    f.groups.push_back(std::move(group));
    f.by_key.emplace(std::move(key), g);
    return g;
  };

  // The row into each of the group's states.
  auto fold_group = [&](GroupFold& f, StreamGroup& group, const BindingRow& row, std::size_t part) -> Result<void> {
    for (std::size_t a = 0; a < f.aggregates->size(); ++a)
      TESSEL_TRY(fold_row(ctx, (*f.aggregates)[a], group.states[a], row, part));
    return {};
  };

  auto fold_into = [&](GroupFold& f, const BindingRow& row) -> Result<void> {
    std::vector<StreamGroup>& groups = f.groups;
    TESSEL_TRY(check_deadline_sampled(ctx, f.row_number++));
    // Without a key every row is of the one group, once it is made.
    if (keys.empty() && !groups.empty()) {
      TESSEL_TRY(fold_group(f, groups[0], row, 0));
      return {};
    }
    std::optional<std::uint32_t> key_node;
    if (one_node_key && !row_value(row, *key_vars[0])) key_node = row_node(row, *key_vars[0]);
    if (key_node)
      if (auto it = f.by_node.find(*key_node); it != f.by_node.end()) {
        TESSEL_TRY(fold_group(f, groups[it->second.group], row, it->second.part));
        return {};
      }
    // A node met for the first time, when the one key is that node or its
    // property: its slot is the node, found by `by_node` from now on, and
    // its key is read once, here.
    if (key_node) {
      GroupKey key;
      if (node_variable_key[0])
        key.emplace_back(NodeIdentity{*key_node});
      else if (*f.key_read)
        key.emplace_back((*f.key_read)->read(*key_node));
      else
        key.emplace_back(TESSEL_TRY(evaluate_key_for_node(ctx, *key_node, keys[0])));
      const std::optional<std::size_t> g = group_of(f, std::move(key), row);
      if (!g) return {};
      const GroupAt at{*g, groups[*g].parts++};
      f.by_node.emplace(*key_node, at);
      TESSEL_TRY(fold_group(f, groups[at.group], row, at.part));
      return {};
    }
    GroupKey& slots = f.slots;
    slots.clear();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::uint32_t> node;
      if (key_vars[k] && !row_value(row, *key_vars[k])) node = row_node(row, *key_vars[k]);
      if (node)
        slots.emplace_back(NodeIdentity{*node});
      else
        slots.emplace_back(TESSEL_TRY(evaluate_expression(ctx, keys[k], row)));
    }
    GroupAt at;
    if (auto it = f.by_slots.find(slots); it != f.by_slots.end()) {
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
          auto [cached, fresh] = f.node_keys.try_emplace({n->node, k});
          if (fresh) cached->second = TESSEL_TRY(evaluate_key_for_node(ctx, n->node, keys[k]));
          key.push_back(cached->second);
        } else {
          key.push_back(value_slot(k, std::get<Value>(slots[k])));
        }
      }
      const std::optional<std::size_t> g = group_of(f, std::move(key), row);
      if (!g) return {};
      at = GroupAt{*g, groups[*g].parts++};
      f.by_slots.emplace(slots, at);
    }
    TESSEL_TRY(fold_group(f, groups[at.group], row, at.part));
    return {};
  };

  GroupFold whole;
  whole.aggregates = &aggregates;
  whole.key_read = &key_read;
  // Rows handed over whole fold a chunk at a time on the pool when every
  // aggregate's partial states can be joined and no group cap cuts them;
  // their groups then join those of the rows before them, in order.
  const bool poolable = !cutoff && std::all_of(aggregates.begin(), aggregates.end(),
                                               [](const StreamAggregate& a) { return joins_partials(a); });
  bool keys_stale = false;  // whole.by_key lacks the groups a pool made
  bool pooled_any = false;  // a block was folded on the pool
  const auto refresh_keys = [&]() {
    if (!keys_stale) return;
    whole.by_key.clear();
    for (std::size_t g = 0; g < whole.groups.size(); ++g) whole.by_key.emplace(whole.groups[g].key, g);
    keys_stale = false;
  };
  const StreamRowVisitor fold_one = [&](const BindingRow& row) -> Result<void> {
    refresh_keys();
    return fold_into(whole, row);
  };
  const StreamRowBlockVisitor fold_block = [&](std::vector<BindingRow>& rows) -> Result<void> {
    std::optional<std::vector<StreamGroup>> pooled;
    if (poolable) pooled = fold_on_pool(ctx, rows, aggregates, new_fold, fold_into);
    if (!pooled) {
      for (BindingRow& row : rows) {
        TESSEL_TRY(fold_one(row));
        row = BindingRow{};
      }
      rows = {};
      return {};
    }
    pooled_any = true;
    if (whole.groups.empty()) {
      whole.groups = std::move(*pooled);
      keys_stale = true;
      return {};
    }
    refresh_keys();
    for (StreamGroup& group : *pooled) {
      auto [it, fresh] = whole.by_key.try_emplace(group.key, whole.groups.size());
      if (fresh) {
        whole.groups.push_back(std::move(group));
        continue;
      }
      for (std::size_t a = 0; a < aggregates.size(); ++a)
        join_state(aggregates[a], whole.groups[it->second].states[a], group.states[a]);
    }
    return {};
  };
  if (held != nullptr) {
    TESSEL_TRY(fold_block(*held));
  } else {
    TESSEL_TRY(source(fold_one, fold_block));
  }
  std::vector<StreamGroup>& groups = whole.groups;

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
  // The output row of a group; the group is let go once it is made.
  const auto group_row = [&](StreamGroup& group) -> Result<BindingRow> {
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
    group = StreamGroup{};
    return row;
  };
  // Groups a pool made are finished on the pool too, a range of them per
  // worker; each range stops at its first failure, so the first failing
  // range's is the first failure in group order.
  if (pooled_any && groups.size() >= kParallelFinishGroups && current_worker_count() > 1) {
    struct Finished {
      std::vector<BindingRow> rows;
      std::optional<GraphError> failure;
    };
    const std::size_t ranges = std::min<std::size_t>(current_worker_count() * kFoldChunksPerWorker,
                                                     groups.size() / (kParallelFinishGroups / 4));
    std::vector<RowChunk> cut;
    for (std::size_t c = 0; c < ranges; ++c)
      cut.push_back(RowChunk{groups.size() * c / ranges, groups.size() * (c + 1) / ranges});
    const QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    std::vector<Finished> finished = TESSEL_TRY(
        parallel_try_map(std::span<const RowChunk>(cut), failure, [&](const RowChunk& c) -> Result<Finished> {
          Finished f;
          f.rows.reserve(c.to - c.from);
          for (std::size_t g = c.from; g < c.to; ++g) {
            Result<BindingRow> row = group_row(groups[g]);
            if (!row.ok()) {
              f.failure = std::move(row).error();
              break;
            }
            f.rows.push_back(std::move(row).value());
          }
          return f;
        }));
    out.rows.reserve(groups.size());
    for (Finished& f : finished) {
      if (f.failure) return std::move(*f.failure);
      for (BindingRow& row : f.rows) out.rows.push_back(std::move(row));
    }
  } else {
    out.rows.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      TESSEL_TRY(check_deadline_sampled(ctx, g));
      out.rows.push_back(TESSEL_TRY(group_row(groups[g])));
    }
  }
  if (plan.projection.distinct) keep_distinct(out.rows, out.columns);
  return out;
}

}  // namespace

Result<AggregateOutput> run_streaming_aggregate(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                                const StreamRowSource& source) {
  return fold_groups(
      ctx, plan, [&](const StreamRowVisitor& visit, const StreamRowBlockVisitor&) { return source(visit); }, nullptr);
}

Result<AggregateOutput> run_streaming_aggregate_of_blocks(const ExecutionContext& ctx,
                                                          const StreamingAggregatePlan& plan,
                                                          const StreamBlockSource& source) {
  return fold_groups(ctx, plan, source, nullptr);
}

Result<AggregateOutput> run_streaming_aggregate_over_rows(const ExecutionContext& ctx,
                                                          const StreamingAggregatePlan& plan,
                                                          std::vector<BindingRow>& rows) {
  return fold_groups(ctx, plan, {}, &rows);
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
