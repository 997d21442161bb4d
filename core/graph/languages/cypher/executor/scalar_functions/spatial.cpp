/*
 * Evaluates the spatial functions of a query for one row. The dispatcher at the end picks a
 * handler by function id; the handler checks its argument count, resolves its arguments to
 * numbers, values or operands that are a point, a geometry or nothing, and hands the computation
 * to the geo library. The first error ends the evaluation and is passed up. Points carry latitude
 * first while geometry coordinates are x, y, that is longitude first, so each crossing between the
 * two swaps the order. What an unresolved operand means differs by function: Null, false or an
 * error.
 */
#include "graph/languages/cypher/executor/scalar_functions/spatial.h"

#include <fmt/format.h>

#include "datatypes/point_map.h"
#include "datatypes/value_number.h"
#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/scalar_functions/spatial_constructions.h"

namespace tessel::cypher::exec {
namespace {

using OperandKind = SpatialOperand::Kind;

// Used by intersects() alone, which treats an operand that resolves to nothing as a mistake in the
// query or the data setup.
constexpr std::string_view kUnresolved =
    "spatial argument did not resolve to a geometry or point. Either pass column_types={'<col>': 'geometry'} (or "
    "'location.lat'/'location.lon') during add_nodes(), or store the data under a conventional property name "
    "(wkt_geometry, geometry, geom, or wkt for WKT; latitude+longitude or lat+lon for points).";

// An evaluation error is passed on unchanged; the caller's message is used only when the value has
// no numeric reading.
Result<double> numeric_arg(const ExecutionContext& ctx, const Expression& e, const BindingRow& row,
                           std::string_view message) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, e, row));
  auto n = number_as_double(v);
  if (!n) return GraphError::execution(std::string(message));
  return *n;
}

// Swaps the axes: a point at latitude 59.9, longitude 10.7 becomes x 10.7, y 59.9.
geo::Geometry point_as_geometry(Point p) { return geo::Geometry::point(geo::Coord{p.lon, p.lat}); }

Result<Value> fn_point(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() == 2) {
    double lat = TESSEL_TRY(numeric_arg(ctx, args[0], row, "point(): lat must be numeric"));
    double lon = TESSEL_TRY(numeric_arg(ctx, args[1], row, "point(): lon must be numeric"));
    return Value(Point{lat, lon});
  }
  if (args.size() != 1)
    return GraphError::execution("point() requires a map ({latitude, longitude}) or 2 arguments: lat, lon");
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  // Tested before the map check, so a null argument gives Null instead of the type error below.
  if (v.is_null()) return Value::null();
  if (const PropMap* map = v.as_map()) return value_result(point_from_map(*map));
  return GraphError::execution(
      fmt::format("point() of one argument expects a map, got {}", builtin_value_type_name(v)));
}

Result<Value> fn_distance(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  // The four-number form goes straight to the geodesic and skips operand resolution.
  if (args.size() == 4) {
    constexpr std::string_view kMsg = "distance(): args must be numeric";
    double lat1 = TESSEL_TRY(numeric_arg(ctx, args[0], row, kMsg));
    double lon1 = TESSEL_TRY(numeric_arg(ctx, args[1], row, kMsg));
    double lat2 = TESSEL_TRY(numeric_arg(ctx, args[2], row, kMsg));
    double lon2 = TESSEL_TRY(numeric_arg(ctx, args[3], row, kMsg));
    return Value(geo::wgs84_geodesic(lat1, lon1, lat2, lon2));
  }
  if (args.size() != 2)
    return GraphError::execution("distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments");
  SpatialOperand a = TESSEL_TRY(spatial_operand(ctx, args[0], row, false));
  SpatialOperand b = TESSEL_TRY(spatial_operand(ctx, args[1], row, false));
  // Both operands are resolved before this test, so an error in the second is reported even when
  // the first resolved to nothing.
  if (a.kind == OperandKind::None || b.kind == OperandKind::None) return Value::null();
  if (a.kind == OperandKind::Point && b.kind == OperandKind::Point)
    return Value(geo::wgs84_geodesic(a.point.lat, a.point.lon, b.point.lat, b.point.lon));
  if (a.kind == OperandKind::Point || b.kind == OperandKind::Point) {
    // The distance does not depend on argument order, so the mixed pair is sorted into point and
    // geometry and one call serves both orders.
    const SpatialOperand& p = a.kind == OperandKind::Point ? a : b;
    const SpatialOperand& g = a.kind == OperandKind::Point ? b : a;
    double d = TESSEL_TRY(value_result(geo::geometry_near_point(*g.geometry.geometry, p.point.lat, p.point.lon)));
    return Value(d);
  }
  double d = TESSEL_TRY(value_result(geo::geometry_distance(*a.geometry.geometry, *b.geometry.geometry)));
  return Value(d);
}

// Unlike distance(), an unresolved operand on either side gives false, not Null. The roles are not
// interchangeable: a point as container is an error, and is refused before the second argument is
// evaluated.
Result<Value> fn_contains(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 2) return GraphError::execution("contains() requires 2 arguments");
  SpatialOperand container = TESSEL_TRY(spatial_operand(ctx, args[0], row, true));
  if (container.kind == OperandKind::None) return Value(false);
  if (container.kind == OperandKind::Point)
    return GraphError::execution("contains(): first arg must be a geometry, not a point");
  SpatialOperand item = TESSEL_TRY(spatial_operand(ctx, args[1], row, false));
  const SharedGeometry& g = container.geometry;
  if (item.kind == OperandKind::None) return Value(false);
  if (item.kind == OperandKind::Point) {
    geo::Coord c{item.point.lon, item.point.lat};
    // The bounding box is a cheap first test that can only rule out. With a box from 0 to 10 on
    // both axes, a point at x 12 is false at once, while one at 5, 5 still needs the exact test,
    // since the shape may not fill its box. A geometry without a box goes straight to the exact
    // test.
    if (g.box && !geo::box_holds(*g.box, c)) return Value(false);
    return Value(geo::point_in_geometry(*g.geometry, c.x, c.y));
  }
  // Boxes that do not overlap exclude containment; overlapping ones prove nothing, so the exact
  // test still runs.
  if (g.box && item.geometry.box && !geo::boxes_overlap(*g.box, *item.geometry.box)) return Value(false);
  return Value(geo::geometry_contains(*g.geometry, *item.geometry.geometry));
}

Result<Value> fn_intersects(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 2) return GraphError::execution("intersects() requires 2 arguments");
  SpatialOperand a = TESSEL_TRY(spatial_operand(ctx, args[0], row, true));
  // Each operand is checked as soon as it is resolved, so an unresolved first one is reported
  // without evaluating the second.
  if (a.kind == OperandKind::None) return GraphError::execution(std::string(kUnresolved));
  SpatialOperand b = TESSEL_TRY(spatial_operand(ctx, args[1], row, true));
  if (b.kind == OperandKind::None) return GraphError::execution(std::string(kUnresolved));
  // Two points intersect only when both coordinates are exactly equal; there is no tolerance, so
  // longitudes 10.0 and 10.0000001 do not match.
  if (a.kind == OperandKind::Point && b.kind == OperandKind::Point)
    return Value(a.point.lat == b.point.lat && a.point.lon == b.point.lon);
  if (a.kind == OperandKind::Point || b.kind == OperandKind::Point) {
    const SpatialOperand& p = a.kind == OperandKind::Point ? a : b;
    const SharedGeometry& g = a.kind == OperandKind::Point ? b.geometry : a.geometry;
    // Runs before the point is turned into a geometry, so a point outside the box costs no
    // construction.
    if (g.box && !geo::box_holds(*g.box, geo::Coord{p.point.lon, p.point.lat})) return Value(false);
    geo::Geometry pg = point_as_geometry(p.point);
    // The pair is passed in the order the query gave it, even though the operands were sorted into
    // point and geometry above.
    bool hit = a.kind == OperandKind::Point ? geo::geometries_intersect(pg, *g.geometry)
                                            : geo::geometries_intersect(*g.geometry, pg);
    return Value(hit);
  }
  if (a.geometry.box && b.geometry.box && !geo::boxes_overlap(*a.geometry.box, *b.geometry.box)) return Value(false);
  return Value(geo::geometries_intersect(*a.geometry.geometry, *b.geometry.geometry));
}

Result<Value> fn_centroid(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution("centroid() requires 1 argument");
  SpatialOperand a = TESSEL_TRY(spatial_operand(ctx, args[0], row, true));
  if (a.kind == OperandKind::None) return Value::null();
  // A point is its own centroid and is returned unchanged.
  if (a.kind == OperandKind::Point) return Value(a.point);
  auto c = TESSEL_TRY(value_result(geo::geometry_centroid(*a.geometry.geometry)));
  // The pair is taken as latitude then longitude, the order of Point's fields, so no swap is made
  // here.
  return Value(Point{c.first, c.second});
}

Result<Value> fn_area(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution("area() requires 1 argument");
  SpatialOperand a = TESSEL_TRY(spatial_operand(ctx, args[0], row, true));
  // An operand that resolves to nothing gives Null, while a point, which did resolve but has no
  // area, is an error.
  if (a.kind == OperandKind::None) return Value::null();
  if (a.kind == OperandKind::Point) return GraphError::execution("area(): arg must be a polygon geometry, not a point");
  double area = TESSEL_TRY(value_result(geo::geometry_area(*a.geometry.geometry)));
  return Value(area);
}

Result<Value> fn_perimeter(const ExecutionContext& ctx, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution("perimeter() requires 1 argument");
  SpatialOperand a = TESSEL_TRY(spatial_operand(ctx, args[0], row, true));
  if (a.kind == OperandKind::None) return Value::null();
  if (a.kind == OperandKind::Point) return GraphError::execution("perimeter(): arg must be a geometry, not a point");
  // The geometry's own failure, if it has one, becomes the function's error here, as for area()
  // and centroid().
  double p = TESSEL_TRY(value_result(geo::geometry_perimeter(*a.geometry.geometry)));
  return Value(p);
}

Result<Value> fn_coordinate(const ExecutionContext& ctx, std::string_view name, const std::vector<Expression>& args,
                            const BindingRow& row) {
  if (args.size() != 1) return GraphError::execution(fmt::format("{}() requires 1 argument", name));
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  // The argument is evaluated as a plain value, not resolved as a spatial operand, so only an
  // actual Point is accepted; a null argument is an error here, not Null.
  const auto* p = std::get_if<Point>(&v.data());
  if (p == nullptr) return GraphError::execution(fmt::format("{}() requires a Point argument", name));
  // The name doubles as the selector: anything but "latitude" reads the longitude. The dispatcher
  // passes just the two names, so a third caller would need its own case.
  return Value(name == "latitude" ? p->lat : p->lon);
}

}  // namespace

Result<Value> eval_spatial_function(const ExecutionContext& ctx, FunctionId id, const std::vector<Expression>& args,
                                    const BindingRow& row) {
  switch (id) {
    case FunctionId::Point: return fn_point(ctx, args, row);
    case FunctionId::Distance: return fn_distance(ctx, args, row);
    case FunctionId::Contains: return fn_contains(ctx, args, row);
    case FunctionId::Intersects: return fn_intersects(ctx, args, row);
    case FunctionId::Centroid: return fn_centroid(ctx, args, row);
    case FunctionId::Area: return fn_area(ctx, args, row);
    case FunctionId::Perimeter: return fn_perimeter(ctx, args, row);
    case FunctionId::Latitude: return fn_coordinate(ctx, "latitude", args, row);
    case FunctionId::Longitude: return fn_coordinate(ctx, "longitude", args, row);
    // Ids not listed above are handed on with their arguments unevaluated, so a new function needs
    // a case here or support in eval_geometry_construction.
    default: return eval_geometry_construction(ctx, id, args, row);
  }
}

}  // namespace tessel::cypher::exec
