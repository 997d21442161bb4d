#include "graph/storage/recording/wal_capture.h"

#include <gtest/gtest.h>

#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel::storage {
namespace {

using testing::same;

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(EdgeGroupDigestTest, FixedBytesAndCanonicalStores) {
  auto empty = edge_group_digest({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(hex(*empty), "3efce34f57b4e155091003852deb51c4e0379de4f2a2387b3c5dd35911e1698a")
      << "tag, zero byte, two zero counts";
  std::vector<StoreEntries> unordered{{"b", {}}, {"a", {}}};
  auto bad = edge_group_digest({}, unordered);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "borrowed relationship embedding stores are not canonical");
  std::vector<StoreEntries> twice{{"a", {}}, {"a", {}}};
  EXPECT_FALSE(edge_group_digest({}, twice).ok());
  // Property order within an edge does not matter; values and stamps do.
  std::vector<PropertyPairs> e1{{{"x", Value(1)}, {"y", Value("v")}}};
  std::vector<PropertyPairs> e2{{{"y", Value("v")}, {"x", Value(1)}}};
  std::vector<PropertyPairs> e3{{{"y", Value("v")}, {"x", Value(2)}}};
  EXPECT_EQ(*edge_group_digest(e1, {}), *edge_group_digest(e2, {}));
  EXPECT_NE(*edge_group_digest(e1, {}), *edge_group_digest(e3, {}));
  std::vector<StoreEntries> s1{{"c", {EmbeddingVector{{1.0f}, 7}}}};
  std::vector<StoreEntries> s2{{"c", {EmbeddingVector{{1.0f}, std::nullopt}}}};
  EXPECT_NE(*edge_group_digest({}, s1), *edge_group_digest({}, s2));
}

struct GroupFixture {
  GraphBackend backend = GraphBackend::memory();
  SharedInterner names = make_interner();
  InternedKey person, knows, weight;
  NodeIndex a = 0, b = 0;
  EdgeIndex e0 = 0, e1 = 0;
  CaptureContext ctx;
  EdgeGroupKey key;

  GroupFixture() {
    person = intern_name(names, "Person").value();
    knows = intern_name(names, "KNOWS").value();
    weight = intern_name(names, "weight").value();
    a = backend_add_node(backend, NodeRecord{Value(1.0), Value::null(), person, std::vector<KeyValue>{}}).value();
    b = backend_add_node(backend, NodeRecord{Value("b"), Value::null(), person, std::vector<KeyValue>{}}).value();
    e0 = backend_add_edge(backend, a, b, EdgeRecord{{{weight, Value(1)}}, knows}).value();
    (void)backend_add_edge(backend, b, a, EdgeRecord{{}, knows}).value();  // another group
    e1 = backend_add_edge(backend, a, b, EdgeRecord{{{weight, Value(2)}}, knows}).value();
    // The stored id 1.0 is named by the Int64 1.
    key = EdgeGroupKey{person, Value(1), knows, person, Value("b")};
    ctx.edge_groups[key] = EdgeGroupImage{a, b, {{e0, {{weight, Value(1)}}}, {e1, {{weight, Value(2)}}}}};
  }
  std::vector<GroupRecord> capture(std::span<const RelEmbeddingStore> stores = {}) {
    std::vector<GroupRecord> sink;
    EXPECT_TRUE(capture_edge_group(sink, key, ctx, backend, *names, stores).ok());
    return sink;
  }
};

TEST(CaptureEdgeGroupTest, StateListsParallelEdgesOrEmpty) {
  GroupFixture f;
  auto records = f.capture();
  ASSERT_EQ(records.size(), 1u) << "no stores and not an embedding type: the state only";
  const auto& state = std::get<EdgeGroupState>(records[0]);
  EXPECT_EQ(state.names.connection_type, "KNOWS");
  ASSERT_EQ(state.edges.size(), 2u);
  EXPECT_TRUE(same(state.edges[0].at(0).second, Value(1))) << "ascending edge index";
  EXPECT_TRUE(same(state.edges[1].at(0).second, Value(2)));

  // A node known to the capture as gone does not resolve: the group is empty.
  f.ctx.node_keys[{f.person, Value("b")}] = std::nullopt;
  EXPECT_TRUE(std::get<EdgeGroupState>(f.capture()[0]).edges.empty());
  f.ctx.node_keys.clear();
  // A different node at the hinted index does not resolve either.
  ASSERT_TRUE(backend_remove_node(f.backend, f.b).value().has_value());
  ASSERT_EQ(
      backend_add_node(f.backend, NodeRecord{Value("other"), Value::null(), f.person, std::vector<KeyValue>{}}).value(),
      f.b);
  EXPECT_TRUE(std::get<EdgeGroupState>(f.capture()[0]).edges.empty());
  // A group missing from the context is a broken invariant.
  std::vector<GroupRecord> sink;
  EdgeGroupKey other{f.person, Value(9), f.knows, f.person, Value(9)};
  EXPECT_FALSE(capture_edge_group(sink, other, f.ctx, f.backend, *f.names, {}).ok());
}

TEST(CaptureEdgeGroupTest, EmbeddingsInFullOrAsDelta) {
  GroupFixture f;
  std::vector<RelEmbeddingStore> stores(1);
  stores[0].connection_type = "KNOWS";
  stores[0].column_key = "bio_emb";
  stores[0].vectors[f.e0] = EmbeddingVector{{0.5f, 1.5f}, 3};

  // Touched: full state even though the edge list is unchanged.
  f.ctx.embedding_touched.insert(f.key);
  auto full = f.capture(stores);
  ASSERT_EQ(full.size(), 2u);
  const auto& emb = std::get<EdgeGroupEmbeddings>(full[1]);
  EXPECT_EQ(emb.edge_count, 2u);
  ASSERT_EQ(emb.stores.size(), 1u);
  EXPECT_EQ(emb.stores[0].first, "bio");
  EXPECT_TRUE(emb.stores[0].second[0].has_value());
  EXPECT_FALSE(emb.stores[0].second[1].has_value());
  f.ctx.embedding_touched.clear();

  // A snapshot equal to the stores: a delta with equal digests, nothing changed.
  f.ctx.snapshots[f.key] = EmbeddingSnapshot{{{"bio", f.e0, EmbeddingVector{{0.5f, 1.5f}, 3}}}, {"bio"}};
  auto same_state = f.capture(stores);
  const auto& d = std::get<EdgeGroupEmbeddingDelta>(same_state.at(1));
  EXPECT_EQ(d.digest_before, d.digest_after);
  for (const auto& item : d.edges) EXPECT_EQ(item.changes.at(0).kind, EmbeddingChange::Kind::Unchanged);

  // The vector changed since the snapshot; the second edge gained one.
  stores[0].vectors[f.e0] = EmbeddingVector{{0.5f, 2.5f}, 3};
  stores[0].vectors[f.e1] = EmbeddingVector{{9.0f}, std::nullopt};
  f.ctx.snapshots[f.key].entries.emplace_back("bio", f.e1, std::nullopt);
  auto changed = f.capture(stores);
  const auto& d2 = std::get<EdgeGroupEmbeddingDelta>(changed.at(1));
  EXPECT_NE(d2.digest_before, d2.digest_after);
  EXPECT_EQ(d2.edges[0].changes[0].kind, EmbeddingChange::Kind::Set);
  EXPECT_EQ(d2.edges[0].changes[0].vector.values[1], 2.5f);
  EXPECT_EQ(d2.edges[1].changes[0].kind, EmbeddingChange::Kind::Set);

  // An edge list that differs from the image: full state again.
  ASSERT_TRUE(backend_remove_edge(f.backend, f.e1).has_value());
  EXPECT_TRUE(std::holds_alternative<EdgeGroupEmbeddings>(f.capture(stores).at(1)));

  // A column key without the suffix is a broken invariant.
  stores[0].column_key = "bio";
  std::vector<GroupRecord> sink;
  EXPECT_FALSE(capture_edge_group(sink, f.key, f.ctx, f.backend, *f.names, stores).ok());
}

TEST(CaptureEdgeGroupTest, EmbeddingTypeWithoutStores) {
  GroupFixture f;
  f.ctx.embedding_types.insert("KNOWS");
  auto records = f.capture();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(std::get<EdgeGroupEmbeddings>(records[1]).stores.empty());
}

TEST(RecordingWrapperTest, WrapRestoreAndUnwrap) {
  GraphBackend slot = GraphBackend::memory();
  ASSERT_TRUE(backend_add_node(slot, NodeRecord{Value(1), Value::null(), name_key("T"), std::vector<KeyValue>{}}).ok());
  CaptureState& state = wrap_for_capture(slot);
  EXPECT_EQ(&wrap_for_capture(slot), &state) << "a wrapped slot is not wrapped again";
  EXPECT_EQ(slot.kind(), BackendKind::Recording);
  EXPECT_EQ(state.inner->kind(), BackendKind::Memory);
  state.change_capture = true;
  hold_change_preimage(slot, 0, NodeRecord{Value(1), Value::null(), name_key("T"), std::vector<KeyValue>{}});
  ASSERT_TRUE(state.pending_image.has_value());
  ASSERT_TRUE(backend_add_node(slot, NodeRecord{Value(2), Value::null(), name_key("T"), std::vector<KeyValue>{}}).ok());
  std::optional<CaptureState> before = take_capture_snapshot(slot);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->changes.size(), 1u);
  ASSERT_TRUE(backend_add_node(slot, NodeRecord{Value(3), Value::null(), name_key("T"), std::vector<KeyValue>{}}).ok());
  ASSERT_TRUE(restore_capture(slot, std::move(before)).ok());
  EXPECT_EQ(slot.recording()->changes.size(), 1u) << "the statement's capture is discarded";
  EXPECT_TRUE(slot.recording()->captures_changes());
  // A copy starts with an empty change list and the same flags.
  GraphBackend copy = slot;
  EXPECT_TRUE(copy.recording()->changes.empty());
  EXPECT_TRUE(copy.recording()->captures_changes());
  // Durable capture holds the wrapper in place.
  slot.recording()->durable_capture = true;
  unwrap_recording(slot);
  EXPECT_EQ(slot.kind(), BackendKind::Recording);
  slot.recording()->durable_capture = false;
  ASSERT_TRUE(restore_capture(slot, std::nullopt).ok());
  EXPECT_EQ(slot.kind(), BackendKind::Memory);
  EXPECT_EQ(backend_node_count(slot), 3u);
}

}  // namespace
}  // namespace tessel::storage
