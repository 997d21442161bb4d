/*
 * Checks the spatial fast paths in two halves. The fixture tests build filter records by hand and
 * run them against rows over a small graph, expecting Pass, Fail or Undecided. The recogniser test
 * starts from WHERE text, folds its constants and checks which conditions become filters and with
 * what fields. The halves share no state, so a recogniser that fills a field wrongly shows up only
 * in the second.
 */
#include <gtest/gtest.h>

#include <deque>

#include "geometry/geodesic.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/match/where_clause.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::where_of;

// WKT writes x before y, that is longitude before latitude. The square spans 0 to 4 on both axes.
constexpr const char* kSquare = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))";

class SpatialRowFilters : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the graph must stay first, the nodes after
  // it, and the context last, once every node exists.
  GraphFixture fx;
  NodeIdx region = fx.node("Region", 1, "region", {{"wkt", Value(kSquare)}});
  NodeIdx far_region = fx.node("Region", 2, "far", {{"wkt", Value("POLYGON((50 50, 51 50, 51 51, 50 51, 50 50))")}});
  // The integer longitude beside a floating latitude checks that both kinds of number are read as
  // coordinates.
  NodeIdx inside = fx.node("Place", 3, "inside", {{"lat", Value(2.0)}, {"lon", Value(std::int64_t{1})}});
  NodeIdx outside = fx.node("Place", 4, "outside", {{"lat", Value(10.0)}, {"lon", Value(10.0)}});
  NodeIdx textual = fx.node("Place", 5, "textual", {{"lat", Value("2.0")}, {"lon", Value(1.0)}});
  // Has no lat or lon, so as an item it is read by its geometry's centroid, (1.5, 1.5), which lies
  // inside the square.
  NodeIdx shaped = fx.node("Place", 6, "shaped", {{"geom", Value("POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))")}});
  NodeIdx bare = fx.node("Place", 7, "bare");
  std::unique_ptr<ExecutionContext> ctx = fx.context();

  static BindingRow row(std::vector<std::pair<std::string, NodeIdx>> nodes) {
    BindingRow r;
    r.nodes.assign(nodes.begin(), nodes.end());
    return r;
  }
  // The container is always the variable "a", so a row without an "a" stands for an unbound
  // container.
  static SpatialContainsFilter contains(std::variant<std::string, SpatialContainsFilter::ConstantPoint> operand,
                                        bool negated = false) {
    SpatialContainsFilter f;
    f.variable = "a";
    f.operand = std::move(operand);
    f.negated = negated;
    return f;
  }
};

TEST_F(SpatialRowFilters, ContainmentVerdicts) {
  using CP = SpatialContainsFilter::ConstantPoint;
  struct Case {
    SpatialContainsFilter filter;
    BindingRow row;
    RowVerdict expected;
    const char* what;
  };
  // Constant points are latitude first: CP{0, 2} is x = 2, y = 0, the middle of the square's lower
  // edge, and a point on the edge does not count as contained.
  const Case cases[] = {
      {contains(CP{1, 1}), row({{"a", region}}), RowVerdict::Pass, "constant point inside"},
      {contains(CP{0, 2}), row({{"a", region}}), RowVerdict::Fail, "point on the edge"},
      {contains(CP{1, 1}, true), row({{"a", region}}), RowVerdict::Fail, "negated, inside"},
      {contains(CP{1, 1}, true), row({{"a", far_region}}), RowVerdict::Pass, "negated, disjoint boxes"},
      {contains("b"), row({{"a", region}, {"b", inside}}), RowVerdict::Pass, "node location inside"},
      {contains("b"), row({{"a", region}, {"b", outside}}), RowVerdict::Fail, "node location outside"},
      {contains("b"), row({{"a", region}, {"b", shaped}}), RowVerdict::Pass, "item geometry read by its centroid"},
      {contains("b"), row({{"a", region}, {"b", bare}}), RowVerdict::Fail, "item without spatial data"},
      {contains("b", true), row({{"a", region}, {"b", bare}}), RowVerdict::Pass, "negated, item without data"},
      {contains(CP{1, 1}), row({{"a", bare}}), RowVerdict::Fail, "container without spatial data"},
      // What the general evaluator decides differently from a plain false:
      {contains(CP{1, 1}, true), row({}), RowVerdict::Undecided, "negated, container unbound"},
      {contains(CP{1, 1}), row({{"a", inside}}), RowVerdict::Undecided, "container is only a point"},
      {contains("b"), row({{"a", region}}), RowVerdict::Undecided, "item unbound"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spatial_contains_row_verdict(*ctx, c.filter, c.row), c.expected) << c.what;
    // The boolean test must be true for Pass alone, so each Undecided case also checks that it
    // comes out as false.
    EXPECT_EQ(spatial_contains_row_test(*ctx, c.filter, c.row), c.expected == RowVerdict::Pass) << c.what;
  }
}

TEST_F(SpatialRowFilters, DistanceVerdicts) {
  // Sets the threshold both as a double and as a Value, and inclusive together with op, as
  // extract_distance_filter does for a condition with the call on the left.
  auto filter = [](double threshold, bool inclusive) {
    DistanceFilter f;
    f.variable = "n";
    f.latitude_property = "lat";
    f.longitude_property = "lon";
    f.centre_latitude = 2.0;
    f.centre_longitude = 2.0;
    f.threshold = threshold;
    f.threshold_value = Value(threshold);
    f.inclusive = inclusive;
    f.op = inclusive ? ComparisonOp::LessThanEq : ComparisonOp::LessThan;
    return f;
  };
  // (2, 1) to (2, 2): one degree of longitude at latitude 2.
  const double d = geo::wgs84_geodesic(2, 1, 2, 2);
  // The thresholds lie one unit either side of the computed distance, so rounding cannot tip
  // either verdict.
  EXPECT_EQ(distance_row_verdict(*ctx, filter(d + 1, false), row({{"n", inside}})), RowVerdict::Pass);
  EXPECT_EQ(distance_row_verdict(*ctx, filter(d - 1, false), row({{"n", inside}})), RowVerdict::Fail);
  // The threshold is far beyond any distance on Earth, so only the missing binding can keep the
  // row from passing.
  EXPECT_EQ(distance_row_verdict(*ctx, filter(1e9, false), row({})), RowVerdict::Undecided);
  // A string latitude fails the row in the boolean test; the general
  // evaluator reports it as point()'s error.
  EXPECT_EQ(distance_row_verdict(*ctx, filter(1e9, false), row({{"n", textual}})), RowVerdict::Undecided);
  EXPECT_FALSE(distance_row_test(*ctx, filter(1e9, false), row({{"n", textual}})));
  // The node has no lat or lon at all, which is undecided like the text latitude and therefore
  // false here.
  EXPECT_FALSE(distance_row_test(*ctx, filter(1e9, false), row({{"n", bare}})));
  EXPECT_TRUE(distance_row_test(*ctx, filter(1e9, true), row({{"n", inside}})));
}

// Needs no fixture: the recognisers look only at the condition, never at a graph.
TEST(SpatialRecognisers, Shapes) {
  auto contains_of = [](const std::string& where) -> std::optional<SpatialContainsFilter> {
    auto p = where_of("MATCH (a), (b), (n) WHERE " + where + " RETURN a");
    if (!p) return std::nullopt;
    ExecutionContext ctx;
    static std::deque<Predicate> keep;  // residuals point into the prepared condition
    // A deque leaves its existing elements in place when one is added at the back, so residual
    // pointers from earlier calls stay valid. A vector could move them.
    keep.push_back(fold_constant_predicate(ctx, *p));
    return extract_spatial_contains_filter(keep.back());
  };
  auto f = contains_of("contains(a, point(1, 2))");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->variable, "a");
  auto cp = std::get<SpatialContainsFilter::ConstantPoint>(f->operand);
  EXPECT_EQ(cp.latitude, 1.0);
  EXPECT_EQ(cp.longitude, 2.0);
  EXPECT_FALSE(f->negated);
  EXPECT_EQ(f->residual, nullptr);

  f = contains_of("NOT contains(a, b)");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->negated);
  EXPECT_EQ(std::get<std::string>(f->operand), "b");

  // Either side of the AND may be the spatial one; the other becomes the residual.
  for (const char* where : {"contains(a, point(1, 2)) AND n.x > 3", "n.x > 3 AND contains(a, point(1, 2))"}) {
    f = contains_of(where);
    ASSERT_TRUE(f) << where;
    EXPECT_NE(f->residual, nullptr) << where;
  }
  // In turn: a comparison with true instead of false, an OR, which cannot be split into filter and
  // residual, a NOT over an AND, a container that is a property, and an item that is neither a
  // variable nor a constant point.
  for (const char* where : {"contains(a, b) = true", "contains(a, b) OR n.x > 3", "NOT (contains(a, b) AND n.x > 3)",
                            "contains(a.shape, b)", "contains(a, n.x)"})
    EXPECT_FALSE(contains_of(where)) << where;

  auto distance_of = [](const std::string& where) -> std::optional<DistanceFilter> {
    auto p = where_of("MATCH (n) WHERE " + where + " RETURN n");
    if (!p) return std::nullopt;
    ExecutionContext ctx;
    static std::deque<Predicate> keep;
    keep.push_back(fold_constant_predicate(ctx, *p));
    return extract_distance_filter(keep.back());
  };
  auto d = distance_of("distance(point(n.lat, n.lon), point(59.9, 10.7)) < 500");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->latitude_property, "lat");
  EXPECT_EQ(d->centre_latitude, 59.9);
  EXPECT_EQ(d->threshold, 500.0);
  EXPECT_FALSE(d->inclusive);
  // With the literal on the left, >= is still an upper bound on the distance, and an inclusive
  // one.
  d = distance_of("500 >= distance(n.lat, n.lon, 59.9, 10.7)");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->inclusive);
  EXPECT_EQ(d->centre_longitude, 10.7);
  // In turn: a lower bound, coordinates from two variables, a centre that is not constant, and a
  // threshold that is not a literal.
  for (const char* where : {"distance(n.lat, n.lon, 59.9, 10.7) > 500", "distance(n.lat, m.lon, 59.9, 10.7) < 500",
                            "distance(point(n.lat, n.lon), n.home) < 500", "distance(n.lat, n.lon, 59.9, 10.7) < n.r"})
    EXPECT_FALSE(distance_of(where)) << where;
}

}  // namespace
}  // namespace tessel::cypher::exec
