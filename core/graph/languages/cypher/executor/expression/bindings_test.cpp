/*
 * Tests how bindings become values, mostly by evaluating parsed expression text against a
 * hand-filled row, so variable lookup, property access, projections and label checks are exercised
 * together. The fixture supplies a small fake graph; a test adds bindings to the row, evaluates,
 * and in the identity cases changes the registry between two reads. The last test needs no graph
 * and checks the rows built for found paths and the classes of path endpoints.
 */
#include "graph/languages/cypher/executor/expression/bindings.h"

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;

// The relationships form the ring 0 to 1 to 3 to 0 over edges 10, 11 and 12. Node slot 2 stays
// vacant so that a binding to an unreadable node can be tested.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.add_node(0, "Person", {{"id", Value("p0")}, {"name", Value("Ann")}, {"title", Value("Dr Ann")}});
    graph.add_node(1, "Person", {{"id", Value("p1")}, {"title", Value("Bob")}});
    graph.add_node(3, "City", {{"id", Value("c3")}, {"title", Value("Oslo")}, {"pop", Value(700000)}});
    // The null property called type checks that r.type still answers with the relationship's own
    // type.
    graph.add_rel(10, 0, 1, "KNOWS", {{"since", Value(2020)}, {"type", Value()}});
    graph.add_rel(11, 1, 3, "LIVES_IN", {});
    graph.add_rel(12, 3, 0, "NEAR", {});
    // Key 7 is the type key used in the hops of the paths below; a hop that cannot be read from
    // storage gets its type name from this table.
    graph.type_names[7] = "KNOWS";
    // Lets c.headline find the title of a City node.
    graph.title_alias["City"] = "headline";
    ctx.graph = &graph;
  }

  // An error is recorded as a test failure and null is returned, so a test that expects an error
  // calls evaluate_expression itself.
  Value eval(const std::string& text) {
    auto r = evaluate_expression(ctx, parse_expr(text), row);
    EXPECT_TRUE(r.ok()) << text << ": " << failure_message(r.error());
    return r.ok() ? *r : Value();
  }

  testing::FakeGraph graph;
  ExecutionContext ctx;
  BindingRow row;
};

TEST_F(BindingsTest, VariablesResolveValueThenNodeThenRelationshipThenPath) {
  row_set_node(row, "n", 0);
  row_set_node(row, "both", 1);
  row_set_value(row, "both", Value("value wins"));
  // Slot 2 is vacant: the value keeps the index as its id and has no labels, and evaluation does
  // not fail.
  row_set_node(row, "gone", 2);
  EXPECT_EQ(eval("n").as_node()->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(*eval("both").as_string(), "value wins");
  Value gone = eval("gone");
  ASSERT_NE(gone.as_node(), nullptr);
  EXPECT_EQ(gone.as_node()->id, 2u);
  EXPECT_TRUE(gone.as_node()->labels.empty());
  EXPECT_TRUE(eval("unbound").is_null());
}

TEST_F(BindingsTest, PropertyAccessOnBindings) {
  row_set_node(row, "n", 0);
  row_set_node(row, "c", 3);
  row_set_value(row, "n", Value(42));  // node bindings are searched first for n.key
  row_set_value(row, "x", Value(42));
  row_set_value(row, "pt", Value(Point{59.0, 10.5}));
  // A text that reads as a map answers for its keys: txt.a gives 1, while the absent key b gives
  // the whole text back.
  row_set_value(row, "txt", Value("{a: 1}"));
  row_set_value(row, "d", Value(Date{19782}));  // 2024-02-29
  // The 90 seconds give minutes 1 and hours 0. The one day is kept apart and does not show up as
  // 24 hours.
  row_set_value(row, "dur", Value(Duration{0, 1, 90}));
  // Holds a complete node value instead of a node binding, so the title alias is checked on both
  // forms.
  row_set_value(row, "nodeval", eval("c"));
  row.relationships.push_back({"r", RelationshipBinding{{}, 0, 1, 10}});
  // Each hop lists type key, far node and edge. After the identities come the hop count, the start
  // node and the variable-length flag: here 2 hops from node 0.
  row.paths.push_back({"p", PathBinding{{{7, 1, 10}, {7, 3, 11}}, std::nullopt, 2, 0, false}});
  // The same kind of binding with the variable-length flag set, for which hops gives null.
  row.paths.push_back({"vr", PathBinding{{{7, 1, 10}}, std::nullopt, 1, 0, true}});

  const std::vector<std::pair<std::string, Value>> cases = {
      {"n.name", Value("Ann")},
      {"c.headline", Value("Oslo")},
      {"nodeval.headline", Value("Oslo")},
      {"nodeval.pop", Value(700000)},
      {"x.foo", Value(42)},
      {"pt.lat", Value(59.0)},
      {"pt.longitude", Value(10.5)},
      {"pt.foo", Value(Point{59.0, 10.5})},
      {"txt.a", Value(1)},
      {"txt.b", Value("{a: 1}")},
      {"d.month", Value(2)},
      {"d.day", Value(29)},
      {"d.dayOfWeek", Value(4)},  // as date(...).dayOfWeek answers
      {"d.dayOfYear", Value(60)},
      {"dur.minutes", Value(1)},
      {"dur.hours", Value(0)},
      {"dur.days", Value(1)},
      {"r.since", Value(2020)},
      {"r.type", Value("KNOWS")},
      {"r.id", Value(10)},
      {"r.start", Value("p0")},
      {"r.end_id", Value("p1")},
      {"p.hops", Value(2)},
      {"p.length", Value(2)},
      {"vr.hops", Value()},
      {"nobody.x", Value()},
  };
  for (const auto& [text, expected] : cases) {
    Value got = eval(text);
    // The tag is compared as well, so a right number of the wrong kind fails.
    EXPECT_EQ(got.tag(), expected.tag()) << text << " gave " << value_display_string(got);
    EXPECT_TRUE(value_equals(got, expected)) << text << " gave " << value_display_string(got);
  }
}

TEST_F(BindingsTest, RelationshipIdentityDecidesWhetherStorageIsRead) {
  // The stamp says present, epoch 1, incarnation 0; the binding then runs from node 0 to node 1
  // over edge 10.
  row.relationships.push_back({"r", RelationshipBinding{{true, 1, 0}, 0, 1, 10}});
  // Without a registry every binding is read from storage.
  EXPECT_EQ(eval("r").as_rel()->rel_type, "KNOWS");

  ctx.identity_registry = std::make_shared<IdentityRegistry>();
  // Generation 1 equals the epoch in the stamp and slot 10 has not been retired yet, so storage
  // may still be read.
  ctx.identity_registry->generation = 1;
  EXPECT_EQ(eval("r").as_rel()->rel_type, "KNOWS");
  EXPECT_EQ(*eval("r.since").as_int(), 2020);

  // The slot was deleted and reused after matching.
  ctx.identity_registry->incarnations.retire(10, std::nullopt);
  // The graph still holds relationship 10, so it is the identity test and not an empty slot that
  // takes away the type and properties. The id and both ends come from the binding.
  Value stale = eval("r");
  ASSERT_NE(stale.as_rel(), nullptr);
  EXPECT_EQ(stale.as_rel()->rel_type, "");
  EXPECT_TRUE(stale.as_rel()->properties->entries.empty());
  EXPECT_EQ(stale.as_rel()->id, 10u);
  EXPECT_EQ(stale.as_rel()->start_id, 0u);
  EXPECT_EQ(stale.as_rel()->end_id, 1u);
  EXPECT_TRUE(eval("r.since").is_null());
}

TEST_F(BindingsTest, PathsAndRelationshipLists) {
  PathBinding path{{{7, 1, 10}, {7, 3, 11}}, std::nullopt, 2, 0, false};
  row.paths.push_back({"p", path});
  Value p = eval("p");
  ASSERT_NE(p.as_path(), nullptr);
  // Two hops pass through three nodes.
  EXPECT_EQ(p.as_path()->nodes.size(), 3u);
  EXPECT_EQ(p.as_path()->rels.size(), 2u);

  // The middle node's slot is vacant: the path fails naming its variable,
  // rather than coming back with a node missing.
  graph.nodes.erase(1);
  // Called directly because eval would report the expected error as a failure.
  auto broken = evaluate_expression(ctx, parse_expr("p"), row);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(failure_message(broken.error()), "Path variable `p` passes through a node that no longer exists");
  graph.add_node(1, "Person", {{"id", Value("p1")}, {"title", Value("Bob")}});

  // With the variable-length flag set the variable becomes a list of relationships, not a path.
  // The third hop closes the ring over edge 12.
  row.paths.push_back({"r", PathBinding{{{7, 1, 10}, {7, 3, 11}, {7, 0, 12}}, std::nullopt, 3, 0, true}});
  Value r = eval("r");
  ASSERT_NE(r.as_list(), nullptr);
  EXPECT_EQ(r.as_list()->size(), 3u);
  EXPECT_EQ((*r.as_list())[2].as_rel()->rel_type, "NEAR");

  // Replaces the first p, so the row still has two paths. With no hops, the path is just its start
  // node 3.
  row_set_path(row, "p", PathBinding{{}, std::nullopt, 0, 3, false});
  EXPECT_EQ(row.paths.size(), 2u);
  EXPECT_EQ(eval("p").as_path()->nodes.size(), 1u);
}

TEST_F(BindingsTest, StaleHopsAreRebuiltFromTheBinding) {
  auto registry = std::make_shared<IdentityRegistry>();
  PathBinding path{{{7, 1, 10}}, std::nullopt, 1, 0, false};
  // The stamps are taken while the slot is current; the retirements below then make them stale.
  path.identities = identity_register(registry.get(), path.hops);
  ASSERT_TRUE(path.identities);
  ctx.identity_registry = registry;
  for (int i = 0; i < 5; ++i) registry->incarnations.retire(10, std::nullopt);
  auto rel = relationship_value_at(ctx, path, 0, 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->rel_type, "KNOWS");  // from the type-name table, not from storage
  EXPECT_TRUE(rel->properties->entries.empty());
  // Index 1 is one past the last hop.
  EXPECT_FALSE(relationship_value_at(ctx, path, 1, 1));
}

TEST_F(BindingsTest, MapProjectionAndPathComprehension) {
  row_set_node(row, "n", 0);
  row_set_value(row, "m", Value(prop_map_from_entries({{"name", Value("x")}})));
  Value proj = eval("n {.name, k: 1}");
  ASSERT_NE(proj.as_map(), nullptr);
  EXPECT_EQ(proj.as_map()->entries.size(), 2u);
  // The built map does not keep the written order: k comes ahead of name.
  EXPECT_EQ(*proj.as_map()->entries[1].second.as_string(), "Ann");
  EXPECT_EQ(eval("n {.*}").as_map()->entries.size(), 3u);
  // A projection needs a node binding, and m is a map value, so the result is null.
  EXPECT_TRUE(eval("m {.name, .*}").is_null());

  row.paths.push_back({"p", PathBinding{{{7, 1, 10}, {7, 3, 11}}, std::nullopt, 2, 0, false}});
  Value names = eval("[v IN nodes(p) WHERE v.title <> 'Bob' | v.title]");
  ASSERT_NE(names.as_list(), nullptr);
  // Node 1 is filtered out, which leaves the titles of nodes 0 and 3.
  ASSERT_EQ(names.as_list()->size(), 2u);
  EXPECT_EQ(*(*names.as_list())[1].as_string(), "Oslo");
  Value types = eval("[r IN relationships(p) | r.type]");
  ASSERT_EQ(types.as_list()->size(), 2u);
  EXPECT_EQ(*(*types.as_list())[1].as_string(), "LIVES_IN");
}

TEST_F(BindingsTest, LabelChecks) {
  row_set_node(row, "n", 0);
  row_set_value(row, "v", Value(42));
  ctx.parameters["lbl"] = Value("Person");
  EXPECT_EQ(*eval("n:Person").as_bool(), true);
  EXPECT_EQ(*eval("n:City").as_bool(), false);
  // A bound value that is no node gives false, while an unbound name gives null.
  EXPECT_EQ(*eval("v:Person").as_bool(), false);
  EXPECT_TRUE(eval("nobody:Person").is_null());
}

}  // namespace
}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {
namespace {

TEST(PathRows, ResultRowAndEndpointClasses) {
  ExecutionContext ctx;
  ctx.identity_registry = std::make_shared<IdentityRegistry>();
  ctx.identity_registry->generation = 3;
  BindingRow base;
  row_set_value(base, "m", Value(prop_map_from_entries({})));
  row_set_node(base, "a", 9);
  // The found path runs from node 1 to node 3. Its start takes the place of node 9, which the base
  // row has under a.
  BindingRow row =
      path_result_row(&base, {1, 3}, std::string("a"), std::string("b"), "p", {1, 2, 3}, {{7, 2, 10}, {7, 3, 11}}, ctx);
  EXPECT_EQ(*row_node(row, "a"), 1u);  // replaced
  EXPECT_EQ(*row_node(row, "b"), 3u);
  const PathBinding* p = row_path(row, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hop_count, 2u);
  EXPECT_EQ(p->start, 1u);
  ASSERT_TRUE(p->identities);
  // The epoch is the generation the registry had when the row was built.
  EXPECT_EQ((*p->identities)[1].epoch, 3u);
  EXPECT_FALSE(p->var_length);

  using K = EndpointClass::Kind;
  // A node reference in a value also counts as a node endpoint.
  row_set_value(row, "ref", Value(NodeRef{5}));
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::nullopt)->kind, K::Free);
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::string("a"))->node, 1u);
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::string("ref"))->node, 5u);
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::string("m"))->kind, K::NotANode);
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::string("p"))->kind, K::NotANode);
  EXPECT_EQ(classify_path_endpoint(ctx, row, std::string("zzz"))->kind, K::Free);
}

}  // namespace
}  // namespace tessel::cypher::exec
