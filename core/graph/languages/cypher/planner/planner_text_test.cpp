// The planner front end driven by query texts through the real parser.
#include <gtest/gtest.h>

#include <thread>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/prepare.h"
#include "graph/languages/cypher/planner/query_warnings.h"

namespace tessel::cypher {
namespace {

TEST(PlannerText, ParseCacheCopiesAreIndependent) {
  const std::string text = "MATCH (n:CacheCopy) RETURN n.name AS name";
  auto first = parse_query_cached(text);
  ASSERT_TRUE(first.ok());
  // Emptying the first result would show up in the second if both shared one cached tree.
  first->clauses.clear();
  auto second = parse_query_cached(text);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->clauses.size(), 2u);
  // An uncached parse is the reference, so the cached copy must match in content and not only in
  // its number of clauses.
  EXPECT_EQ(debug_string(*second), debug_string(*parse_query(text)));
  EXPECT_FALSE(parse_query_cached("MATCH (n RETURN n").ok());
}

TEST(PlannerText, QueryMutatesShapes) {
  auto s = query_mutates("MATCH (n) RETURN n LIMIT 5 UNION MATCH (m) RETURN m LIMIT 7");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // Literal limits are collected from both arms of the UNION, in the order written. A limit given
  // as a parameter, as in the check further down, adds nothing to the list.
  EXPECT_EQ(s->literal_limits, (std::vector<std::int64_t>{5, 7}));
  EXPECT_FALSE(s->mutates);
  EXPECT_TRUE(query_mutates("MATCH (n) RETURN n LIMIT $n")->literal_limits.empty());
  EXPECT_TRUE(query_mutates("CREATE (n:X)")->mutates);
  auto w = query_text_mutates("MATCH (n) SET n.x = 1");
  ASSERT_TRUE(w.ok());
  // The second member of the pair is the answer to whether the text writes.
  EXPECT_TRUE(w->second);
  EXPECT_FALSE(query_mutates("MATCH (n RETURN n").ok());
  auto csv = query_mutates("MATCH (n) RETURN n.name FORMAT CSV");
  ASSERT_TRUE(csv.ok()) << csv.error().to_string();
  EXPECT_TRUE(csv->csv_output);
  // Creating an index counts as a mutation although it changes no node; listing indexes does not.
  EXPECT_TRUE(query_mutates("CREATE INDEX FOR (n:Person) ON (n.name)")->mutates);
  EXPECT_FALSE(query_mutates("SHOW INDEXES")->mutates);
  // Inspection only tokenizes: a block comment that the parser refuses still
  // lists its parameters.
  EXPECT_EQ(*query_parameter_names("/* $hidden */ RETURN $shown"), (std::vector<std::string>{"hidden", "shown"}));
}

// Googletest builds a new fixture for each test, so every test starts with an empty plan cache and
// can assert exact entry counts.
class PlannerTextPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.instance = 4242;
    graph.node_types["Person"].properties = {"name", "age"};
    // A plain pointer to a sibling member: it stays valid because the cache and the services live
    // and die with the same fixture.
    services.plan_cache = &plan_cache;
  }
  Result<PreparedQuery> run(std::string_view text, PrepareOptions options = {}) {
    return prepare_query_cached(graph, text, options, false, services);
  }
  ScopedWarningPrinting quiet{false};
  StaticGraphView graph;
  PlanCache plan_cache;
  PlannerServices services;
};

TEST_F(PlannerTextPrepare, DynamicLabelsAndParameters) {
  PrepareOptions options;
  options.params = {{"lab", Value("Person")}};
  auto r = run("MATCH (n:$lab) RETURN n.name", options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const NodePattern& n = *r->plan->clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node();
  // The label parameter is resolved while preparing, so the plan holds an ordinary label and no
  // label parameter is left over.
  EXPECT_EQ(n.node_type, "Person");
  EXPECT_TRUE(n.label_params.empty());

  options.params = {{"lab", Value(std::int64_t{5})}};
  EXPECT_EQ(run("MATCH (n:$lab) RETURN n", options).error().to_string(),
            "Cypher execution error: Parameter $lab is used as a label or relationship type, so it must be a string, "
            "but a Int64 was supplied.");
  // Both $x and $a are missing, yet the message names $a: the choice goes by name, not by
  // position. The next query writes $b before $a and still reports $a.
  EXPECT_EQ(run("MATCH (n {id: $x, name: $a}) RETURN n").error().to_string(),
            "Cypher execution error: Missing parameter: $a");
  EXPECT_EQ(run("MATCH (n) WHERE n.x = $b AND n.y = $a RETURN n").error().to_string(),
            "Cypher execution error: Missing parameter: $a");
}

// A prepared plan can be reused for later runs, so folding date() to a constant would freeze the
// day of the first run. The test therefore expects the property to remain an expression.
TEST_F(PlannerTextPrepare, ClockCallsInInlineMapsStayPerRun) {
  auto r = run("MATCH (n {day: date(), tag: toUpper('x')}) RETURN n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& props = *r->plan->clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
  ASSERT_TRUE(props.contains("day"));
  EXPECT_TRUE(props.at("day").as<PropertyPredicate::EqualsExpr>()) << debug_string(props.at("day"));
}

TEST_F(PlannerTextPrepare, RepeatedTextHitsThePlanCache) {
  auto a = run("MATCH (n:Person) RETURN n.name LIMIT 3");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  auto b = run("MATCH (n:Person) RETURN n.name LIMIT 3");
  ASSERT_TRUE(b.ok());
  // Equal pointers prove that the second call got the stored plan and not an equal one planned
  // again.
  EXPECT_EQ(a->plan.get(), b->plan.get());
  // The trailing space makes this a different text byte for byte, so it gets its own plan and the
  // cache holds two entries.
  auto c = run("MATCH (n:Person) RETURN n.name LIMIT 3 ");
  EXPECT_NE(c->plan.get(), a->plan.get());
  EXPECT_EQ(plan_cache.size(), 2u);
}

TEST_F(PlannerTextPrepare, TextScoreThroughTheParser) {
  PrepareOptions options;
  std::vector<std::string> seen;
  options.embedder = [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    seen = texts;
    // One vector is returned for each text received, whatever the number asked for.
    return std::vector<std::vector<double>>(texts.size(), std::vector<double>{1.0, 0.0});
  };
  auto r = run("MATCH (n) RETURN text_score(n, 'summary', 'graph databases') AS s", options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(seen, std::vector<std::string>{"graph databases"});
  const auto& f = *r->plan->clauses[1].as<Clause::Return>()->clause.items[0].expression.as<Expression::FunctionCall>();
  // Preparing replaces the text call by a vector call. The search text goes to the embedder, and
  // its place, the third argument, is taken by a generated parameter.
  EXPECT_EQ(f.name, "vector_score");
  EXPECT_EQ(f.args[2].as<Expression::Parameter>()->name, "__ts_0");
}

// Eight threads make 200 calls each, 1600 in all, over five texts, so most calls find a text that
// some thread has prepared before.
TEST_F(PlannerTextPrepare, ManyThreadsShareTheCaches) {
  const std::vector<std::string> texts = {"MATCH (n:Person) RETURN n.name", "MATCH (n:Person) RETURN n.age",
                                          "MATCH (a)-[r]->(b) RETURN count(r)", "RETURN 1 AS one",
                                          "MATCH (n:Person) WHERE n.age > 3 RETURN n"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ScopedWarningPrinting thread_quiet(false);
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number staggers the starts: thread 0 begins with text 0 and thread 7
        // with text 2, since 7 % 5 is 2. Different texts are thus looked up and inserted at the
        // same time.
        const std::string& text = texts[static_cast<std::size_t>(i + t) % texts.size()];
        auto r = prepare_query_cached(graph, text, PrepareOptions{}, false, services);
        // Workers only count failures; the count is asserted on the main thread after all of them
        // are joined.
        if (!r.ok() || !r->plan) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads may plan the same text at once, but the cache keeps the first entry under a key,
  // so exactly one entry per text remains.
  EXPECT_EQ(plan_cache.size(), texts.size());
}

}  // namespace
}  // namespace tessel::cypher
