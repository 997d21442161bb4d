/*
 * Checks that a long scan of one type gets a map from node to column-store row, that the map is
 * reused while the graph's state stays the same, and that it agrees with the records or, on disk,
 * with the node slots. The fixture fills a graph through Cypher statements, and rows_for asks for
 * the map as a scan would. The last test also runs queries over the disk graph and compares the
 * fast route's answers with the general one's.
 */
#include "graph/languages/cypher/executor/match/node_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

class NodeRowsTest : public ::testing::Test {
 protected:
  // Kept maps live in one cache for the whole process, so they are forgotten around each test. The
  // 6000 nodes exceed the 5000 candidates below which no map is made.
  void SetUp() override {
    forget_node_row_maps();
    write("UNWIND range(1, 6000) AS i CREATE (:S {id: i, a: i % 7})");
  }
  void TearDown() override { forget_node_row_maps(); }

  void write(const std::string& statement) {
    auto result = execute_mut(graph, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }
  // The scanned count decides only whether a map is wanted; its entries come from the type index,
  // whatever the count.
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
  // The first map is still held, so another map cannot reuse its address and comparing the
  // pointers tells them apart.
  EXPECT_NE(rows_for(copy), first);

  // The delete takes 2000 of the 6000 nodes and the create adds 3000, leaving 7000. The writes
  // raise the version, so the map kept under the old one no longer matches.
  write("MATCH (s:S) WHERE s.id % 3 = 0 DELETE s");
  write("UNWIND range(1, 3000) AS i CREATE (:S {id: 10000 + i, a: i})");
  const auto map = rows_for(graph);
  ASSERT_NE(map, nullptr);
  EXPECT_NE(map, first);
  expect_places_every_node(graph, *map);
  EXPECT_EQ(rows_for(graph), map);
}

// A reopened disk graph: the map is read from its node slots, and the scans
// that read it decide their tests on the mapped column files, as the
// general route answers (nulls, a NaN and an integer among the floats, a
// deleted node).
TEST_F(NodeRowsTest, ADiskGraphsScansReadItsMappedColumnsByRow) {
  write(
      "MATCH (s:S) SET s.f = CASE WHEN s.id % 50 = 0 THEN null WHEN s.id % 77 = 0 THEN toFloat('NaN') "
      "WHEN s.id = 300 THEN 2 ELSE toFloat(s.id % 9) / 4.0 END");
  write("MATCH (s:S) WHERE s.id % 1000 = 3 DELETE s");
  auto dir = storage::ScratchDir::create("tessel_disk_rows_");
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  const std::string root = dir->file("graph");
  ASSERT_TRUE(graph_file::convert_to_disk_directory(graph, root).ok());
  auto loaded = graph_file::load_disk_directory(root);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const DirGraph& disk = *loaded->graph;
  const storage::DiskStorage* storage = disk.backend.innermost().disk();
  ASSERT_NE(storage, nullptr);

  const auto map = rows_for(disk);
  ASSERT_NE(map, nullptr);
  const auto nodes = disk.type_index.nodes_of_type("S");
  ASSERT_TRUE(nodes.has_value());
  std::size_t placed = 0;
  for (NodeIdx n : *nodes) {
    EXPECT_EQ(map->plain_row(n), storage::disk_storage_plain_row(*storage, n).value_or(kNoNodeRow)) << "node " << n;
    placed += map->plain_row(n) != kNoNodeRow;
  }
  // Equal answers above could also mean that neither side placed a node; the count rules that out
  // by requiring a plain row for each one.
  EXPECT_EQ(placed, nodes->size());

  auto rows = [&](const std::string& text, bool general) {
    QueryOptions options;
    options.disable_optimizer = general;
    DirGraphQuery views(disk);
    auto run = execute_read(views.query(), text, options);
    EXPECT_TRUE(run.ok()) << text << ": " << run.error().to_string();
    return run.ok() ? run->rows : decltype(run->rows){};
  };
  // The last condition holds for any stored number that is not NaN, since none is below 0, so it
  // turns on how nulls and NaN are treated.
  for (const char* where : {"s.a >= 3 AND s.f < 1.25", "s.f >= 0 AND s.f <= 1 AND s.a < 5", "s.f > -1"}) {
    const std::string text = fmt::format("MATCH (s:S) WHERE {} RETURN count(*) AS c, sum(s.a) AS t", where);
    // The counter is read before and after the run to show that the block scan was taken; without
    // that, the comparison below could pass with the fast route unused.
    const std::uint64_t before = fast_routes::route_count(fast_routes::Route::BlockGroupScan);
    const auto fast = rows(text, false);
    EXPECT_GT(fast_routes::route_count(fast_routes::Route::BlockGroupScan), before) << where;
    // The reference run has the optimizer off and a WITH between MATCH and WHERE. Summing s.a
    // beside the count can expose a wrong choice of rows that happens to have the right size.
    EXPECT_EQ(fast, rows(fmt::format("MATCH (s:S) WITH s WHERE {} RETURN count(*) AS c, sum(s.a) AS t", where), true))
        << where;
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
