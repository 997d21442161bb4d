// The fluent engine's walks over a selection's relationships: degrees,
// expansion by hops and one node's relationships, in both directions, under
// a date context, and after a node was removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "datatypes/date.h"
#include "graph/fluent/fluent_test_graph.h"
#include "graph/fluent/node_connections.h"
#include "graph/fluent/selection_ops.h"
#include "graph/fluent/selection_shape.h"
#include "graph/fluent/valid_time_filters.h"

namespace tessel::fluent {
namespace {

// The message of an argument error; empty for any other error.
std::string argument_message(const GraphError& e) {
  const auto* argument = e.as<GraphError::Argument>();
  return argument != nullptr ? argument->message : std::string();
}

// People 1..4 and the city 10. 1 -KNOWS-> 2 from 2013, 2 -KNOWS-> 3,
// 3 -KNOWS-> 1, 1 -LIVES_IN-> 10, 3 -LIVES_IN-> 10, 4 -KNOWS-> 4 (a self-loop).
// Person 1 is valid 2010-2014, 2 from 2012, 3 and 4 always; LIVES_IN and the
// city declare nothing. Person 5 (with 5 -KNOWS-> 1 and 5 -LIVES_IN-> 10) was
// removed.
class SelectionWalksTest : public testing::FluentGraphTest {
 protected:
  void SetUp() override {
    run("CREATE (:Person {id: 1, title: 'Ann', start: date('2010-01-01'), stop: date('2014-12-31')}), "
        "(:Person {id: 2, title: 'Bo', start: date('2012-01-01')}), (:Person {id: 3, title: 'Cy', age: 40}), "
        "(:Person {id: 4, title: 'Di'}), (:Person {id: 5, title: 'Ed'}), (:City {id: 10, title: 'Oslo'})");
    link(1, "KNOWS {since: date('2013-01-01')}", 2);
    link(2, "KNOWS", 3);
    link(3, "KNOWS", 1);
    link(1, "LIVES_IN", 10);
    link(3, "LIVES_IN", 10);
    link(4, "KNOWS", 4);
    link(5, "KNOWS", 1);
    link(5, "LIVES_IN", 10);
    removed = node_with_id(5);
    run("MATCH (n {id: 5}) DETACH DELETE n");
    run("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})");
    run("CALL db.temporal.declare({relationship: 'KNOWS', from: 'since', to: 'until', convention: 'closed'})");
  }
  void link(int a, const std::string& rel, int b) {
    run("MATCH (a {id: " + std::to_string(a) + "}), (b {id: " + std::to_string(b) + "}) CREATE (a)-[:" + rel +
        "]->(b)");
  }
  // The context-driven filter as of 1 June of the year.
  FluentFilter at(int year) {
    const Date day = make_date(year, 6, 1).value();
    auto context = active_date_context(g, DateContext{DateContext::Kind::At, day, day}, {}, "walk()");
    EXPECT_TRUE(context.ok()) << context.message();
    return context.ok() ? *context : FluentFilter{};
  }
  Selection people() {
    Selection s = new_selection();
    EXPECT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
    return s;
  }
  Selection only(std::int64_t id) {
    Selection s = people();
    ConditionMap m;
    m.emplace_back("id", FilterCondition::of(FilterCondition::Kind::Equals, Value(id)));
    EXPECT_TRUE(filter_selection(g, s, std::move(m), nullptr, std::nullopt).ok());
    return s;
  }
  // Node id -> degree.
  std::vector<std::pair<std::int64_t, std::uint64_t>> degrees(const Selection& s, const FluentFilter* date) {
    auto d = selection_degrees(g, s, date);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    if (d.ok())
      for (const NodeDegree& n : *d) out.emplace_back(id_of(n.node), n.degree);
    return out;
  }
  using Degrees = std::vector<std::pair<std::int64_t, std::uint64_t>>;
  NodeIndex removed = 0;
};

TEST_F(SelectionWalksTest, DegreesCountBothDirectionsASelfLoopTwiceAndOnlyWhatTheDateAdmits) {
  const Selection s = people();
  // The removed node and its relationships are gone; the city is not selected.
  EXPECT_EQ(degrees(s, nullptr), (Degrees{{1, 3}, {2, 2}, {3, 3}, {4, 2}}));
  // An empty filter counts everything.
  const FluentFilter none;
  EXPECT_EQ(degrees(s, &none), degrees(s, nullptr));
  // 2011: 1 -> 2 has not begun and 2 is not yet valid, so no relationship
  // that reaches 2 counts; 2's own 2 -> 3 still does.
  const FluentFilter y2011 = at(2011);
  EXPECT_EQ(degrees(s, &y2011), (Degrees{{1, 2}, {2, 1}, {3, 2}, {4, 2}}));
  // 2016: 1 has ended.
  const FluentFilter y2016 = at(2016);
  EXPECT_EQ(degrees(s, &y2016), (Degrees{{1, 3}, {2, 1}, {3, 2}, {4, 2}}));
  // Before any selecting call there is nothing to count.
  EXPECT_TRUE(degrees(new_selection(), nullptr).empty());
}

TEST_F(SelectionWalksTest, ANodeRemovedAfterTheSelectionHasNoRelationshipsLeft) {
  const Selection s = people();
  const NodeIndex four = node_with_id(4), three = node_with_id(3);
  run("MATCH (n {id: 3}) DETACH DELETE n");
  auto d = selection_degrees(g, s, nullptr);
  ASSERT_TRUE(d.ok());
  std::vector<std::pair<NodeIndex, std::uint64_t>> got;
  for (const NodeDegree& n : *d) got.emplace_back(n.node, n.degree);
  EXPECT_EQ(got, (std::vector<std::pair<NodeIndex, std::uint64_t>>{
                     {node_with_id(1), 2}, {node_with_id(2), 1}, {three, 0}, {four, 2}}));
}

TEST_F(SelectionWalksTest, ADeferredRefusalIsAnsweredAfterTheWalk) {
  const Date day = make_date(2011, 6, 1).value();
  auto context = traverse_date_context(g, DateContext{DateContext::Kind::At, day, day}, "LIVES_IN", "traverse()");
  ASSERT_TRUE(context.ok());
  ASSERT_TRUE(context->deferred_refusal.has_value());
  auto d = selection_degrees(g, people(), &*context);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(argument_message(d.error()), *context->deferred_refusal);
  Selection s = only(1);
  auto e = expand_selection(g, s, 1, &*context);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(argument_message(e.error()), *context->deferred_refusal);
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{1}));
}

TEST_F(SelectionWalksTest, ExpandGrowsRingByRingInEitherDirection) {
  struct Case {
    std::int64_t start;
    std::uint64_t hops;
    std::set<std::int64_t> reached;
  };
  for (const Case& c : {Case{1, 0, {1}}, Case{1, 1, {1, 2, 3, 10}}, Case{2, 1, {1, 2, 3}}, Case{2, 2, {1, 2, 3, 10}},
                        Case{4, 3, {4}}}) {
    Selection s = only(c.start);
    ASSERT_TRUE(expand_selection(g, s, c.hops, nullptr).ok());
    const std::vector<std::int64_t> got = last_ids(s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.start) << "start " << c.start << ", " << c.hops << " hops";
    EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), c.reached) << "start " << c.start;
    EXPECT_EQ(got.size(), c.reached.size()) << "each node once";
    ASSERT_FALSE(s.operations.empty());
    EXPECT_EQ(s.operations.back().operation, "EXPAND");
    EXPECT_EQ(s.operations.back().nodes_before, 1u);
    EXPECT_EQ(s.operations.back().nodes_after, got.size());
  }
  // Two hops from 2: 1 and 3 are the first ring, the city the second.
  Selection s = only(2);
  ASSERT_TRUE(expand_selection(g, s, 2, nullptr).ok());
  EXPECT_EQ(last_ids(s).back(), 10);
}

TEST_F(SelectionWalksTest, ExpandUnderADateAndFromAnUntouchedSelection) {
  // 2011: 1 -> 2 has not begun and 2 is not valid; 1 reaches 3 and the city.
  const FluentFilter y2011 = at(2011);
  Selection s = only(1);
  ASSERT_TRUE(expand_selection(g, s, 2, &y2011).ok());
  const std::vector<std::int64_t> got = last_ids(s);
  EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), (std::set<std::int64_t>{1, 3, 10}));
  // An untouched selection starts from every live node (never the removed
  // one), under a date only from those valid then.
  Selection all = new_selection();
  ASSERT_TRUE(expand_selection(g, all, 0, nullptr).ok());
  EXPECT_EQ(last_ids(all), (std::vector<std::int64_t>{1, 2, 3, 4, 10}));
  const FluentFilter y2016 = at(2016);
  Selection dated = new_selection();
  ASSERT_TRUE(expand_selection(g, dated, 0, &y2016).ok());
  EXPECT_EQ(last_ids(dated), (std::vector<std::int64_t>{2, 3, 4, 10}));
  // Without a level there is nothing to expand.
  Selection empty;
  auto refused = expand_selection(g, empty, 1, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(argument_message(refused.error()), "No active selection level");
}

TEST_F(SelectionWalksTest, NodeConnectionsSplitDirectionsAndFollowTheDate) {
  const FluentFilter none;
  auto one = node_connections(g, node_with_id(1), true, none);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  const SelectedNodeConnections& c = **one;
  EXPECT_EQ(c.type, "Person");
  EXPECT_EQ(c.id, Value(std::int64_t{1}));
  EXPECT_EQ(c.title, Value("Ann"));
  // In: 3 -> 1 (the removed node's 5 -> 1 is gone). Out, newest first.
  ASSERT_EQ(c.incoming.size(), 1u);
  EXPECT_EQ(c.incoming[0].connection_type, "KNOWS");
  EXPECT_EQ(c.incoming[0].node_id, Value(std::int64_t{3}));
  EXPECT_EQ(c.incoming[0].node_title, Value("Cy"));
  ASSERT_TRUE(c.incoming[0].node_properties.has_value());
  const PropMap& far = **c.incoming[0].node_properties;
  ASSERT_EQ(far.entries.size(), 1u) << "title and id are left out";
  EXPECT_EQ(far.entries[0].first, "age");
  ASSERT_EQ(c.outgoing.size(), 2u);
  EXPECT_EQ(c.outgoing[0].connection_type, "LIVES_IN");
  EXPECT_EQ(c.outgoing[0].node_id, Value(std::int64_t{10}));
  EXPECT_EQ(c.outgoing[1].connection_type, "KNOWS");
  EXPECT_EQ(c.outgoing[1].node_id, Value(std::int64_t{2}));
  ASSERT_NE(c.outgoing[1].connection_properties, nullptr);
  ASSERT_EQ(c.outgoing[1].connection_properties->entries.size(), 1u);
  EXPECT_EQ(c.outgoing[1].connection_properties->entries[0].first, "since");
  // Not asked for: no far node properties.
  auto bare = node_connections(g, node_with_id(1), false, none);
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_FALSE((**bare).outgoing[0].node_properties.has_value());

  // 2011: 1 -> 2 has not begun. 2016: 1 has ended, so 2 sees only 2 -> 3.
  auto dated = node_connections(g, node_with_id(1), false, at(2011));
  ASSERT_TRUE(dated.ok() && dated->has_value());
  ASSERT_EQ((**dated).outgoing.size(), 1u);
  EXPECT_EQ((**dated).outgoing[0].connection_type, "LIVES_IN");
  EXPECT_EQ((**dated).incoming.size(), 1u);
  auto two = node_connections(g, node_with_id(2), false, at(2016));
  ASSERT_TRUE(two.ok() && two->has_value());
  EXPECT_TRUE((**two).incoming.empty());
  ASSERT_EQ((**two).outgoing.size(), 1u);
  EXPECT_EQ((**two).outgoing[0].node_id, Value(std::int64_t{3}));

  // A removed node's index names no node.
  auto gone = node_connections(g, removed, true, none);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace tessel::fluent
