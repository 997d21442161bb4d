/*
 * Checks how an expression becomes a spatial operand: a point, a geometry or nothing. The fixture
 * stores nodes with differing spatial properties and binds them in one row, and each test resolves
 * variables, properties or literals against that row and a shared execution context. The lenient
 * path turns unusable values into an operand of kind None, while the strict path reports them as
 * errors. Two checks compare pointers to show that node entries and parsed WKT are reused within a
 * context.
 */
#include "graph/languages/cypher/executor/expression/spatial_operand.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

using Kind = SpatialOperand::Kind;

Expression var(std::string name) { return Expression{Expression::Variable{std::move(name)}}; }
Expression prop(std::string v, std::string p) {
  return Expression{Expression::PropertyAccess{std::move(v), std::move(p)}};
}
Expression lit(Value v) { return Expression{Expression::Literal{std::move(v)}}; }

class SpatialOperands : public ::testing::Test {
 protected:
  testing::GraphFixture fx;
  // The longitude is stored as an integer, so this node also shows that integer coordinates are
  // read as floats.
  NodeIdx short_names = fx.node("P", 1, "short", {{"lat", Value(1.5)}, {"lon", Value(std::int64_t{2})}});
  // The two pairs hold different values, so the result tells which names won: 7.0 from latitude,
  // 1.5 from lat.
  NodeIdx both_names = fx.node(
      "P", 2, "both", {{"lat", Value(1.5)}, {"lon", Value(2.0)}, {"latitude", Value(7.0)}, {"longitude", Value(8.0)}});
  // The geom text is cut off and cannot parse, which leaves the wkt square with a largest x of 2.
  NodeIdx bad_geom = fx.node(
      "P", 3, "badgeom", {{"geom", Value("POLYGON((0 0, 1 0")}, {"wkt", Value("POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))")}});
  NodeIdx good_geom = fx.node(
      "P", 4, "goodgeom",
      {{"geom", Value("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))")}, {"wkt", Value("POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))")}});
  NodeIdx gone = fx.node("P", 5, "gone", {{"lat", Value(1.0)}, {"lon", Value(1.0)}});
  std::unique_ptr<ExecutionContext> ctx = fx.context();
  BindingRow row;

  void SetUp() override {
    // The row still binds this node's index after the removal, so resolving it meets a vacant
    // slot.
    fx.remove_node(gone);
    row.nodes = {{"s", short_names}, {"b", both_names}, {"bad", bad_geom}, {"good", good_geom}, {"gone", gone}};
  }
  SpatialOperand operand(const Expression& e, bool prefer_geometry) {
    auto r = spatial_operand(*ctx, e, row, prefer_geometry);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and an empty operand is returned.
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : SpatialOperand{};
  }
};

TEST_F(SpatialOperands, NodesByConventionalNames) {
  SpatialOperand s = operand(var("s"), false);
  ASSERT_EQ(s.kind, Kind::Point);
  EXPECT_EQ(s.point.lat, 1.5);
  EXPECT_EQ(s.point.lon, 2.0);
  SpatialOperand b = operand(var("b"), true);  // no geometry: the location, latitude/longitude first
  ASSERT_EQ(b.kind, Kind::Point);
  EXPECT_EQ(b.point.lat, 7.0);

  // "geom" wins over "wkt" when it parses; an unparsable "geom" leaves "wkt".
  auto box_of = [&](const char* v) {
    SpatialOperand g = operand(var(v), true);
    EXPECT_EQ(g.kind, Kind::Geometry) << v;
    // No expected box has a largest x of -1, so a missing box fails the comparison.
    return g.geometry.box ? g.geometry.box->max.x : -1.0;
  };
  EXPECT_EQ(box_of("good"), 4.0);
  EXPECT_EQ(box_of("bad"), 2.0);

  // Location first, a node with only a polygon gives its centroid.
  SpatialOperand c = operand(var("good"), false);
  ASSERT_EQ(c.kind, Kind::Point);
  // The geom square runs from 0 to 4, so its centroid is (2, 2); the wkt square would give (1, 1).
  EXPECT_EQ(c.point.lat, 2.0);
  EXPECT_EQ(c.point.lon, 2.0);

  EXPECT_EQ(operand(var("gone"), true).kind, Kind::None);
  // The named property decides the kind here, against the preference flag passed in; the next
  // check does the reverse.
  EXPECT_EQ(operand(prop("good", "geometry"), false).kind, Kind::Geometry);
  EXPECT_EQ(operand(prop("s", "location"), true).kind, Kind::Point);
  // One entry per node and context, read again once the graph was written.
  auto first = ensure_node_spatial_entry(*ctx, short_names);
  EXPECT_EQ(first.get(), ensure_node_spatial_entry(*ctx, short_names).get());
  fx.remove_node(short_names);
  // The version change is what makes the cached entry stale, so the next call builds a new one
  // that sees the removal.
  fx.graph().bump_version();
  auto after = ensure_node_spatial_entry(*ctx, short_names);
  EXPECT_NE(first.get(), after.get());
  EXPECT_TRUE(after->absent);
}

TEST_F(SpatialOperands, ValuesAndStrictGeometries) {
  EXPECT_EQ(operand(lit(Value("POINT(1 2)")), true).kind, Kind::Geometry);
  EXPECT_EQ(operand(lit(Value("not wkt")), true).kind, Kind::None);
  EXPECT_EQ(operand(lit(Value(std::int64_t{3})), true).kind, Kind::None);
  EXPECT_EQ(operand(lit(Value(Point{1, 2})), true).kind, Kind::Point);
  EXPECT_EQ(operand(lit(Value()), true).kind, Kind::None);

  auto strict = [&](Value v) { return spatial_argument_geometry(*ctx, lit(std::move(v)), row); };
  EXPECT_EQ(failure_message(strict(Value("not wkt")).error()),
            R"(Invalid WKT: InvalidWKT("Invalid type encountered"))");
  EXPECT_EQ(failure_message(strict(Value(std::int64_t{3})).error()),
            "expected a WKT string, Point, or spatial node/property");
  // Blank text and null succeed with no geometry, unlike text that fails to parse.
  EXPECT_FALSE(strict(Value("   ")).value().has_value());
  EXPECT_FALSE(strict(Value()).value().has_value());
  auto p = strict(Value(Point{1, 2}));
  ASSERT_TRUE(p.ok() && p->has_value());
  // The point's two values come out swapped, because a coordinate puts x, the longitude, first.
  EXPECT_EQ((*p)->coords[0], (geo::Coord{2, 1}));

  // The same text is parsed once per context.
  auto a = parse_wkt_cached(*ctx, "POINT(1 2)");
  auto b = parse_wkt_cached(*ctx, "POINT(1 2)");
  EXPECT_EQ(a->geometry.get(), b->geometry.get());
}

}  // namespace
}  // namespace tessel::cypher::exec
