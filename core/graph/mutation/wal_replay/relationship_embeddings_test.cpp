/*
 * Tests how relationship vectors survive a log replay that removes and re-creates their
 * relationships. Most tests fill a small graph, hand logged records to the fixture's replay, and
 * read the result back as pairs of weight and vector. The replay works on a copy, so the fixture's
 * graph keeps its state and one test can replay several times from the same start. Inconsistent
 * records and a mismatched snapshot are also given directly to the folding and checking functions.
 * The last test takes its records from the commit encoder, which ties the written log to the
 * replay.
 */
#include "graph/mutation/wal_replay/relationship_embeddings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/recording/wal_capture.h"
#include "graph/wal/frame_encoder.h"

namespace tessel::replay {
namespace {

using namespace wal;
using embeddings::EmbeddingStore;
using storage::EdgeIndex;

// Takes node ids, not slots: knows_key(1, 2) names the group that the fixture builds between
// nodes[0] and nodes[1].
RelationshipGroupKey knows_key(std::int64_t s, std::int64_t t) { return {"KNOWS", "P", Value(s), "P", Value(t)}; }
// The optional stamp is the text hash. Comparing cells compares it too, so a lost hash fails a
// test just as a wrong vector does.
EmbeddingCell cell(std::vector<float> v, std::optional<std::uint64_t> stamp = std::nullopt) {
  return VectorEntry{std::move(v), stamp};
}
// The single property w tells the relationships of a group apart once their slots have changed.
PropertyList w(std::int64_t v) { return {{"w", Value(v)}}; }

// Holds the graph under test, with three nodes of type P and one KNOWS store. Tests change `g`
// directly to set up the state before the log, then call replay, which leaves `g` as it was.
class RelationshipReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids 1, 2 and 3 land in nodes[0], nodes[1] and nodes[2]. Logged keys use the ids, while edge
    // and group use the slots.
    for (std::int64_t id : {1, 2, 3}) nodes.push_back(write_node_row(g, Value(id), Value::null(), "P", {}).value());
    // The store holds vectors of 2 coordinates and has no metric. It is keyed by the suffixed
    // name, while records and the summary say "summary".
    g.relationship_embeddings.make_mut()[{"KNOWS", "summary_emb"}] = embeddings::embedding_store_new_with_metric(2, {});
  }
  // Adds a relationship between two slots, with a vector only when one is given.
  EdgeIndex edge(std::uint32_t a, std::uint32_t b, std::int64_t weight, std::optional<std::vector<float>> vec) {
    auto key = intern_name(g.interner, "KNOWS").value();
    auto wk = intern_name(g.interner, "w").value();
    EdgeIndex e = add_graph_edge(g, a, b, storage::EdgeRecord{{{wk, Value(weight)}}, key}).value();
    if (vec) {
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_TRUE(embeddings::embedding_store_set(store_mut(g), e, *vec).ok());
    }
    return e;
  }
  // Requires the KNOWS store to exist: at() throws once a test has cleared the stores.
  static EmbeddingStore& store_mut(DirGraph& graph) {
    return graph.relationship_embeddings.make_mut().at({"KNOWS", "summary_emb"});
  }
  // (weight, vector) of every KNOWS relationship from a to b, by weight.
  static std::vector<std::pair<std::int64_t, std::optional<VectorEntry>>> group(const DirGraph& graph, std::uint32_t a,
                                                                                std::uint32_t b) {
    std::vector<std::pair<std::int64_t, std::optional<VectorEntry>>> out;
    const EmbeddingStore* store = embeddings::find_relationship_store(graph, "KNOWS", "summary");
    auto it = storage::backend_edges_connecting(graph.backend, a, b);
    while (auto e = it.next()) {
      // A relationship without an integer property shows up with weight -1 rather than
      // disappearing from the result.
      std::int64_t weight = -1;
      for (const auto& [k, v] : e->record->properties)
        if (v.as_int() != nullptr) weight = *v.as_int();
      // Without a store the relationships are still listed, each with no vector.
      out.emplace_back(weight, store ? embeddings::embedding_store_get(*store, e->index) : std::nullopt);
    }
    // Sorting by weight makes the result independent of slot order, which the replay may change.
    // Weights within a group should therefore differ.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
  }
  // Puts the records into one frame with sequence number 1, just above the gate of 0, so that it
  // is staged and not skipped. State and checkpoint are made anew on each call, so earlier replays
  // have no effect on later ones.
  MessageOr<ReplayResult> replay(std::vector<WalRecord> records) {
    ReplayState state = new_replay_state(0);
    stage_wal_frame(state, WalFrame{1, std::move(records)});
    // The copy is kept in the fixture so that tests can look at the input graph after the replay.
    checkpoint = make_cow<DirGraph>(DirGraph(g));
    return replay_staged_frames(checkpoint, state);
  }
  // Computes the digest a patch record must carry for a group. Cells are given in member order,
  // one per member, for the single column "summary".
  static Digest digest(const std::vector<PropertyList>& members, const std::vector<EmbeddingCell>& cells) {
    std::vector<storage::EmbeddingEntry> entries;
    for (const auto& c : cells)
      entries.push_back(c ? storage::EmbeddingEntry(storage::EmbeddingVector{c->vector, c->stamp}) : std::nullopt);
    std::vector<storage::StoreEntries> stores{{"summary", entries}};
    return storage::edge_group_digest(members, stores).value();
  }

  // The state before the log. Changes made to it carry over to later replays of the same test.
  DirGraph g = DirGraph::create();
  SharedDirGraph checkpoint;
  std::vector<std::uint32_t> nodes;
};

TEST_F(RelationshipReplayTest, RecreatedRelationshipsKeepTheirVectors) {
  edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  edge(nodes[0], nodes[1], 2, std::vector<float>{0, 1});
  // A relationship in another group, 1->3, which no record names.
  const EdgeIndex other = edge(nodes[0], nodes[2], 3, std::vector<float>{5, 5});

  // The group 1->2 loses w=1 and gains w=9: its two members are re-created
  // on new slots, each with the vector at its position.
  auto result = replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(2), w(9)}}},
                        WalRecord{RelationshipGroupFullState{
                            knows_key(1, 2), 2, {StoreCells{"summary", {cell({0, 1}), cell({7, 7}, 42)}}}}}});
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_TRUE(result->graph.has_value());
  const DirGraph& out = **result->graph;
  auto replayed = group(out, nodes[0], nodes[1]);
  ASSERT_EQ(replayed.size(), 2u);
  // Sorted by weight, w=2 comes first with the vector it had before, and w=9 second with the
  // logged one. The member w=1 is gone.
  EXPECT_EQ(replayed[0].first, 2);
  EXPECT_EQ(replayed[0].second, cell({0, 1}));
  EXPECT_EQ(replayed[1].first, 9);
  EXPECT_EQ(replayed[1].second, cell({7, 7}, 42)) << "the text hash travels with the vector";
  // A group no record names keeps its slot and vector.
  const EmbeddingStore& store = *embeddings::find_relationship_store(out, "KNOWS", "summary");
  EXPECT_EQ(embeddings::embedding_store_get(store, other), cell({5, 5}));
  // Two rebuilt members and the untouched relationship make 3; the vector of w=1 must not be
  // counted.
  EXPECT_EQ(embeddings::embedding_store_len(store), 3u) << "no vector is left on a removed slot";
  // The replay raises the version by one, although two records were applied.
  EXPECT_EQ(out.version, checkpoint->version + 1);
  EXPECT_EQ(group(*checkpoint, nodes[0], nodes[1]).size(), 2u);
  EXPECT_EQ(group(*checkpoint, nodes[0], nodes[1])[0].first, 1) << "the caller's graph is untouched";
}

TEST_F(RelationshipReplayTest, DigestGuardedPatch) {
  edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  edge(nodes[0], nodes[1], 2, std::vector<float>{0, 1});
  // Prior position 0 is w=1 and position 1 is w=2. The log drops the first and appends w=3, so w=2
  // moves from position 1 to position 0.
  const std::vector<PropertyList> before{w(1), w(2)}, after{w(2), w(3)};
  // The base digest covers the group before the log and the result digest the group after it, each
  // with members and vectors together.
  const Digest base = digest(before, {cell({1, 0}), cell({0, 1})});
  const Digest result_digest = digest(after, {cell({0, 1}), cell({4, 4})});
  // The members are listed in final order. The first keeps the cell of prior member 1, which is
  // {0, 1}; the second is new and brings {4, 4}. Only the base digest varies between the two
  // calls.
  auto patch = [&](Digest b) {
    return WalRecord{RelationshipGroupPatch{knows_key(1, 2),
                                            b,
                                            result_digest,
                                            {"summary"},
                                            {"summary"},
                                            {MemberRetained{1, {CellKeep{}}}, MemberNew{{cell({4, 4})}}}}};
  };
  auto result = replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), after}}, patch(base)});
  ASSERT_TRUE(result.ok()) << result.message();
  auto replayed = group(**result->graph, nodes[0], nodes[1]);
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0], (std::pair<std::int64_t, std::optional<VectorEntry>>{2, cell({0, 1})}));
  EXPECT_EQ(replayed[1], (std::pair<std::int64_t, std::optional<VectorEntry>>{3, cell({4, 4})}));

  // One flipped bit is enough for a mismatch. The group itself still matches `base`, since the
  // first replay left `g` alone, so the refusal comes from the digest and nothing else.
  Digest wrong = base;
  wrong[0] ^= 1;
  auto refused = replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), after}}, patch(wrong)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "relationship embedding patch base digest mismatch for 'KNOWS'");
}

TEST_F(RelationshipReplayTest, TopologyChangeWithoutStateFails) {
  edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  // The group grows from one member to two, but no record says which of them owns the stored
  // vector.
  auto result = replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(1), w(2)}}}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "WAL relationship group 'KNOWS' changes topology without complete relationship embedding state; recovery "
            "cannot infer vector identity");
  // A refused replay leaves the caller's graph with its one relationship.
  EXPECT_EQ(group(*checkpoint, nodes[0], nodes[1]).size(), 1u);

  // A type without stores needs no state.
  g.relationship_embeddings.make_mut().clear();
  ASSERT_TRUE(replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(1), w(2)}}}}).ok());
}

TEST_F(RelationshipReplayTest, BadVectorsFailWithTheirMessages) {
  // Comparing with NaN is false even for NaN itself, so the case is recognised by its message.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> stored;  // in the checkpoint; empty for none
    EmbeddingCell logged;       // in the log
    std::string message;
  };
  // In the first case the logged vector is valid and would replace the stored one. The error still
  // appears, which shows that vectors in the checkpoint are checked even if the log overwrites
  // them.
  const std::vector<Case> cases{
      {"NaN in the checkpoint", {1, nan}, cell({1, 1}), "vector coordinate 1 must be finite (got NaN)"},
      {"infinity in the log",
       {},
       cell({std::numeric_limits<float>::infinity(), 0}),
       "vector coordinate 0 must be finite (got inf)"},
      {"wrong dimension in the log",
       {},
       cell({1, 2, 3}),
       "relationship embedding 'KNOWS.summary' has dimension 3, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slots are collected first because the loop below removes relationships from the graph
    // being iterated.
    std::vector<EdgeIndex> edges;
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) edges.push_back(*e);
    for (EdgeIndex e : edges) embeddings::remove_relationship(g, e);
    // A new store per case, so that the NaN vector of the first case cannot cause the errors of
    // the later ones.
    store_mut(g) = embeddings::embedding_store_new_with_metric(2, {});
    edge(nodes[0], nodes[1], 1, c.stored.empty() ? std::nullopt : std::optional(c.stored));
    auto result =
        replay({WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(1)}}},
                WalRecord{RelationshipGroupFullState{knows_key(1, 2), 1, {StoreCells{"summary", {c.logged}}}}}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.message);
  }

  // A snapshotted vector of another length than its store's.
  RelationshipVectorSnapshot snapshot;
  // Built by hand and given to the check directly: 3 coordinates against a store of dimension 2.
  snapshot[LogicalEdgeKey{"KNOWS", "P", Value(1), "P", Value(2)}].push_back(
      SnapshotMember{w(1), {{"summary", cell({1, 2, 3})}}});
  auto checked = check_relationship_snapshot(snapshot, StoreSummary{{{"KNOWS", "summary"}, StoreSettings{{}, {}, 2}}});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.message(), "relationship embedding 'KNOWS.summary' has dimension 3, expected 2");
}

TEST_F(RelationshipReplayTest, StoresEndpointsAndKeys) {
  edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  // A store declared again with another dimension is replaced by a new store
  // before the group's vectors are written back.
  auto result = replay(
      {WalRecord{RelationshipStoreDeclaration{"KNOWS", "summary", RelationshipStoreConfig{3, "dot_product", "m1"}}},
       WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(1)}}},
       WalRecord{RelationshipGroupFullState{knows_key(1, 2), 1, {StoreCells{"summary", {cell({1, 2, 3})}}}}}});
  ASSERT_TRUE(result.ok()) << result.message();
  const EmbeddingStore& store = *embeddings::find_relationship_store(**result->graph, "KNOWS", "summary");
  // Dimension, metric and model all come from the declaration; the store in `g` had dimension 2
  // and neither of the others.
  EXPECT_EQ(store.dimension, 3u);
  EXPECT_EQ(store.metric, "dot_product");
  EXPECT_EQ(store.model, "m1");
  EXPECT_EQ(group(**result->graph, nodes[0], nodes[1])[0].second, cell({1, 2, 3}));

  // A group whose endpoint is gone: skipped when it has no members, refused when it has.
  auto empty = replay({WalRecord{RelationshipGroupTopology{knows_key(1, 99), {}}},
                       WalRecord{RelationshipGroupFullState{knows_key(1, 99), 0, {StoreCells{"summary", {}}}}}});
  ASSERT_TRUE(empty.ok()) << empty.message();
  auto missing =
      replay({WalRecord{RelationshipGroupTopology{knows_key(1, 99), {w(1)}}},
              WalRecord{RelationshipGroupFullState{knows_key(1, 99), 1, {StoreCells{"summary", {cell({1, 1})}}}}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("missing endpoints"), std::string::npos) << missing.message();

  // An id logged as 7.0 names the node whose id is the integer 7.
  const std::uint32_t seven = write_node_row(g, Value(std::int64_t{7}), Value::null(), "P", {}).value();
  // 7.0 is normalised to the integer 7. The type has to match as well, and 7.5 is not integral, so
  // it names a different id.
  EXPECT_EQ(find_node_by_type_and_id(g, "P", Value(7.0)), seven);
  EXPECT_FALSE(find_node_by_type_and_id(g, "Q", Value(7.0)).has_value());
  EXPECT_FALSE(find_node_by_type_and_id(g, "P", Value(7.5)).has_value());

  // A store under a name without the suffix fails every group.
  g.relationship_embeddings.make_mut()[{"KNOWS", "raw"}] = embeddings::embedding_store_new_with_metric(2, {});
  // The record has nothing to do with relationships, yet the replay fails: the store names are
  // read whatever the log contains.
  auto bad = replay({WalRecord{SchemaVersionDeclaration{2}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "invalid relationship embedding store key 'raw'");
}

TEST_F(RelationshipReplayTest, GroupOfAReCreatedEndpointIsNotResurrected) {
  edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  // The group is logged, then its target is deleted and written anew: the
  // new node starts without the old node's relationships.
  auto result = replay(
      {WalRecord{RelationshipGroupTopology{knows_key(1, 2), {w(1), w(2)}}},
       WalRecord{RelationshipGroupFullState{knows_key(1, 2), 2, {StoreCells{"summary", {cell({1, 0}), cell({2, 2})}}}}},
       WalRecord{RemoveNode{"P", Value(2)}}, WalRecord{PutNode{"P", Value(2), Value::null(), {}, {}, true}}});
  ASSERT_TRUE(result.ok()) << result.message();
  const DirGraph& out = **result->graph;
  // The target is looked up again by id, since the re-created node need not have the slot of the
  // old one.
  auto target = find_node_by_type_and_id(out, "P", Value(2));
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(group(out, nodes[0], *target).empty());
  // Neither the vector from the checkpoint nor the two logged for the old node remain. The store
  // itself stays, now empty.
  EXPECT_EQ(embeddings::embedding_store_len(*embeddings::find_relationship_store(out, "KNOWS", "summary")), 0u);
}

// Calls the folding step without a graph. Snapshot and summary describe one KNOWS relationship
// from 1 to 2 with w=1 and the vector {1, 0}.
TEST(RelationshipPatchTest, RefusesInconsistentRecords) {
  const LogicalEdgeKey g12{"KNOWS", "P", Value(1), "P", Value(2)};
  RelationshipVectorSnapshot snapshot;
  snapshot[g12].push_back(SnapshotMember{w(1), {{"summary", cell({1, 0})}}});
  const StoreSummary summary{{{"KNOWS", "summary"}, StoreSettings{{}, {}, 2}}};
  // The same group state as in the snapshot, so the base digest matches and the patch cases get
  // past that check to the error each one is about.
  std::vector<storage::EmbeddingEntry> prior_cells{storage::EmbeddingVector{{1, 0}, std::nullopt}};
  std::vector<storage::StoreEntries> prior_stores{{"summary", prior_cells}};
  const std::vector<PropertyList> prior_members{w(1)};
  const Digest base = storage::edge_group_digest(prior_members, prior_stores).value();
  auto topo = [](std::vector<PropertyList> members) {
    return WalRecord{RelationshipGroupTopology{knows_key(1, 2), std::move(members)}};
  };
  auto full = [](std::uint64_t n, std::vector<EmbeddingCell> cells) {
    return WalRecord{RelationshipGroupFullState{knows_key(1, 2), n, {StoreCells{"summary", std::move(cells)}}}};
  };
  auto patch = [&](std::vector<MemberPatch> members) {
    return WalRecord{
        RelationshipGroupPatch{knows_key(1, 2), base, Digest{}, {"summary"}, {"summary"}, std::move(members)}};
  };
  struct Case {
    std::vector<WalRecord> records;
    std::string message;
  };
  // The prior group has one member, so ordinal 0 is valid once and ordinal 5 never. A state record
  // needs its topology before it, and a store declaration between the two is refused even for
  // another type. Cell and member counts are measured against the topology: two members with one
  // cell fail, and so do two patched members against one. Only the last case reaches the
  // comparison of the result digest.
  const std::vector<Case> cases{
      {{full(1, {cell({1, 1})})}, "relationship group 'KNOWS' full state has no preceding topology record"},
      {{topo({w(1)}), WalRecord{RelationshipStoreDeclaration{"OTHER", "x", RelationshipStoreConfig{2, {}, {}}}},
        full(1, {cell({1, 1})})},
       "relationship embedding store 'OTHER.x' changes between topology and embedding state"},
      {{WalRecord{RelationshipStoreDeclaration{"KNOWS", "x", RelationshipStoreConfig{2, "Cosine", {}}}}},
       "relationship embedding store 'KNOWS.x' has unknown metric 'Cosine'"},
      {{topo({w(1), w(2)}), full(2, {cell({1, 1})})}, "relationship group 'KNOWS.summary' has 1 cells, expected 2"},
      {{topo({w(1), w(2)}), patch({MemberRetained{0, {CellKeep{}}}, MemberRetained{0, {CellKeep{}}}})},
       "prior ordinal 0 is reused"},
      {{topo({w(1), w(2)}), patch({MemberRetained{0, {CellKeep{}}}, MemberRetained{5, {CellKeep{}}}})},
       "prior ordinal 5 is out of range"},
      {{topo({w(1)}), patch({MemberRetained{0, {CellKeep{}}}, MemberNew{{cell({1, 1})}}})},
       "relationship embedding patch has 2 members but final topology has 1"},
      {{topo({w(1)}), patch({MemberRetained{0, {CellKeep{}}}})},
       "relationship embedding patch result digest mismatch for 'KNOWS'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = relationship_embedding_patch(snapshot, summary, c.records);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.message);
  }
  // A store removed from the log takes its cells out of every group of its type.
  auto dropped = relationship_embedding_patch(
      snapshot, summary,
      std::vector<WalRecord>{WalRecord{RelationshipStoreDeclaration{"KNOWS", "summary", std::nullopt}}});
  ASSERT_TRUE(dropped.ok()) << dropped.message();
  EXPECT_TRUE(dropped->stores.empty());
  // The group is in the patch although no record names it, because folding starts from the whole
  // snapshot. Its members are not affected by the removed store.
  EXPECT_TRUE(dropped->groups.at(g12).vectors.empty());
}

// The commit encoder logs a group's complete embedding state after its
// topology, and replaying that frame onto the checkpoint brings back the
// committed vectors on the committed relationships.
TEST_F(RelationshipReplayTest, LoggedCommitReplaysOntoTheCheckpoint) {
  const EdgeIndex gone = edge(nodes[0], nodes[1], 1, std::vector<float>{1, 0});
  edge(nodes[0], nodes[1], 2, std::vector<float>{0, 1});
  // Copied before the commit's edits, so this is the checkpoint onto which the frame is replayed.
  DirGraph base(g);

  // The commit: one relationship removed, one added with a vector.
  storage::GroupIdentity id{name_key("KNOWS"), name_key("P"), Value(std::int64_t{1}), name_key("P"),
                            Value(std::int64_t{2})};
  ASSERT_TRUE(embeddings::remove_relationship(g, gone).has_value());
  // The committed group now holds w=2 with {0, 1} and w=5 with {3, 3}.
  edge(nodes[0], nodes[1], 5, std::vector<float>{3, 3});
  FramePayloadEncoder enc;
  // One entry for the touched group covers both the removal and the addition. It must be encoded
  // after both edits, because the encoder is given `g` to read the group's state from.
  std::vector<storage::CapturedChange> changes{{storage::GroupTouched{id, nodes[0], nodes[1], {}}}};
  encode_commit_records(changes, g, enc, embeddings::relationship_embedding_services());
  // Sequence number 1 lies above the gate of 0 used below, so the frame is staged.
  auto payload = finish_frame_payload(enc, 1);
  ASSERT_TRUE(payload.ok()) << payload.error().to_string();
  auto frame = decode_wal_frame_payload(payload.value());
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame.value().records.size(), 2u);
  // The order is part of the contract: topology (6) first, then full state (19), since a state
  // record without an earlier topology is refused.
  EXPECT_EQ(frame.value().records[0].tag(), 6);
  EXPECT_EQ(frame.value().records[1].tag(), 19);

  ReplayState state = new_replay_state(0);
  stage_wal_frame(state, frame.value());
  auto result = replay_staged_frames(make_cow<DirGraph>(std::move(base)), state);
  ASSERT_TRUE(result.ok()) << result.message();
  // Both sides are read by weight and vector, so they agree even when the rebuilt relationships
  // have other slots than the committed ones.
  EXPECT_EQ(group(**result->graph, nodes[0], nodes[1]), group(g, nodes[0], nodes[1]));
}

}  // namespace
}  // namespace tessel::replay
