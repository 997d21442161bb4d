#include "graph/languages/cypher/executor/scalar_functions/dispatch.h"

#include <fmt/format.h>

#include <array>

#include "graph/languages/cypher/executor/scalar_functions/spatial.h"

namespace tessel::cypher::exec {
namespace {

// The families in the order they are asked. Families are added here as they
// are built, each in its place in this order.
constexpr std::array<FunctionFamily, 2> kFamilies = {
    &eval_spatial_function,   // spatial
    &eval_aggregate_refusal,  // utility
};

}  // namespace

FamilyOutcome eval_aggregate_refusal(const ExecutionContext&, std::string_view name, const std::vector<Expression>&,
                                     const BindingRow&) {
  static constexpr std::array<std::string_view, 9> kRefused = {"sum",  "avg",   "min",   "max",    "std",
                                                               "mean", "count", "stdev", "collect"};
  for (auto refused : kRefused)
    if (name == refused)
      return Result<Value>(
          GraphError::execution(fmt::format("Aggregate function '{}' cannot be used outside of RETURN/WITH", name)));
  return std::nullopt;
}

Result<Value> eval_scalar_function(const ExecutionContext& ctx, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row) {
  for (FunctionFamily family : kFamilies) {
    if (FamilyOutcome outcome = family(ctx, name, args, row)) return std::move(*outcome);
  }
  return GraphError::execution(fmt::format("Unknown function: {}", name));
}

}  // namespace tessel::cypher::exec
