#include "graph/embeddings/hnsw_route.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/top_k.h"

namespace tessel::embeddings {

std::optional<std::vector<VectorHit>> hnsw_route_search(const EmbeddingStore& store,
                                                        std::span<const std::uint64_t> candidates, bool covers_store,
                                                        const VectorQuery& query, std::size_t k) {
  const HnswIndex* index = store.index.get();
  if (index == nullptr || query.metric == SimilarityMetric::Poincare || query.metric != index->metric) {
    return std::nullopt;
  }
  const std::size_t rows = store.slot_to_entity.size();
  if (candidates.size() < kHnswRouteMinCandidates || 2 * candidates.size() < rows) return std::nullopt;
  absl::flat_hash_set<std::uint64_t> admitted;
  if (covers_store) {
    if (rows < kHnswRouteMinCandidates) return std::nullopt;
  } else {
    admitted.reserve(candidates.size());
    std::size_t holding = 0;
    for (std::uint64_t c : candidates) {
      if (admitted.insert(c).second && store.entity_to_slot.contains(c)) ++holding;
    }
    if (holding < kHnswRouteMinCandidates || 2 * holding < rows) return std::nullopt;
  }
  auto admits = [&](std::uint64_t entity) { return covers_store || admitted.contains(entity); };

  const std::size_t wanted = std::max(k, std::min(rows, 4 * k));
  const std::size_t ef = std::max<std::size_t>(wanted, index->params.ef_search);
  TopK<float, std::uint64_t> best(k);
  std::size_t survivors = 0;
  auto take_row = [&](std::uint64_t row) {
    const std::uint64_t entity = store.slot_to_entity[static_cast<std::size_t>(row)];
    if (!admits(entity)) return;
    ++survivors;
    best.push(score_row(store, row, query), entity);
  };
  std::vector<std::pair<float, std::uint32_t>> found = hnsw_search(*index, store, query, ef);
  if (found.size() > wanted) found.resize(wanted);
  for (const auto& [distance, row] : found) {
    if (!store.dirty.contains(row)) take_row(row);
  }
  // Rows the index does not hold as they are now are scored exactly.
  for (std::uint64_t row : store.dirty) take_row(row);
  for (std::uint64_t row = std::min<std::uint64_t>(store.index_mark, rows); row < rows; ++row) take_row(row);
  if (!covers_store && survivors < k) return std::nullopt;
  std::vector<VectorHit> out;
  for (const auto& r : std::move(best).take_sorted()) out.push_back(VectorHit{r.id, r.score});
  return out;
}

}  // namespace tessel::embeddings
