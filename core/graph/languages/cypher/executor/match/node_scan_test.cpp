/*
 * Checks how a node pattern turns into a list of node slots, and how single conditions are judged
 * on nodes and edges. Two fixtures fill a small in-memory graph, build a matcher from an execution
 * context and hand patterns to scan_nodes; the free-standing tests call the property and edge
 * filters directly, or run whole Cypher statements. Deadline, cancel flag and parameters live in
 * the context, so the tests set them before the matcher is built. Expected vectors are compared in
 * order, which makes slot order part of what is checked.
 */
#include "graph/languages/cypher/executor/match/node_scan.h"

#include <gtest/gtest.h>

#include "graph/features/ontology_labels.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/ontology_json.h"
#include "graph/parallel/deadline_node_scan.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;

// Twenty Person nodes whose id and age both equal their position, followed by one City. The people
// are added first, so in slot order they come before the city.
class NodeScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i)
      people.push_back(g.node("Person", i, "p" + std::to_string(i), {{"age", Value(std::int64_t{i})}}));
    // Id 5 is also the id of people[5]: an id lookup without a label therefore has two answers,
    // and one with a label has one.
    city = g.node("City", 5, "Rome");
    ctx = g.context();
  }
  // Each call builds a new matcher from the context as it stands, so a test that changes the
  // deadline or cancel flag does so first. The prebound map ties variable names to nodes already
  // chosen.
  PatternMatcher matcher(PreboundNodes prebound = {}) {
    return new_pattern_matcher(*ctx, g.graph(), std::nullopt, std::make_shared<const PreboundNodes>(prebound));
  }
  static NodePattern pattern(std::optional<std::string> label, PropertyMap props = {},
                             std::optional<std::string> var = std::nullopt) {
    NodePattern p;
    p.variable = std::move(var);
    p.node_type = std::move(label);
    // Empty props leave p.properties unset, so the pattern carries no map at all instead of an
    // empty one.
    if (!props.empty()) p.properties = std::move(props);
    return p;
  }

  // The scan's nodes; a failure is reported and reads as no nodes.
  static std::vector<NodeIdx> ok(Result<std::vector<NodeIdx>> r) {
    if (!r.ok()) {
      // ADD_FAILURE does not end the test. An expectation of an empty answer would still hold
      // after a failed scan, but the test is already marked as failed here.
      ADD_FAILURE() << failure_message(r.error());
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
  // A label no node carries is a successful empty answer, not an error: ok() would report an error
  // as a failure.
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Nobody"), false, kNoScanLimit)).empty());
  // An id equality without a label finds the node in every type, in slot order.
  PropertyMap by_id{{"id", PropertyPredicate::Equals{Value(std::int64_t{5})}}};
  EXPECT_EQ(ok(scan_nodes(m, pattern(std::nullopt, by_id), false, kNoScanLimit)),
            (std::vector<NodeIdx>{people[5], city}));
  PropertyMap both = by_id;
  both.emplace("name", PropertyPredicate::Equals{Value("Rome")});
  // Both conditions must hold: people[5] shares the id but is named p5, so only the city is left.
  EXPECT_EQ(ok(scan_nodes(m, pattern(std::nullopt, both), false, kNoScanLimit)), std::vector<NodeIdx>{city});
  // With early stop the bucket route stops after limit + 1 matches.
  PropertyMap adults{{"age", PropertyPredicate::GreaterOrEqual{Value(std::int64_t{2})}}};
  // Ages 2 to 19 pass, which is 18 people. With early stop and a limit of 10 the scan ends at the
  // 11th match, so a caller can tell that the limit was exceeded.
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", adults), true, 10)).size(), 11u);
  // The same limit without early stop cuts nothing: all 18 matches come back.
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", adults), false, 10)).size(), 18u);
  // An unbound parameter matches nothing; an empty In ends the scan at once.
  PropertyMap param{{"id", PropertyPredicate::EqualsParam{"p"}}};
  EXPECT_TRUE(ok(scan_nodes(m, pattern(std::nullopt, param), false, kNoScanLimit)).empty());
  PropertyMap none{{"age", PropertyPredicate::In{}}};
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Person", none), false, kNoScanLimit)).empty());
}

TEST_F(NodeScanTest, AnchoredVariableYieldsAtMostTheBoundNode) {
  // With n bound to people[3], the pattern's label and properties can only accept or reject that
  // one node; no other node can take its place.
  auto m = matcher({{"n", people[3]}});
  EXPECT_EQ(ok(scan_nodes(m, pattern("Person", {}, "n"), false, kNoScanLimit)), std::vector<NodeIdx>{people[3]});
  EXPECT_TRUE(ok(scan_nodes(m, pattern("City", {}, "n"), false, kNoScanLimit)).empty());
  PropertyMap old{{"age", PropertyPredicate::GreaterThan{Value(std::int64_t{10})}}};
  // The bound node has age 3, so it fails the condition although other people pass it.
  EXPECT_TRUE(ok(scan_nodes(m, pattern("Person", old, "n"), false, kNoScanLimit)).empty());
  g.remove_node(people[3]);
  // No label or property is left to reject the node, so the empty answer comes from its removal
  // alone. The matcher was built before the removal and still has to notice it.
  EXPECT_TRUE(ok(scan_nodes(m, pattern(std::nullopt, {}, "n"), false, kNoScanLimit)).empty());
}

TEST_F(NodeScanTest, PassedDeadlineFailsInsteadOfReturningPart) {
  // A deadline already a second in the past makes the outcome independent of how fast the machine
  // is.
  ctx->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto m = matcher();
  auto all = scan_nodes(m, pattern(std::nullopt), false, kNoScanLimit);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(failure_message(all.error()), tessel::kNodeScanTimedOutMessage);
  // With the deadline cleared, the scans below can fail only through the cancel flag.
  ctx->deadline.reset();
  ctx->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  // A bucket taken as it stands visits no node; a tested one stops.
  EXPECT_TRUE(scan_nodes(matcher(), pattern("Person"), false, kNoScanLimit).ok());
  // All twenty ages satisfy the condition; it is there to make the scan visit nodes, where the
  // cancel flag is noticed.
  auto cancelled =
      scan_nodes(matcher(), pattern("Person", {{"age", PropertyPredicate::GreaterOrEqual{Value(std::int64_t{0})}}}),
                 false, kNoScanLimit);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(failure_message(cancelled.error()), "Query cancelled");
}

TEST(PropertyTests, ConditionsOverValues) {
  // Only p is bound, to 3. The name q stays unbound on purpose, here and in the map below.
  QueryParameters params{{"p", Value(std::int64_t{3})}};
  struct Case {
    PropertyPredicate pred;
    std::optional<Value> value;
    bool expected;
  };
  // Numbers compare across kinds (integer 3 equals 3.0), while a condition on a value of another
  // kind is false and not an error. The two flags of Range say whether the lower and the upper
  // bound are included: 3 fails 1 to 3 with an open upper end and passes with a closed one. A
  // missing value fails Equals but passes NullOr.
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
    // A null pointer stands for a property the node or edge does not have. The index in the
    // message names the failing row of the table.
    EXPECT_EQ(condition_matches_value(params, c.value ? &*c.value : nullptr, c.pred), c.expected) << "case " << i;
  }
  PropertyMap map{{"a", PropertyPredicate::Equals{Value(std::int64_t{1})}},
                  {"b", PropertyPredicate::EqualsParam{"q"}},
                  {"c", PropertyPredicate::EqualsParam{"p"}}};
  // Only names whose equality has a known value are returned: a has a literal and c a bound
  // parameter, while b waits for the unbound q and is left out.
  auto names = equality_property_names(params, map);
  // The order in which the map yields its names is not part of what is tested, so they are sorted
  // before the comparison.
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
  // Clearing the property map leaves the edge filter as the only thing that decides from here on.
  p.properties.reset();
  // An unknown filter result rejects the edge, as false does.
  p.edge_filter = RelEdgeFilter{EdgePredicate::Property{"missing", EdgeCompareOp::Eq, Value(std::int64_t{1})},
                                FilterAnchor::Source};
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  // Negating unknown stays unknown, so the edge is still rejected. If the missing property had
  // counted as plain false, Not would have let the edge through. The right-hand side is built
  // before the assignment, so the box holds the previous predicate.
  p.edge_filter->predicate = EdgePredicate::Not{Box<EdgePredicate>(p.edge_filter->predicate)};
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  // The two directions of walking one edge see opposite sides.
  p.edge_filter = RelEdgeFilter{EdgePredicate::EndNodeIsPeer{}, FilterAnchor::Source};
  EXPECT_TRUE(edge_passes_filter(g.graph(), params, p, e, false));
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, true));
  // Moving the anchor to the other end swaps both answers, which shows that the anchor and the
  // walking direction are taken together.
  p.edge_filter->anchor = FilterAnchor::Target;
  EXPECT_FALSE(edge_passes_filter(g.graph(), params, p, e, false));
  EXPECT_TRUE(edge_passes_filter(g.graph(), params, p, e, true));
}

TEST(PropertyTests, NodeTestsReadAliasedIdAndTitle) {
  GraphFixture g;
  NodeIdx n = g.node("Film", 42, "Heat");
  // The aliases are kept per node type: for Film, the id 42 is read as film_id and the title Heat
  // as label.
  g.graph().id_field_aliases.make_mut()["Film"] = "film_id";
  g.graph().title_field_aliases.make_mut()["Film"] = "label";
  QueryParameters params;
  EXPECT_TRUE(node_matches_properties(g.graph(), params, n,
                                      PropertyMap{{"film_id", PropertyPredicate::Equals{Value(std::int64_t{42})}},
                                                  {"label", PropertyPredicate::Equals{Value("Heat")}}}));
  // An empty map has no condition that could fail, so the false rests on the slot alone: the test
  // added one node, and n + 1 lies past it.
  EXPECT_FALSE(node_matches_properties(g.graph(), params, n + 1, PropertyMap{}));
}

}  // namespace
}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {
namespace {

// Index routes name their candidates without visiting the type's nodes: an
// index that leaves a node out hides it from the scan, which proves the route
// was taken; every candidate is still tested against the whole map.
class IndexRouteTest : public ::testing::Test {
 protected:
  // Ages are i % 5, so 0 to 3 are each held by two people, i and i + 5. p9 gets 4.5 in place of 4,
  // which leaves p4 as the only one of age 4 and gives the indexes one float key.
  void SetUp() override {
    for (int i = 0; i < 10; ++i)
      people.push_back(
          g.node("Person", i, "p" + std::to_string(i), {{"age", i == 9 ? Value(4.5) : Value(std::int64_t{i % 5})}}));
    // The city shares both id 3 and age 3 with people[3], so an answer that mixes up labels would
    // show.
    other = g.node("City", 3, "Rome", {{"age", Value(std::int64_t{3})}});
    ctx = g.context();
  }
  std::vector<NodeIdx> scan(std::optional<std::string> label, PropertyMap props, QueryParameters params = {}) {
    // The parameters are replaced on each call, before the matcher is built. A call that passes
    // none runs with none, whatever an earlier scan supplied.
    ctx->parameters = std::move(params);
    auto m = new_pattern_matcher(*ctx, g.graph(), std::nullopt);
    NodePattern p;
    p.node_type = std::move(label);
    p.properties = std::move(props);
    auto r = scan_nodes(m, p, false, kNoScanLimit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : failure_message(r.error()));
    return r.ok() ? std::move(r).value() : std::vector<NodeIdx>{};
  }
  // An equality index on Person.age that omits p4 (age 4).
  void equality_index() {
    auto& index = g.graph().indexes.property[{"Person", "age"}];
    for (NodeIdx n : people) {
      if (n == people[4]) continue;
      Value age = *node_pattern_property(g.graph(), n, "age");
      // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on with a partly
      // filled index, though it is marked as failed.
      ASSERT_TRUE(index.posting_mut(age).value());
      // People are walked in slot order, so the nodes under one key are in slot order too: age 3
      // lists p3, then p8.
      index.posting_mut(age).value()->push_back(n);
    }
  }
  // Leaves out p4 as equality_index does, so a scan that went through the whole bucket would give
  // itself away by returning p4.
  void range_index() {
    auto& index = g.graph().indexes.range[{"Person", "age"}];
    for (NodeIdx n : people) {
      if (n == people[4]) continue;
      index.posting_mut(*node_pattern_property(g.graph(), n, "age")).value()->push_back(n);
    }
  }

  GraphFixture g;
  std::vector<NodeIdx> people;
  NodeIdx other = 0;
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(IndexRouteTest, EqualityIndexAnswersEqualsParamAndIn) {
  using P = PropertyPredicate;
  using Nodes = std::vector<NodeIdx>;
  // Without an index the bucket is scanned.
  EXPECT_EQ(scan("Person", {{"age", P::Equals{Value(std::int64_t{4})}}}), (Nodes{people[4]}));
  equality_index();
  EXPECT_EQ(scan("Person", {{"age", P::Equals{Value(std::int64_t{4})}}}), Nodes{});  // p4 is not indexed
  EXPECT_EQ(scan("Person", {{"age", P::Equals{Value(std::int64_t{3})}}}), (Nodes{people[3], people[8]}));
  // A whole float finds the integer key; the other predicates still hold.
  EXPECT_EQ(scan("Person", {{"age", P::Equals{Value(3.0)}}, {"name", P::Equals{Value("p8")}}}), (Nodes{people[8]}));
  EXPECT_EQ(scan("Person", {{"age", P::EqualsParam{"a"}}}, {{"a", Value(std::int64_t{0})}}),
            (Nodes{people[0], people[5]}));
  // A parameter that was not supplied takes no index route and matches nothing.
  EXPECT_EQ(scan("Person", {{"age", P::EqualsParam{"a"}}}), Nodes{});
  P::In in;
  in.set.values = {Value(std::int64_t{1}), Value(4.5), Value()};
  // Key 1 gives p1 and p6, key 4.5 gives p9, and the null in the set adds no node.
  EXPECT_EQ(scan("Person", {{"age", in}}), (Nodes{people[1], people[6], people[9]}));
  // Another label's index is not asked.
  EXPECT_EQ(scan("City", {{"age", P::Equals{Value(std::int64_t{3})}}}), (Nodes{other}));
}

TEST_F(IndexRouteTest, RangeIndexAnswersOrderingsAcrossNumberKinds) {
  using P = PropertyPredicate;
  using Nodes = std::vector<NodeIdx>;
  range_index();
  // 4.5 is a float: the float lane is asked as well as the integer lane.
  EXPECT_EQ(scan("Person", {{"age", P::GreaterThan{Value(std::int64_t{3})}}}), (Nodes{people[9]}));
  // p4, with age 4, would pass this bound as well. Its absence from the answer shows that the
  // range index was used.
  EXPECT_EQ(scan("Person", {{"age", P::GreaterOrEqual{Value(3.5)}}}), (Nodes{people[9]}));
  // Age 0 is held by p0 and p5, age 1 by p1 and p6. Read key by key that would be 0, 5, 1, 6; the
  // expected answer is in slot order.
  EXPECT_EQ(scan("Person", {{"age", P::LessThan{Value(1.5)}}}), (Nodes{people[0], people[1], people[5], people[6]}));
  EXPECT_EQ(scan("Person", {{"age", P::Range{Value(std::int64_t{2}), Value(std::int64_t{3}), true, false}}}),
            (Nodes{people[2], people[7]}));
  // A text bound against numbers: the index names nothing the test accepts.
  EXPECT_EQ(scan("Person", {{"age", P::GreaterThan{Value("a")}}}), Nodes{});
}

TEST_F(IndexRouteTest, IdIndexServesLabelledAndUnlabelledPatterns) {
  using P = PropertyPredicate;
  using Nodes = std::vector<NodeIdx>;
  EXPECT_EQ(scan("Person", {{"id", P::Equals{Value(std::int64_t{3})}}}), (Nodes{people[3]}));
  EXPECT_EQ(scan(std::nullopt, {{"id", P::Equals{Value(std::int64_t{3})}}}), (Nodes{people[3], other}));
  EXPECT_EQ(scan(std::nullopt, {{"id", P::Equals{Value(std::int64_t{3})}}, {"name", P::Equals{Value("Rome")}}}),
            (Nodes{other}));
  P::In in;
  in.set.values = {Value(std::int64_t{7}), Value(std::int64_t{2}), Value(std::int64_t{99})};
  // The ids are asked as 7, 2, 99. The answer follows slot order, not the order of the set, and
  // 99, which no node has, is passed over without an error.
  EXPECT_EQ(scan("Person", {{"id", in}}), (Nodes{people[2], people[7]}));
  EXPECT_EQ(scan("Person", {{"id", P::EqualsParam{"i"}}}, {{"i", Value(std::int64_t{6})}}), (Nodes{people[6]}));
  // A removed node leaves the id index's answer.
  g.remove_node(people[6]);
  // The parameter is supplied again because scan replaces the parameters each time; the empty
  // answer is thus due to the removed node and not to an unbound name.
  EXPECT_EQ(scan("Person", {{"id", P::EqualsParam{"i"}}}, {{"i", Value(std::int64_t{6})}}), Nodes{});
}

// The index covers only Dog.age, yet a query on Animal must also find the Cat nodes that kept the
// Animal label after Cat stopped being a subclass.
TEST(ClosureRoute, FindsTheLabelsCarriersAnOntologyChangeLeftOutside) {
  DirGraph g = DirGraph::create();
  for (const char* text : {"CREATE (:Dog {id: 1, age: 3}), (:Dog {id: 2, age: 5}), (:Cat {id: 3, age: 3}), "
                           "(:Cat {id: 4, age: 7})",
                           "CREATE INDEX FOR (n:Dog) ON (n.age)"})
    ASSERT_TRUE(execute_mut(g, text, {}).ok()) << text;
  // The assertions inside return from the lambda only. A declaration can succeed as a call and
  // still carry a refusal, so both are checked.
  auto declare = [&](const char* text) {
    auto store = read_ontology_json(text);
    ASSERT_TRUE(store.ok()) << store.error();
    auto declared = declare_ontology(g, std::move(*store));
    ASSERT_TRUE(declared.ok()) << declared.error().to_string();
    ASSERT_FALSE(declared->refusal) << *declared->refusal;
  };
  declare(R"({"classes": {"Animal": {}, "Dog": {"is_a": "Animal"}, "Cat": {"is_a": "Animal"}}})");
  // Applying the first ontology puts the Animal label on the existing nodes; this has to happen
  // before the second declaration for the cats to have a label to keep.
  ASSERT_TRUE(std::holds_alternative<std::vector<MaterializedLabel>>(apply_ontology(g, false)));
  // Cat leaves the closure; its nodes keep the label, which stays closed.
  declare(R"({"classes": {"Animal": {}, "Dog": {"is_a": "Animal"}, "Cat": {}}})");
  ASSERT_EQ(g.managed_labels.at("Animal"), ManagedLabelMode::Closed);
  // Returns the first column of the rows. A failed run is reported and reads as no rows, so the
  // comparisons below still execute.
  auto ids = [&](const char* text, const QueryOptions& options) {
    DirGraphQuery views(g);
    auto run = execute_read(views.query(), text, options);
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    std::vector<Value> out;
    if (run.ok())
      for (const auto& row : run->rows) out.push_back(row[0]);
    return out;
  };
  // The count is compared before and after the query, so routes taken earlier in the same process
  // do not matter.
  const std::uint64_t before = fast_routes::route_count(fast_routes::Route::HierarchyIndex);
  const std::vector<Value> fast = ids("MATCH (a:Animal {age: 3}) RETURN a.id AS id ORDER BY id", {});
  EXPECT_GT(fast_routes::route_count(fast_routes::Route::HierarchyIndex), before);
  // Dog 1 can come from the index; Cat 3 carries the label but is in no index on age. Without the
  // extra look at such nodes the answer would be 1 alone.
  EXPECT_EQ(fast, (std::vector<Value>{Value(std::int64_t{1}), Value(std::int64_t{3})}));
  QueryOptions general;
  general.disable_optimizer = true;
  // The same question with the optimizer off and the condition moved behind a WITH gives a
  // reference answer, which the fast route has to equal.
  EXPECT_EQ(fast, ids("MATCH (a:Animal) WITH a WHERE a.age = 3 RETURN a.id AS id ORDER BY id", general));
}

}  // namespace
}  // namespace tessel::cypher::exec
