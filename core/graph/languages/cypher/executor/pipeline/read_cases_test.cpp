// Read statements over graphs built through the engine's own node and edge
// writes, for what a query case file cannot say: the deadline of a long
// query and the caller's embedder. Rows and errors of read statements are
// pinned in core/tests/cases.
#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec::read_cases_test {
namespace {

class ReadCases : public ::testing::Test {
 protected:
  std::unique_ptr<DirGraph> graph = std::make_unique<DirGraph>(DirGraph::create());

  std::uint32_t node(std::int64_t id, std::string title, std::string type, NodeProperties props = {}) {
    auto n = write_node_row(*graph, Value(id), Value(std::move(title)), type, std::move(props));
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : 0;
  }
  void edge(std::uint32_t a, std::uint32_t b, std::string_view type) {
    auto key = intern_name(graph->interner, type);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(add_graph_edge(*graph, a, b, storage::EdgeRecord{{}, *key}).ok());
  }

  Result<QueryResult> run(const std::string& text, QueryOptions options = {}) {
    DirGraphQuery views(*graph);
    return execute_read(views.query(), text, options);
  }
};

TEST_F(ReadCases, DeadlineStopsALongQuery) {
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 14; ++i) nodes.push_back(node(i, "n", "K"));
  for (auto x : nodes)
    for (auto y : nodes)
      if (x != y) edge(x, y, "E");
  QueryOptions options;
  options.max_work_units = std::uint64_t{1} << 60;
  options.start = Clock::now();
  options.deadline = Clock::now() + std::chrono::milliseconds(100);
  auto result = run("MATCH (a)-[*1..12]->(b) RETURN count(*) AS c", options);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<GraphError::CypherTimeout>()) << result.error().to_string();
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
  EXPECT_EQ(seen, std::vector<std::string>{"graphs"});
}

}  // namespace
}  // namespace tessel::cypher::exec::read_cases_test
