// Write statements through the real parser, planner and execute_mut: each
// scenario runs its statements in order (checking each one's statistics or
// exact error), then read queries through execute_read against the graph the
// statements left.
#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/schema/graph_key_reader.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cypher::exec::write_table_test {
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
  std::optional<std::vector<std::string>> write_scope = {};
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
      options.write_scope = step.write_scope;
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
      {"properties a type never had, while the schema is not locked",
       {{"CREATE (:P {a: 1})", {1, 0, 0}},
        {"CREATE (:P {a: 2, b: 'x', c: [1]})", {1, 0, 0}},
        {"UNWIND [1, 2, 3] AS i CREATE (:P {a: 2 + i, d: i * 1.5})", {3, 0, 0}},
        {"MATCH (p:P {a: 1}) SET p.e = true", {0, 0, 1}}},
       {{"MATCH (p:P) RETURN p.a, p.b, p.c, p.d, p.e ORDER BY p.a",
         {"1 | null | null | null | true", "2 | 'x' | [1] | null | null", "3 | null | null | 1.5 | null",
          "4 | null | null | 3.0 | null", "5 | null | null | 4.5 | null"}}}},
      {"create reuses bound nodes and returns rows",
       {{kSeed, {2, 1, 0}},
        {"MATCH (a:Person {name:'Ann'}) CREATE (a)<-[:LIKES]-(c:Cat {name:'Tom'}) RETURN c.name, a.name",
         {1, 1, 0},
         "",
         {"'Tom' | 'Ann'"}},
        {"MATCH (p:Missing) CREATE (p)-[:R]->(:Other)", {0, 0, 0}}},
       {{"MATCH (c)-[:LIKES]->(a) RETURN c.name, a.name", {"'Tom' | 'Ann'"}}, {"MATCH (n) RETURN count(n)", {"3"}}}},
  };
  for (const Scenario& s : scenarios) {
    graph = make_cow<DirGraph>(DirGraph::create());
    run(s);
  }
}

TEST_F(WriteTable, SetWholeMaps) {
  const Scenario scenarios[] = {
      {"replacement removes what the map does not hold, the title included",
       {{"CREATE (:P {name:'Ann', a: 0, b: 2})", {1, 0, 0}},
        {"MATCH (p:P) SET p = {a: 1}", {0, 0, 1, 3}},
        {"MATCH (p:P) SET p += {c: 3}", {0, 0, 1, 0}},
        {"MATCH (p:P) SET p = {c: 4, name: 'x'}", {0, 0, 2, 1}}},
       {{"MATCH (p:P) RETURN p.a, p.b, p.c, p.name", {"null | null | 4 | 'x'"}}}},
      {"an empty map clears a node; relationships are replaced too",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person {name:'Ann'}) SET p = {}", {0, 0, 0, 3}},
        {"MATCH ()-[r:KNOWS]->() SET r = {w: 1}", {0, 0, 1, 1}}},
       {{"MATCH (p:Person) RETURN p.name, p.age, p.title ORDER BY p.name",
         {"'Bob' | null | 'Bob'", "null | null | null"}},
        {"MATCH ()-[r:KNOWS]->() RETURN r.since, r.w", {"null | 1"}}}},
      {"null targets are skipped; a value that is no map is refused first",
       {{"UNWIND [null] AS n SET n += {a: 1}, n = {}", {0, 0, 0, 0}},
        {"UNWIND [null] AS n SET n = 5", {}, "Cypher execution error: SET n = expects a map expression"}},
       {{"MATCH (n) RETURN count(n)", {"0"}}}},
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
        {"MATCH (p:Person) SET p.age = 99, p.id = 5",
         {},
         "Cypher execution error: Cannot SET node id — it is immutable"}},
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

// A write scope confines a statement to node types, judged by what is
// stored; it lasts for one statement only.
TEST_F(WriteTable, WriteScope) {
  using Names = std::vector<std::string>;
  const std::string refused = "Cypher execution error: write scope violation: ";
  const Read unchanged{"MATCH (p:Person) RETURN p.name, p.age ORDER BY p.name", {"'Ann' | 30", "'Bob' | null"}};
  const Scenario scenarios[] = {
      {"an empty scope refuses every write",
       {{kSeed, {2, 1, 0}},
        {"CREATE (:Task)", {}, refused + "node type 'Task' is not in the allowed write set ()", {}, {}, Names{}},
        {"MATCH (p:Person) SET p.age = 1",
         {},
         refused + "node type 'Person' is not in the allowed write set ()",
         {},
         {},
         Names{}},
        {"MATCH (p:Person) REMOVE p.age",
         {},
         refused + "node type 'Person' is not in the allowed write set ()",
         {},
         {},
         Names{}},
        {"MATCH ()-[r:KNOWS]->() SET r.since = 1",
         {},
         refused + "relationship 'KNOWS' connects 'Person' to 'Person' and neither endpoint type is in the allowed "
                   "write set ()",
         {},
         {},
         Names{}},
        {"CALL db.ontology.clear()",
         {},
         refused + "procedure 'db.ontology.clear' writes the graph and cannot be confined to the allowed write set "
                   "(); run it without write_scope",
         {},
         {},
         Names{}},
        // The scope went with the statement.
        {"CREATE (:Task)", {1, 0, 0}}},
       {unchanged, {"MATCH (n) RETURN count(n)", {"3"}}}},
      {"node types, listed sorted",
       {{kSeed, {2, 1, 0}},
        {"CREATE (:Task {name:'t'}), (:Plan)", {2, 0, 0}, "", {}, {}, Names{"Task", "Plan"}},
        {"CREATE (:Task), (:Note)",
         {},
         refused + "node type 'Note' is not in the allowed write set (Plan, Task)",
         {},
         {},
         Names{"Task", "Plan", "Task"}},
        {"MATCH (p:Person {name:'Ann'}) SET p.age = 31", {0, 0, 1}, "", {}, {}, Names{"Person"}},
        {"MATCH (p:Person {name:'Ann'}) SET p.age = 32",
         {},
         refused + "node type 'Person' is not in the allowed "
                   "write set (Task)",
         {},
         {},
         Names{"Task"}}},
       {{"MATCH (n) RETURN count(n)", {"4"}}, {"MATCH (p:Person {name:'Ann'}) RETURN p.age", {"31"}}}},
      {"a relationship needs one endpoint in scope",
       {{kSeed, {2, 1, 0}},
        {"MATCH (p:Person {name:'Ann'}) CREATE (:Task)-[:FOR]->(p)", {1, 1, 0}, "", {}, {}, Names{"Task"}},
        {"MATCH (a:Person {name:'Ann'}), (b:Person {name:'Bob'}) CREATE (a)-[:X]->(b)",
         {},
         refused + "relationship 'X' connects 'Person' to 'Person' and neither endpoint type is in the allowed write "
                   "set (Task)",
         {},
         {},
         Names{"Task"}},
        {"MATCH (:Task)-[r:FOR]->(:Person) SET r.w = 1 REMOVE r.w", {0, 0, 1, 1}, "", {}, {}, Names{"Task"}}},
       {{"MATCH (t:Task)-[:FOR]->(p) RETURN p.name", {"'Ann'"}}, {"MATCH ()-[r:X]->() RETURN count(r)", {"0"}}}},
  };
  for (const Scenario& s : scenarios) {
    graph = make_cow<DirGraph>(DirGraph::create());
    run(s);
  }
}

// A type's declared id field is the identity under its own name too; its
// declared title field writes the title.
TEST_F(WriteTable, DeclaredIdAndTitleFields) {
  ASSERT_TRUE(execute_mut(g(), "CREATE (:Item {code: 'a1', label: 'first'})", {}).ok());
  g().id_field_aliases.make_mut()["Item"] = "code";
  g().title_field_aliases.make_mut()["Item"] = "label";
  const Scenario s{
      "aliases",
      {{"MATCH (i:Item) SET i.code = 'b2'",
        {},
        "Cypher execution error: Cannot SET node id — it is immutable ('code' is the id field of node type 'Item', "
        "so it names the identity)"},
       {"MATCH (i:Item) SET i.id = 'b2'", {}, "Cypher execution error: Cannot SET node id — it is immutable"},
       {"MATCH (i:Item) SET i.label = 'renamed'", {0, 0, 1}}},
      {{"MATCH (i:Item) RETURN i.title", {"'renamed'"}}}};
  run(s);
}

// CREATE honours the declared schema: the primary key, required fields and
// unique tuples, the last two as structured constraint violations.
TEST_F(WriteTable, CreateChecksTheDeclaredSchema) {
  SchemaDefinition def;
  NodeSchemaDefinition account;
  account.required_fields = {"name"};
  account.primary_key = "id";
  account.unique = std::vector<std::vector<std::string>>{{"email"}};
  def.node_schemas["Account"] = account;
  std::uint64_t installs = 0;
  ASSERT_TRUE(install_schema_definition(g().schema, key_reader_of(g()), def, false, installs).ok());
  const Scenario s{
      "declared schema",
      {{"CREATE (:Account {id: 1, name: 'a', email: 'x'}), (:Account {id: 2, name: 'b', _provisional: false})",
        {2, 0, 0}},
       {"CREATE (:Account {id: 1, name: 'c'})",
        {},
        "Cypher execution error: duplicate primary key: node type 'Account' declares a primary key and a node with "
        "id 1 already exists. Use MERGE to upsert instead of CREATE, or remove the duplicate."},
       // A stub marked provisional may lack its required fields.
       {"CREATE (:Account {id: 3, _provisional: true})", {1, 0, 0}}},
      {{"MATCH (a:Account) RETURN a.id ORDER BY a.id", {"1", "2", "3"}}}};
  run(s);

  struct Refusal {
    std::string statement, property;
  };
  for (const Refusal& r : {Refusal{"CREATE (:Account {id: 4, email: 'z'})", "name"},
                           Refusal{"CREATE (:Account {id: 4, name: 'd', email: 'x'})", "email"},
                           Refusal{"CREATE (:Account {id: 4, name: 'd', email: 'w'}), (:Account {id: 5, name: 'e', "
                                   "email: 'w'})",
                                   "email"}}) {
    SCOPED_TRACE(r.statement);
    auto result = execute_mut(g(), r.statement, {});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<GraphError::ConstraintViolation>()) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find("'" + r.property + "'"), std::string::npos) << result.error().to_string();
  }
  DirGraphQuery view(*graph);
  auto count = execute_read(view.query(), "MATCH (a:Account) RETURN count(a)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(rows_of(*count), std::vector<std::string>{"3"});
}

// A type whose schema asks for provenance stamps gets updated_at, and the
// statement's git_sha, on what SET and CREATE write; the graph keeps no
// stamp of its own afterwards.
// A durable graph's log names nodes by (type, id): a second node of one id
// would be lost on recovery, so CREATE refuses it there, while a graph that
// keeps no log accepts it.
TEST_F(WriteTable, DurableGraphsRefuseDuplicateIds) {
  const std::string twice = "UNWIND [1, 2] AS i CREATE (:P {id: 1})";
  auto plain = execute_mut(g(), twice, {});
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->stats->nodes_created, 2u);

  graph = make_cow<DirGraph>(DirGraph::create());
  storage::wrap_for_capture(g().backend).durable_capture = true;
  auto durable = execute_mut(g(), twice, {});
  ASSERT_FALSE(durable.ok());
  EXPECT_EQ(durable.error().to_string(),
            "Cypher execution error: duplicate id in a durable graph: node type 'P' already has a node with id 1, and "
            "the write-ahead log identifies every node by its (type, id) — a second one could not be recovered, so "
            "reopening the graph would merge the two and lose a node. Use MERGE to upsert, give the new node a "
            "distinct id, or declare a primary key (define_schema) to enforce this in every storage mode.");
  ASSERT_TRUE(execute_mut(g(), "CREATE (:P {id: 1}), (:P {id: 2})", {}).ok());
  DirGraphQuery view(*graph);
  auto count = execute_read(view.query(), "MATCH (p:P) RETURN count(p)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(rows_of(*count), std::vector<std::string>{"2"});
}

TEST_F(WriteTable, ProvenanceStamps) {
  SchemaDefinition def;
  NodeSchemaDefinition doc;
  doc.auto_timestamp = true;
  def.node_schemas["Doc"] = doc;
  ConnectionSchemaDefinition cites;
  cites.source_type = "Doc";
  cites.target_type = "Doc";
  cites.auto_timestamp = true;
  def.connection_schemas["CITES"] = cites;
  std::uint64_t installs = 0;
  auto installed = install_schema_definition(g().schema, key_reader_of(g()), def, false, installs);
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  ASSERT_TRUE(execute_mut(g(), "CREATE (:Doc {name:'a'}), (:Doc {name:'b'}), (:Other {name:'c'})", {}).ok());
  QueryOptions stamped;
  stamped.git_sha = "abc123";
  auto created = execute_mut(g(), "MATCH (a:Doc {name:'a'}), (b:Doc {name:'b'}) CREATE (a)-[:CITES]->(b)", stamped);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto set = execute_mut(g(), "MATCH (d:Doc {name:'b'}), (o:Other) SET d.x = 1, o.x = 1", stamped);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(set->stats->properties_set, 2u) << "stamps are not counted";
  EXPECT_FALSE(graph->git_sha.has_value());
  const Read reads[] = {
      {"MATCH (d:Doc) RETURN d.name, d.git_sha, d.updated_at IS NOT NULL ORDER BY d.name",
       {"'a' | null | true", "'b' | 'abc123' | true"}},
      {"MATCH (o:Other) RETURN o.git_sha, o.updated_at IS NULL", {"null | true"}},
      {"MATCH ()-[r:CITES]->() RETURN r.git_sha, r.updated_at IS NOT NULL", {"'abc123' | true"}},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.query);
    DirGraphQuery view(*graph);
    auto result = execute_read(view.query(), read.query, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(rows_of(*result), read.rows);
  }
}

// While the schema is locked, writes stay within the known types and
// properties; unlocked, anything new is accepted.
TEST_F(WriteTable, SchemaLock) {
  ASSERT_TRUE(execute_mut(g(), kSeed, {}).ok());
  g().schema_locked = true;
  const std::string refused = "Cypher execution error: Schema violation: ";
  const Scenario s{
      "locked",
      {{"CREATE (:Person {name:'Cy', age: 3})", {1, 0, 0}},
       {"CREATE (:Persn)", {}, refused + "Unknown node type 'Persn'. Did you mean 'Person'?\n  Valid types: Person"},
       {"CREATE (:Person {agee: 1})",
        {},
        refused + "Unknown property 'agee' on Person. Did you mean 'age'?\n  Valid properties: age, name"},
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

  EXPECT_EQ(check_schema_lock_for_ddl(*graph, "Robot", {"x"}, DdlPurpose::Index).message(),
            "schema is locked and node type 'Robot' is not declared, so no index can be created on it. Unlock the "
            "schema, or declare the type first.");
  EXPECT_TRUE(check_schema_lock_for_ddl(*graph, "Person", {"id", "title", "age"}, DdlPurpose::Index).ok());
  EXPECT_EQ(check_schema_lock_for_ddl(*graph, "Person", {"age", "height"}, DdlPurpose::Constraint).message(),
            "schema is locked and property 'height' is not declared on node type 'Person', so it cannot be "
            "constrained. Unlock the schema, or declare the property first.");

  g().schema_locked = false;
  auto open = execute_mut(g(), "CREATE (:Robot {serial: 1})", {});
  EXPECT_TRUE(open.ok()) << open.error().to_string();
}

TEST_F(WriteTable, ProfileAndRowLimit) {
  auto profiled = execute_mut(
      g(), "PROFILE UNWIND [1, 2, 3] AS i CREATE (n:P {v: i}) WITH n MATCH (m:Missing) MATCH (k) RETURN k", {});
  ASSERT_TRUE(profiled.ok()) << profiled.error().to_string();
  ASSERT_TRUE(profiled->profile.has_value());
  std::vector<std::string> shown;
  for (const ProfileRow& row : *profiled->profile)
    shown.push_back(row.clause + " " + std::to_string(row.rows_in) + "->" + std::to_string(row.rows_out));
  EXPECT_EQ(shown, (std::vector<std::string>{"Unwind 1->3", "Create 3->3", "With 3->3", "Match 3->0", "Match 0->0",
                                             "Return 0->0"}));
  EXPECT_EQ(profiled->stats->nodes_created, 3u);

  QueryOptions limited;
  limited.row_limit = 2;
  auto rows = execute_mut(g(), "UNWIND [1, 2, 3, 4, 5] AS i CREATE (n:Q {v: i}) RETURN n.v", limited);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(rows_of(*rows), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows->stats->nodes_created, 5u);
  ASSERT_TRUE(rows->diagnostics.has_value());
  EXPECT_EQ(rows->diagnostics->total_rows, std::optional<std::uint64_t>(5));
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
}  // namespace tessel::cypher::exec::write_table_test
