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
  store.index = std::make_shared<const HnswIndex>(build_hnsw_index(store, SimilarityMetric::Euclidean, params));
  store.index_mark = embedding_store_len(store);
  store.auto_refresh_limit = 7;
  NodeEmbeddingStores stores;
  stores.emplace(std::pair<std::string, std::string>{"Doc", "body_emb"}, std::move(store));
  return stores;
}

// The index is built again on load, on the query pool: its parameters and
// the nodes' levels (drawn from the seed) are the saved ones, and it finds
// the same nearest rows; the links may differ with the workers' order.
TEST(VectorIndexSection, LoadingBuildsTheIndexAgain) {
  const NodeEmbeddingStores saved = stores_with_index();
  const std::vector<std::uint8_t> payload = encode_vector_index_payload(saved);
  NodeEmbeddingStores loaded = saved;
  for (auto& [key, store] : loaded) drop_store_index(store);
  ASSERT_TRUE(install_vector_index_payload(loaded, payload).ok());
  const EmbeddingStore& a = saved.begin()->second;
  const EmbeddingStore& b = loaded.begin()->second;
  ASSERT_TRUE(b.index);
  EXPECT_EQ(b.auto_refresh_limit, 7u);
  EXPECT_EQ(b.index->levels, a.index->levels);
  EXPECT_EQ(b.index->max_level, a.index->max_level);
  EXPECT_EQ(b.index->params.m, a.index->params.m);
  EXPECT_EQ(b.index->params.ef_search, a.index->params.ef_search);
  for (float x : {0.0f, 7.5f, 23.0f, 49.0f}) {
    const float q[2] = {x, 1.0f};
    const VectorQuery query = make_vector_query(q, SimilarityMetric::Euclidean);
    auto near_a = hnsw_search(*a.index, a, query, 8);
    auto near_b = hnsw_search(*b.index, b, query, 8);
    ASSERT_FALSE(near_a.empty());
    ASSERT_FALSE(near_b.empty());
    EXPECT_EQ(near_a.front().first, near_b.front().first) << x;
  }
  EXPECT_TRUE(encode_vector_index_payload(NodeEmbeddingStores{}).empty());
}

TEST(VectorIndexSection, RefusesDamagedPayloads) {
  const NodeEmbeddingStores saved = stores_with_index();
  const std::vector<std::uint8_t> good = encode_vector_index_payload(saved);
  auto with = [&](auto change) {
    std::vector<std::uint8_t> bytes = good;
    change(bytes);
    NodeEmbeddingStores stores = saved;
    return install_vector_index_payload(stores, bytes);
  };
  EXPECT_FALSE(with([](auto& b) { b.push_back(0); }).ok());  // trailing byte
  EXPECT_FALSE(with([](auto& b) { b.pop_back(); }).ok());    // truncated
  // The store name's first byte: the index then names no store.
  auto missing = with([](auto& b) { b[6] = 'x'; });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("has no embedding store"), std::string::npos) << missing.message();
  std::vector<std::uint8_t> poincare;
  PostcardWriter w(poincare);
  w.write_length(1);
  w.write_str("Doc");
  w.write_str("body_emb");
  w.write_str("poincare");
  for (int i = 0; i < 4; ++i) w.write_varint_u64(8);
  NodeEmbeddingStores stores = saved;
  EXPECT_FALSE(install_vector_index_payload(stores, poincare).ok());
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
