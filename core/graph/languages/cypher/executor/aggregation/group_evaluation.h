// Aggregates over one group of rows.
//
//   evaluate_group_expression  a projection item that contains aggregates,
//                              over the rows of one group: aggregate calls are
//                              computed over every row, the other parts are
//                              evaluated against the group's first row (an
//                              empty row for an empty group).
//   evaluate_aggregate_call    one aggregate function (count, sum, avg, min,
//                              max, collect, stdev, variance, median, the
//                              percentiles, mode) over the rows.
//
// Hidden bindings carry computed values into ordinary evaluation:
// "__agg_arg_<i>" for the arguments of a scalar call, "__nested_agg_<k>" for
// the aggregate parts of a larger expression. They live only in temporary
// rows built here.
//
// Every failure (an argument's evaluation error, a time-out, a cancellation,
// a budget) ends the evaluation and is returned unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// The rows of one group, in group order; borrowed from the input.
using GroupRows = std::vector<const BindingRow*>;

Result<Value> evaluate_group_expression(const ExecutionContext& ctx, const Expression& expr, const GroupRows& rows);

// REQUIRES: call.name is an aggregate name.
Result<Value> evaluate_aggregate_call(const ExecutionContext& ctx, const Expression::FunctionCall& call,
                                      const GroupRows& rows);

// The values of mode(): each value counted by its debug text, the first of
// each text kept; the most frequent wins, the smaller text on a tie.
struct ModeTally {
  std::map<std::string, std::pair<std::uint64_t, Value>> counts;
  void add(Value v);
  Value result() const;
};

// percentile_cont / percentile_disc (`name`) of the numbers for the
// fraction `p`, and the other numeric statistics (stdev, std, variance,
// var_samp, median) of the numbers: what the functions give over the rows
// whose numbers these are.
Result<Value> percentile_of_numbers(const std::string& name, std::vector<double> values, const Value& p);
Result<Value> statistic_of_numbers(const std::string& name, std::vector<double> values);

// The common aggregates of a group in one pass over its rows: when every item
// not marked as a key is a plain (not DISTINCT) count, sum, avg, mean,
// average, min or max call, their values in item order (keys skipped); none
// otherwise. Gives exactly the values evaluate_aggregate_call gives.
std::optional<Result<std::vector<Value>>> single_pass_aggregates(const ExecutionContext& ctx,
                                                                 const std::vector<const Expression*>& items,
                                                                 const GroupRows& rows);

}  // namespace tessel::cypher::exec
