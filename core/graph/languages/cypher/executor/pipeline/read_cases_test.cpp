// Read statements over graphs built through the engine's own node and edge
// writes, for what a query case file cannot say: the deadline of a long
// query (an evaluation loop's too, and time-outs past the clock's range) and
// the caller's embedder. Rows and errors of read statements are
// pinned in core/tests/cases.
#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec::read_cases_test {
namespace {

class ReadCases : public ::testing::Test {
 protected:
  // Each test gets a fresh graph of its own, so ids and slots from one test cannot meet those of
  // another.
  std::unique_ptr<DirGraph> graph = std::make_unique<DirGraph>(DirGraph::create());

  // Writes one node and gives its number in the graph. A failed write is recorded as a test
  // failure but still returns 0, so the test runs on with a number that stands for no write of its
  // own.
  std::uint32_t node(std::int64_t id, std::string title, std::string type, NodeProperties props = {}) {
    auto n = write_node_row(*graph, Value(id), Value(std::move(title)), type, std::move(props));
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : 0;
  }
  // The type name is interned first, since the edge record holds a key and not the text. An ASSERT
  // leaves only this helper, so the calling test goes on after a failure.
  void edge(std::uint32_t a, std::uint32_t b, std::string_view type) {
    auto key = intern_name(graph->interner, type);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(add_graph_edge(*graph, a, b, storage::EdgeRecord{{}, *key}).ok());
  }

  // The views are built for each call, after the writes the test has made so far.
  Result<QueryResult> run(const std::string& text, QueryOptions options = {}) {
    DirGraphQuery views(*graph);
    return execute_read(views.query(), text, options);
  }
};

TEST_F(ReadCases, DeadlineStopsALongQuery) {
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 14; ++i) nodes.push_back(node(i, "n", "K"));
  // An edge for each ordered pair of different nodes gives 14 * 13 = 182 edges, and far more paths
  // of up to 12 hops than can be counted in the time allowed.
  for (auto x : nodes)
    for (auto y : nodes)
      if (x != y) edge(x, y, "E");
  QueryOptions options;
  // A limit of 2^60 work units is out of reach, which leaves the deadline to end the query.
  options.max_work_units = std::uint64_t{1} << 60;
  options.start = Clock::now();
  options.deadline = Clock::now() + std::chrono::milliseconds(100);
  auto result = run("MATCH (a)-[*1..12]->(b) RETURN count(*) AS c", options);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<GraphError::CypherTimeout>()) << result.error().to_string();
}

TEST_F(ReadCases, DeadlineStopsAQuadraticReduce) {
  QueryOptions options;
  // Each step adds 10 characters, so the text would end at 2,000,000. If each step copies the text
  // so far, that is about 2 * 10^11 characters in all.
  options.params["l"] = Value(ValueList(200'000, Value(1)));
  options.start = Clock::now();
  // Derived from options.start and not from a second clock reading: the difference is then exactly
  // 100 ms, which the limit_ms check below relies on.
  options.deadline = *options.start + std::chrono::milliseconds(100);
  auto result = run("RETURN reduce(s = '', x IN $l | s + 'abcdefghij') AS s", options);
  ASSERT_FALSE(result.ok());
  const auto* timeout = result.error().as<GraphError::CypherTimeout>();
  ASSERT_NE(timeout, nullptr) << result.error().to_string();
  EXPECT_EQ(timeout->message, kQueryTimedOutHint);
  EXPECT_EQ(timeout->limit_ms, 100u) << "the entry measures the time-out from the call's start";
  EXPECT_GE(timeout->elapsed_ms, 100u);
}

TEST_F(ReadCases, TimeOutsPastTheClocksRangeMeanNoDeadline) {
  const Clock::time_point now = Clock::now();
  // A time-out of 0 means no deadline, not one that has already passed.
  EXPECT_EQ(deadline_after(now, 0), std::nullopt);
  EXPECT_EQ(deadline_after(now, 1500), now + std::chrono::milliseconds(1500));
  // 2^63 and 2^64 - 1 do not fit a signed 64-bit count at all; 2^62 milliseconds fits, but no
  // longer once scaled to a finer tick such as nanoseconds.
  for (std::uint64_t huge : {std::uint64_t{1} << 62, std::uint64_t{1} << 63, ~std::uint64_t{0}})
    EXPECT_EQ(deadline_after(now, huge), std::nullopt) << huge;
  QueryOptions options;
  // The absent deadline is also taken through a whole query, which must finish and not time out at
  // once.
  options.deadline = deadline_after(now, std::uint64_t{1} << 63);
  auto result = run("RETURN 1 AS one", options);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
}

TEST_F(ReadCases, TheCallsEmbedderEmbedsQueryTexts) {
  node(1, "a", "Doc", {{"summary", Value("graph stores")}});
  const std::string text = "MATCH (n:Doc) RETURN text_score(n, 'summary', 'graphs') AS s";
  auto missing = run(text);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("requires a registered embedding model."), std::string::npos)
      << missing.error().to_string();
  QueryOptions options;
  std::vector<std::string> seen;
  options.embedder = [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    seen = texts;
    return std::vector<std::vector<double>>{{1.0, 0.0}};
  };
  (void)run(text, options);  // scoring itself needs an embedding store
  // The embedder was handed the query text alone, not the node's summary.
  EXPECT_EQ(seen, std::vector<std::string>{"graphs"});
}

}  // namespace
}  // namespace tessel::cypher::exec::read_cases_test
