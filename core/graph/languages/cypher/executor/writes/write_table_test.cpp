// Write statements through execute_mut where a query case file cannot say
// it: the schema lock (a setting of the handle, not of the graph file), a
// durable graph's identity rule, PROFILE rows, reads on the write entry and
// cancellation. The rows, counters and errors of write statements are pinned
// in core/tests/cases.
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cypher::exec::write_table_test {
namespace {

// Strings are quoted so that the text '2' and the number 2 give different rows.
std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

// Expected counters in the order the brace initialisers rely on: {0, 1, 0} means one relationship
// created, {0, 0, 2} means two properties set, and removed stays 0 when left out.
struct Stats {
  std::uint64_t nodes = 0, rels = 0, props = 0, removed = 0;
};

// One write and its expected outcome. A non-empty error makes run() expect a failure and skip the
// counters and rows, which is why refused steps can leave stats as {}.
struct Step {
  std::string statement;
  Stats stats = {};
  std::string error = {};  // the exact error text, or empty
  std::vector<std::string> rows = {};
};

struct Read {
  std::string query;
  std::vector<std::string> rows;
};

// The steps run in order on the fixture's one graph, so each sees what the earlier ones wrote; the
// reads come after the last step.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<Read> reads;
};

// Makes Person and KNOWS known types, with age and name as the properties that the locked schema
// later lists as valid.
const char* kSeed = "CREATE (a:Person {name:'Ann', age:30})-[:KNOWS {since:2020}]->(b:Person {name:'Bob'})";

class WriteTable : public ::testing::Test {
 protected:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  // Fetched anew on each call, so it follows the handle when a test puts another graph in its
  // place, as the duplicate id test does.
  DirGraph& g() { return dir_graph_make_mut(graph); }

  // Rows a read leaves lazy are resolved against the graph as it is now.
  std::vector<std::string> rows_of(const QueryResult& result) {
    // These rows stand unless lazy_rows is set; then the whole range from 0 to its size is
    // resolved and replaces them.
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
      // The separator goes before each cell but the first, so 'Ann' and 30 become "'Ann' | 30".
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + render(row[i]);
      out.push_back(line);
    }
    return out;
  }

  // An ASSERT leaves only this function: a failed step ends the scenario, but the test that called
  // it goes on.
  void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.statement);
      // Read before the statement so that both outcomes can be judged: a refusal must leave the
      // version equal, a success must raise it by any amount.
      const std::uint64_t version = graph->version;
      auto result = execute_mut(g(), step.statement, {});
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

// A durable graph's log names nodes by (type, id): a second node of one id
// would be lost on recovery, so CREATE refuses it there, while a graph that
// keeps no log accepts it.
TEST_F(WriteTable, DurableGraphsRefuseDuplicateIds) {
  // UNWIND runs the CREATE twice with one id, so the second row collides with a node of the same
  // statement, not with an older one.
  const std::string twice = "UNWIND [1, 2] AS i CREATE (:P {id: 1})";
  auto plain = execute_mut(g(), twice, {});
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->stats->nodes_created, 2u);

  // Starts over with an empty graph, so the two nodes accepted above cannot be what causes the
  // refusal.
  graph = make_cow<DirGraph>(DirGraph::create());
  storage::wrap_for_capture(g().backend).durable_capture = true;
  auto durable = execute_mut(g(), twice, {});
  ASSERT_FALSE(durable.ok());
  EXPECT_EQ(durable.error().to_string(),
            "Cypher execution error: duplicate id in a durable graph: node type 'P' already has a node with id 1, and "
            "the write-ahead log identifies every node by its (type, id) — a second one could not be recovered, so "
            "reopening the graph would merge the two and lose a node. Use MERGE to upsert, give the new node a "
            "distinct id, or declare a primary key (define_schema) to enforce this in every storage mode.");
  // The refused statement must leave nothing behind: a surviving first row would make id 1 collide
  // here. The count of 2 confirms it.
  ASSERT_TRUE(execute_mut(g(), "CREATE (:P {id: 1}), (:P {id: 2})", {}).ok());
  DirGraphQuery view(*graph);
  auto count = execute_read(view.query(), "MATCH (p:P) RETURN count(p)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(rows_of(*count), std::vector<std::string>{"2"});
}

// While the schema is locked, writes stay within the known types and
// properties; unlocked, anything new is accepted.
TEST_F(WriteTable, SchemaLock) {
  // The seed has to be written before the lock, since an empty graph would have no known types to
  // hold later writes to.
  ASSERT_TRUE(execute_mut(g(), kSeed, {}).ok());
  g().schema_locked = true;
  const std::string refused = "Cypher execution error: Schema violation: ";
  // The accepted steps add up: Cy joins Ann and Bob, which gives the final count of 3, while the
  // refused creations add nothing. The second KNOWS passes because its type already exists.
  const Scenario s{
      "locked",
      {{"CREATE (:Person {name:'Cy', age: 3})", {1, 0, 0}},
       {"CREATE (:Persn)", {}, refused + "Unknown node type 'Persn'. Did you mean 'Person'?\n  Valid types: Person"},
       // A key of a CREATE pattern is refused before the statement runs.
       {"CREATE (:Person {agee: 1})",
        {},
        "Schema error: Unknown property 'agee' on Person. Did you mean 'age'?\n  Valid properties: age, name"},
       {"MATCH (p:Person {name:'Ann'}) SET p.agee = 1",
        {},
        refused + "Unknown property 'agee' on Person. Did you mean 'age'?\n  Valid properties: age, name"},
       {"MATCH (a:Person {name:'Ann'}), (b:Person {name:'Bob'}) CREATE (a)-[:LIKES]->(b)",
        {},
        refused + "Unknown edge type 'LIKES'.\n  Valid edge types: KNOWS"},
       {"MATCH (a:Person {name:'Ann'}), (b:Person {name:'Bob'}) CREATE (b)-[:KNOWS]->(a)", {0, 1, 0}},
       {"MATCH (p:Person {name:'Ann'}) SET p.age = 31, p.title = 'Dr Ann'", {0, 0, 2}}},
      {{"MATCH (p:Person) RETURN count(p)", {"3"}}}};
  run(s);

  // The lock check for index and constraint statements is called directly. For an undeclared type
  // the refusal names the type and does not get as far as property x.
  EXPECT_EQ(failure_message(check_schema_lock_for_ddl(*graph, "Robot", {"x"}, DdlPurpose::Index).error()),
            "schema is locked and node type 'Robot' is not declared, so no index can be created on it. Unlock the "
            "schema, or declare the type first.");
  // id and title pass although the valid properties listed above are only age and name.
  EXPECT_TRUE(check_schema_lock_for_ddl(*graph, "Person", {"id", "title", "age"}, DdlPurpose::Index).ok());
  // One undeclared property refuses the whole list, even though age is declared.
  EXPECT_EQ(
      failure_message(check_schema_lock_for_ddl(*graph, "Person", {"age", "height"}, DdlPurpose::Constraint).error()),
      "schema is locked and property 'height' is not declared on node type 'Person', so it cannot be "
      "constrained. Unlock the schema, or declare the property first.");

  // Robot and serial are both new; clearing the flag is enough for them to be accepted.
  g().schema_locked = false;
  auto open = execute_mut(g(), "CREATE (:Robot {serial: 1})", {});
  EXPECT_TRUE(open.ok()) << open.error().to_string();
}

TEST_F(WriteTable, Profile) {
  // No node has the type Missing, so the clauses after that match run on zero rows: the last MATCH
  // reports 0->0 although three P nodes exist by then.
  auto profiled = execute_mut(
      g(), "PROFILE UNWIND [1, 2, 3] AS i CREATE (n:P {v: i}) WITH n MATCH (m:Missing) MATCH (k) RETURN k", {});
  ASSERT_TRUE(profiled.ok()) << profiled.error().to_string();
  ASSERT_TRUE(profiled->profile.has_value());
  std::vector<std::string> shown;
  for (const ProfileRow& row : *profiled->profile)
    shown.push_back(row.clause + " " + std::to_string(row.rows_in) + "->" + std::to_string(row.rows_out));
  EXPECT_EQ(shown, (std::vector<std::string>{"Unwind 1->3", "Create 3->3", "With 3->3", "Match :Missing 3->0",
                                             "Match 0->0", "Return 0->0"}));
  // The three nodes count as created even though no row reaches RETURN.
  EXPECT_EQ(profiled->stats->nodes_created, 3u);
}

TEST_F(WriteTable, ReadStatementsAndCancellation) {
  ASSERT_TRUE(execute_mut(g(), kSeed, {}).ok());
  // Taken after the seed, so only the read below could change it.
  const std::uint64_t version = graph->version;
  auto read = execute_mut(g(), "MATCH (p:Person) RETURN count(p)", {});
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(rows_of(*read), std::vector<std::string>{"2"});
  EXPECT_EQ(graph->version, version) << "a read raised the version";

  QueryOptions cancelled;
  // The flag is already true when the statement starts, so the outcome does not depend on timing.
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto result = execute_mut(g(), "CREATE (:Person {name:'Cy'})", cancelled);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), GraphError(GraphError::Cancelled{}).to_string());
  // Only the two seeded nodes may be found, which shows that the cancelled CREATE added none.
  DirGraphQuery view(*graph);
  auto count = execute_read(view.query(), "MATCH (n) RETURN count(n)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(rows_of(*count), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tessel::cypher::exec::write_table_test
