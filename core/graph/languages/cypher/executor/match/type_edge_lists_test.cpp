#include "graph/languages/cypher/executor/match/type_edge_lists.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/matching/pattern_matching/edge_walk.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

class TypeEdgeListsTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_type_edge_lists(); }
  void TearDown() override { forget_type_edge_lists(); }

  void write(const std::string& statement) {
    auto result = execute_mut(graph, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }
  const storage::HeapGraph& heap() const { return graph.backend.innermost().heap().graph; }

  // The storage's own walk of n's relationships of `type`: (slot, other end).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> walked(NodeIdx n, std::uint64_t type, bool outgoing) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    matching::EdgeLists(graph).for_each(n, outgoing ? matching::Direction::Outgoing : matching::Direction::Incoming,
                                        [&](const matching::EdgeRef& ref, NodeIdx other) {
                                          if (ref.connection_type.value == type) out.emplace_back(ref.edge, other);
                                          return true;
                                        });
    return out;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed(const TypeEdgeLists& lists, NodeIdx n) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t i = lists.offsets[n]; i < lists.offsets[n + 1]; ++i)
      out.emplace_back(lists.edges[i], lists.others[i]);
    return out;
  }

  DirGraph graph = DirGraph::create();
};

// Every node's entries are its storage list's relationships of the type in
// the list's order, both directions, with other types interleaved on the
// same lists, self-loops, a deleted relationship and a deleted node.
TEST_F(TypeEdgeListsTest, EntriesFollowTheStorageListsInOrder) {
  write("UNWIND range(0, 9) AS i CREATE (:N {id: i})");
  write(
      "UNWIND range(0, 199) AS k MATCH (a:N {id: (k * 7) % 10}), (b:N {id: (k * 3 + 1) % 10}) "
      "CREATE (a)-[:T {k: k}]->(b) CREATE (b)-[:U]->(a)");
  write("MATCH (a:N {id: 4}) CREATE (a)-[:T]->(a)");
  write("MATCH ()-[r:T]->() WHERE r.k % 13 = 0 DELETE r");
  write("MATCH (a:N {id: 6}) DETACH DELETE a");
  const std::uint64_t t = name_key("T").value;
  for (bool outgoing : {true, false}) {
    SCOPED_TRACE(outgoing);
    auto lists = build_type_edge_lists(heap(), t, outgoing);
    ASSERT_NE(lists, nullptr);
    std::size_t total = 0;
    for (NodeIdx n = 0; n < heap().node_bound(); ++n) {
      ASSERT_TRUE(lists->covers(n));
      EXPECT_EQ(listed(*lists, n), walked(n, t, outgoing)) << "node " << n;
      total += lists->offsets[n + 1] - lists->offsets[n];
    }
    EXPECT_EQ(total, lists->edges.size());
    EXPECT_FALSE(lists->covers(heap().node_bound()));
  }
}

// A create that takes a deleted relationship's slot again leaves the lists
// out of slot order: none are made, so the walk keeps following the links.
TEST_F(TypeEdgeListsTest, NoListsOnceASlotIsTakenAgain) {
  write("CREATE (a:N {id: 1}), (b:N {id: 2}), (a)-[:T {k: 0}]->(b), (a)-[:T {k: 1}]->(b), (a)-[:T {k: 2}]->(b)");
  const std::uint64_t t = name_key("T").value;
  ASSERT_NE(build_type_edge_lists(heap(), t, true), nullptr);
  // The first slot, vacated, goes to the head of both lists again.
  write("MATCH ()-[r:T {k: 0}]->() DELETE r");
  ASSERT_NE(build_type_edge_lists(heap(), t, true), nullptr);
  write("MATCH (a:N {id: 1}), (b:N {id: 2}) CREATE (a)-[:T]->(b)");
  EXPECT_EQ(build_type_edge_lists(heap(), t, true), nullptr);
  EXPECT_EQ(build_type_edge_lists(heap(), t, false), nullptr);
}

// The lists are made once the walks of a state have followed enough links,
// kept for later walks of the same state, and not given to a later state.
TEST_F(TypeEdgeListsTest, MadeOnceThePaidLinksAreFollowedAndKeptPerState) {
  write("UNWIND range(0, 99) AS i CREATE (:N {id: i})");
  write("UNWIND range(0, 799) AS k MATCH (a:N {id: k % 100}), (b:N {id: (k * 11) % 100}) CREATE (a)-[:T]->(b)");
  const std::uint64_t t = name_key("T").value;
  TypeListReads first(graph, t, true);
  EXPECT_EQ(first.lists(), nullptr);
  first.count(10);
  EXPECT_EQ(first.lists(), nullptr);  // 800 slots: 50 links pay for them
  first.count(40);
  ASSERT_NE(first.lists(), nullptr);
  EXPECT_EQ(first.lists()->edges.size(), 800u);
  TypeListReads again(graph, t, true);
  EXPECT_EQ(again.lists(), first.lists());
  TypeListReads other_side(graph, t, false);
  EXPECT_EQ(other_side.lists(), nullptr);
  write("MATCH (a:N {id: 1}), (b:N {id: 2}) CREATE (a)-[:T]->(b)");
  TypeListReads later(graph, t, true);
  EXPECT_EQ(later.lists(), nullptr);
}

}  // namespace
}  // namespace tessel::cypher::exec
