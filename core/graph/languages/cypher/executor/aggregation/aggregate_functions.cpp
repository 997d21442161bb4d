// The aggregate functions over the rows of one group.
#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "datatypes/value_number.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

using ValueSet = absl::flat_hash_set<Value, ValueHash, ValueEq>;

// Evaluates the argument against every row in order, checking the deadline
// on every 4096th row, and hands each value on.
template <class Visit>
Result<void> for_each_argument(const ExecutionContext& ctx, const Expression& arg, const GroupRows& rows,
                               Visit&& visit) {
  // The visitor gets each value by move together with its row. The first failure, whether from the
  // deadline, the evaluation or the visitor itself, ends the loop, so a visitor can stop an
  // aggregate by returning an error.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    Value v = TESSEL_TRY(evaluate_expression(ctx, arg, *rows[i]));
    TESSEL_TRY(visit(std::move(v), *rows[i]));
  }
  return {};
}

// Counts the rows whose argument is not null. A variable bound to a node or relationship is
// recognised from its binding alone, so no value is built for it; other arguments are evaluated
// row by row.
Result<Value> aggregate_count(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  const Expression& arg = call.args[0];
  // count(*) is the size of the group, rows of nulls included. It returns before `distinct` is
  // looked at.
  if (call.args.size() == 1 && arg.kind() == ExprKind::Star) return Value(static_cast<std::int64_t>(rows.size()));
  const E::Variable* var = arg.as<E::Variable>();
  std::int64_t count = 0;
  if (!call.distinct) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      const BindingRow& row = *rows[i];
      // The value binding is asked for first because a bound value may be null and has to be
      // evaluated. Only a name that is bound to a node or relationship and to no value can be
      // counted unseen.
      if (var && !row_value(row, var->name) && (row_node(row, var->name) || row_edge(row, var->name))) {
        ++count;
        continue;
      }
      Value v = TESSEL_TRY(evaluate_expression(ctx, arg, row));
      if (!v.is_null()) ++count;
    }
    return Value(count);
  }
  // Nodes, relationships and plain values are kept apart because their ids overlap: node 7 and
  // relationship 7 are two distinct things and must count 2.
  absl::flat_hash_set<std::uint32_t> nodes, rels;
  ValueSet values;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const BindingRow& row = *rows[i];
    // A node or relationship binding counts by its identity; its value (never
    // null) is not built.
    if (var && !row_value(row, var->name)) {
      if (auto n = row_node(row, var->name)) {
        count += nodes.insert(*n).second ? 1 : 0;
        continue;
      }
      if (const auto* r = row_edge(row, var->name)) {
        count += rels.insert(r->edge).second ? 1 : 0;
        continue;
      }
    }
    Value v = TESSEL_TRY(evaluate_expression(ctx, arg, row));
    if (v.is_null()) continue;
    count += values.insert(std::move(v)).second ? 1 : 0;
  }
  return Value(count);
}

// The numbers of sum() and avg(): integers, floats and unique ids (each once
// under DISTINCT), summed as floats in row order and exactly while every one
// is an integer.
struct NumberFold {
  // Negative zero is the neutral start of a float sum: -0.0 + -0.0 stays -0.0, while a start of
  // 0.0 would turn it into 0.0.
  double float_sum = -0.0;
  IntegerSum exact;
  // Once this is false, `exact` holds just the integers among the numbers and must not be read as
  // the sum; `float_sum` holds all of them in either case.
  bool all_integer = true;
  std::uint64_t count = 0;
};

// Values without a number form are skipped rather than refused, and `count` leaves them out too,
// so avg() divides by the numbers actually added.
Result<NumberFold> fold_numbers(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  NumberFold fold;
  ValueSet seen;
  TESSEL_TRY(for_each_argument(ctx, call.args[0], rows, [&](Value v, const BindingRow&) -> Result<void> {
    std::optional<double> d = number_as_double(v);
    if (!d) return {};
    // The set compares the values themselves, not their doubles. The insert copies `v` because it
    // is still read below.
    if (call.distinct && !seen.insert(v).second) return {};
    ++fold.count;
    fold.float_sum += *d;
    if (const auto* i = v.as_int())
      fold.exact.add(*i);
    else
      fold.all_integer = false;
    return {};
  }));
  return fold;
}

// Without any number the sum is the integer 0, where avg() gives Null. Integers 1, 2 and 3 take
// the exact path; 1 and 2.5 give the float 3.5.
Result<Value> aggregate_sum(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  const NumberFold fold = TESSEL_TRY(fold_numbers(ctx, call, rows));
  if (fold.count == 0) return Value(std::int64_t{0});
  if (fold.all_integer) return fold.exact.result();
  return Value(fold.float_sum);
}

Result<std::vector<double>> collect_numeric_values(const ExecutionContext& ctx, const Expression& arg,
                                                   const GroupRows& rows, bool distinct) {
  std::vector<double> out;
  ValueSet seen;
  TESSEL_TRY(for_each_argument(ctx, arg, rows, [&](Value v, const BindingRow&) -> Result<void> {
    std::optional<double> d = number_as_double(v);
    if (!d) return {};
    if (distinct && !seen.insert(v).second) return {};
    out.push_back(*d);
    return {};
  }));
  return out;
}

// IEEE-754 total order: -NaN first, +NaN last.
void sort_total(std::vector<double>& v) {
  // Plain `<` on doubles is no valid order for std::sort once a NaN is present, so the bit
  // patterns are compared as signed integers instead.
  std::sort(v.begin(), v.end(), [](double a, double b) {
    auto key = [](double d) {
      std::int64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      // For a negative number the shift yields ones in all but the sign bit, so the XOR reverses
      // the order of magnitudes: -2.0 then sorts before -1.0. A positive number is XORed with zero
      // and keeps its bits.
      return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
  });
}

Result<Value> aggregate_min_max(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows,
                                bool is_min) {
  std::optional<Value> held;
  TESSEL_TRY(for_each_argument(ctx, call.args[0], rows, [&](Value v, const BindingRow&) -> Result<void> {
    if (v.is_null()) return {};
    if (!held) {
      held = std::move(v);
      return {};
    }
    auto o = compare_values_total(v, *held);
    // The comparison is strict, so among values that compare equal the one from the earliest row
    // is kept.
    if (is_min ? o == std::weak_ordering::less : o == std::weak_ordering::greater) held = std::move(v);
    return {};
  }));
  return held ? std::move(*held) : Value();
}

// Over no rows, or rows of nulls alone, the result is an empty list and not Null.
Result<Value> aggregate_collect(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  ValueList out;
  ValueSet seen;
  TESSEL_TRY(for_each_argument(ctx, call.args[0], rows, [&](Value v, const BindingRow&) -> Result<void> {
    if (v.is_null()) return {};
    if (call.distinct && !seen.insert(v).second) return {};
    // The item is charged before it is appended, and a failed charge ends the aggregate. Nulls and
    // repeats under DISTINCT have returned by now and cost nothing.
    TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, 1, "collect()"));
    out.push_back(std::move(v));
    return {};
  }));
  return Value(std::move(out));
}

// Under DISTINCT a value reaches the tally once, so counts tend to tie and the text order in
// ModeTally::result() picks the winner.
Result<Value> aggregate_mode(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  ModeTally tally;
  ValueSet seen;
  TESSEL_TRY(for_each_argument(ctx, call.args[0], rows, [&](Value v, const BindingRow&) -> Result<void> {
    if (v.is_null()) return {};
    if (call.distinct && !seen.insert(v).second) return {};
    tally.add(std::move(v));
    return {};
  }));
  return tally.result();
}

Result<Value> aggregate_percentile(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  if (call.args.size() != 2)
    return GraphError::execution(fmt::format("{0}() requires 2 arguments: {0}(expr, p)", call.name));
  std::vector<double> values = TESSEL_TRY(collect_numeric_values(ctx, call.args[0], rows, call.distinct));
  // The fraction p is evaluated once, against the first row of the group. A group without rows
  // uses an empty row, so a constant p is still read and checked.
  BindingRow empty;
  const BindingRow& first = rows.empty() ? empty : *rows[0];
  Value pv = TESSEL_TRY(evaluate_expression(ctx, call.args[1], first));
  return percentile_of_numbers(call.name, std::move(values), pv);
}

// avg() as the accumulator takes it: the mean of integers from their exact
// sum, else the float sum in row order.
Result<Value> aggregate_avg(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  const NumberFold fold = TESSEL_TRY(fold_numbers(ctx, call, rows));
  if (fold.count == 0) return Value();
  // When the exact sum yields no mean, control falls through to the float quotient below.
  if (fold.all_integer)
    if (auto m = fold.exact.mean(fold.count)) return Value(*m);
  return Value(fold.float_sum / static_cast<double>(fold.count));
}

Result<Value> aggregate_statistic(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  std::vector<double> v = TESSEL_TRY(collect_numeric_values(ctx, call.args[0], rows, call.distinct));
  return statistic_of_numbers(call.name, std::move(v));
}

}  // namespace

void ModeTally::add(Value v) {
  // Values are told apart by their text. The first value with a given text is stored to be
  // returned later; further ones only raise its count.
  auto [it, fresh] = counts.try_emplace(value_debug_text(v), 0, v);
  ++it->second.first;
}

Value ModeTally::result() const {
  const Value* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& [text, entry] : counts) {  // byte order: the smaller text wins a tie
    // Only a strictly higher count replaces the best so far, so texts a and b counted twice each
    // give a.
    if (!best || entry.first > best_count) {
      best = &entry.second;
      best_count = entry.first;
    }
  }
  return best ? *best : Value();
}

Result<Value> percentile_of_numbers(const std::string& name, std::vector<double> values, const Value& pv) {
  std::optional<double> pd = number_as_double(pv);
  // p is checked before the values are, so a bad p fails even for a group without numbers.
  if (!pd) return GraphError::execution(fmt::format("{}(): p must be numeric", name));
  double p = *pd;
  // The test is written as a negated range so that a NaN, for which both comparisons are false, is
  // refused as well.
  if (!(p >= 0.0 && p <= 1.0)) return GraphError::execution(fmt::format("{}(): p must be between 0 and 1", name));
  if (values.empty()) return Value();
  sort_total(values);
  std::size_t n = values.size();
  if (name == "percentile_cont") {
    if (n == 1) return Value(values[0]);
    // Interpolates between the two neighbours of a fractional index. For 10, 20, 30, 40 and p =
    // 0.5 the position is 1.5, between 20 and 30, and the result is 25.
    double pos = static_cast<double>(n - 1) * p;
    auto lo = static_cast<std::size_t>(std::floor(pos));
    auto hi = static_cast<std::size_t>(std::ceil(pos));
    return Value(values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo)));
  }
  // The discrete form returns an actual member, by its rank from 1. Four values and p = 0.5 give
  // rank 2; p = 0 gives rank 0, which the clamp raises to 1 so that k - 1 stays in range.
  auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(n)));
  k = std::clamp<std::size_t>(k, 1, n);
  return Value(values[k - 1]);
}

Result<Value> statistic_of_numbers(const std::string& name, std::vector<double> v) {
  std::size_t n = v.size();
  if (name == "median") {
    if (n == 0) return Value();
    sort_total(v);
    if (n % 2 == 1) return Value(v[n / 2]);
    // An even count takes the midpoint of the middle pair: 1, 2, 3, 10 gives 2.5.
    return Value((v[n / 2 - 1] + v[n / 2]) * 0.5);
  }
  // stdev, std, variance, var_samp: the sample forms, summed in one order
  // whatever order the rows came in, so that every plan gives the same bits.
  if (n < 2) return Value();
  sort_total(v);
  double sum = -0.0;
  for (double x : v) sum += x;
  double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double x : v) squares += (x - mean) * (x - mean);
  // For 2, 4, 6 the mean is 4 and the squares add up to 8, so the variance is 8 / 2 = 4 and the
  // standard deviation 2.
  double variance = squares / static_cast<double>(n - 1);
  if (name == "stdev" || name == "std") return Value(std::sqrt(variance));
  return Value(variance);
}

// Chooses the function by exact, case-sensitive name; a name not listed here ends in
// aggregate_statistic. The check for an empty argument list must come first because the functions
// below read args[0] unchecked. Arguments past the first are evaluated only for the percentiles.
Result<Value> evaluate_aggregate_call(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  const std::string& name = call.name;
  if (call.args.empty()) return GraphError::execution(fmt::format("{}() requires an argument", name));
  if (name == "count") return aggregate_count(ctx, call, rows);
  if (name == "sum") return aggregate_sum(ctx, call, rows);
  if (name == "avg" || name == "mean" || name == "average") return aggregate_avg(ctx, call, rows);
  if (name == "min") return aggregate_min_max(ctx, call, rows, true);
  if (name == "max") return aggregate_min_max(ctx, call, rows, false);
  if (name == "collect") return aggregate_collect(ctx, call, rows);
  if (name == "mode") return aggregate_mode(ctx, call, rows);
  if (name == "percentile_cont" || name == "percentile_disc") return aggregate_percentile(ctx, call, rows);
  return aggregate_statistic(ctx, call, rows);
}

}  // namespace tessel::cypher::exec
