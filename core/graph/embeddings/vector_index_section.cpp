#include "graph/embeddings/vector_index_section.h"

#include <memory>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "graph/embeddings/hnsw.h"

namespace tessel::embeddings {

std::vector<std::uint8_t> encode_vector_index_payload(const NodeEmbeddingStores& stores) {
  std::vector<std::uint8_t> out;
  std::size_t count = 0;
  for (const auto& [key, store] : stores) count += store.index ? 1 : 0;
  if (count == 0) return out;
  PostcardWriter w(out);
  w.write_length(count);
  for (const auto& [key, store] : stores) {
    if (!store.index) continue;
    const HnswParams& p = store.index->params;
    w.write_str(key.first);
    w.write_str(key.second);
    w.write_str(metric_name(store.index->metric));
    w.write_varint_u64(p.m);
    w.write_varint_u64(p.ef_construction);
    w.write_varint_u64(p.ef_search);
    w.write_varint_u64(store.auto_refresh_limit);
  }
  return out;
}

MessageOr<void> install_vector_index_payload(NodeEmbeddingStores& stores, std::span<const std::uint8_t> payload) {
  PostcardReader r(payload);
  const std::size_t count = TESSEL_TRY_MSG(r.read_length(8));
  struct Entry {
    std::pair<std::string, std::string> key;
    SimilarityMetric metric;
    HnswParams params;
    std::uint64_t auto_refresh_limit;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    Entry e;
    e.key.first = std::string(TESSEL_TRY_MSG(r.read_str()));
    e.key.second = std::string(TESSEL_TRY_MSG(r.read_str()));
    const std::string metric(TESSEL_TRY_MSG(r.read_str()));
    auto parsed = parse_metric_name(metric);
    if (!parsed.ok() || *parsed == SimilarityMetric::Poincare)
      return fail_text(fmt::format("index of ({}, {}) names metric '{}'", e.key.first, e.key.second, metric));
    e.metric = *parsed;
    const std::uint64_t m = TESSEL_TRY_MSG(r.read_varint_u64());
    const std::uint64_t ef_construction = TESSEL_TRY_MSG(r.read_varint_u64());
    const std::uint64_t ef_search = TESSEL_TRY_MSG(r.read_varint_u64());
    e.auto_refresh_limit = TESSEL_TRY_MSG(r.read_varint_u64());
    if (m < 2 || m > kMaxHnswM || ef_construction == 0 || ef_construction > (1u << 24) || ef_search == 0 ||
        ef_search > (1u << 24))
      return fail_text(fmt::format("index of ({}, {}) has settings out of range", e.key.first, e.key.second));
    e.params = HnswParams{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(ef_construction),
                          static_cast<std::uint32_t>(ef_search), 0};
    auto store = stores.find(e.key);
    if (store == stores.end())
      return fail_text(fmt::format("index of ({}, {}) has no embedding store", e.key.first, e.key.second));
    if (store->second.dimension == 0)
      return fail_text(fmt::format("index of ({}, {}) over a store of dimension 0", e.key.first, e.key.second));
    entries.push_back(std::move(e));
  }
  TESSEL_TRY_MSG(r.expect_end());
  for (Entry& e : entries) {
    EmbeddingStore& store = stores.at(e.key);
    e.params.seed = embedding_store_len(store) ^ 0x9E3779B97F4A7C15ull;
    store.index = std::make_shared<const HnswIndex>(build_hnsw_index(store, e.metric, e.params));
    store.index_mark = embedding_store_len(store);
    store.dirty.clear();
    store.auto_refresh_limit = e.auto_refresh_limit;
  }
  return {};
}

}  // namespace tessel::embeddings
