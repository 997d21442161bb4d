#include "graph/languages/cypher/executor/match/node_scan.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/parallel/node_scan.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;

class NodeScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i)
      people.push_back(g.node("Person", i, "p" + std::to_string(i), {{"age", Value(std::int64_t{i})}}));
    city = g.node("City", 5, "Rome");
    ctx = g.context();
  }
  PatternMatcher matcher(PreboundNodes prebound = {}) {
    return new_pattern_matcher(*ctx, g.graph(), std::nullopt, std::make_shared<const PreboundNodes>(prebound));
  }
  static NodePattern pattern(std::optional<std::string> label, PropertyMap props = {},
                             std::optional<std::string> var = std::nullopt) {
    NodePattern p;
    p.variable = std::move(var);
    p.node_type = std::move(label);
    if (!props.empty()) p.properties = std::move(props);
    return p;
  }

  // The scan's nodes; a failure is reported and reads as no nodes.
  static std::vector<NodeIdx> ok(MessageOr<std::vector<NodeIdx>> r) {
    if (!r.ok()) {
      ADD_FAILURE() << r.message();
      return {};
    }
    return std::move(r).value();
  }

  GraphFixture g;
  std::vector<NodeIdx> people;
  NodeIdx city = 0;
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(NodeScanTest, RoutesAnswerTheirCandidates) {
  auto m = matcher();
  // A bucket without tests comes back as it stands.
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person"), false, kNoScanLimit)).size(), 20u);
  EXPECT_EQ(ok(scan_nodes(m, pattern("City"), false, kNoScanLimit)), std::vector<NodeIdx>{city});
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Nobody"), false, kNoScanLimit)).empty());
  // An id equality without a label finds the node in every type, in slot order.
  PropertyMap by_id{{"id", PropertyPredicate::Equals{Value(std::int64_t{5})}}};
  EXPECT_EQ(ok(scan_nodes(m, pattern(std::nullopt, by_id), false, kNoScanLimit)),
            (std::vector<NodeIdx>{people[5], city}));
  PropertyMap both = by_id;
  both.emplace("name", PropertyPredicate::Equals{Value("Rome")});
  EXPECT_EQ(ok(scan_nodes(m, pattern(std::nullopt, both), false, kNoScanLimit)), std::vector<NodeIdx>{city});
  // With early stop the bucket route stops after limit + 1 matches.
  PropertyMap adults{{"age", PropertyPredicate::GreaterOrEqual{Value(std::int64_t{2})}}};
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", adults), true, 10)).size(), 11u);
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", adults), false, 10)).size(), 18u);
  // An unbound parameter matches nothing; an empty In ends the scan at once.
  PropertyMap param{{"id", PropertyPredicate::EqualsParam{"p"}}};
  EXPECT_TRUE(ok(scan_nodes(m, pattern(std::nullopt, param), false, kNoScanLimit)).empty());
  PropertyMap none{{"age", PropertyPredicate::In{}}};
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Person", none), false, kNoScanLimit)).empty());
}

TEST_F(NodeScanTest, AnchoredVariableYieldsAtMostTheBoundNode) {
  auto m = matcher({{"n", people[3]}});
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", {}, "n"), false, kNoScanLimit)), std::vector<NodeIdx>{people[3]});
  EXPECT_TRUE(ok(scan_nodes(m, pattern("City", {}, "n"), false, kNoScanLimit)).empty());
  PropertyMap old{{"age", PropertyPredicate::GreaterThan{Value(std::int64_t{10})}}};
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Person", old, "n"), false, kNoScanLimit)).empty());
  g.remove_node(people[3]);
  EXPECT_TRUE(ok(scan_nodes(m, pattern(std::nullopt, {}, "n"), false, kNoScanLimit)).empty());
}

TEST_F(NodeScanTest, PassedDeadlineFailsInsteadOfReturningPart) {
  ctx->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto m = matcher();
  auto all = scan_nodes(m, pattern(std::nullopt), false, kNoScanLimit);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.message(), tessel::kNodeScanTimedOutMessage);
  ctx->deadline.reset();
  ctx->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = scan_nodes(matcher(), pattern("Person"), false, kNoScanLimit);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.message(), "Query cancelled");
}

TEST(PropertyTests, ConditionsOverValues) {
  QueryParameters params{{"p", Value(std::int64_t{3})}};
  struct Case {
    PropertyPredicate pred;
    std::optional<Value> value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {PropertyPredicate::Equals{Value(std::int64_t{3})}, Value(3.0), true},
      {PropertyPredicate::Equals{Value(std::int64_t{3})}, std::nullopt, false},
      {PropertyPredicate::EqualsParam{"p"}, Value(std::int64_t{3}), true},
      {PropertyPredicate::EqualsParam{"q"}, Value(std::int64_t{3}), false},
      {PropertyPredicate::EqualsVar{"x"}, Value(std::int64_t{3}), false},
      {PropertyPredicate::GreaterThan{Value(std::int64_t{3})}, Value("text"), false},
      {PropertyPredicate::Range{Value(std::int64_t{1}), Value(std::int64_t{3}), true, false}, Value(std::int64_t{3}),
       false},
      {PropertyPredicate::Range{Value(std::int64_t{1}), Value(std::int64_t{3}), true, true}, Value(std::int64_t{3}),
       true},
      {PropertyPredicate::StartsWith{"ab"}, Value("abc"), true},
      {PropertyPredicate::EndsWith{"bc"}, Value(std::int64_t{1}), false},
      {PropertyPredicate::NullOr{Box<PropertyPredicate>(PropertyPredicate::Equals{Value(std::int64_t{1})})},
       std::nullopt, true},
      {PropertyPredicate::NullOr{Box<PropertyPredicate>(PropertyPredicate::Equals{Value(std::int64_t{1})})},
       Value(std::int64_t{2}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(condition_matches_value(params, c.value ? &*c.value : nullptr, c.pred), c.expected) << "case " << i;
  }
  PropertyMap map{{"a", PropertyPredicate::Equals{Value(std::int64_t{1})}},
                  {"b", PropertyPredicate::EqualsParam{"q"}},
                  {"c", PropertyPredicate::EqualsParam{"p"}}};
  auto names = equality_property_names(params, map);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"a", "c"}));
}

TEST(PropertyTests, RelationshipFiltersAndPropertyMaps) {
  GraphFixture g;
  NodeIdx a = g.node("P", 1, "a"), b = g.node("P", 2, "b");
  EdgeIdx e = g.edge(a, b, "R", {{"w", Value(std::int64_t{5})}});
  QueryParameters params;
  EdgePattern p;
  // A missing property passes only NullOr.
  p.properties = PropertyMap{{"missing", PropertyPredicate::Equals{Value(std::int64_t{1})}}};
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  p.properties = PropertyMap{{"missing", PropertyPredicate::NullOr{Box<PropertyPredicate>(
                                             PropertyPredicate::Equals{Value(std::int64_t{1})})}}};
  EXPECT_TRUE(edge_passes_filter(g.graph(), params, p, e, false));
  p.properties.reset();
  // An unknown filter result rejects the edge, as false does.
  p.edge_filter = RelEdgeFilter{EdgePredicate::Property{"missing", EdgeCompareOp::Eq, Value(std::int64_t{1})},
                                FilterAnchor::Source};
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  p.edge_filter->predicate = EdgePredicate::Not{Box<EdgePredicate>(p.edge_filter->predicate)};
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  // The two directions of walking one edge see opposite sides.
  p.edge_filter = RelEdgeFilter{EdgePredicate::EndNodeIsPeer{}, FilterAnchor::Source};
  EXPECT_TRUE(edge_passes_filter(g.graph(), params, p, e, false));
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, true));
  p.edge_filter->anchor = FilterAnchor::Target;
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  EXPECT_TRUE(edge_passes_filter(g.graph(), params, p, e, true));
}

TEST(PropertyTests, NodeTestsReadAliasedIdAndTitle) {
  GraphFixture g;
  NodeIdx n = g.node("Film", 42, "Heat");
  g.graph().id_field_aliases.make_mut()["Film"] = "film_id";
  g.graph().title_field_aliases.make_mut()["Film"] = "label";
  QueryParameters params;
  EXPECT_TRUE(node_matches_properties(g.graph(), params, n,
                                      PropertyMap{{"film_id", PropertyPredicate::Equals{Value(std::int64_t{42})}},
                                                  {"label", PropertyPredicate::Equals{Value("Heat")}}}));
  EXPECT_FALSE(node_matches_properties(g.graph(), params, n + 1, PropertyMap{}));
}

}  // namespace
}  // namespace tessel::cypher::exec
