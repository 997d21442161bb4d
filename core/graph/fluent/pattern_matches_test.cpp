/*
 * Checks match_pattern() from text to bindings on a graph of two persons and a city. The fixture
 * writes records straight into heap storage, so it also fills the type index and the connection
 * type set itself. The tests then compare the ids bound to one variable, the number of matches or
 * the kind of failure.
 */
#include "graph/fluent/pattern_matches.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::fluent {
namespace {

using matching::NodeBinding;
using matching::PatternMatch;

// Through the pattern text, as match_pattern() runs it.
class MatchPatternText : public ::testing::Test {
 protected:
  // The two KNOWS edges run in opposite directions and differ in `since`, so both direction and
  // edge property can single one out.
  void SetUp() override {
    ann = add("Person", "ann", 30);
    ben = add("Person", "ben", 40);
    rome = add("City", "rome", 0);
    link(ann, ben, "KNOWS", 2010);
    link(ben, ann, "KNOWS", 2020);
    link(ann, rome, "LIVES_IN", 2000);
  }
  // The id also serves as the title, and names are interned because the record carries only their
  // keys.
  NodeIndex add(std::string_view type, std::string_view id, std::int64_t age) {
    (void)intern_name(g.interner, type);
    (void)intern_name(g.interner, "age");
    std::vector<storage::KeyValue> props{{name_key("age"), Value(age)}};
    storage::NodeRecord rec{Value(id), Value(std::string(id)), name_key(type), std::move(props)};
    NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
    // Adding to the heap graph does not touch this index, which belongs to the DirGraph.
    EXPECT_TRUE(g.type_index.append(type, n).ok());
    return n;
  }
  void link(NodeIndex s, NodeIndex t, std::string_view type, std::int64_t since) {
    (void)intern_name(g.interner, type);
    g.connection_type_keys.insert(name_key(type));
    std::vector<storage::KeyValue> props{{name_key("since"), Value(since)}};
    (void)g.backend.heap_mut().graph.add_edge(s, t, storage::EdgeRecord{std::move(props), name_key(type)});
  }
  // Keeps match order and skips matches without `var`. std::get throws if `var` is bound to
  // something other than a node, so ask only for node variables.
  static std::vector<std::string> ids_of(const std::vector<PatternMatch>& ms, const std::string& var) {
    std::vector<std::string> out;
    for (const auto& m : ms)
      for (const auto& [n, b] : m.bindings)
        if (n == var) out.push_back(std::get<NodeBinding>(b).id);
    return out;
  }

  DirGraph g = DirGraph::create();
  NodeIndex ann = 0, ben = 0, rome = 0;
};

TEST_F(MatchPatternText, PropertiesTypesAndLimits) {
  // Only ann -> ben starts at ann; ben -> ann fails the id test.
  auto knows = match_pattern(g, "(a:Person {id: 'ann'})-[:KNOWS]->(b:Person)", std::nullopt);
  ASSERT_EQ(knows.failure, PatternMatches::Failure::None) << knows.message;
  EXPECT_EQ(ids_of(knows.matches, "b"), (std::vector<std::string>{"ben"}));

  // The stored age is the integer 40, so this also shows that equality crosses integer and float.
  auto aged = match_pattern(g, "(p:Person {age: 40.0})", std::nullopt);
  ASSERT_EQ(aged.failure, PatternMatches::Failure::None) << aged.message;
  EXPECT_EQ(ids_of(aged.matches, "p"), (std::vector<std::string>{"ben"}));

  // since 2020 is on ben -> ann, which makes `a` ben; the 2010 edge is rejected.
  auto edge_prop = match_pattern(g, "(a)-[r:KNOWS {since: 2020}]->(b)", std::nullopt);
  ASSERT_EQ(edge_prop.failure, PatternMatches::Failure::None) << edge_prop.message;
  EXPECT_EQ(ids_of(edge_prop.matches, "a"), (std::vector<std::string>{"ben"}));

  // Two persons fit, so a single match shows the limit at work.
  EXPECT_EQ(match_pattern(g, "(p:Person)", 1).matches.size(), 1u);
}

// A text that does not parse is a syntax failure with the parser's message,
// kept apart from a match that fails; neither carries matches.
TEST_F(MatchPatternText, SyntaxFailureIsKeptApart) {
  // The arrow has no target node.
  auto bad = match_pattern(g, "(a)-[:KNOWS]->", std::nullopt);
  EXPECT_EQ(bad.failure, PatternMatches::Failure::Syntax);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_TRUE(bad.matches.empty());
}

}  // namespace
}  // namespace tessel::fluent
