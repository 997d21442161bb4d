/*
 * Routes a scalar function call to the family that computes it, choosing by FunctionId alone. A
 * parsed call enters through eval_scalar_call with its stored id, a bare name through the overload
 * that resolves it first, and both end in the switch. Arguments are passed on as unevaluated
 * expressions together with the row, and their number is not checked here. The family's Result is
 * returned unchanged, so the only error made here is the one for an unknown function.
 */
#include "graph/languages/cypher/executor/scalar_functions/dispatch.h"

#include <fmt/format.h>

#include "graph/features/temporal/validity_functions.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/spatial.h"

namespace tessel::cypher::exec {

// The switch has no default label, which lets a compiler with switch warnings report a FunctionId
// that was added without a case. An id without a case would otherwise compile and fail at run time
// as an unknown function.
Result<Value> eval_scalar_function(const ExecutionContext& ctx, FunctionId id, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row) {
  using F = FunctionId;
  switch (id) {
    // A call that carries no id is looked up by name and dispatched a second time. This ends after
    // one extra step as long as resolve_function_id answers with a real id or Unknown, not with
    // Unresolved again.
    case F::Unresolved: return eval_scalar_function(ctx, resolve_function_id(name), name, args, row);
    case F::Unknown: break;
    case F::ToUpper:
    case F::ToLower:
    case F::ToString:
    case F::TextEditDistance:
    case F::TextNormalize:
    case F::TextJaccard:
    case F::TextNgrams:
    case F::TextContainsAny:
    case F::TextStartsWithAny:
    case F::TextMatchRegex:
    case F::Split:
    case F::Replace:
    case F::Substring:
    case F::Left:
    case F::Right:
    case F::Trim:
    case F::Ltrim:
    case F::Rtrim: return eval_string_function(ctx, id, name, args, row);
    case F::ToInteger:
    case F::ToFloat:
    case F::Abs:
    case F::Ceil:
    case F::Floor:
    case F::Round:
    case F::Sqrt:
    case F::Sign:
    case F::Log:
    case F::Log10:
    case F::Exp:
    case F::Pow:
    case F::Pi:
    case F::Sin:
    case F::Cos:
    case F::Tan:
    case F::Asin:
    case F::Acos:
    case F::Atan:
    case F::Atan2:
    case F::Cot:
    case F::Haversin:
    case F::Degrees:
    case F::Radians: return eval_numeric_function(ctx, id, name, args, row);
    case F::Date:
    case F::Datetime:
    case F::DateDiff:
    case F::Duration:
    case F::DurationBetween:
    case F::AddDays:
    case F::AddMonths:
    case F::AddYears:
    case F::DateTruncate:
    case F::LocalDatetime:
    case F::LocalTime:
    // This family gets no name, so it has to tell its functions apart by id; the graph, spatial,
    // vector and retrieval families are called the same way.
    case F::Time: return eval_temporal_function(ctx, id, args, row);
    case F::Nodes:
    case F::Relationships:
    case F::Type:
    case F::ElementId:
    case F::Id:
    case F::ShortestPathLength:
    case F::Degree:
    case F::InDegree:
    case F::OutDegree:
    case F::Labels:
    case F::Keys:
    case F::Properties:
    case F::StartNode:
    case F::EndNode: return eval_graph_function(ctx, id, args, row);
    case F::Size:
    case F::Length:
    case F::Coalesce:
    case F::Reverse:
    case F::Head:
    case F::Last:
    case F::Range: return eval_collection_function(ctx, id, name, args, row);
    case F::Point:
    case F::Distance:
    case F::Contains:
    case F::Intersects:
    case F::Centroid:
    case F::Area:
    case F::Perimeter:
    case F::Latitude:
    case F::Longitude:
    case F::GeomBuffer:
    case F::GeomConvexHull:
    case F::GeomUnion:
    case F::GeomIntersection:
    case F::GeomDifference:
    case F::GeomIsValid:
    case F::GeomLength: return eval_spatial_function(ctx, id, args, row);
    case F::TsAt:
    case F::TsSum:
    case F::TsAvg:
    case F::TsMin:
    case F::TsMax:
    case F::TsCount:
    case F::TsFirst:
    case F::TsLast:
    case F::TsDelta:
    case F::TsSeries: return eval_timeseries_function(ctx, id, name, args, row);
    case F::Dot:
    case F::Cosine:
    case F::Norm: return eval_vector_function(ctx, id, args, row);
    // BM25 text indexes; stored embeddings answer as utility functions and
    // validity intervals through the valid-time layer.
    case F::TextBm25: return eval_retrieval_function(ctx, id, args, row);
    // The three validity ids are translated to the temporal layer's own enum, so that layer does
    // not depend on FunctionId for the choice.
    case F::ValidAt: return temporal::eval_validity_function(ctx, temporal::ValidityFunction::At, args, row);
    case F::ValidDuring: return temporal::eval_validity_function(ctx, temporal::ValidityFunction::During, args, row);
    case F::ValidInstant: return temporal::eval_validity_function(ctx, temporal::ValidityFunction::Instant, args, row);
    case F::Embedding:
    case F::VectorScore:
    case F::EmbeddingNorm:
    case F::ScoreFuse:
    case F::TextScore:
    case F::RandomUuid:
    case F::Rand:
    case F::ParseJson:
    // A name such as count resolves to Aggregate, an id that does not say which aggregate was
    // called; only the name passed along still tells.
    case F::Aggregate: return eval_utility_function(ctx, id, name, args, row);
  }
  // Reached through Unknown, for example by the name frobnicate, which gives "Unknown function:
  // frobnicate".
  return GraphError::execution(fmt::format("Unknown function: {}", name));
}

Result<Value> eval_scalar_function(const ExecutionContext& ctx, std::string_view name,
                                   const std::vector<Expression>& args, const BindingRow& row) {
  return eval_scalar_function(ctx, resolve_function_id(name), name, args, row);
}

Result<Value> eval_scalar_call(const ExecutionContext& ctx, const Expression::FunctionCall& call,
                               const BindingRow& row) {
  // The stored id is cast without a check. A call built without one must hold the value of
  // Unresolved here, since that case is the only way to the lookup by name.
  return eval_scalar_function(ctx, static_cast<FunctionId>(call.function_id), call.name, call.args, row);
}

}  // namespace tessel::cypher::exec
