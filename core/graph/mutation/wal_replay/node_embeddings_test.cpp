/*
 * Stages WAL frames, replays them as one group over a copy of a small graph, and compares the node
 * embedding store that comes out with the expected vectors. The fixture builds the graph once per
 * test; replay() copies it, numbers the frames from 1 and keeps the copy, so a test can replay
 * several times from the same start and also check that its input did not change. Vectors are
 * compared by node id, because a replayed node may sit on another slot. The last test uses no log:
 * it removes a node directly from a graph.
 */
#include "graph/mutation/wal_replay/node_embeddings.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/node_stores.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::replay {
namespace {

using namespace wal;
using embeddings::EmbeddingStore;

// The stamp ends up in the store's text_hashes; without one, replay erases any hash the node had.
NodeVector vec(std::int64_t id, std::vector<float> v, std::optional<std::uint64_t> stamp = std::nullopt) {
  return NodeVector{Value(id), VectorEntry{std::move(v), stamp}};
}
// Dimension 0 means the record does not name one, so it must come from an earlier record or from
// the store. The metric is left unset in each record, so a metric seen after replay can only come
// from the checkpoint store.
WalRecord embed(EmbeddingDeltaMode mode, std::vector<NodeVector> vectors, std::uint64_t dimension = 0,
                std::optional<std::string> model = std::nullopt) {
  return WalRecord{
      NodeEmbeddings{"Doc", "summary", dimension, std::nullopt, std::move(model), std::move(vectors), mode}};
}

// A checkpoint with Doc nodes 1, 2, 3 and a store Doc.summary (dimension 2,
// model "m0") holding vectors for nodes 1 and 2.
class NodeEmbeddingReplayTest : public ::testing::Test {
 protected:
  // The nodes are written before the store is filled, because put() finds a vector's slot through
  // its node's id.
  void SetUp() override {
    for (std::int64_t id : {1, 2, 3}) write_node_row(g, Value(id), Value::null(), "Doc", {}).value();
    EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::string("dot_product"));
    store.model = "m0";
    put(store, 1, {1, 0});
    put(store, 2, {0, 1});
    // Only node 2 gets a hash, so the tests can tell a hash that was kept from one that was
    // erased.
    store.text_hashes[slot(g, 2)] = 7;
    // The map is keyed by the store name "summary_emb", while the log records and find_node_store
    // use the text column "summary".
    g.node_embeddings.make_mut()[{"Doc", "summary_emb"}] = std::move(store);
  }
  // A failed ASSERT_TRUE returns from this helper only; the test that called it goes on.
  void put(EmbeddingStore& store, std::int64_t id, std::vector<float> v) {
    ASSERT_TRUE(embeddings::embedding_store_set(store, slot(g, id), v).ok());
  }
  // A missing node is reported as a failure and slot 0 is returned, so the test continues instead
  // of reading an empty optional.
  static std::uint64_t slot(const DirGraph& graph, std::int64_t id) {
    auto n = indexes::lookup_node_by_id(graph, "Doc", Value(id));
    EXPECT_TRUE(n.has_value()) << id;
    return n.value_or(0);
  }
  // Each frame is one commit; all of them are replayed as one group.
  MessageOr<ReplayResult> replay(std::vector<std::vector<WalRecord>> frames) {
    // With the gate at 0, the first frame, LSN 1, is already past it and gets staged.
    ReplayState state = new_replay_state(0);
    std::uint64_t lsn = 0;
    // Each frame needs its own LSN: a re-created node keeps only the vectors logged at the LSN of
    // its PutNode, and that cannot be told apart if frames share one.
    for (auto& records : frames) stage_wal_frame(state, WalFrame{++lsn, std::move(records)});
    checkpoint = make_cow<DirGraph>(DirGraph(g));
    return replay_staged_frames(checkpoint, state);
  }
  // Node id -> vector of the store, or none when the graph has no such store.
  static std::optional<std::map<std::int64_t, VectorEntry>> contents(const DirGraph& graph) {
    // No store gives nullopt, while a store without vectors gives an empty map. The tests rely on
    // this to tell a removed store from an emptied one.
    const EmbeddingStore* store = embeddings::find_node_store(graph, "Doc", "summary");
    if (store == nullptr) return std::nullopt;
    std::map<std::int64_t, VectorEntry> out;
    // The walk goes over the store's own slots, not over the known nodes, so a vector left behind
    // on a dead slot is found and fails the test.
    for (std::uint64_t entity : store->slot_to_entity) {
      auto id = storage::backend_node_id(graph.backend, static_cast<storage::NodeIndex>(entity));
      EXPECT_TRUE(id && id->as_int()) << "a vector on slot " << entity << " that holds no Doc node";
      if (id && id->as_int()) out[*id->as_int()] = *embeddings::embedding_store_get(*store, entity);
    }
    return out;
  }
  // The reference points into the graph held by the result, so the result has to outlive its use.
  const DirGraph& replayed(const MessageOr<ReplayResult>& result) {
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->graph.has_value());
    return **result->graph;
  }

  DirGraph g = DirGraph::create();
  SharedDirGraph checkpoint;
  // What contents() reads from an unchanged checkpoint. Node 3 is absent because it starts without
  // a vector.
  const std::map<std::int64_t, VectorEntry> original{{1, VectorEntry{{1, 0}, std::nullopt}},
                                                     {2, VectorEntry{{0, 1}, 7}}};
};

// Replace marks the delta as replaced, so base_store returns null and the new store inherits
// neither vectors nor settings. That is why "dot_product" disappears although the record names no
// metric.
TEST_F(NodeEmbeddingReplayTest, ReplaceRebuildsTheStoreFromTheLog) {
  auto result = replay({{embed(EmbeddingDeltaMode::Replace, {vec(2, {5, 5}, 11), vec(3, {6, 6}), vec(99, {9, 9})}, 2,
                               std::string("m1"))}});
  const DirGraph& out = replayed(result);
  std::map<std::int64_t, VectorEntry> want{{2, VectorEntry{{5, 5}, 11}}, {3, VectorEntry{{6, 6}, std::nullopt}}};
  EXPECT_EQ(contents(out), want) << "node 1's vector goes; node 99 does not exist and is passed over";
  const EmbeddingStore& store = *embeddings::find_node_store(out, "Doc", "summary");
  EXPECT_EQ(store.model, std::optional<std::string>("m1"));
  EXPECT_EQ(store.metric, std::nullopt) << "a replaced store takes the record's settings";
  EXPECT_EQ(out.version, checkpoint->version + 1);
  EXPECT_EQ(contents(*checkpoint), original) << "the caller's graph is untouched";
}

// Both records carry dimension 0, so declared_dimension falls back to the checkpoint store's 2. As
// that equals the store's own dimension, the vectors are written in place and metric and model
// stay.
TEST_F(NodeEmbeddingReplayTest, MergeAppliesOverTheCheckpointStore) {
  // Two commits, neither naming the dimension: it is the store's.
  auto result = replay(
      {{embed(EmbeddingDeltaMode::Merge, {vec(2, {9, 9})})}, {embed(EmbeddingDeltaMode::Merge, {vec(3, {3, 3}, 5)})}});
  const DirGraph& out = replayed(result);
  std::map<std::int64_t, VectorEntry> want{
      {1, VectorEntry{{1, 0}, std::nullopt}}, {2, VectorEntry{{9, 9}, std::nullopt}}, {3, VectorEntry{{3, 3}, 5}}};
  EXPECT_EQ(contents(out), want) << "node 2's old text hash goes with its old vector";
  const EmbeddingStore& store = *embeddings::find_node_store(out, "Doc", "summary");
  EXPECT_EQ(store.model, std::optional<std::string>("m0"));
  EXPECT_EQ(store.metric, std::optional<std::string>("dot_product"));
  EXPECT_EQ(contents(*checkpoint), original);
}

TEST_F(NodeEmbeddingReplayTest, ModesFoldedAcrossCommits) {
  using M = EmbeddingDeltaMode;
  struct Case {
    const char* name;
    std::vector<std::vector<WalRecord>> frames;
    std::optional<std::map<std::int64_t, VectorEntry>> want;
  };
  std::vector<Case> cases;
  // A want of nullopt demands that the store itself is gone, not just empty.
  cases.push_back({"remove", {{embed(M::Remove, {})}}, std::nullopt});
  // Remove leaves the delta marked as replaced even after the Merge sets it present again, so the
  // checkpoint's store is not consulted. The Merge therefore has to name dimension 2 itself.
  cases.push_back({"remove, then merge into a new store",
                   {{embed(M::Remove, {})}, {embed(M::Merge, {vec(3, {4, 4})}, 2)}},
                   std::map<std::int64_t, VectorEntry>{{3, VectorEntry{{4, 4}, std::nullopt}}}});
  // The Merge names no dimension, and a 0 does not overwrite the 2 that the Replace logged, so
  // node 3's vector is checked against 2.
  cases.push_back({"replace, then merge over the replacement",
                   {{embed(M::Replace, {vec(1, {2, 2})}, 2)}, {embed(M::Merge, {vec(3, {4, 4})})}},
                   std::map<std::int64_t, VectorEntry>{{1, VectorEntry{{2, 2}, std::nullopt}},
                                                       {3, VectorEntry{{4, 4}, std::nullopt}}}});
  cases.push_back({"merge, then remove", {{embed(M::Merge, {vec(3, {4, 4})})}, {embed(M::Remove, {})}}, std::nullopt});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = replay(std::move(c.frames));
    EXPECT_EQ(contents(replayed(result)), c.want);
  }
}

TEST_F(NodeEmbeddingReplayTest, DeletedNodesLeaveNoVectorBehind) {
  // Node 1 gets a vector, is deleted and re-created: neither its checkpoint
  // vector nor the one logged before the deletion belongs to the new node.
  // Node 2 is deleted and node 4 created, possibly on node 2's old slot.
  auto result = replay(
      {{embed(EmbeddingDeltaMode::Merge, {vec(1, {8, 8})})},
       {WalRecord{RemoveNode{"Doc", Value(std::int64_t{1})}}, WalRecord{RemoveNode{"Doc", Value(std::int64_t{2})}}},
       {WalRecord{AddNode{"Doc", Value(std::int64_t{1}), Value::null(), {}}},
        WalRecord{AddNode{"Doc", Value(std::int64_t{4}), Value::null(), {}}}}});
  // The logged Merge keeps the delta present, so the store remains, but RemoveNode has dropped its
  // one vector. Hence an empty map is expected, not nullopt.
  const DirGraph& out = replayed(result);
  EXPECT_EQ(contents(out), (std::map<std::int64_t, VectorEntry>{})) << "no vector on any new or reused slot";

  // A vector logged after the re-creation is the new node's.
  auto again = replay({{WalRecord{RemoveNode{"Doc", Value(std::int64_t{1})}}},
                       {WalRecord{AddNode{"Doc", Value(std::int64_t{1}), Value::null(), {}}}},
                       {embed(EmbeddingDeltaMode::Merge, {vec(1, {8, 8})})}});
  // The vector is folded at LSN 3, after the removal at LSN 1, so nothing drops it. Node 2 is not
  // touched and keeps its vector and its hash 7.
  std::map<std::int64_t, VectorEntry> want{{1, VectorEntry{{8, 8}, std::nullopt}}, {2, VectorEntry{{0, 1}, 7}}};
  EXPECT_EQ(contents(replayed(again)), want);

  // A commit that deletes and re-creates a node logs one PutNode, after its
  // own vectors: those are the new node's, an earlier commit's are not.
  auto put = [](std::int64_t id) { return WalRecord{PutNode{"Doc", Value(id), Value::null(), {}, {}, true}}; };
  // Frame 2 first overwrites node 3's vector with {4, 4} at LSN 2; put(3) then drops only vectors
  // with an LSN below 2, so it stays. Node 1's {8, 8} has LSN 1 and is dropped by put(1), and its
  // checkpoint vector goes as well.
  auto coalesced = replay({{embed(EmbeddingDeltaMode::Merge, {vec(1, {8, 8}), vec(3, {3, 3})})},
                           {embed(EmbeddingDeltaMode::Merge, {vec(3, {4, 4})}), put(1), put(3)}});
  std::map<std::int64_t, VectorEntry> want_coalesced{{2, VectorEntry{{0, 1}, 7}},
                                                     {3, VectorEntry{{4, 4}, std::nullopt}}};
  EXPECT_EQ(contents(replayed(coalesced)), want_coalesced);
}

TEST_F(NodeEmbeddingReplayTest, InvalidVectorsFailTheGroupBeforeAnyChange) {
  using M = EmbeddingDeltaMode;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<WalRecord> records;
    std::string message;
  };
  std::vector<Case> cases;
  // Coordinates are counted from 0, so the NaN in second place is reported as coordinate 1.
  cases.push_back({{embed(M::Merge, {vec(3, {1, nan})})},
                   "Invalid embedding payload 'Doc.summary': vector coordinate 1 must be finite (got NaN)"});
  cases.push_back({{embed(M::Replace, {vec(3, {-inf, 0})}, 2)},
                   "Invalid embedding payload 'Doc.summary': vector coordinate 0 must be finite (got -inf)"});
  // Node 1's vector is valid and only node 3's fails, which shows that one bad vector rejects the
  // whole group.
  cases.push_back({{embed(M::Replace, {vec(1, {1, 1}), vec(3, {1, 2, 3})}, 2)},
                   "Invalid embedding payload 'Doc.summary': declared dimension 2 but found vector dimension 3"});
  cases.push_back({{embed(M::Merge, {vec(3, {1, 2, 3})})},
                   "Invalid embedding payload 'Doc.summary': declared dimension 2 but found vector dimension 3"});
  // After the Remove there is no base store and no logged dimension, so the expected length is 0
  // and a vector of two values fails.
  cases.push_back({{embed(M::Remove, {}), embed(M::Merge, {vec(3, {1, 2})})},
                   "Invalid embedding payload 'Doc.summary': declared dimension 0 but found vector dimension 2"});
  // The vector does match its declared length of 3. The failure comes from the earlier check that
  // a store which holds vectors, here of dimension 2, cannot take another dimension.
  cases.push_back({{embed(M::Merge, {vec(3, {1, 2, 3})}, 3)},
                   "Invalid embedding payload 'Doc.summary': declared dimension 3 but the store holds vectors of "
                   "dimension 2"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The node added in the same group must not be published either.
    c.records.insert(c.records.begin(), WalRecord{AddNode{"Doc", Value(std::int64_t{5}), Value::null(), {}}});
    auto result = replay({std::move(c.records)});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(contents(*checkpoint), original);
    EXPECT_FALSE(indexes::lookup_node_by_id(*checkpoint, "Doc", Value(std::int64_t{5})).has_value());
  }
}

TEST(NodeEmbeddingStores, RemovingANodeDropsItsVectors) {
  DirGraph g = DirGraph::create();
  std::vector<std::uint32_t> n;
  for (std::int64_t id : {1, 2}) n.push_back(write_node_row(g, Value(id), Value::null(), "Doc", {}).value());
  EmbeddingStore store = embeddings::embedding_store_new_with_metric(1, std::nullopt);
  for (std::uint32_t node : n) ASSERT_TRUE(embeddings::embedding_store_set(store, node, std::vector<float>{1}).ok());
  g.node_embeddings.make_mut()[{"Doc", "summary_emb"}] = std::move(store);
  DirGraph before = g;  // shares the store map

  // The copy above was taken before the removal, so the removal has to write to a map of its own
  // for the copy to still count 2 vectors.
  ASSERT_TRUE(remove_graph_node(g, n[0]).ok());
  const EmbeddingStore& after = *embeddings::find_node_store(g, "Doc", "summary");
  EXPECT_FALSE(embeddings::embedding_store_get(after, n[0]).has_value());
  EXPECT_TRUE(embeddings::embedding_store_get(after, n[1]).has_value());
  EXPECT_EQ(embeddings::embedding_store_len(*embeddings::find_node_store(before, "Doc", "summary")), 2u)
      << "a copy sharing the map keeps its vectors";
  // The lookup takes the text column, so the store's own name "summary_emb" finds nothing.
  EXPECT_TRUE(embeddings::has_node_embedding_store(g, "Doc", "summary"));
  EXPECT_FALSE(embeddings::has_node_embedding_store(g, "Doc", "summary_emb"));
}

}  // namespace
}  // namespace tessel::replay
