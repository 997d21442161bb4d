// One pass over a group's rows for the common aggregates, one accumulator per
// item, instead of one pass per aggregate.
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {
namespace {

enum class Kind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

struct Accumulator {
  Kind kind = Kind::Count;
  const Expression* argument = nullptr;
  std::int64_t count = 0;
  IntegerSum exact;
  double float_sum = -0.0;
  bool all_integer = true;
  std::optional<Value> held;

  void add(Value v) {
    switch (kind) {
      case Kind::CountStar: ++count; break;
      case Kind::Count:
        if (!v.is_null()) ++count;
        break;
      case Kind::Sum:
      case Kind::Avg:
        if (const auto* i = v.as_int()) {
          exact.add(*i);
          float_sum += static_cast<double>(*i);
        } else if (const auto* d = v.as_float()) {
          float_sum += *d;
          all_integer = false;
        } else if (v.tag() == ValueTag::UniqueId) {
          float_sum += static_cast<double>(std::get<UniqueId>(v.data()).value);
          all_integer = false;
        } else {
          break;
        }
        ++count;
        break;
      case Kind::Min:
      case Kind::Max: {
        if (v.is_null()) break;
        if (!held) {
          held = std::move(v);
          break;
        }
        auto o = compare_values_total(v, *held);
        if (kind == Kind::Min ? o == std::weak_ordering::less : o == std::weak_ordering::greater) held = std::move(v);
        break;
      }
    }
  }

  Result<Value> result() {
    switch (kind) {
      case Kind::CountStar:
      case Kind::Count: return Value(count);
      case Kind::Sum:
        if (count == 0) return Value(std::int64_t{0});
        if (!all_integer) return Value(float_sum);
        return exact.result();
      case Kind::Avg:
        if (count == 0) return Value();
        return Value(float_sum / static_cast<double>(count));
      case Kind::Min:
      case Kind::Max: return held ? std::move(*held) : Value();
    }
    return Value();
  }
};

std::optional<Accumulator> accumulator_for(const Expression& e) {
  const auto* call = e.as<Expression::FunctionCall>();
  if (!call || call->distinct || call->args.empty()) return std::nullopt;
  Accumulator a;
  a.argument = &call->args[0];
  const std::string& n = call->name;
  if (n == "count")
    a.kind = call->args.size() == 1 && call->args[0].kind() == ExprKind::Star ? Kind::CountStar : Kind::Count;
  else if (n == "sum")
    a.kind = Kind::Sum;
  else if (n == "avg" || n == "mean" || n == "average")
    a.kind = Kind::Avg;
  else if (n == "min")
    a.kind = Kind::Min;
  else if (n == "max")
    a.kind = Kind::Max;
  else
    return std::nullopt;
  return a;
}

}  // namespace

std::optional<Result<std::vector<Value>>> single_pass_aggregates(const ExecutionContext& ctx,
                                                                 const std::vector<const Expression*>& items,
                                                                 const GroupRows& rows) {
  std::vector<Accumulator> accumulators;
  for (const Expression* item : items) {
    auto a = accumulator_for(*item);
    if (!a) return std::nullopt;
    accumulators.push_back(std::move(*a));
  }
  auto run = [&]() -> Result<std::vector<Value>> {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      TESSEL_TRY(check_deadline_sampled(ctx, r));
      for (Accumulator& a : accumulators) {
        if (a.kind == Kind::CountStar) {
          a.add(Value());
          continue;
        }
        a.add(TESSEL_TRY(evaluate_expression(ctx, *a.argument, *rows[r])));
      }
    }
    std::vector<Value> out;
    out.reserve(accumulators.size());
    for (Accumulator& a : accumulators) out.push_back(TESSEL_TRY(a.result()));
    return out;
  };
  return run();
}

}  // namespace tessel::cypher::exec
