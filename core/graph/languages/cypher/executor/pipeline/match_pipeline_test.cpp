// Whole statements with MATCH over a small graph: the planner view the graph
// container gives, the fused WHERE in PROFILE and deferred RETURN rows. The
// rows of MATCH statements are pinned in core/tests/cases.
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

namespace tessel::cypher::exec {
namespace {

// Strings come out bare, also inside lists, because each item goes through this function again: a
// list of Alice and Bob gives [Alice, Bob].
std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + render((*l)[i]);
    return out + "]";
  }
  return value_display_string(v);
}

// Gives each test a fresh graph of three people and three KNOWS edges, with a planner view filled
// in by hand. That view is separate from the graph, so a new label, property or edge type in SetUp
// has to be declared in both.
class MatchPipeline : public ::testing::Test {
 protected:
  testing::GraphFixture fixture;
  StaticGraphView planner;
  std::unique_ptr<DirGraphReader> reader;

  void SetUp() override {
    auto alice = fixture.node("Person", 1, "Alice", {{"age", Value(30)}});
    auto bob = fixture.node("Person", 2, "Bob", {{"age", Value(25)}});
    auto carol = fixture.node("Person", 3, "Carol", {{"age", Value(30)}});
    fixture.edge(alice, bob, "KNOWS");
    fixture.edge(bob, carol, "KNOWS");
    fixture.edge(alice, carol, "KNOWS");
    planner.node_types["Person"].properties = {"name", "age"};
    planner.rel_types["KNOWS"].endpoints = {{"Person", "Person"}};
    reader = std::make_unique<DirGraphReader>(fixture.graph());
  }

  Result<QueryResult> run(const std::string& text) {
    QueryGraph graph{planner, *reader, {}};
    return execute_read(graph, text, {});
  }
};

// The graph container answers the planner itself.
TEST_F(MatchPipeline, RunsAgainstTheGraphContainer) {
  DirGraphQuery views(fixture.graph());
  auto result =
      execute_read(views.query(), "MATCH (n:Person)-[:KNOWS]->(m) RETURN m.name AS m, count(*) AS c ORDER BY m", {});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_EQ(result->rows.size(), 2u);
  // Bob is known by Alice alone, Carol by Alice and Bob; ordered by name, the second row is
  // therefore Carol with a count of 2.
  EXPECT_EQ(render(result->rows[0][0]), "Bob");
  EXPECT_EQ(render(result->rows[1][1]), "2");
  auto explain = execute_read(views.query(), "EXPLAIN MATCH (n) RETURN n", {});
  ASSERT_TRUE(explain.ok()) << explain.error().to_string();
  // The expected 3 equals the number of nodes in the fixture, so adding a person to SetUp changes
  // it.
  EXPECT_EQ(render(explain->rows[0][2]), "3");
  EXPECT_TRUE(views.planner.label_is_known("Person"));
  EXPECT_FALSE(views.planner.label_is_known("Robot"));
}

// Ages are 30, 25 and 30, so the filter keeps two people. Two profile rows, not three, show that
// the WHERE has no entry of its own.
TEST_F(MatchPipeline, FusedWhereShowsInProfile) {
  auto result = run("PROFILE MATCH (n:Person) WHERE n.age > 26 RETURN n.name AS name");
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->profile);
  ASSERT_EQ(result->profile->size(), 2u);
  EXPECT_EQ((*result->profile)[0].clause, "Match :Person + Where (fused)");
  EXPECT_EQ((*result->profile)[0].rows_out, 2u);
}

// Accepts either form of result: deferred rows are read through the graph reader, rows already
// projected are taken as they are.
TEST_F(MatchPipeline, DeferredReturnIsProjectedWhenRead) {
  auto result = run("MATCH (n:Person) RETURN n.name");
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->columns, std::vector<std::string>{"n.name"});
  // Deferred rows are read back with the planner's instance number and version, which must still
  // be those the query ran under.
  std::pair<std::uint64_t, std::uint64_t> now{planner.instance_number(), planner.version()};
  std::vector<std::string> names;
  if (result->lazy_rows) {
    auto rows = lazy_range_values(*result, *reader, now, 0, result->lazy_rows->size());
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    for (const auto& row : *rows) names.push_back(render(row[0]));
    // Same instance but a version one higher, as if the graph had changed since the query: the
    // read must fail rather than return values.
    auto stale = lazy_row_values(*result, *reader, {now.first, now.second + 1}, 0);
    EXPECT_FALSE(stale.ok());
  } else {
    for (const auto& row : result->rows) names.push_back(render(row[0]));
  }
  // The query has no ORDER BY, so the names are sorted before comparing and the test does not
  // depend on match order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob", "Carol"}));
}

}  // namespace
}  // namespace tessel::cypher::exec
