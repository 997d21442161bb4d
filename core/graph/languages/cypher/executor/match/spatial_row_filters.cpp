// The spatial fast paths of the WHERE stage: recognisers that turn
// contains(a, b) and distance(...) < c conditions into filter records, and the
// per-row tests that decide them from the node spatial cache and the nodes'
// coordinates without the general evaluator.
#include <cmath>

#include "datatypes/value_number.h"
#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/expression/node_value_keys.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using P = Predicate;

// Gives a value only for a literal that reads as a number. A property, variable or call gives
// nullopt, which makes the callers refuse the whole condition.
std::optional<double> literal_number(const Expression& e) {
  const auto* lit = std::get_if<Expression::Literal>(&e.data);
  if (lit == nullptr) return std::nullopt;
  return number_as_double(lit->value);
}

bool is_call(const Expression& e, std::string_view name, std::size_t arity) {
  const auto* call = std::get_if<Expression::FunctionCall>(&e.data);
  return call != nullptr && call->name == name && call->args.size() == arity;
}

// Recognises `a AND b` with either side matching without a residual of its
// own; the other side becomes the residual.
template <class Filter, class Recognise>
std::optional<Filter> recognise_conjunct(const P::And& a, Recognise recognise) {
  // A side that matched with a residual of its own is passed over, because the filter has room for
  // one residual and setting it here would drop the inner one. So contains(a, b) AND (x AND y)
  // matches with x AND y left over, while (contains(a, b) AND x) AND y does not.
  if (auto f = recognise(*a.left); f && f->residual == nullptr) {
    // A raw pointer into the predicate tree: the filter may be used only as long as that predicate
    // lives and stays in place.
    f->residual = &*a.right;
    return f;
  }
  // Reached only when the left side gave no usable filter, so when both sides match the left one
  // becomes the filter and the right one the residual.
  if (auto f = recognise(*a.right); f && f->residual == nullptr) {
    f->residual = &*a.left;
    return f;
  }
  return std::nullopt;
}

// Accepts distance(v.lat, v.lon, 59.9, 10.7) and distance(point(v.lat, v.lon), constant point),
// and fills in the variable, the two property names and the centre. The threshold fields are left
// for extract_distance_filter.
std::optional<DistanceFilter> distance_call(const Expression& call_side) {
  const auto* call = std::get_if<Expression::FunctionCall>(&call_side.data);
  if (call == nullptr || call->name != "distance") return std::nullopt;
  DistanceFilter f;
  if (call->args.size() == 4) {
    auto lat = property_access_parts(call->args[0]);
    auto lon = property_access_parts(call->args[1]);
    auto clat = literal_number(call->args[2]);
    auto clon = literal_number(call->args[3]);
    // Both coordinates must come from the same variable, since the filter stores one variable and
    // reads both properties from its node.
    if (!lat || !lon || lat->first != lon->first || !clat || !clon) return std::nullopt;
    f.variable = lat->first;
    f.latitude_property = lat->second;
    f.longitude_property = lon->second;
    f.centre_latitude = *clat;
    f.centre_longitude = *clon;
    return f;
  }
  if (call->args.size() != 2 || !is_call(call->args[0], "point", 2)) return std::nullopt;
  const auto& point_args = std::get<Expression::FunctionCall>(call->args[0].data).args;
  auto lat = property_access_parts(point_args[0]);
  auto lon = property_access_parts(point_args[1]);
  auto centre = constant_point_of(call->args[1]);
  if (!lat || !lon || lat->first != lon->first || !centre) return std::nullopt;
  f.variable = lat->first;
  f.latitude_property = lat->second;
  f.longitude_property = lon->second;
  f.centre_latitude = centre->first;
  f.centre_longitude = centre->second;
  return f;
}

}  // namespace

// Matches `contains(v, item) <> false`, any nesting of NOT around it, and an AND with such a
// condition on one side. Every other shape gives nullopt.
std::optional<SpatialContainsFilter> extract_spatial_contains_filter(const Predicate& pred) {
  if (const auto* c = std::get_if<P::Comparison>(&pred.data)) {
    if (c->op != ComparisonOp::NotEquals) return std::nullopt;
    const auto* rhs = std::get_if<Expression::Literal>(&c->right->data);
    // The first test on as_bool refuses a literal that is not a boolean, the second one that is
    // true; only a comparison with false goes on.
    if (rhs == nullptr || !rhs->value.as_bool() || *rhs->value.as_bool()) return std::nullopt;
    if (!is_call(*c->left, "contains", 2)) return std::nullopt;
    const auto& args = std::get<Expression::FunctionCall>(c->left->data).args;
    const auto* container = std::get_if<Expression::Variable>(&args[0].data);
    if (container == nullptr) return std::nullopt;
    SpatialContainsFilter f;
    f.variable = container->name;
    // A variable is stored by name and looked up again for each row, while a constant point is
    // resolved once here. Anything else, such as a property access, is refused.
    if (const auto* item = std::get_if<Expression::Variable>(&args[1].data)) {
      f.operand = item->name;
    } else if (auto point = constant_point_of(args[1])) {
      f.operand = SpatialContainsFilter::ConstantPoint{point->first, point->second};
    } else {
      return std::nullopt;
    }
    return f;
  }
  if (const auto* n = std::get_if<P::Not>(&pred.data)) {
    auto f = extract_spatial_contains_filter(*n->operand);
    // A residual means the operand was an AND. NOT (c AND x) is not (NOT c) AND x, so flipping the
    // flag on c alone would change the result.
    if (!f || f->residual != nullptr) return std::nullopt;
    f->negated = !f->negated;
    return f;
  }
  if (const auto* a = std::get_if<P::And>(&pred.data))
    return recognise_conjunct<SpatialContainsFilter>(*a, extract_spatial_contains_filter);
  return std::nullopt;
}

// Recognises only an upper bound on the distance, written either way round: distance(...) < 500 or
// 500 > distance(...).
std::optional<DistanceFilter> extract_distance_filter(const Predicate& pred) {
  if (const auto* a = std::get_if<P::And>(&pred.data))
    return recognise_conjunct<DistanceFilter>(*a, extract_distance_filter);
  const auto* c = std::get_if<P::Comparison>(&pred.data);
  if (c == nullptr) return std::nullopt;
  bool call_on_left = c->op == ComparisonOp::LessThan || c->op == ComparisonOp::LessThanEq;
  bool call_on_right = c->op == ComparisonOp::GreaterThan || c->op == ComparisonOp::GreaterThanEq;
  if (!call_on_left && !call_on_right) return std::nullopt;
  // For distance(...) > 500 the operator sets call_on_right, so the left side is taken as the
  // threshold. That side is the call and not a literal, and the condition is refused just below.
  const Expression& threshold_side = call_on_left ? *c->right : *c->left;
  auto threshold = literal_number(threshold_side);
  if (!threshold) return std::nullopt;
  auto f = distance_call(call_on_left ? *c->left : *c->right);
  if (!f) return std::nullopt;
  f->threshold = *threshold;
  // std::get cannot throw here, because literal_number gave a number only after finding a Literal.
  // The value is kept as written beside its double form for the comparison in
  // distance_row_verdict.
  f->threshold_value = std::get<Expression::Literal>(threshold_side.data).value;
  f->below = true;
  f->inclusive = c->op == ComparisonOp::LessThanEq || c->op == ComparisonOp::GreaterThanEq;
  // The operator is stored as written, not mirrored, so it is meaningful only together with
  // call_on_left.
  f->op = c->op;
  f->call_on_left = call_on_left;
  return f;
}

// Undecided is returned directly and never passes through the negation, so a negated filter cannot
// turn a row it could not judge into a Pass.
RowVerdict spatial_contains_row_verdict(const ExecutionContext& ctx, const SpatialContainsFilter& filter,
                                        const BindingRow& row) {
  // The one place where negation applies: contained with negated set gives Fail, not contained
  // with negated set gives Pass.
  auto verdict = [&](bool contained) { return contained != filter.negated ? RowVerdict::Pass : RowVerdict::Fail; };
  // A variable that is not a node binding may hold a WKT text, a Point or
  // Null: only the general evaluator reads those.
  auto container_node = row_node(row, filter.variable);
  if (!container_node) return RowVerdict::Undecided;
  // The local pointer keeps the entry alive while g below refers to the geometry reached through
  // it.
  std::shared_ptr<const NodeSpatialEntry> container = ensure_node_spatial_entry(ctx, *container_node);
  if (container->absent) return verdict(false);
  // A node with only a location is a point, which contains() refuses.
  if (!container->geometry) return container->location ? RowVerdict::Undecided : verdict(false);
  const SharedGeometry& g = *container->geometry;

  Point point;
  if (const auto* constant = std::get_if<SpatialContainsFilter::ConstantPoint>(&filter.operand)) {
    point = Point{constant->latitude, constant->longitude};
  } else {
    auto item_node = row_node(row, std::get<std::string>(filter.operand));
    if (!item_node) return RowVerdict::Undecided;
    std::shared_ptr<const NodeSpatialEntry> item = ensure_node_spatial_entry(ctx, *item_node);
    // The item is read location first: its location, else its geometry's
    // centroid, as contains() reads it.
    if (item->absent) return verdict(false);
    if (item->location) {
      point = *item->location;
    } else if (item->geometry) {
      auto c = geo::geometry_centroid(*item->geometry->geometry);
      if (!c.ok()) return verdict(false);
      point = Point{c->first, c->second};
    } else {
      return verdict(false);
    }
  }
  // Point is latitude first and Coord is x, y, so the order swaps here: point(1, 2) becomes x = 2,
  // y = 1.
  geo::Coord c{point.lon, point.lat};
  // A point outside the bounding box cannot be inside the geometry, so most of the cost is avoided
  // for distant points. Without a box the exact test decides alone.
  if (g.box && !geo::box_holds(*g.box, c)) return verdict(false);
  return verdict(geo::point_in_geometry(*g.geometry, c.x, c.y));
}

bool spatial_contains_row_test(const ExecutionContext& ctx, const SpatialContainsFilter& filter,
                               const BindingRow& row) {
  return spatial_contains_row_verdict(ctx, filter, row) == RowVerdict::Pass;
}

// Reads the node's two coordinates, computes the geodesic distance to the filter's centre and
// compares it with the threshold. The verdict rests on op, threshold_value and call_on_left;
// threshold and inclusive are not read here, so a filter built by hand must set both forms alike.
RowVerdict distance_row_verdict(const ExecutionContext& ctx, const DistanceFilter& filter, const BindingRow& row) {
  auto node = row_node(row, filter.variable);
  if (!node || ctx.graph == nullptr) return RowVerdict::Undecided;
  // Read as v.lat and v.lon read, field aliases and reserved keys included;
  // one gathered view serves both keys.
  Value lat_value, lon_value;
  if (const auto* reader = dynamic_cast<const DirGraphReader*>(ctx.graph)) {
    auto view = reader->gather_node_view(*node);
    if (!view) return RowVerdict::Undecided;
    lat_value = node_property_with_aliases(*view, filter.latitude_property);
    lon_value = node_property_with_aliases(*view, filter.longitude_property);
  } else {
    lat_value = ctx.graph->node_property(*node, filter.latitude_property);
    lon_value = ctx.graph->node_property(*node, filter.longitude_property);
  }
  // A missing or non-numeric coordinate makes point() and distance() fail:
  // the general evaluator reports that.
  auto lat = number_as_double(lat_value);
  auto lon = number_as_double(lon_value);
  if (!lat || !lon) return RowVerdict::Undecided;
  Value d(geo::wgs84_geodesic(*lat, *lon, filter.centre_latitude, filter.centre_longitude));
  // The operands go back to the side they were written on: 500 >= distance(...) is evaluated as
  // 500 >= d, not as d >= 500.
  auto t = filter.call_on_left ? evaluate_comparison(d, filter.op, filter.threshold_value)
                               : evaluate_comparison(filter.threshold_value, filter.op, d);
  if (!t.ok()) return RowVerdict::Undecided;
  // An unknown comparison result fails the row like a false one, as WHERE keeps a row only when
  // its condition is true.
  return *t == Tri::True ? RowVerdict::Pass : RowVerdict::Fail;
}

// Folds Undecided into false, so a caller that must report a bad coordinate as an error needs
// distance_row_verdict instead.
bool distance_row_test(const ExecutionContext& ctx, const DistanceFilter& filter, const BindingRow& row) {
  return distance_row_verdict(ctx, filter, row) == RowVerdict::Pass;
}

}  // namespace tessel::cypher::exec
