/*
 * Exercises the pattern matcher and the graph reader on small graphs built through GraphFixture.
 * The matcher tests parse a MATCH clause, run its first pattern through run_pattern_matcher and
 * check match counts, the refusal of a malformed pattern and the row ceiling. Row resolution is
 * checked on its own, since it rewrites a pattern before matching. The reader test calls
 * DirGraphReader directly, without a pattern.
 */
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;

TEST(PatternMatcher, CappedStartsRerunUncappedWhenShort) {
  // The first 1000 start nodes have no T edge; the last ones do.
  GraphFixture g;
  std::vector<NodeIdx> nodes;
  for (int i = 0; i < 1100; ++i) nodes.push_back(g.node("N", i, "n" + std::to_string(i)));
  NodeIdx target = g.node("M", 5000, "target");
  // Ten edges exist, from nodes 1090 to 1099, all beyond the first 1000 starts, so five matches
  // are found only if later starts are tried too.
  for (int i = 1090; i < 1100; ++i) g.edge(nodes[i], target, "T");
  auto ctx = g.context();
  Pattern pattern = match_clause_of("MATCH (a:N)-[:T]->(b) RETURN b").patterns[0];
  PatternMatcher m = new_pattern_matcher(*ctx, g.graph(), 5);
  auto matches = run_pattern_matcher(m, pattern);
  ASSERT_TRUE(matches.ok()) << failure_message(matches.error());
  // Ten matches exist, so a size of 5 also shows that the limit still holds after the rerun.
  EXPECT_EQ(matches->size(), 5u);
  // A single-node pattern is capped at max_matches and never reruns.
  PatternMatcher single = new_pattern_matcher(*ctx, g.graph(), 3);
  auto three = run_pattern_matcher(single, match_clause_of("MATCH (a:N) RETURN a").patterns[0]);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 3u);
  EXPECT_FALSE(single.truncated.value.load());
}

TEST(PatternMatcher, RowResolutionAndRefusals) {
  GraphFixture g;
  NodeIdx a = g.node("P", 1, "A", {{"k", Value(std::int64_t{7})}});
  auto ctx = g.context();
  BindingRow row;
  row_set_node(row, "a", a);
  Pattern p = match_clause_of("MATCH (n {k: a.k, id: $p}) RETURN n").patterns[0];
  auto resolved = resolve_pattern_for_row(*ctx, row, p);
  ASSERT_TRUE(resolved.ok());
  const auto& props = *resolved->elements[0].node()->properties;
  EXPECT_EQ(props.at("k").as<PropertyPredicate::Equals>()->value, Value(std::int64_t{7}));
  EXPECT_NE(props.at("id").as<PropertyPredicate::EqualsParam>(), nullptr);  // left for the scan
  // An empty row leaves a.k without a value. The test becomes an In over an empty set, which no
  // value satisfies, so resolution succeeds but the pattern matches nothing.
  auto unbound = resolve_pattern_for_row(*ctx, BindingRow{}, p);
  ASSERT_TRUE(unbound.ok());
  const auto* nothing = unbound->elements[0].node()->properties->at("k").as<PropertyPredicate::In>();
  ASSERT_NE(nothing, nullptr);
  EXPECT_TRUE(nothing->set.values.empty());

  Pattern edge_first;
  edge_first.elements.emplace_back(EdgePattern{});
  PatternMatcher m = new_pattern_matcher(*ctx, g.graph(), std::nullopt);
  auto refused = run_pattern_matcher(m, edge_first);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failure_message(refused.error()),
            "Pattern must start with a node in parentheses. Example: (n:Person) or ()");
  // A pattern with no elements is not an error, unlike the one above that starts with an edge: it
  // succeeds with no matches.
  EXPECT_TRUE(run_pattern_matcher(m, Pattern{})->empty());
}

TEST(PatternMatcher, SafetyCeilingCountsMatches) {
  GraphFixture g;
  for (int i = 0; i < 4; ++i) g.node("N", i, "n");
  auto ctx = g.context();
  PatternMatcher m = new_pattern_matcher(*ctx, g.graph(), std::nullopt);
  // Four nodes match against a ceiling of 3, so the message must report 4 rows.
  m.budget = MatchBudget{"MATCH join", 3};
  auto over = run_pattern_matcher(m, match_clause_of("MATCH (a:N) RETURN a").patterns[0]);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(failure_message(over.error())
                  .starts_with("Query materialized 4 rows while executing MATCH join, exceeding the safety "
                               "ceiling of 3 rows"))
      << failure_message(over.error());
}

TEST(DirGraphReader, ReadsNodesAndRelationships) {
  GraphFixture g;
  NodeIdx a = g.node("Person", 7, "Ann", {{"age", Value(std::int64_t{33})}});
  NodeIdx b = g.node("Person", 8, "Ben");
  EdgeIdx e = g.edge(a, b, "KNOWS", {{"w", Value(1.5)}});
  g.graph().title_field_aliases.make_mut()["Person"] = "label";
  DirGraphReader reader(g.graph());
  auto node = reader.node_value(a);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(reader.node_property(a, "age"), Value(std::int64_t{33}));
  // The alias set above makes "label" read the title of a Person, so the answer is Ann and not the
  // type's name.
  EXPECT_EQ(reader.node_property(a, "label"), Value("Ann"));
  EXPECT_EQ(reader.node_id(b), Value(std::int64_t{8}));
  EXPECT_TRUE(reader.node_property(99, "age").is_null());
  auto rel = reader.relationship_value(e);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->rel_type, "KNOWS");
  EXPECT_EQ(rel->start_id, a);
  EXPECT_EQ(rel->end_id, b);
  EXPECT_FALSE(reader.relationship_value(e + 1).has_value());
  EXPECT_EQ(reader.connection_type_name(name_key("KNOWS").value), "KNOWS");
}

}  // namespace
}  // namespace tessel::cypher::exec
