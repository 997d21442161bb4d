// libFuzzer target: any bytes as the graph file's vector index section (over
// a small store) or as text for the text index. The section must install its
// indexes or be refused with a message; an installed index must answer a
// search, and a refresh must fold new rows into it.
// The text index must keep its invariants through upserts, removals and
// queries of arbitrary (also ill-formed UTF-8) text.
//
// The first byte picks the reader, modulo 2: 0 the vector index section,
// 1 the text index. Run it as
//   build/fuzz/core/fuzz/search_index_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/text_index/text_index.h"
#include "graph/embeddings/vector_index_section.h"

namespace {

using namespace tessel;

void read_vector_indexes(std::span<const std::uint8_t> bytes) {
  NodeEmbeddingStores stores;
  embeddings::EmbeddingStore store = embeddings::embedding_store_new_with_metric(2, std::nullopt);
  for (std::uint64_t i = 0; i < 40; ++i) {
    const float v[2] = {static_cast<float>(i % 7), static_cast<float>(i % 5) - 2.0f};
    (void)embeddings::embedding_store_set(store, i, v);
  }
  stores.emplace(std::pair<std::string, std::string>{"Doc", "body_emb"}, std::move(store));
  if (!embeddings::install_vector_index_payload(stores, bytes).ok()) return;
  const embeddings::EmbeddingStore& built = stores.begin()->second;
  if (!built.index) return;
  const float q[2] = {1.0f, 1.0f};
  auto found = embeddings::hnsw_search(*built.index, built, embeddings::make_vector_query(q, built.index->metric), 10);
  if (found.empty() != (built.index->size() == 0) || found.size() > 40) std::abort();
  embeddings::EmbeddingStore grown = built;
  const float v[2] = {0.5f, -0.5f};
  (void)embeddings::embedding_store_set(grown, 0, v);
  (void)embeddings::embedding_store_set(grown, 99, v);
  if (embeddings::embedding_store_refresh_index(grown) > 0 && outstanding_rows(grown) != 0) std::abort();
}

void use_text_index(std::string_view text) {
  text_index::TextIndex index;
  // Cut the input into a few documents and a query.
  const std::size_t third = text.size() / 3;
  text_index::upsert_document(index, 0, text.substr(0, third));
  text_index::upsert_document(index, 1, text.substr(third, third));
  text_index::upsert_document(index, 2, text);
  text_index::upsert_document(index, 0, text.substr(2 * third));
  if (text_index::self_check(index)) std::abort();
  const auto query = text_index::prepare_query(index, text.substr(third / 2, third));
  const auto hits = text_index::top_k(index, query, 2);
  if (hits.size() > 2) std::abort();
  text_index::remove_document(index, 1);
  if (text_index::self_check(index)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_vector_indexes(rest);
  } else {
    use_text_index(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
