/*
 * Checks the geometry library from text to result: reading and writing WKT, geodesic measures,
 * predicates, and the constructions that go through GEOS. Most inputs are written as WKT and read
 * by the wkt helper, so a reader fault shows up in the other groups as well. Refusals are compared
 * by their full message, which fixes the wording callers see. Expected numbers are mostly small
 * enough to work out by hand from degree squares near the equator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/constructions.h"
#include "geometry/geodesic.h"
#include "geometry/measures.h"
#include "geometry/spatial_relations.h"
#include "geometry/wkt.h"
#include "tests/small_stack.h"

namespace tessel::geo {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with a default Geometry, which is an empty collection.
Geometry wkt(std::string_view text) {
  auto g = parse_wkt(text);
  EXPECT_TRUE(g.ok()) << text << ": " << (g.ok() ? "" : g.message());
  return g.ok() ? std::move(g).value() : Geometry{};
}

// The marker for a successful parse matches no expected message, so a text that is wrongly
// accepted shows up as a mismatch.
std::string refusal(std::string_view text) {
  auto g = parse_wkt(text);
  return g.ok() ? "<parsed>" : g.message();
}

// Keywords are read in any case, and whatever follows x and y is dropped.
TEST(WktTest, PointSpellingsAndMarkers) {
  for (const char* text : {"POINT(4 60)", "point(4 60)", "Point (4 60)"}) {
    Geometry g = wkt(text);
    ASSERT_EQ(g.kind, GeometryKind::Point) << text;
    EXPECT_EQ(g.coords[0], (Coord{4, 60})) << text;
  }
  // Z and M values must be present when marked, yet they leave no trace in the Coord. The last
  // text has a third number without any marker and is accepted too.
  for (const char* text :
       {"POINT Z (1 2 3)", "POINTZ(1 2 3)", "POINT ZM (1 2 3 4)", "POINT M(1 2 5)", "POINT(1 2 3)"}) {
    Geometry g = wkt(text);
    ASSERT_EQ(g.kind, GeometryKind::Point) << text;
    EXPECT_EQ(g.coords[0], (Coord{1, 2})) << text;
  }
  // A Point holds exactly one coordinate, so an empty one is represented as a MultiPoint with
  // none.
  Geometry empty = wkt("POINT EMPTY");
  EXPECT_EQ(empty.kind, GeometryKind::MultiPoint);
  EXPECT_TRUE(empty.coords.empty());
}

// The reader closes open rings, so four written corners become five coordinates and the last
// equals the first.
TEST(WktTest, ShapesAreReadAndRingsClosed) {
  Geometry p = wkt("POLYGON((0 0, 1 0, 1 1, 0 1))");
  ASSERT_EQ(p.kind, GeometryKind::Polygon);
  ASSERT_EQ(p.polygons[0].exterior.size(), 5u);
  EXPECT_EQ(p.polygons[0].exterior.back(), (Coord{0, 0}));

  Geometry mp = wkt("MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5),(5.1 5.1,5.2 5.1,5.2 5.2,5.1 5.1)))");
  ASSERT_EQ(mp.polygons.size(), 2u);
  EXPECT_EQ(mp.polygons[1].interiors.size(), 1u);

  // Member points may be written with or without their own parentheses.
  EXPECT_EQ(wkt("MULTIPOINT((1 2),(3 4))").coords.size(), 2u);
  EXPECT_EQ(wkt("MULTIPOINT(1 2, 3 4)").coords.size(), 2u);
  EXPECT_EQ(wkt("MULTILINESTRING((0 0,1 1),(2 2,3 3))").lines.size(), 2u);
  Geometry gc = wkt("GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 1 1))");
  ASSERT_EQ(gc.members.size(), 2u);
  EXPECT_EQ(gc.members[1].kind, GeometryKind::LineString);
  EXPECT_EQ(wkt("LINESTRING EMPTY").coords.size(), 0u);
}

// Each text breaks at a different stage: no leading word, an unknown word, parentheses, a missing
// ordinate, or a number that does not convert. The ordinate cases show that the message names the
// first one missing.
TEST(WktTest, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", R"(Invalid WKT: InvalidWKT("Invalid WKT format"))"},
      {"42", R"(Invalid WKT: InvalidWKT("Invalid WKT format"))"},
      {"(1 2)", R"(Invalid WKT: InvalidWKT("Invalid WKT format"))"},
      {"CIRCLE(1 2)", R"(Invalid WKT: InvalidWKT("Invalid type encountered"))"},
      {"PO\xC3\x8FNT(1 2)", R"(Invalid WKT: InvalidWKT("Encountered non-ascii word"))"},
      {"POINT 1 2", R"(Invalid WKT: InvalidWKT("Missing open parenthesis for type"))"},
      {"POINT(1 2", R"(Invalid WKT: InvalidWKT("Missing closing parenthesis for type"))"},
      {"POLYGON((0 0, 1 0", R"(Invalid WKT: InvalidWKT("Missing closing parenthesis for type"))"},
      {"POINT()", R"(Invalid WKT: InvalidWKT("Expected a number for the X coordinate"))"},
      {"POINT(1)", R"(Invalid WKT: InvalidWKT("Expected a number for the Y coordinate"))"},
      {"POINT Z (1 2)", R"(Invalid WKT: InvalidWKT("Expected a number for the Z coordinate"))"},
      {"POINT ZM (1 2 3)", R"(Invalid WKT: InvalidWKT("Expected a number for the M coordinate"))"},
      {"GEOMETRYCOLLECTION((1 2))", R"(Invalid WKT: InvalidWKT("Expected a word in GEOMETRYCOLLECTION"))"},
      {"POINT(1-2 3)", R"(Invalid WKT: InvalidWKT("Unable to parse input number as the desired output type"))"},
      {"MULTIPOINT(EMPTY, 1 2)", "Invalid WKT: PointConversionError"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;

  // The lambda returns nothing because ASSERT_TRUE leaves it with a plain return; it is kept apart
  // so the same checks can run on two stacks.
  auto deep_collections = [] {
    std::string deep;
    // None of these parentheses is closed, yet the expected message is about depth: the limit has
    // to stop the reader long before it reaches the end of the text.
    for (int i = 0; i < 100'000; ++i) deep += "GEOMETRYCOLLECTION(";
    EXPECT_EQ(refusal(deep), R"(Invalid WKT: InvalidWKT("GEOMETRYCOLLECTION nested too deeply"))");
    // At the limit the text reads and writes back.
    std::string at_limit;
    // The deepest accepted nesting has to survive reading, writing and reading again, since a
    // limit that only protects the reader would not be enough.
    for (int i = 0; i < kMaxCollectionDepth; ++i) at_limit += "GEOMETRYCOLLECTION(";
    at_limit += "POINT(1 2)" + std::string(kMaxCollectionDepth, ')');
    auto g = parse_wkt(at_limit);
    ASSERT_TRUE(g.ok()) << g.message();
    const std::string text = format_wkt(*g);
    auto again = parse_wkt(text);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(format_wkt(*again), text);
  };
  deep_collections();
  // Repeated with little stack, so that raising kMaxCollectionDepth or enlarging the recursive
  // frames shows up here.
  test_support::run_on_small_stack(deep_collections);
}

TEST(WktTest, FormatRoundTrips) {
  // The writer puts no space after a comma, so the text differs from the input although the shape
  // is the same.
  EXPECT_EQ(format_wkt(wkt("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))")), "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))");
  EXPECT_EQ(format_wkt(wkt("POINT(13.4 52.5)")), "POINT(13.4 52.5)");
  // WKT has no rectangle, so it is written as a closed polygon that starts at the minimum corner.
  EXPECT_EQ(format_wkt(Geometry::rect({0, 0}, {2, 1})), "POLYGON((0 0,2 0,2 1,0 1,0 0))");
  // Empty parts inside a larger geometry write as EMPTY and read back unchanged.
  for (const char* text : {"POLYGON((0 0,4 0,4 4,0 4,0 0),EMPTY)", "MULTILINESTRING((0 0,1 1),EMPTY)"}) {
    // The first comparison fixes the written form, the second shows that reading it again loses
    // nothing.
    const std::string written = format_wkt(wkt(text));
    EXPECT_EQ(written, text);
    auto again = parse_wkt(written);
    ASSERT_TRUE(again.ok()) << written << ": " << again.message();
    EXPECT_EQ(format_wkt(*again), written);
  }
}

TEST(GeodesicTest, KnownDistances) {
  // Coinciding positions must give exactly zero, hence no tolerance.
  EXPECT_EQ(wgs84_geodesic(10, 20, 10, 20), 0.0);
  // Latitude comes first, so this is one degree along the equator: 2 * pi * 6378137 / 360 =
  // 111319.49 m. The next line goes one degree north, which is shorter there because of the
  // flattening.
  EXPECT_NEAR(wgs84_geodesic(0, 0, 0, 1), 111319.49, 0.01);
  EXPECT_NEAR(wgs84_geodesic(0, 0, 1, 0), 110574.39, 0.01);
}

// Results are latitude first, the reverse of WKT order, so the expected columns look swapped
// against the text.
TEST(MeasuresTest, Centroids) {
  struct Case {
    const char* text;
    double lat, lon;
  };
  // The bent line weights segment midpoints by length: (1,0) and (2,1), both of length 2, give x
  // 1.5 and y 0.5. The MultiPolygon weights by area: squares of 4 and 1 centred at (1,1) and
  // (10.5,0.5) give x = 14.5 / 5 = 2.9 and y = 4.5 / 5 = 0.9. The line of zero length falls back
  // to its coordinate.
  const Case cases[] = {
      {"POINT(4 60)", 60, 4},
      {"LINESTRING(0 0, 2 0, 2 2)", 0.5, 1.5},
      {"LINESTRING(3 3, 3 3)", 3, 3},
      {"POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))", 2, 2},
      {"POLYGON((0 0, 4 0, 4 4, 0 4, 0 0),(1 1, 1 3, 3 3, 3 1, 1 1))", 2, 2},
      {"POLYGON((0 0, 0 4, 4 4, 4 0, 0 0))", 2, 2},  // clockwise
      {"MULTIPOINT(0 0, 2 4)", 2, 1},
      {"MULTIPOLYGON(((0 0,2 0,2 2,0 2,0 0)),((10 0,11 0,11 1,10 1,10 0)))", 0.9, 2.9},
  };
  for (const Case& c : cases) {
    auto r = geometry_centroid(wkt(c.text));
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_NEAR(r->first, c.lat, 1e-9) << c.text;
    EXPECT_NEAR(r->second, c.lon, 1e-9) << c.text;
  }
  auto rect = geometry_centroid(Geometry::rect({0, 0}, {2, 4}));
  // Latitude 2 is the middle of y from 0 to 4, longitude 1 the middle of x from 0 to 2.
  EXPECT_EQ(*rect, (std::pair<double, double>{2, 1}));
  // A collection is refused even when its member has a centroid; the other texts have no
  // coordinates to average.
  for (const char* text : {"GEOMETRYCOLLECTION(POINT(1 1))", "MULTIPOINT EMPTY", "POINT EMPTY", "LINESTRING EMPTY",
                           "POLYGON EMPTY", "MULTIPOLYGON EMPTY"}) {
    auto r = geometry_centroid(wkt(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), "Could not calculate centroid for geometry");
  }
  // The reader's message comes through unchanged instead of being replaced by the centroid one.
  EXPECT_EQ(wkt_centroid("POINT(1 2").message(), R"(Invalid WKT: InvalidWKT("Missing closing parenthesis for type"))");
}

TEST(MeasuresTest, AreaPerimeterLength) {
  EXPECT_NEAR(*geometry_area(wkt("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))")), 12308778361.0, 1.0);
  // Orientation does not matter: a clockwise ring is not the rest of the Earth.
  EXPECT_NEAR(*geometry_area(wkt("POLYGON((0 0, 0 1, 1 1, 1 0, 0 0))")), 12308778361.0, 1.0);
  // Both sides describe the same holed square with the directions of exterior and hole swapped, so
  // the hole must be subtracted by its magnitude.
  EXPECT_NEAR(*geometry_area(wkt("POLYGON((0 0, 0 4, 4 4, 4 0, 0 0),(1 1, 3 1, 3 3, 1 3, 1 1))")),
              *geometry_area(wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0),(1 1, 1 3, 3 3, 3 1, 1 1))")), 1.0);
  EXPECT_NEAR(*geometry_area(Geometry::rect({0, 0}, {1, 1})), 12308778361.0, 1.0);
  EXPECT_NEAR(*geometry_area(wkt("MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((5 0,6 0,6 1,5 1,5 0)))")), 2 * 12308778361.0,
              2.0);
  EXPECT_EQ(geometry_area(wkt("LINESTRING(0 0, 1 1)")).message(), "area() requires a polygon geometry");
  EXPECT_EQ(geometry_area(wkt("POINT(0 0)")).message(), "area() requires a polygon geometry");

  Geometry square = wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))");
  Geometry holed = wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0),(1 1, 1 3, 3 3, 3 1, 1 1))");
  // The hole's ring as a plain line, so its length can be added separately below.
  Geometry hole = wkt("LINESTRING(1 1, 1 3, 3 3, 3 1, 1 1)");
  // The perimeter follows the exterior only, while the length on the next line counts the hole's
  // ring as well.
  EXPECT_DOUBLE_EQ(*geometry_perimeter(holed), *geometry_perimeter(square));
  EXPECT_NEAR(geometry_length(holed), geometry_length(square) + geometry_length(hole), 1e-6);
  EXPECT_NEAR(*geometry_perimeter(wkt("LINESTRING(0 0, 1 0)")), 111319.49, 0.01);
  EXPECT_NEAR(geometry_length(wkt("LINESTRING(0 0, 1 0)")), 111319.49, 0.01);
  EXPECT_EQ(geometry_perimeter(wkt("MULTIPOINT(0 0, 1 1)")).message(),
            "perimeter() requires a polygon or line geometry");
  // Points have length zero here, whereas the perimeter refuses them.
  EXPECT_EQ(geometry_length(wkt("MULTIPOINT(0 0, 1 1)")), 0.0);
  // Zero and negative zero compare equal, so the sign bit is checked: an empty MultiLineString
  // gives -0.0, a line with one coordinate +0.0.
  EXPECT_TRUE(std::signbit(geometry_length(wkt("MULTILINESTRING EMPTY"))));
  EXPECT_FALSE(std::signbit(geometry_length(wkt("LINESTRING(1 1)"))));
}

TEST(MeasuresTest, Validity) {
  EXPECT_TRUE(geometry_is_valid(wkt("POINT(1 2)")));
  EXPECT_FALSE(geometry_is_valid(Geometry::point({std::numeric_limits<double>::quiet_NaN(), 1})));
  EXPECT_TRUE(geometry_is_valid(wkt("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))")));
  // The edges 0 0 to 1 1 and 1 0 to 0 1 cross at (0.5, 0.5).
  EXPECT_FALSE(geometry_is_valid(wkt("POLYGON((0 0, 1 1, 1 0, 0 1, 0 0))")));  // bow tie
  EXPECT_FALSE(geometry_is_valid(wkt("POLYGON((0 0, 1 1, 0 0))")));            // too few corners
}

// Touching counts when lines or areas meet, but a point on a boundary does not intersect the area.
// Pairs the predicate has no rule for answer false, and these cases hold that in place.
TEST(PredicatesTest, Intersections) {
  Geometry square = wkt("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))");
  struct Case {
    Geometry a, b;
    bool expected;
    const char* what;
  };
  const Case cases[] = {
      {wkt("POINT(0 0.5)"), square, false, "point on an edge"},
      {wkt("POINT(0.5 0.5)"), square, true, "point inside"},
      {wkt("LINESTRING(-1 0.5, 0 0.5)"), square, true, "line touching an edge"},
      {wkt("LINESTRING(0.2 0.2, 0.3 0.3)"), square, true, "line inside"},
      {wkt("LINESTRING(2 2, 3 3)"), square, false, "line away"},
      {wkt("POINT(1 1)"), wkt("POINT(1 1)"), true, "identical points"},
      {wkt("POINT(0.5 0)"), wkt("LINESTRING(0 0, 1 0)"), false, "point on line is not handled"},
      {wkt("LINESTRING(0 0, 1 1)"), wkt("LINESTRING(0 1, 1 0)"), true, "crossing lines"},
      {wkt("LINESTRING(0 0, 1 0)"), wkt("LINESTRING(1 0, 2 0)"), true, "lines touching at an end"},
      {Geometry::rect({0, 0}, {1, 1}), Geometry::rect({1, 0}, {2, 1}), true, "rects sharing an edge"},
      {Geometry::point({1, 1}), Geometry::rect({1, 1}, {2, 2}), false, "point on a rect corner"},
      {square, wkt("POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))"), true, "polygons sharing a corner"},
      {square, wkt("POLYGON((0.2 0.2, 0.4 0.2, 0.4 0.4, 0.2 0.2))"), true, "polygon inside polygon"},
      {square, Geometry::rect({0.5, 0.5}, {3, 3}), true, "polygon and rect"},
      {wkt("MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)))"), wkt("POINT(0.5 0.5)"), false, "multipolygon not handled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geometries_intersect(c.a, c.b), c.expected) << c.what;
    // The answer must not depend on the order of the arguments, including for the unhandled pairs.
    EXPECT_EQ(geometries_intersect(c.b, c.a), c.expected) << c.what << " (swapped)";
  }
}

// Only the interior counts as inside: the exterior ring, the hole and the hole's own ring all give
// false.
TEST(PredicatesTest, PointInGeometryAndContains) {
  Geometry holed = wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0),(1 1, 1 3, 3 3, 3 1, 1 1))");
  EXPECT_TRUE(point_in_geometry(holed, 0.5, 0.5));
  EXPECT_FALSE(point_in_geometry(holed, 2, 2));  // in the hole
  EXPECT_FALSE(point_in_geometry(holed, 1, 2));  // on the hole's ring
  EXPECT_FALSE(point_in_geometry(holed, 0, 2));  // on the exterior
  EXPECT_FALSE(point_in_geometry(Geometry::rect({0, 0}, {1, 1}), 0, 0));
  EXPECT_TRUE(point_in_geometry(wkt("MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((5 5,6 5,6 6,5 6,5 5)))"), 5.5, 5.5));
  // A line has no interior in this sense, so even its midpoint is not in it.
  EXPECT_FALSE(point_in_geometry(wkt("LINESTRING(0 0, 1 1)"), 0.5, 0.5));

  Geometry square = wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))");
  // Sharing part of the boundary is allowed as long as the inner shape also reaches the interior.
  // The line on the next check lies wholly on the boundary and is therefore not contained.
  EXPECT_TRUE(geometry_contains(square, wkt("POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))")));  // touches from inside
  EXPECT_FALSE(geometry_contains(square, wkt("LINESTRING(0 0, 4 0)")));               // along the boundary
  EXPECT_TRUE(geometry_contains(square, wkt("LINESTRING(1 1, 2 2)")));
  // Overlaps the square between 3 and 4 but sticks out to 5.
  EXPECT_FALSE(geometry_contains(square, wkt("POLYGON((3 3, 5 3, 5 5, 3 5, 3 3))")));
  EXPECT_FALSE(geometry_contains(square, wkt("POINT(0 2)")));
  EXPECT_TRUE(geometry_contains(square, wkt("POINT(1 2)")));
  EXPECT_TRUE(geometry_contains(Geometry::rect({0, 0}, {4, 4}), wkt("POLYGON((1 1, 2 1, 2 2, 1 1))")));
  // Each inner polygon lies in a different outer one, so no single outer polygon contains them
  // all.
  EXPECT_TRUE(geometry_contains(wkt("MULTIPOLYGON(((0 0,4 0,4 4,0 4,0 0)),((5 5,6 5,6 6,5 6,5 5)))"),
                                wkt("MULTIPOLYGON(((1 1,2 1,2 2,1 1)),((5.2 5.2,5.5 5.2,5.5 5.5,5.2 5.2)))")));
  EXPECT_FALSE(geometry_contains(wkt("LINESTRING(0 0, 4 4)"), wkt("POINT(1 1)")));
}

TEST(PredicatesTest, Distances) {
  Geometry square = wkt("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))");
  EXPECT_EQ(*geometry_near_point(square, 0.5, 0.5), 0.0);
  // The point is given latitude first: latitude 0, longitude 2. The nearest place on the line is
  // its end at longitude 1, one degree away.
  EXPECT_NEAR(*geometry_near_point(wkt("LINESTRING(0 0, 1 0)"), 0, 2), wgs84_geodesic(0, 2, 0, 1), 1e-9);
  EXPECT_NEAR(*geometry_near_point(wkt("LINESTRING(0 0, 1 0)"), 0, 2), 111319.49, 0.01);
  // Latitude 2 lies above the square, so the nearest place is on the top edge at latitude 1, same
  // longitude.
  EXPECT_NEAR(*geometry_near_point(square, 2, 0.5), wgs84_geodesic(2, 0.5, 1, 0.5), 1e-9);
  EXPECT_EQ(*geometry_near_point(square, 0.5, 0), 0.0);  // on the boundary
  // The kind is refused although the point coincides with a member.
  EXPECT_EQ(geometry_near_point(wkt("MULTIPOINT(0 0, 1 1)"), 0, 0).message(), "Unsupported geometry for distance");
  // A line of zero length has no single closest point to report, so this is a failure and not a
  // distance.
  EXPECT_EQ(geometry_near_point(wkt("LINESTRING(1 1, 1 1)"), 0, 0).message(), "Cannot determine closest point");

  Geometry other = wkt("POLYGON((0.5 0.5, 2 0.5, 2 2, 0.5 2, 0.5 0.5))");
  EXPECT_EQ(*geometry_distance(square, other), 0.0);
  Geometry far = wkt("POLYGON((10 0, 11 0, 11 1, 10 1, 10 0))");
  // Separate shapes are measured between centroids, here longitude 0.5 to 10.5 at latitude 0.5,
  // not across the gap from 1 to 10.
  EXPECT_NEAR(*geometry_distance(square, far), wgs84_geodesic(0.5, 0.5, 0.5, 10.5), 1e-6);
  EXPECT_EQ(geometry_distance(square, wkt("GEOMETRYCOLLECTION(POINT(5 5))")).message(),
            "Could not calculate centroid for geometry");
}

TEST(ConstructionsTest, SetOperations) {
  Geometry a = wkt("POLYGON((0 0,2 0,2 2,0 2,0 0))");
  Geometry b = wkt("POLYGON((1 1,3 1,3 3,1 3,1 1))");
  Geometry u = *geometry_union(a, b);
  ASSERT_EQ(u.kind, GeometryKind::MultiPolygon);
  ASSERT_EQ(u.polygons.size(), 1u);
  // Two squares of about 4 degree cells share one, leaving about 7. The tolerance is relative
  // because area follows geodesic edges: the corners that the overlay adds along an edge shift it
  // slightly.
  EXPECT_NEAR(*geometry_area(u), *geometry_area(a) * 2 - *geometry_area(wkt("POLYGON((1 1,2 1,2 2,1 2,1 1))")),
              *geometry_area(a) * 1e-3);
  Geometry i = *geometry_intersection(a, b);
  ASSERT_EQ(i.polygons.size(), 1u);
  auto box = bounding_box(i);
  EXPECT_EQ(box->min, (Coord{1, 1}));
  EXPECT_EQ(box->max, (Coord{2, 2}));
  EXPECT_EQ(geometry_difference(a, b)->polygons.size(), 1u);
  // Nothing left over is a success with an empty MultiPolygon, not a failure.
  EXPECT_TRUE(geometry_difference(a, a)->polygons.empty());

  // The squares meet along x = 1. The union must dissolve that edge into one polygon, and the
  // intersection must drop it because an edge has no area.
  Geometry left = wkt("POLYGON((0 0,1 0,1 1,0 1,0 0))");
  Geometry right = wkt("POLYGON((1 0,2 0,2 1,1 1,1 0))");
  EXPECT_EQ(geometry_union(left, right)->polygons.size(), 1u);
  EXPECT_TRUE(geometry_intersection(left, right)->polygons.empty());  // only an edge in common
  // A Rect is accepted as an operand without being converted first.
  EXPECT_EQ(geometry_union(Geometry::rect({0, 0}, {1, 1}), right)->polygons.size(), 1u);

  const char* refused = "boolean ops require polygonal input \xE2\x80\x94 use buffer() to convert lines/points first";
  EXPECT_EQ(geometry_union(a, wkt("POINT(1 1)")).message(), refused);
  EXPECT_EQ(geometry_union(wkt("LINESTRING(0 0,1 1)"), wkt("LINESTRING(0 1,1 0)")).message(), refused);
}

TEST(ConstructionsTest, RefusesCoordinatesTheOverlayCannotHold) {
  // A coordinate of 5e165 crashed the geometry library's buffer.
  const Geometry huge = wkt("MULTIPOLYGON(((1 5e165,1 1,0 0)),((5 0,6 0,6 1,5 1,5 0)))");
  // The reader accepts the coordinate; the refusal comes from the limit of 1e12. The second
  // polygon is ordinary, which shows that one bad coordinate is enough to refuse the whole
  // geometry.
  EXPECT_EQ(geometry_buffer(huge, 1000).message(), "buffer(): the geometry could not be buffered");
  EXPECT_FALSE(geometry_union(huge, wkt("POLYGON((0 0,1 0,1 1,0 0))")).ok());
  EXPECT_FALSE(geometry_convex_hull({huge}).ok());
}

TEST(ConstructionsTest, BufferAndHull) {
  // At the equator this distance is exactly one degree, so the disc reaches x = 1.
  Geometry disc = *geometry_buffer(wkt("POINT(0 0)"), 111320);
  ASSERT_EQ(disc.polygons.size(), 1u);
  EXPECT_EQ(disc.polygons[0].exterior.size(), 33u);  // 32 sides, closed
  EXPECT_NEAR(bounding_box(disc)->max.x, 1.0, 1e-9);
  Geometry north = *geometry_buffer(wkt("POINT(0 60)"), 111320);
  // At latitude 60 a degree of longitude is half as long; the mean factor is (0.5 + 1) / 2 = 0.75,
  // so the radius grows to 1 / 0.75 degrees.
  EXPECT_NEAR(bounding_box(north)->max.x, 1.0 / 0.75, 1e-9);
  // A zero distance gives points and lines no area, while the polygon two lines down keeps its
  // own.
  EXPECT_TRUE(geometry_buffer(wkt("POINT(0 0)"), 0)->polygons.empty());
  EXPECT_TRUE(geometry_buffer(wkt("LINESTRING(0 0, 1 1)"), 0)->polygons.empty());
  EXPECT_EQ(geometry_buffer(wkt("POLYGON((0 0,1 0,1 1,0 1,0 0))"), 0)->polygons.size(), 1u);
  // Both coordinates coincide, so the line is buffered as a point and still gives one disc.
  EXPECT_EQ(geometry_buffer(wkt("LINESTRING(1 1, 1 1)"), 1000)->polygons.size(), 1u);
  EXPECT_EQ(geometry_buffer(wkt("POINT(0 0)"), -1).message(), "buffer(): negative distances are not supported");
  EXPECT_EQ(geometry_buffer(wkt("MULTIPOINT(1 1, 2 2)"), 10).message(), "buffer(): unsupported geometry type");

  // (1,1) lies on the edge from (2,0) to (0,2) and (1,0.5) inside, so three corners and the
  // closing coordinate remain.
  Geometry hull = *geometry_convex_hull(
      {wkt("POINT(0 0)"), wkt("POINT(2 0)"), wkt("POINT(1 1)"), wkt("POINT(1 0.5)"), wkt("POINT(0 2)")});
  ASSERT_EQ(hull.kind, GeometryKind::Polygon);
  const Ring& ring = hull.polygons[0].exterior;
  ASSERT_EQ(ring.size(), 4u);
  for (Coord c : ring) EXPECT_TRUE(c == (Coord{0, 0}) || c == (Coord{2, 0}) || c == (Coord{0, 2}));
  double twice_area = 0;
  // Shoelace sum without the halving, as only its sign matters; for this triangle it is 4.
  for (std::size_t k = 1; k < ring.size(); ++k) twice_area += ring[k - 1].x * ring[k].y - ring[k].x * ring[k - 1].y;
  EXPECT_GT(twice_area, 0);  // counter-clockwise
  // A single point still gives a closed ring, made of the same coordinate twice.
  EXPECT_EQ(geometry_convex_hull({wkt("POINT(3 4)")})->polygons[0].exterior, (Ring{{3, 4}, {3, 4}}));
  EXPECT_EQ(geometry_convex_hull({}).message(), "convex_hull(): no points to hull");
  // Members of a collection are not gathered, so the hull sees no points, just as with an empty
  // list.
  EXPECT_EQ(geometry_convex_hull({wkt("GEOMETRYCOLLECTION(POINT(1 1))")}).message(),
            "convex_hull(): no points to hull");
}

}  // namespace
}  // namespace tessel::geo
