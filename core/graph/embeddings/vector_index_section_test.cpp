#include "graph/embeddings/vector_index_section.h"

#include <gtest/gtest.h>

#include "datatypes/postcard.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/top_k.h"
#include "graph/io/file/container.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/graph_sections.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"

namespace tessel::embeddings {
namespace {

NodeEmbeddingStores stores_with_index() {
  EmbeddingStore store = embedding_store_new_with_metric(2, std::string("euclidean"));
  for (std::uint64_t i = 0; i < 50; ++i) {
    const float v[2] = {static_cast<float>(i), static_cast<float>(i % 3)};
    EXPECT_TRUE(embedding_store_set(store, i, v).ok());
  }
  HnswParams params{4, 20, 8, embedding_store_len(store) ^ 0x9E3779B97F4A7C15ull};
  store.index = std::make_shared<HnswIndex>(build_hnsw_index(store, SimilarityMetric::Euclidean, params));
  mark_store_indexed(store);
  store.tracker.auto_refresh_limit = 7;
  // Two rows written after the build: one overwritten, one new.
  const float changed[2] = {3.5f, 2.0f};
  EXPECT_TRUE(embedding_store_set(store, 30, changed).ok());
  const float added[2] = {60.0f, 1.0f};
  EXPECT_TRUE(embedding_store_set(store, 50, added).ok());
  NodeEmbeddingStores stores;
  stores.emplace(std::pair<std::string, std::string>{"Doc", "body_emb"}, std::move(store));
  return stores;
}

NodeEmbeddingStores without_indexes(NodeEmbeddingStores stores) {
  for (auto& [key, store] : stores) drop_store_index(store);
  return stores;
}

// The magic and the layout version in front of the body.
constexpr std::size_t kFrame = 12;

std::vector<std::uint8_t> payload_of(const NodeEmbeddingStores& stores) {
  auto payload = encode_vector_index_payload(stores);
  EXPECT_TRUE(payload.ok());
  return payload.value();
}

// Loading reads the saved links: the same index, the same rows written
// since, the same answers; a refresh after loading folds those rows in.
TEST(VectorIndexSection, LoadingReadsTheSavedLinks) {
  const NodeEmbeddingStores saved = stores_with_index();
  NodeEmbeddingStores loaded = without_indexes(saved);
  ASSERT_TRUE(install_vector_index_payload(loaded, payload_of(saved)).ok());
  const EmbeddingStore& a = saved.begin()->second;
  EmbeddingStore& b = loaded.begin()->second;
  ASSERT_TRUE(b.index);
  EXPECT_EQ(b.tracker.auto_refresh_limit, 7u);
  EXPECT_EQ(storage::tracker_mark(b.tracker), 50u);
  EXPECT_EQ(storage::snapshot_tracker(b.tracker).dirty, storage::snapshot_tracker(a.tracker).dirty);
  EXPECT_EQ(b.index->levels, a.index->levels);
  EXPECT_EQ(b.index->level0, a.index->level0);
  EXPECT_EQ(b.index->upper_at, a.index->upper_at);
  EXPECT_EQ(b.index->upper, a.index->upper);
  EXPECT_EQ(b.index->entry, a.index->entry);
  EXPECT_EQ(b.index->max_level, a.index->max_level);
  EXPECT_EQ(b.index->level_draws, a.index->level_draws);
  EXPECT_EQ(b.index->params.seed, a.index->params.seed);
  EXPECT_EQ(b.index->params.m, a.index->params.m);
  EXPECT_EQ(b.index->params.ef_construction, a.index->params.ef_construction);
  EXPECT_EQ(b.index->params.ef_search, a.index->params.ef_search);
  EXPECT_EQ(b.index->metric, a.index->metric);
  for (float x : {0.0f, 7.5f, 23.0f, 49.0f}) {
    const float q[2] = {x, 1.0f};
    const VectorQuery query = make_vector_query(q, SimilarityMetric::Euclidean);
    EXPECT_EQ(hnsw_search(*a.index, a, query, 8), hnsw_search(*b.index, b, query, 8)) << x;
  }
  EXPECT_EQ(payload_of(loaded), payload_of(saved));
  EXPECT_EQ(embedding_store_refresh_index(b), 2u);
  EXPECT_EQ(b.index->size(), 51u);
  EXPECT_TRUE(payload_of(NodeEmbeddingStores{}).empty());
}

// The payload is framed by its magic and layout version; a frame of another
// version restores nothing and is no error, and a bare body written before
// the frame still loads.
TEST(VectorIndexSection, TheFrameNamesItsLayoutVersion) {
  const NodeEmbeddingStores saved = stores_with_index();
  const std::vector<std::uint8_t> good = payload_of(saved);
  ASSERT_GE(good.size(), kFrame);
  EXPECT_EQ(std::string(good.begin(), good.begin() + 8), "TQZVIDX1");
  EXPECT_EQ(std::vector<std::uint8_t>(good.begin() + 8, good.begin() + 12), (std::vector<std::uint8_t>{3, 0, 0, 0}));
  for (std::uint8_t version : {std::uint8_t{2}, std::uint8_t{4}}) {
    std::vector<std::uint8_t> other = good;
    other[8] = version;
    NodeEmbeddingStores stores = without_indexes(saved);
    ASSERT_TRUE(install_vector_index_payload(stores, other).ok()) << int{version};
    EXPECT_FALSE(stores.begin()->second.index) << int{version};
  }
  NodeEmbeddingStores bare = without_indexes(saved);
  ASSERT_TRUE(install_vector_index_payload(bare, std::vector<std::uint8_t>(good.begin() + kFrame, good.end())).ok());
  ASSERT_TRUE(bare.begin()->second.index);
  EXPECT_EQ(bare.begin()->second.index->level0, saved.begin()->second.index->level0);
}

// A file written when the section kept only the settings: the index is
// built again from them.
TEST(VectorIndexSection, ASettingsOnlySectionBuildsTheIndexAgain) {
  const NodeEmbeddingStores saved = stores_with_index();
  std::vector<std::uint8_t> payload;
  PostcardWriter w(payload);
  w.write_length(1);
  w.write_str("Doc");
  w.write_str("body_emb");
  w.write_str("dot_product");
  for (std::uint64_t v : {5u, 30u, 9u, 11u}) w.write_varint_u64(v);
  NodeEmbeddingStores loaded = without_indexes(saved);
  ASSERT_TRUE(install_vector_index_payload(loaded, payload).ok());
  const EmbeddingStore& b = loaded.begin()->second;
  ASSERT_TRUE(b.index);
  EXPECT_EQ(b.index->size(), 51u);
  EXPECT_EQ(b.index->metric, SimilarityMetric::DotProduct);
  EXPECT_EQ(b.index->params.m, 5u);
  EXPECT_EQ(b.index->params.ef_search, 9u);
  EXPECT_EQ(b.tracker.auto_refresh_limit, 11u);
  EXPECT_EQ(storage::tracker_mark(b.tracker), 51u);
  EXPECT_TRUE(storage::snapshot_tracker(b.tracker).dirty.empty());
}

TEST(VectorIndexSection, RefusesDamagedPayloads) {
  const NodeEmbeddingStores saved = stores_with_index();
  const std::vector<std::uint8_t> good = payload_of(saved);
  auto install = [&](const std::vector<std::uint8_t>& bytes) {
    NodeEmbeddingStores stores = without_indexes(saved);
    auto done = install_vector_index_payload(stores, bytes);
    if (!done.ok()) EXPECT_FALSE(stores.begin()->second.index) << "a refused section installed an index";
    return done;
  };
  // Every cut of the payload is refused with a message, but for a cut inside
  // the version, which names no layout this build reads: nothing is restored.
  for (std::size_t size = 0; size < good.size(); ++size) {
    auto cut = install(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
    if (size >= 8 && size < kFrame) {
      EXPECT_TRUE(cut.ok()) << size;
      continue;
    }
    ASSERT_FALSE(cut.ok()) << size;
    EXPECT_FALSE(cut.message().empty());
  }
  auto with = [&](auto change) {
    std::vector<std::uint8_t> bytes = good;
    change(bytes);
    return install(bytes);
  };
  EXPECT_FALSE(with([](auto& b) { b.push_back(0); }).ok());  // trailing byte
  // The store name's first byte: the index then names no store.
  auto missing = with([](auto& b) { b[kFrame + 6] = 'x'; });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("has no embedding store"), std::string::npos) << missing.message();
  // count, "Doc", "body_emb", m, ef_construction, ef_search, then the metric
  // code, the dimension, the node count, the levels.
  constexpr std::size_t kMetric = kFrame + 1 + 4 + 9 + 3;
  const struct {
    std::size_t at;
    std::uint8_t value;
    const char* says;
  } changes[] = {
      {kMetric, 3, "names metric code 3"},
      {kMetric + 1, 3, "has dimension 3, its store 2"},
      {kMetric + 2, 52, "holds 52 nodes, its store 51 rows"},
      {kMetric + 3, 49, "gives 49 levels for 50 nodes"},
      {kFrame + 14, 1, "settings out of range"},  // m 1
  };
  for (const auto& c : changes) {
    auto refused = with([&](auto& b) { b[c.at] = c.value; });
    ASSERT_FALSE(refused.ok()) << c.says;
    EXPECT_NE(refused.message().find(c.says), std::string::npos) << refused.message();
  }
  // Levels the bytes left hold no link lists for are refused before any room
  // is reserved for their links.
  auto towering = with([&](auto& b) {
    for (std::size_t n = 0; n < 50; ++n) b[kMetric + 4 + n] = 255;
  });
  ASSERT_FALSE(towering.ok());
  EXPECT_NE(towering.message().find("gives 12850 link lists in"), std::string::npos) << towering.message();
  // A link past the nodes, to the node itself, or repeated.
  const HnswIndex& index = *saved.begin()->second.index;
  const std::size_t first_list = kMetric + 4 + index.size() + 1 + 1;  // levels, list count, node 0's level count
  ASSERT_EQ(good[first_list - 1], index.levels[0] + 1);
  ASSERT_GE(good[first_list], 2);  // node 0 has at least two links at level 0
  for (std::uint8_t bad : {std::uint8_t{50}, std::uint8_t{0}}) {
    auto refused = with([&](auto& b) { b[first_list + 1] = bad; });
    ASSERT_FALSE(refused.ok()) << int{bad};
    EXPECT_NE(refused.message().find("unsound link"), std::string::npos) << refused.message();
  }
  auto repeated = with([&](auto& b) { b[first_list + 2] = b[first_list + 1]; });
  EXPECT_FALSE(repeated.ok());
  std::vector<std::uint8_t> poincare;
  PostcardWriter w(poincare);
  w.write_length(1);
  w.write_str("Doc");
  w.write_str("body_emb");
  w.write_str("poincare");
  for (int i = 0; i < 4; ++i) w.write_varint_u64(8);
  EXPECT_FALSE(install(poincare).ok());
}

// Any byte of the section changed to a few values: the section is refused,
// or what it installs keeps the index's invariants (every search answers,
// and a refresh folds the store's rows in).
TEST(VectorIndexSection, AChangedByteIsRefusedOrInstallsASoundIndex) {
  const NodeEmbeddingStores saved = stores_with_index();
  const std::vector<std::uint8_t> good = payload_of(saved);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> bytes = good;
      bytes[at] = value;
      NodeEmbeddingStores stores = without_indexes(saved);
      if (!install_vector_index_payload(stores, bytes).ok()) continue;
      EmbeddingStore& store = stores.begin()->second;
      if (at >= 8 && at < kFrame && !store.index) continue;  // another layout version: nothing restored
      ASSERT_TRUE(store.index);
      const HnswIndex& index = *store.index;
      ASSERT_LE(index.size(), store.slot_to_entity.size());
      for (std::uint32_t n = 0; n < index.size(); ++n)
        for (std::uint8_t level = 0; level <= index.levels[n]; ++level)
          for (std::uint32_t link : hnsw_links(index, n, level)) {
            ASSERT_LT(link, index.size()) << at;
            ASSERT_GE(index.levels[link], level) << at;
          }
      const float q[2] = {10.0f, 1.0f};
      EXPECT_EQ(hnsw_search(index, store, make_vector_query(q, index.metric), 8).empty(), index.size() == 0) << at;
      embedding_store_refresh_index(store);
      if (store.index) EXPECT_EQ(store.index->size(), store.slot_to_entity.size()) << at;
    }
  }
}

TEST(VectorIndexSection, ASectionThisBuildKeepsNothingOfIsDroppedWithADiagnostic) {
  using namespace graph_file;
  DirGraph g = DirGraph::create();
  ContainerPieces pieces = encode_container(g).value();
  pieces.optional_sections[7] = compress_section("relationship text index records").value();
  metadata::FileMetadata meta = metadata::read_file_metadata_json(pieces.head).value();
  meta.edge_text_index_compressed_size = pieces.optional_sections[7].size();
  meta.section_digests["edge_text_index"] = section_crc32(pieces.optional_sections[7]);
  pieces.head = metadata::write_file_metadata_head(meta);
  auto loaded = load_graph_bytes(assemble_container(pieces).value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const auto& diagnostics = (*loaded->graph).diagnostics;
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].kind, "index_section_dropped");
  EXPECT_EQ(diagnostics[0].source, "edge_text_index");
}

TEST(TopK, KeepsTheFirstAmongEqualScoresAndOrdersNaNAboveInfinity) {
  TopK<float, std::uint64_t> best(2);
  best.push(1.0f, 5);
  best.push(1.0f, 3);
  best.push(1.0f, 1);  // equal to the worst of a full buffer: not taken
  best.push(std::numeric_limits<float>::quiet_NaN(), 9);
  auto ranked = std::move(best).take_sorted();
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, 9u);
  EXPECT_EQ(ranked[1].id, 3u);
  EXPECT_LT(total_order_key(-0.0f), total_order_key(0.0f));
}

}  // namespace
}  // namespace tessel::embeddings
