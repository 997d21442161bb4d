/*
 * Evaluates the query functions that build or measure geometries. Each handler checks its argument
 * count before evaluating anything, turns its operands into geo::Geometry values through
 * spatial_argument_geometry, hands them to the geometry code and wraps the answer as a Value.
 * Errors go back to the caller through TESSEL_TRY, so nothing after a failed step runs. An operand
 * that yields no geometry makes the answer Null, except in the hull, which leaves it out. The
 * handlers share no state, and the dispatcher at the end is their only entry point.
 */
#include "graph/languages/cypher/executor/scalar_functions/spatial_constructions.h"

#include <fmt/format.h>

#include "datatypes/list_text.h"
#include "datatypes/value_number.h"
#include "geometry/constructions.h"
#include "geometry/measures.h"
#include "geometry/wkt.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"

namespace tessel::cypher::exec {
namespace {

// Null means there was no geometry to judge, while false is a verdict on one that was read, so the
// two must stay apart.
Result<Value> fn_is_valid(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution("geom_is_valid() requires 1 argument");
  std::optional<geo::Geometry> g = TESSEL_TRY(spatial_argument_geometry(ctx, args[0], row));
  if (!g) return Value::null();
  return Value(geo::geometry_is_valid(*g));
}

Result<Value> fn_length(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution("geom_length() requires 1 argument");
  std::optional<geo::Geometry> g = TESSEL_TRY(spatial_argument_geometry(ctx, args[0], row));
  if (!g) return Value::null();
  return Value(geo::geometry_length(*g));
}

// The distance is evaluated only once a geometry is there, so a missing geometry gives Null even
// when the second argument would have failed as not numeric.
Result<Value> fn_buffer(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 2) return GraphError::execution("geom_buffer() requires 2 arguments: (geom, meters)");
  std::optional<geo::Geometry> g = TESSEL_TRY(spatial_argument_geometry(ctx, args[0], row));
  if (!g) return Value::null();
  Value d = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  std::optional<double> metres = number_as_double(d);
  if (!metres) return GraphError::execution("geom_buffer(): second argument must be numeric (meters)");
  geo::Geometry out = TESSEL_TRY(value_result(geo::geometry_buffer(*g, *metres)));
  return Value(geo::format_wkt(out));
}

// The WKT texts of a list; nulls and elements that are not texts are
// skipped, and a text that does not parse fails the call naming its place
// in the list (a hull of what remained would be wrong without a word).
Result<void> collect_wkt_items(const ValueList& items, std::vector<geo::Geometry>& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* text = items[i].as_string();
    if (text == nullptr) continue;
    auto g = geo::parse_wkt(*text);
    // The index counts from 0 and includes the skipped elements: in a list of a null followed by a
    // bad text, the message names element 1.
    if (!g.ok()) return GraphError::execution(fmt::format("geom_convex_hull(): list element {}: {}", i, g.message()));
    out.push_back(std::move(g).value());
  }
  return {};
}

// Works in two stages: a single argument is first tried as a list of WKT texts, and if that yields
// nothing every argument is read as a geometry operand of its own.
Result<Value> fn_convex_hull(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.empty()) return GraphError::execution("geom_convex_hull() requires at least 1 argument");
  std::vector<geo::Geometry> geometries;
  if (args.size() == 1) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
    // A list may arrive as its text form. WKT begins with a letter, so the square brackets cannot
    // be mistaken for a geometry. A bracketed text that does not read as a list adds nothing here
    // and falls to the stage below.
    if (const std::string* text = v.as_string();
        text && !text->empty() && text->front() == '[' && text->back() == ']') {
      if (auto items = read_list_text(*text)) TESSEL_TRY(collect_wkt_items(*items, geometries));
    } else if (const ValueList* list = v.as_list()) {
      TESSEL_TRY(collect_wkt_items(*list, geometries));
    }
  }
  // Reached with several arguments, with a single value that is no list, and with a list that held
  // no texts. A single argument is then passed on a second time, now as an expression.
  if (geometries.empty()) {
    for (const Expression& arg : args) {
      std::optional<geo::Geometry> g = TESSEL_TRY(spatial_argument_geometry(ctx, arg, row));
      // Operands without a geometry are left out, so the answer is Null only when none of them had
      // one.
      if (g) geometries.push_back(std::move(*g));
    }
    if (geometries.empty()) return Value::null();
  }
  geo::Geometry hull = TESSEL_TRY(value_result(geo::geometry_convex_hull(geometries)));
  return Value(geo::format_wkt(hull));
}

// The second operand is not looked at when the first has no geometry. Operand order is kept
// throughout, which matters for the difference.
Result<Value> fn_set_operation(const ExecutionContext& ctx, FunctionId id, const std::vector<Expression>& args,
                               const BindingRow& row) {
  // Any id other than union and intersection counts as the difference, here and in the choice
  // below, so a new set operation needs its own branch in both places.
  std::string_view name = id == FunctionId::GeomUnion          ? "geom_union"
                          : id == FunctionId::GeomIntersection ? "geom_intersection"
                                                               : "geom_difference";
  if (args.size() != 2) return GraphError::execution(fmt::format("{}() requires 2 arguments: (g1, g2)", name));
  std::optional<geo::Geometry> a = TESSEL_TRY(spatial_argument_geometry(ctx, args[0], row));
  if (!a) return Value::null();
  std::optional<geo::Geometry> b = TESSEL_TRY(spatial_argument_geometry(ctx, args[1], row));
  if (!b) return Value::null();
  geo::Geometry out = id == FunctionId::GeomUnion ? TESSEL_TRY(value_result(geo::geometry_union(*a, *b)))
                      : id == FunctionId::GeomIntersection
                          ? TESSEL_TRY(value_result(geo::geometry_intersection(*a, *b)))
                          : TESSEL_TRY(value_result(geo::geometry_difference(*a, *b)));
  return Value(geo::format_wkt(out));
}

}  // namespace

// The three set operations share one handler and therefore pass their id along. An id outside this
// list is an error of the calling code, not of the query, and is reported as internal.
Result<Value> eval_geometry_construction(const ExecutionContext& ctx, FunctionId id,
                                         const std::vector<Expression>& args, const BindingRow& row) {
  switch (id) {
    case FunctionId::GeomIsValid: return fn_is_valid(ctx, args, row);
    case FunctionId::GeomLength: return fn_length(ctx, args, row);
    case FunctionId::GeomBuffer: return fn_buffer(ctx, args, row);
    case FunctionId::GeomConvexHull: return fn_convex_hull(ctx, args, row);
    case FunctionId::GeomUnion:
    case FunctionId::GeomIntersection:
    case FunctionId::GeomDifference: return fn_set_operation(ctx, id, args, row);
    default: break;
  }
  return GraphError::internal("not a geometry construction", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
