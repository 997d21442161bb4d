/*
 * Drives the bulk fill of a graph's first relationships into a failure and checks what it leaves
 * behind. The test loads nodes, builds a first-load batch by hand and passes it straight to
 * write_first_load_rows, so no id lookup filters out the bad endpoint. It then inspects the heap's
 * slots and the nodes' edge lists, and finally runs an ordinary connection load on the same graph.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_write_parts.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::mutation {
namespace {

FrameColumn first_fill_ints(std::string name, std::vector<Value> cells) {
  return FrameColumn{std::move(name), ColumnKind::Int64, std::move(cells)};
}

// An edge sits in its source's outgoing list and its target's incoming list, so both are checked.
bool node_has_edges(const DirGraph& g, storage::NodeIndex n) {
  return storage::backend_edges_directed(g.backend, n, storage::Direction::Outgoing).next().has_value() ||
         storage::backend_edges_directed(g.backend, n, storage::Direction::Incoming).next().has_value();
}

// A graph's first edges given up halfway (a row names no live node, well
// after the first rows were written and their pages given back): no edge is
// kept, no list names a slot, and a later load takes the vacant slots.
TEST(FirstLoadConnectionsTest, AFillGivenUpHalfwayKeepsNoEdge) {
  constexpr std::uint32_t kNodes = 1000;
  // Enough rows for 200000 / 65536 = 3 runs, starting at rows 0, 66666 and 133333.
  constexpr std::uint32_t kRows = 200'000;
  DirGraph g = DirGraph::create();
  std::vector<Value> ids;
  for (std::int64_t i = 0; i < kNodes; ++i) ids.emplace_back(i);
  ASSERT_TRUE(add_nodes_batch(g, ColumnFrame{{first_fill_ints("id", ids)}}, NodeLoadSpec{"P", "id"}).ok());

  std::vector<Value> weights;
  // Each weight is distinct, so no two rows share a property block.
  for (std::int64_t i = 0; i < kRows; ++i) weights.emplace_back(i);
  const ColumnFrame frame{{first_fill_ints("w", std::move(weights))}};
  const std::vector<std::size_t> property_cols = {0};
  const std::vector<InternedKey> column_keys = {name_key("w")};
  // Empty, but the fill dereferences the pointer to it, so it must be set and outlive the call.
  const std::vector<std::pair<std::string, Value>> stamps;
  connection_write::FirstLoadBatch in;
  in.frame = &frame;
  in.property_cols = property_cols;
  in.column_keys = column_keys;
  in.stamps = &stamps;
  for (std::uint32_t i = 0; i < kRows; ++i) in.rows.push_back({i, i % kNodes, (i * 7 + 3) % kNodes});
  // Row 150000 lies in the last run, 16667 rows after its start; node indexes end at 999, so 1005
  // names no node.
  in.rows[kRows * 3 / 4].target = kNodes + 5;

  auto written = connection_write::write_first_load_rows(g, in, name_key("KNOWS"), nullptr);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), GraphErrorKind::Internal) << written.error().to_string();
  // The rows are dropped on failure too, since some of their pages may already be released.
  EXPECT_TRUE(in.rows.empty());
  const storage::HeapGraph& heap = g.backend.heap().graph;
  EXPECT_EQ(heap.edge_count(), 0u);
  // Made and unmade slots alike are vacant, holding no record.
  for (const auto& slot : heap.edge_slots(0, heap.edge_bound())) {
    ASSERT_EQ(slot.source, storage::kNoIndex);
    ASSERT_TRUE(slot.record.properties.empty());
  }
  for (storage::NodeIndex n = 0; n < kNodes; ++n) ASSERT_FALSE(node_has_edges(g, n)) << "node " << n;

  const ColumnFrame later{{first_fill_ints("s", {Value(std::int64_t{1}), Value(std::int64_t{2})}),
                           first_fill_ints("t", {Value(std::int64_t{2}), Value(std::int64_t{3})})}};
  auto report = add_connections_batch(g, later, ConnectionLoadSpec{"KNOWS", "P", "s", "P", "t"});
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->connections_created, 2u);
  EXPECT_EQ(g.backend.heap().graph.edge_count(), 2u);
  // The two rows link 1 to 2 and 2 to 3, so node 0 stays without edges.
  EXPECT_TRUE(node_has_edges(g, 1) && node_has_edges(g, 2) && node_has_edges(g, 3));
  EXPECT_FALSE(node_has_edges(g, 0));
}

}  // namespace
}  // namespace tessel::mutation
