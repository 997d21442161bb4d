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

// The WKT texts of a list; elements that are not texts or do not parse are
// skipped.
void collect_wkt_items(const ValueList& items, std::vector<geo::Geometry>& out) {
  for (const Value& item : items) {
    const std::string* text = item.as_string();
    if (text == nullptr) continue;
    if (auto g = geo::parse_wkt(*text); g.ok()) out.push_back(std::move(g).value());
  }
}

Result<Value> fn_convex_hull(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.empty()) return GraphError::execution("geom_convex_hull() requires at least 1 argument");
  std::vector<geo::Geometry> geometries;
  if (args.size() == 1) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
    if (const std::string* text = v.as_string();
        text && !text->empty() && text->front() == '[' && text->back() == ']') {
      if (auto items = read_list_text(*text)) collect_wkt_items(*items, geometries);
    } else if (const ValueList* list = v.as_list()) {
      collect_wkt_items(*list, geometries);
    }
  }
  if (geometries.empty()) {
    for (const Expression& arg : args) {
      std::optional<geo::Geometry> g = TESSEL_TRY(spatial_argument_geometry(ctx, arg, row));
      if (g) geometries.push_back(std::move(*g));
    }
    if (geometries.empty()) return Value::null();
  }
  geo::Geometry hull = TESSEL_TRY(value_result(geo::geometry_convex_hull(geometries)));
  return Value(geo::format_wkt(hull));
}

Result<Value> fn_set_operation(const ExecutionContext& ctx, std::string_view name, const std::vector<Expression>& args,
                               const BindingRow& row) {
  if (args.size() != 2) return GraphError::execution(fmt::format("{}() requires 2 arguments: (g1, g2)", name));
  std::optional<geo::Geometry> a = TESSEL_TRY(spatial_argument_geometry(ctx, args[0], row));
  if (!a) return Value::null();
  std::optional<geo::Geometry> b = TESSEL_TRY(spatial_argument_geometry(ctx, args[1], row));
  if (!b) return Value::null();
  geo::Geometry out = name == "geom_union"          ? TESSEL_TRY(value_result(geo::geometry_union(*a, *b)))
                      : name == "geom_intersection" ? TESSEL_TRY(value_result(geo::geometry_intersection(*a, *b)))
                                                    : TESSEL_TRY(value_result(geo::geometry_difference(*a, *b)));
  return Value(geo::format_wkt(out));
}

}  // namespace

FamilyOutcome eval_geometry_construction(const ExecutionContext& ctx, std::string_view name,
                                         const std::vector<Expression>& args, const BindingRow& row) {
  if (name == "geom_is_valid") return fn_is_valid(ctx, args, row);
  if (name == "geom_length") return fn_length(ctx, args, row);
  if (name == "geom_buffer") return fn_buffer(ctx, args, row);
  if (name == "geom_convex_hull") return fn_convex_hull(ctx, args, row);
  if (name == "geom_union" || name == "geom_intersection" || name == "geom_difference")
    return fn_set_operation(ctx, name, args, row);
  return std::nullopt;
}

}  // namespace tessel::cypher::exec
