#include "graph/languages/cypher/executor/match/node_rows.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

class NodeRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_node_row_maps();
    write("UNWIND range(1, 6000) AS i CREATE (:S {id: i, a: i % 7})");
  }
  void TearDown() override { forget_node_row_maps(); }

  void write(const std::string& statement) {
    auto result = execute_mut(graph, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }
  std::shared_ptr<const NodeRowMap> rows_for(const DirGraph& g, std::size_t scanned = 6000) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    ctx.graph = &reader;
    auto map = node_rows_for_scan(ctx, g, "S", scanned);
    EXPECT_TRUE(map.ok());
    return map.ok() ? *map : nullptr;
  }
  // Every node of S placed at its record's row.
  void expect_places_every_node(const DirGraph& g, const NodeRowMap& map) {
    const auto nodes = g.type_index.nodes_of_type("S");
    ASSERT_TRUE(nodes.has_value());
    for (NodeIdx n : *nodes) {
      const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
      ASSERT_NE(rec, nullptr);
      const NodeRow at = map.at(n);
      ASSERT_EQ(at.row, rec->row().value_or(kNoNodeRow)) << "node " << n;
      EXPECT_EQ(at.type, rec->node_type.value);
      EXPECT_FALSE(at.own_fields);
    }
  }

  DirGraph graph = DirGraph::create();
};

TEST_F(NodeRowsTest, BuiltOnTheFirstLongScanOfOneStateAndKeptForIt) {
  const auto map = rows_for(graph);
  ASSERT_NE(map, nullptr);
  expect_places_every_node(graph, *map);
  EXPECT_EQ(rows_for(graph), map);
  EXPECT_EQ(map->at(1'000'000).row, kNoNodeRow);
  // Short scans read their records.
  EXPECT_EQ(rows_for(graph, 10), nullptr);
}

TEST_F(NodeRowsTest, ALaterStateOrACopyStartsAfresh) {
  const auto first = rows_for(graph);
  ASSERT_NE(first, nullptr);
  // A copy never reads the original's map.
  DirGraph copy(graph);
  EXPECT_NE(rows_for(copy), first);

  write("MATCH (s:S) WHERE s.id % 3 = 0 DELETE s");
  write("UNWIND range(1, 3000) AS i CREATE (:S {id: 10000 + i, a: i})");
  const auto map = rows_for(graph);
  ASSERT_NE(map, nullptr);
  EXPECT_NE(map, first);
  expect_places_every_node(graph, *map);
  EXPECT_EQ(rows_for(graph), map);
}

}  // namespace
}  // namespace tessel::cypher::exec
