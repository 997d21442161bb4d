// One pass over a group's rows for the common aggregates, one accumulator per
// item, instead of one pass per aggregate.
#include "graph/languages/cypher/executor/aggregation/accumulator.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {
namespace {

// None for DISTINCT, for a call without arguments and for names not listed here; the comparison is
// exact, so the name must arrive in lower case. The accumulator points into the expression, which
// must outlive it.
std::optional<Accumulator> accumulator_for(const Expression& e) {
  const auto* call = e.as<Expression::FunctionCall>();
  if (!call || call->distinct || call->args.empty()) return std::nullopt;
  Accumulator a;
  a.argument = &call->args[0];
  const std::string& n = call->name;
  if (n == "count")
    a.kind = call->args.size() == 1 && call->args[0].kind() == ExprKind::Star ? AccumulatorKind::CountStar
                                                                              : AccumulatorKind::Count;
  else if (n == "sum")
    a.kind = AccumulatorKind::Sum;
  else if (n == "avg" || n == "mean" || n == "average")
    a.kind = AccumulatorKind::Avg;
  else if (n == "min")
    a.kind = AccumulatorKind::Min;
  else if (n == "max")
    a.kind = AccumulatorKind::Max;
  else
    return std::nullopt;
  return a;
}

}  // namespace

// The outer optional says whether this route applies, the inner Result whether it succeeded. A
// single unsupported item turns down the whole list, and that is settled before a row is read, so
// falling back repeats no evaluation.
std::optional<Result<std::vector<Value>>> single_pass_aggregates(const ExecutionContext& ctx,
                                                                 const std::vector<const Expression*>& items,
                                                                 const GroupRows& rows) {
  std::vector<Accumulator> accumulators;
  for (const Expression* item : items) {
    auto a = accumulator_for(*item);
    if (!a) return std::nullopt;
    accumulators.push_back(std::move(*a));
  }
  // The lambda gives TESSEL_TRY a Result to return through, so an evaluation error comes back as
  // an answer of this route and not as none.
  auto run = [&]() -> Result<std::vector<Value>> {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      TESSEL_TRY(check_deadline_sampled(ctx, r));
      for (Accumulator& a : accumulators) {
        // A star has no value to evaluate; the null stands for one row. count(x) instead goes
        // through evaluation below.
        if (a.kind == AccumulatorKind::CountStar) {
          a.add(Value());
          continue;
        }
        a.add(TESSEL_TRY(evaluate_expression(ctx, *a.argument, *rows[r])));
      }
    }
    std::vector<Value> out;
    out.reserve(accumulators.size());
    // Results follow the order of `items`. For an empty group no add has run, and each accumulator
    // finishes from its initial state.
    for (Accumulator& a : accumulators) out.push_back(TESSEL_TRY(a.result()));
    return out;
  };
  return run();
}

}  // namespace tessel::cypher::exec
