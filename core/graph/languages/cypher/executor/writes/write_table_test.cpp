// Write statements through the real parser, planner and execute_mut: each
// scenario runs its statements in order (checking each one's statistics or
// exact error), then read queries through execute_read against the graph the
// statements left.
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

namespace tessel::cypher::exec {
namespace {

std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

struct Stats {
  std::uint64_t nodes = 0, rels = 0, props = 0, removed = 0;
};

struct Step {
  std::string statement;
  Stats stats = {};
  std::string error = {};  // the exact error text, or empty
  std::vector<std::string> rows = {};
  std::optional<std::uint64_t> max_work_units = {};
};

struct Read {
  std::string query;
  std::vector<std::string> rows;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<Read> reads;
};

const char* kSeed = "CREATE (a:Person {name:'Ann', age:30})-[:KNOWS {since:2020}]->(b:Person {name:'Bob'})";

class WriteTable : public ::testing::Test {
 protected:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g() { return dir_graph_make_mut(graph); }

  // Rows a read leaves lazy are resolved against the graph as it is now.
  std::vector<std::string> rows_of(const QueryResult& result) {
    std::vector<std::vector<Value>> values = result.rows;
    if (result.lazy_rows) {
      DirGraphQuery view(*graph);
      auto resolved = lazy_range_values(result, view.reader, result.graph_stamp, 0, result.lazy_rows->size());
      EXPECT_TRUE(resolved.ok());
      if (resolved.ok()) values = std::move(*resolved);
    }
    std::vector<std::string> out;
    for (const auto& row : values) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + render(row[i]);
      out.push_back(line);
    }
    return out;
  }

  void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.statement);
      QueryOptions options;
      options.max_work_units = step.max_work_units;
      const std::uint64_t version = graph->version;
      auto result = execute_mut(g(), step.statement, options);
      if (!step.error.empty()) {
        ASSERT_FALSE(result.ok()) << "expected the error " << step.error;
        EXPECT_EQ(result.error().to_string(), step.error);
        EXPECT_EQ(graph->version, version) << "a failed statement raised the version";
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      ASSERT_TRUE(result->stats.has_value());
      EXPECT_EQ(result->stats->nodes_created, step.stats.nodes);
      EXPECT_EQ(result->stats->relationships_created, step.stats.rels);
      EXPECT_EQ(result->stats->properties_set, step.stats.props);
      EXPECT_EQ(result->stats->properties_removed, step.stats.removed);
      EXPECT_EQ(rows_of(*result), step.rows);
      EXPECT_GT(graph->version, version);
    }
    for (const Read& read : s.reads) {
      SCOPED_TRACE(read.query);
      DirGraphQuery view(*graph);
      auto result = execute_read(view.query(), read.query, {});
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      EXPECT_EQ(rows_of(*result), read.rows);
    }
  }
};

TEST_F(WriteTable, CreateAndSet) {
  const Read people{"MATCH (p:Person) RETURN p.name, p.age ORDER BY p.name", {"'Ann' | 30", "'Bob' | null"}};
  const Scenario scenarios[] = {
      {"create a pattern",
       {{kSeed, {2, 1, 0}}},
       {people,
        {"MATCH (a)-[r:KNOWS]->(b) RETURN a.name, r.since, b.name", {"'Ann' | 2020 | 'Bob'"}},
        {"MATCH (n) RETURN count(n)", {"2"}}}},
      {"set on every matched node",
       {{kSeed, {2, 1, 0}}, {"MATCH (p:Person) SET p.age = 31", {0, 0, 2}}},
       {{"MATCH (p:Person) RETURN p.name, p.age ORDER BY p.name", {"'Ann' | 31", "'Bob' | 31"}}}},
      {"a later item sees an earlier one",
       {{kSeed, {2, 1, 0}}, {"MATCH (p:Person {name:'Ann'}) SET p.a = 1, p.b = p.a + 1", {0, 0, 2}}},
       {{"MATCH (p:Person {name:'Ann'}) RETURN p.a, p.b", {"1 | 2"}}}},
      {"map merge and nested paths",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person {name:'Bob'}) SET p += {age: 40, city: 'Oslo'}", {0, 0, 2}},
        {"MATCH (p:Person {name:'Bob'}) SET p.m.k = 1, p.xs = [1, 2, 3]", {0, 0, 2}},
        {"MATCH (p:Person {name:'Bob'}) SET p.m.j = 2, p.xs[-1] = 0", {0, 0, 2}}},
       {{"MATCH (p:Person {name:'Bob'}) RETURN p.age, p.city, p.m, p.xs", {"40 | 'Oslo' | {j: 2, k: 1} | [1, 2, 0]"}}}},
      {"relationship properties",
       {{kSeed, {2, 1, 0}}, {"MATCH ()-[r:KNOWS]->() SET r.since = 2021, r.note = null", {0, 0, 2}}},
       {{"MATCH ()-[r:KNOWS]->() RETURN r.since, r.note", {"2021 | null"}}}},
      {"create reuses bound nodes and returns rows",
       {{kSeed, {2, 1, 0}},
        {"MATCH (a:Person {name:'Ann'}) CREATE (a)<-[:LIKES]-(c:Cat {name:'Tom'}) RETURN c.name, a.name",
         {1, 1, 0},
         "",
         {"'Tom' | 'Ann'"}},
        {"MATCH (p:Missing) CREATE (p)-[:R]->(:Other)", {0, 0, 0}}},
       {{"MATCH (c)-[:LIKES]->(a) RETURN c.name, a.name", {"'Tom' | 'Ann'"}},
        {"MATCH (n) RETURN count(n)", {"3"}}}},
  };
  for (const Scenario& s : scenarios) {
    graph = make_cow<DirGraph>(DirGraph::create());
    run(s);
  }
}

TEST_F(WriteTable, Remove) {
  const Scenario scenarios[] = {
      {"properties of nodes and relationships",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person {name:'Ann'}) REMOVE p.age, p.nothing", {0, 0, 0, 1}},
        {"MATCH ()-[r:KNOWS]->() REMOVE r.since, r.missing", {0, 0, 0, 1}},
        {"MATCH (p:Person {name:'Bob'}) REMOVE p.title", {0, 0, 0, 1}},
        {"UNWIND [null] AS m REMOVE m.x, m:Missing", {0, 0, 0, 0}}},
       {{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name, a.age, r.since", {"'Ann' | null | null"}}}},
      {"refusals leave everything in place",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person) REMOVE p.age, p.id", {}, "Cypher execution error: Cannot REMOVE node id — it is immutable"},
        {"MATCH (a:Person)-[r:KNOWS]->() REMOVE r.since, a:Person",
         {},
         "Cypher execution error: Cannot remove a node's primary label via REMOVE n:Label; the primary type is "
         "immutable — recreate or migrate the node to change it."}},
       {{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name, a.age, r.since", {"'Ann' | 30 | 2020"}}}},
  };
  for (const Scenario& s : scenarios) {
    graph = make_cow<DirGraph>(DirGraph::create());
    run(s);
  }
}

// A failing statement leaves no partial change behind, even when earlier
// rows and clauses of it had already written.
TEST_F(WriteTable, FailuresAreAllOrNothing) {
  const Read unchanged{"MATCH (p:Person) RETURN p.name, p.age ORDER BY p.name", {"'Ann' | 30", "'Bob' | null"}};
  const Scenario scenarios[] = {
      {"id is immutable",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person) SET p.age = 99, p.id = 5", {}, "Cypher execution error: Cannot SET node id — it is immutable"}},
       {unchanged}},
      {"relationship property writes go too",
       {{kSeed, {2, 1, 0}},
        {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.since = 1, r.w = 2, a.id = 2",
         {},
         "Cypher execution error: Cannot SET node id — it is immutable"}},
       {{"MATCH ()-[r:KNOWS]->() RETURN r.since, r.w", {"2020 | null"}}}},
      {"created nodes go too",
       {{kSeed, {2, 1, 0}},
        {"CREATE (x:Person {name:'Cy'}) WITH x MATCH (p:Person) SET p.age.k = 1",
         {},
         "Cypher execution error: age: expected a map for '.k', found Int64"}},
       {unchanged, {"MATCH (n) RETURN count(n)", {"2"}}}},
      {"path errors",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person {name:'Ann'}) SET p.xs = [1, 2, 3], p.xs[3] = 0",
         {},
         "Cypher execution error: xs[3]: index out of bounds (list has 3 entries)"},
        {"MATCH (p:Person {name:'Ann'}) SET p.xs[1.5] = 0",
         {},
         "Cypher execution error: SET path index must be an integer, got Float64"},
        {"MATCH ()-[r:KNOWS]->() SET r.a.b = 1",
         {},
         "Cypher execution error: Nested SET paths are supported on node properties only; 'r' is a relationship"},
        {"MATCH (p:Person) SET p = 5", {}, "Cypher execution error: SET p = expects a map expression"}},
       {unchanged, {"MATCH (p:Person {name:'Ann'}) RETURN p.xs", {"null"}}}},
      {"work budget",
       {{"CREATE (:A), (:B)",
         {},
         "Cypher execution error: Query produced 2 work units while executing mutation clauses, exceeding the "
         "max_work_units budget of 1. Add a LIMIT clause or raise max_work_units.",
         {},
         1},
        {"CREATE (:A)", {1, 0, 0}, "", {}, 1}},
       {{"MATCH (n) RETURN count(n)", {"1"}}}},
  };
  for (const Scenario& s : scenarios) {
    graph = make_cow<DirGraph>(DirGraph::create());
    run(s);
  }
}

TEST_F(WriteTable, ReadStatementsAndCancellation) {
  ASSERT_TRUE(execute_mut(g(), kSeed, {}).ok());
  const std::uint64_t version = graph->version;
  auto read = execute_mut(g(), "MATCH (p:Person) RETURN count(p)", {});
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(rows_of(*read), std::vector<std::string>{"2"});
  EXPECT_EQ(graph->version, version) << "a read raised the version";

  QueryOptions cancelled;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto result = execute_mut(g(), "CREATE (:Person {name:'Cy'})", cancelled);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), GraphError(GraphError::Cancelled{}).to_string());
  DirGraphQuery view(*graph);
  auto count = execute_read(view.query(), "MATCH (n) RETURN count(n)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(rows_of(*count), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tessel::cypher::exec
