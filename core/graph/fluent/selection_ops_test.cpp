/*
 * Runs the selection operations, the valid-time filters, the spatial compare settings and the step
 * log over a small in-memory graph, and checks the node ids left in the last level. A test usually
 * fills a selection with select_nodes, narrows it in place with further calls, and reads it back
 * through last_ids, so the order of the calls is part of what is checked. Selections are copied
 * wherever two operations must start from the same nodes. The valid-time fixture adds dates,
 * relationships and declarations on top of the base people and cities, and its helpers make a new
 * selection for each filter. Expected ids follow from the creation order in the fixtures.
 */
#include "graph/fluent/selection_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "datatypes/date.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/fluent/compare.h"
#include "graph/fluent/fluent_test_graph.h"
#include "graph/fluent/plan_step.h"
#include "graph/fluent/valid_time_filters.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;

// Builds a condition map with a single property test; the map is filled by appending, so it is an
// ordered list of name and condition pairs.
ConditionMap one(std::string name, FilterCondition c) {
  ConditionMap m;
  m.emplace_back(std::move(name), std::move(c));
  return m;
}

// Five people (ids 1..5, ages 50, 20, 40, missing, 30), two cities.
class SelectionOpsTest : public testing::FluentGraphTest {
 protected:
  // The people are created before the cities, which is why a fresh level cut to three nodes gives
  // ids 1, 2 and 3. Di has neither age nor city and Bo has no city; the tests on missing values
  // depend on those gaps.
  void SetUp() override {
    run("CREATE (:Person {id: 1, title: 'Ann', age: 50, city: 'Oslo'}), (:Person {id: 2, title: 'Bo', age: 20}), "
        "(:Person {id: 3, title: 'Cy', age: 40, city: 'Oslo'}), (:Person {id: 4, title: 'Di'}), "
        "(:Person {id: 5, title: 'Ed', age: 30, city: 'Rome'}), (:City {id: 10, title: 'Oslo'}), "
        "(:City {id: 11, title: 'Rome'})");
  }
  // Starts with one untouched level, which an operation reads as every live node until something
  // has been applied to it.
  Selection s = new_selection();
};

TEST_F(SelectionOpsTest, SelectTakesTheTypeInIndexOrderAndSortsAndCuts) {
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  Selection t = new_selection();
  // The flag true means ascending: the ages order as 20, 30, 40, 50, which is ids 2, 5, 3, 1.
  SortSpec by_age{{"age", true}};
  // The sort has to run before the cut. Cutting first would keep ids 1 and 2 rather than the two
  // youngest, 2 and 5.
  ASSERT_TRUE(select_nodes(g, t, "Person", false, &by_age, 2, nullptr).ok());
  EXPECT_EQ(last_ids(t), (std::vector<std::int64_t>{2, 5}));
  // The type shortcut logs the Filter but not the Sort.
  ASSERT_EQ(t.levels.back().operations.size(), 1u);
}

// A whole-type level shares the type's list: later writes to the type do not
// reach it, copies read the same nodes, and threads reading one level at once
// copy the list out once and alike.
TEST_F(SelectionOpsTest, AWholeTypeLevelKeepsTheListItWasMadeFrom) {
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  EXPECT_EQ(s.levels.back().groups.size(), 1u);
  EXPECT_EQ(last_level_node_count(s), 5u);
  // Written after the select, so the type now has six nodes while the level must still report
  // five.
  run("CREATE (:Person {id: 6, title: 'Fay'})");
  const Selection copy = s;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = last_ids(i % 2 == 0 ? s : copy); });
  // All readers must have finished before their results are compared; the joins also order their
  // writes before the reads below.
  for (std::thread& t : readers) t.join();
  for (const auto& ids : seen) EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  // Changing the level drops the mark; the groups stay as read.
  s.levels.back().groups.drop_empty();
  // The single group still holds five nodes, so drop_empty has nothing to remove; the mark goes
  // because the groups were opened for change.
  EXPECT_FALSE(s.levels.back().groups.whole_type().has_value());
  EXPECT_EQ(last_level_node_count(s), 5u);
}

TEST_F(SelectionOpsTest, AFilterThatKeepsNothingStaysEmpty) {
  // A type name the graph does not know is not an error: the select succeeds and leaves a touched
  // level with no group.
  ASSERT_TRUE(select_nodes(g, s, "Ghost", false, nullptr, std::nullopt, nullptr).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
  // A later filter must not start again from every node of the graph.
  ASSERT_TRUE(filter_selection(g, s, one("age", FilterCondition::of(Kind::IsNotNull)), nullptr, std::nullopt).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
  ASSERT_TRUE(sort_selection(g, s, {{"age", true}}).ok());
  ASSERT_TRUE(limit_selection(g, s, 3).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
  // Four calls ran on this level but three entries are logged, so a caller cannot take the log
  // length as the number of calls.
  EXPECT_EQ(s.levels.back().operations.size(), 3u);
}

TEST_F(SelectionOpsTest, AFreshLevelStandsForAllLiveNodes) {
  ASSERT_TRUE(
      filter_selection(g, s, one("city", FilterCondition::of(Kind::Equals, Value("Oslo"))), nullptr, std::nullopt)
          .ok());
  // Matches the city property of persons 1 and 3. The city node titled Oslo carries the word in
  // its title only, so it is not selected.
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{1, 3}));
  Selection t = new_selection();
  ASSERT_TRUE(limit_selection(g, t, 3).ok());
  EXPECT_EQ(last_ids(t), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(SelectionOpsTest, SortPutsMissingLastAscendingAndFirstDescending) {
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  // Copied before the first sort, so that both directions start from index order and neither sees
  // the other's result.
  Selection down = s;
  ASSERT_TRUE(sort_selection(g, s, {{"age", true}}).ok());
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{2, 5, 3, 1, 4}));
  ASSERT_TRUE(sort_selection(g, down, {{"age", false}}).ok());
  EXPECT_EQ(last_ids(down), (std::vector<std::int64_t>{4, 1, 3, 5, 2}));
  // Ties keep input order; a second key breaks them.
  Selection two = new_selection();
  ASSERT_TRUE(select_nodes(g, two, "Person", false, nullptr, std::nullopt, nullptr).ok());
  // Oslo holds 1 and 3, which the descending id turns into 3, 1; Rome holds 5; persons 2 and 4
  // have no city, come last and tie, giving 4, 2.
  ASSERT_TRUE(sort_selection(g, two, {{"city", true}, {"id", false}}).ok());
  EXPECT_EQ(last_ids(two), (std::vector<std::int64_t>{3, 1, 5, 4, 2}));
}

TEST_F(SelectionOpsTest, OffsetAndLimitPage) {
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  ASSERT_TRUE(offset_selection(g, s, 1).ok());
  // Offset 1 leaves 2, 3, 4, 5 and limit 2 then leaves 2, 3. The other order would give only 2.
  ASSERT_TRUE(limit_selection(g, s, 2).ok());
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{2, 3}));
  // Skips exactly as many nodes as are left, so the group is emptied and must be dropped rather
  // than kept with no nodes.
  ASSERT_TRUE(offset_selection(g, s, 2).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
  // The level is already touched and empty, so a limit of 0 must neither fail nor bring nodes
  // back.
  ASSERT_TRUE(limit_selection(g, s, 0).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
}

TEST_F(SelectionOpsTest, WhereAnyKeepsEitherSetAndNeedsALevel) {
  // The two sets cannot both hold for one node: 50 passes the first and 20 the second, while 30
  // and 40 pass neither. Person 4 has no age and matches neither comparison.
  std::vector<ConditionMap> maps{one("age", FilterCondition::of(Kind::GreaterThan, Value(45))),
                                 one("age", FilterCondition::of(Kind::LessThan, Value(25)))};
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  ASSERT_TRUE(filter_selection_any(g, s, maps, nullptr, std::nullopt).ok());
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{1, 2}));
  // A default-built Selection has no level at all, unlike new_selection, which is what triggers
  // the argument error even with no conditions.
  Selection none;
  auto r = filter_selection(g, none, {}, nullptr, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid argument: No active selection level");
}

TEST_F(SelectionOpsTest, OrphansAndConnections) {
  run("MATCH (a:Person {id: 1}), (c:City {id: 10}) CREATE (a)-[:LIVES_IN]->(c)");
  run("MATCH (a:Person {id: 2}) CREATE (a)-[:KNOWS]->(a)");
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  // The copies are taken before any filter runs. The selection named in is fresh instead, so its
  // filter looks at every live node, cities included.
  Selection connected = s, in = new_selection(), ghost = s;
  ASSERT_TRUE(filter_orphans(g, s, true, nullptr, std::nullopt, nullptr).ok());
  EXPECT_EQ(last_ids(s), (std::vector<std::int64_t>{3, 4, 5}));  // a self-loop is a connection
  // With include_orphans false the test is inverted: it keeps the nodes with a connection, so the
  // two results together make up the five people.
  ASSERT_TRUE(filter_orphans(g, connected, false, nullptr, std::nullopt, nullptr).ok());
  EXPECT_EQ(last_ids(connected), (std::vector<std::int64_t>{1, 2}));
  // Incoming looks at the end the connection points to, so city 10 is kept and person 1, where it
  // starts, is not.
  ASSERT_TRUE(filter_connected(g, in, "LIVES_IN", ConnectionDirection::Incoming, nullptr).ok());
  EXPECT_EQ(last_ids(in), (std::vector<std::int64_t>{10}));
  // A connection type the graph does not have empties the selection without an error.
  ASSERT_TRUE(filter_connected(g, ghost, "NOPE", ConnectionDirection::Both, nullptr).ok());
  EXPECT_TRUE(ghost.levels.back().groups.empty());
}

TEST_F(SelectionOpsTest, IncludeSecondaryReplacesTheRootGroupEvenWhenEmpty) {
  ASSERT_TRUE(select_nodes(g, s, "Person", false, nullptr, std::nullopt, nullptr).ok());
  // The level already holds five people, so this shows that a select with no match replaces them
  // instead of leaving the earlier group in place.
  ASSERT_TRUE(select_nodes(g, s, "Nobody", true, nullptr, std::nullopt, nullptr).ok());
  EXPECT_TRUE(s.levels.back().groups.empty());
  ASSERT_EQ(s.levels.back().operations.size(), 2u);
  // The entry is read as its string alternative; std::get throws if the operation was logged in
  // another form.
  EXPECT_EQ(std::get<std::string>(s.levels.back().operations[1].op), "select(:Nobody, include_secondary=True)");
}

TEST_F(SelectionOpsTest, AFluentFilterRefusalComesAfterTheLevelIsNarrowed) {
  FluentFilter date;
  date.deferred_refusal = "no bounds";
  // The limit of 2 is given to show where the refusal falls: the level below still holds five
  // nodes, so the call returned after the type's nodes were placed and before the cut. A caller
  // must not treat the selection as unchanged after this error.
  auto r = select_nodes(g, s, "Person", false, nullptr, 2, &date);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid argument: no bounds");
  EXPECT_EQ(last_level_node_count(s), 5u);
}

TEST_F(SelectionOpsTest, AFilteredCopyOfAWholeTypeAgreesWithTheFilter) {
  // Once with the type's list ascending, once after a node was recreated
  // (its slot may be reused, putting it last in the type's list), once with
  // the list in descending order.
  for (int round = 0; round < 3; ++round) {
    // The rounds build on one another, since the graph is kept: one person is deleted and one
    // created here, so rounds 1 and 2 work on ids 1, 3, 4, 5, 6 and the type count stays five.
    if (round == 1) {
      run("MATCH (n:Person {id: 2}) DELETE n");
      run("CREATE (:Person {id: 6, title: 'Fay', age: 35})");
    }
    if (round == 2) {
      // Reorders the type's own list in place, so the levels selected below are made from a
      // descending list and the copy route cannot assume ascending candidates.
      auto list = g.type_index.bucket_mut("Person");
      ASSERT_TRUE(list.ok());
      std::sort((*list)->begin(), (*list)->end(), std::greater<>());
    }
    const SortSpec by_age{{"age", false}};
    struct Case {
      ConditionMap conditions;
      const SortSpec* sort;
      std::optional<std::uint64_t> limit;
    };
    // The cases cover several ids given out of order, with 6 absent in round 0, a single hit, no
    // hit, a sort with a cut, and a range on age. In the sorted case ids 1, 3, 5 have ages 50, 40,
    // 30, so 1 and 3 remain.
    const std::vector<Case> cases = {
        {one("id", FilterCondition::in({Value(std::int64_t{5}), Value(std::int64_t{1}), Value(std::int64_t{6})})),
         nullptr, std::nullopt},
        {one("id", FilterCondition::of(Kind::Equals, Value(std::int64_t{3}))), nullptr, std::nullopt},
        {one("id", FilterCondition::of(Kind::Equals, Value(std::int64_t{99}))), nullptr, std::nullopt},
        {one("id", FilterCondition::in({Value(std::int64_t{1}), Value(std::int64_t{3}), Value(std::int64_t{5})})),
         &by_age, 2},
        {one("age", FilterCondition::of(Kind::GreaterThan, Value(std::int64_t{25}))), nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
      Selection selected = new_selection();
      ASSERT_TRUE(select_nodes(g, selected, "Person", false, nullptr, std::nullopt, nullptr).ok());
      // The mark says the list ascends exactly when it does.
      const auto& mark = selected.levels.back().groups.whole_type();
      ASSERT_TRUE(mark.has_value());
      const std::vector<NodeIndex>& listed = selected.levels.back().groups.entries().front().nodes;
      // The search finds a neighbour pair where the first is greater or equal, so finding none
      // means strictly ascending; a repeated node would also count as not ascending.
      EXPECT_EQ(mark->ascending,
                std::adjacent_find(listed.begin(), listed.end(), std::greater_equal<>()) == listed.end());
      // The in-place filter works on this copy, which leaves selected with its mark for the
      // copying route.
      Selection filtered = selected;
      ASSERT_TRUE(filter_selection(g, filtered, c.conditions, c.sort, c.limit).ok());
      auto copied = filtered_selection_copy(g, selected, c.conditions, c.sort, c.limit);
      ASSERT_TRUE(copied.ok());
      EXPECT_EQ(last_ids(*copied), last_ids(filtered));
      // Equal ids alone would not show a leftover empty group, so the group and log counts are
      // compared too; this matters for the id 99 case, which matches nothing.
      EXPECT_EQ(copied->levels.back().groups.size(), filtered.levels.back().groups.size());
      EXPECT_EQ(copied->levels.back().operations.size(), filtered.levels.back().operations.size());
      EXPECT_EQ(last_level_node_count(selected), 5u);  // the source is untouched
    }
  }
}

// Valid time on Person: 1 from 2010 to 2014, 2 from 2012, 3 never bounded,
// 5 from 2016 to 2016; Knows 1->2 from 2013, 2->3 always.
class FluentValidTimeTest : public SelectionOpsTest {
 protected:
  void SetUp() override {
    // The base people must exist first, because the statements below match them by id.
    SelectionOpsTest::SetUp();
    run("MATCH (n:Person {id: 1}) SET n.start = date('2010-01-01'), n.stop = date('2014-12-31')");
    run("MATCH (n:Person {id: 2}) SET n.start = date('2012-01-01')");
    run("MATCH (n:Person {id: 5}) SET n.start = date('2016-01-01'), n.stop = date('2016-12-31')");
    // The base fixture creates no relationships, so this one gets index 0 and the next index 1;
    // the edge_valid checks use those numbers.
    run("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:Knows {since: date('2013-01-01')}]->(b)");
    run("MATCH (a:Person {id: 2}), (b:Person {id: 3}) CREATE (a)-[:Knows]->(b)");
    run("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})");
    run("CALL db.temporal.declare({relationship: 'Knows', from: 'since', to: 'until', convention: 'closed'})");
  }
  // The first of June lies well inside a year, away from the January and December days used as
  // bounds.
  static Date day(int year) { return make_date(year, 6, 1).value(); }
  // Applies a ready filter to all the people. The filter narrows the selection in place and
  // returns a value only when it refuses, hence the check that nothing came back.
  std::vector<std::int64_t> kept(const FluentFilter& filter) {
    Selection people = new_selection();
    EXPECT_TRUE(select_nodes(g, people, "Person", false, nullptr, std::nullopt, nullptr).ok());
    EXPECT_FALSE(node_valid_in_context(&filter, g, people).has_value());
    return last_ids(people);
  }
  // Like kept, but builds the filter from an explicit day or range; from and to name other bound
  // properties in place of the declared ones.
  std::vector<std::int64_t> valid_under(const FluentValidTime& spec,
                                        const std::optional<std::string>& from = std::nullopt,
                                        const std::optional<std::string>& to = std::nullopt) {
    Selection people = new_selection();
    EXPECT_TRUE(select_nodes(g, people, "Person", false, nullptr, std::nullopt, nullptr).ok());
    auto filter = fluent_valid_filter(g, people, "valid_at", spec, from, to);
    EXPECT_TRUE(filter.ok());
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so this test
    // keeps a failed result from being dereferenced.
    if (filter.ok()) EXPECT_FALSE(node_valid_in_context(&*filter, g, people).has_value());
    return last_ids(people);
  }
};

TEST_F(FluentValidTimeTest, ADayIsAnsweredThroughTheDeclarationsMask) {
  const DateContext at{DateContext::Kind::At, day(2011), day(2011)};
  auto context = select_date_context(g, at, "Person", "select()");
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->label, "select()");
  // On 1 June 2011 person 1 is inside 2010 to 2014, 2 has not begun and 5 begins in 2016; 3 and 4
  // have no bounds and count as valid.
  EXPECT_EQ(kept(*context), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(temporal::guard_cache_counts(g).mask_builds, 1u);
  // select() reads one node type: no relationship test.
  EXPECT_FALSE(context->filter->edge_valid);
  // A context-driven read over the relationships: 1->2 starts in 2013.
  auto active = active_date_context(g, at, {}, "relationships()");
  ASSERT_TRUE(active.ok());
  ASSERT_TRUE(active->filter->edge_valid);
  EXPECT_FALSE(active->filter->edge_valid(0));
  EXPECT_TRUE(active->filter->edge_valid(1));
  EXPECT_EQ(kept(*active), (std::vector<std::int64_t>{1, 3, 4}));
  // The explicit filter at a day with the declared bounds shares the mask.
  EXPECT_EQ(valid_under(FluentValidTime::at(day(2016))), (std::vector<std::int64_t>{2, 3, 4, 5}));
  // Asking for the same day explicitly must give the same people as the context did above.
  EXPECT_EQ(valid_under(FluentValidTime::at(day(2011))), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST_F(FluentValidTimeTest, ARangeAndNamedBoundsReadEachNode) {
  const FluentValidTime range = FluentValidTime::during(make_date(2013, 1, 1).value(), make_date(2015, 12, 31).value());
  // A range keeps what overlaps it, not only what covers it: person 1 ends in 2014, inside 2013 to
  // 2015, and still counts. Person 5 starts in 2016, after the range.
  EXPECT_EQ(valid_under(range), (std::vector<std::int64_t>{1, 2, 3, 4}));
  const DateContext during{DateContext::Kind::During, range.start, range.end};
  auto context = active_date_context(g, during, {}, "select()");
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(kept(*context), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(context->filter->edge_valid(0));
  // Read the other way round, 1 and 5 are empty intervals; 2 ends in 2012.
  EXPECT_EQ(valid_under(FluentValidTime::at(day(2011)), std::string("stop"), std::string("start")),
            (std::vector<std::int64_t>{2, 3, 4}));
  // Neither the ranges nor the day with named bounds built a mask; a change that sends them
  // through the mask would show up here.
  EXPECT_EQ(temporal::guard_cache_counts(g).mask_builds, 0u);
}

TEST_F(FluentValidTimeTest, ContextAllFiltersNothingAndValidAtReadsItAsToday) {
  const DateContext all{DateContext::Kind::All, {}, {}};
  auto context = resolve_date_context(g, all, {"Person", "Knows"}, "traverse()");
  ASSERT_TRUE(context.ok());
  EXPECT_TRUE(context->empty());
  // valid_at() without a date under a during context filters over the range.
  const DateContext during{DateContext::Kind::During, make_date(2013, 1, 1).value(), make_date(2015, 12, 31).value()};
  Selection people = new_selection();
  ASSERT_TRUE(select_nodes(g, people, "Person", false, nullptr, std::nullopt, nullptr).ok());
  // No date is passed and the context is a range, so the answer must match an explicit range over
  // 2013 to 2015.
  auto filter = fluent_valid_at(g, people, std::nullopt, during, std::nullopt, std::nullopt);
  ASSERT_TRUE(filter.ok());
  EXPECT_FALSE(node_valid_in_context(&*filter, g, people).has_value());
  EXPECT_EQ(last_ids(people), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(FluentValidTimeTest, TwoUnkeyedDeclarationsRefuseTheReadsThatTouchTheirType) {
  // A graph from an older version may hold two unkeyed declarations of one type.
  g.validity.edge_configs["Likes"] = {
      temporal::TemporalConfig{"since", "until", temporal::Convention::Closed, std::nullopt, std::nullopt},
      temporal::TemporalConfig{"from", "to", temporal::Convention::Closed, std::nullopt, std::nullopt}};
  const DateContext at{DateContext::Kind::At, day(2011), day(2011)};
  // The whole message is compared because it tells the user which statements resolve the conflict.
  const std::string refusal =
      "relationship type 'Likes' holds several declarations with no source type, so which one applies depends on "
      "declaration order; remove them with CALL db.temporal.undeclare({relationship: 'Likes'}) and declare one per "
      "source type with CALL db.temporal.declare({relationship: 'Likes', source_type: ..., ...}) before querying it "
      "under a fluent date context (date(), traverse(at=/during=))";
  // An empty list of touched types is refused just like one that names Likes, so the unrestricted
  // read also meets the conflicting declarations.
  for (const std::vector<std::string>& touched : {std::vector<std::string>{}, std::vector<std::string>{"Likes"}}) {
    auto refused = active_date_context(g, at, touched, "relationships()");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), refusal);
  }
  // A read of another type, a node type's select() and a context for every
  // version do not touch it.
  EXPECT_TRUE(active_date_context(g, at, {"Knows"}, "traverse()").ok());
  EXPECT_TRUE(select_date_context(g, at, "Person", "select()").ok());
  EXPECT_TRUE(active_date_context(g, DateContext{DateContext::Kind::All, {}, {}}, {}, "relationships()").ok());
}

TEST(FluentCompareTest, ResolveModesByName) {
  EXPECT_EQ(*parse_resolve_mode("centroid"), ResolveMode::Centroid);
  EXPECT_EQ(*parse_resolve_mode("closest"), ResolveMode::Closest);
  EXPECT_EQ(*parse_resolve_mode("geometry"), ResolveMode::Geometry);
  // Mode names are case-sensitive: the capital letter alone makes this one unknown.
  auto bad = parse_resolve_mode("Centroid");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "Unknown resolve mode: 'Centroid'. Valid: 'centroid', 'closest', 'geometry'");
  CompareArguments arguments;
  arguments.settings.type = "distance";
  arguments.settings.max_m = 5.0;
  auto options = compare_spatial_options(arguments);
  ASSERT_TRUE(options.ok());
  // With no resolve argument the option stays unset instead of taking a default mode, while max_m
  // is passed through.
  EXPECT_FALSE(options->resolve.has_value());
  EXPECT_EQ(options->max_m, 5.0);
  // The name is checked when the options are built, so an unknown mode fails here and not later
  // during a comparison.
  arguments.resolve = "nearest";
  EXPECT_FALSE(compare_spatial_options(arguments).ok());
}

TEST_F(SelectionOpsTest, NodeTypeOfTheFirstGroupThatHoldsANode) {
  auto type_of = [&](const Selection& sel) {
    auto t = selection_node_type(g, sel);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::nullopt;
  };
  EXPECT_EQ(type_of(s), std::nullopt);  // a fresh level selects nothing itself
  Selection two = new_selection();
  // The first group has a parent but no nodes and must be skipped. The answer comes from node 10
  // in the second group, not from the parents, which are people.
  two.levels.back().groups.put(node_with_id(1), {});
  two.levels.back().groups.put(node_with_id(2), {node_with_id(10)});
  EXPECT_EQ(type_of(two), "City");
  // Resetting leaves one empty level rather than none, so later operations still find an active
  // level.
  reset_selection(two);
  ASSERT_EQ(two.levels.size(), 1u);
  EXPECT_TRUE(two.levels.back().groups.empty() && two.operations.empty());
}

// A step's log entry: both texts copied, the result count left to the step,
// and explain() falling back on the input count until it is set.
TEST(PlanStepRecordTest, StepEntriesAndTheirExplainText) {
  struct Case {
    const char* name;
    // An absent detail and an empty one differ in the explained text: the empty one still prints
    // its separator, hence the two spaces in the last case.
    std::optional<std::string> detail;
    std::uint64_t input;
    std::optional<std::uint64_t> result;
    const char* explained;
  };
  const Case cases[] = {
      {"TRAVERSE", "KNOWS", 3, 7, "TRAVERSE KNOWS (7 nodes)"},
      {"TRAVERSE", std::nullopt, 3, std::nullopt, "TRAVERSE (3 nodes)"},
      {"TRAVERSE", "", 0, 0, "TRAVERSE  (0 nodes)"},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    SelectionStep step = plan_step_record(name, c.detail, c.input);
    // Overwrites the source string after the record is made, to prove that the step holds its own
    // copy.
    name = "changed";
    EXPECT_EQ(step.operation, c.name);
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(step.nodes_before, c.input);
    EXPECT_FALSE(step.nodes_after.has_value());
    // In the second case this leaves the count unset, so the text shows the input count 3; a
    // result of 0 is a set value and is shown as 0.
    step.nodes_after = c.result;
    Selection s = new_selection();
    record_selection_step(s, std::move(step));
    EXPECT_EQ(explain_text(s), c.explained);
  }
}

}  // namespace
}  // namespace tessel::fluent
