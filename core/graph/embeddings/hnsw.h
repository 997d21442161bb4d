// HnswIndex: a hierarchical navigable small-world graph over the rows of one
// embedding store. Row r is node r. Each node has a level drawn from a
// geometric distribution (factor 1 / ln m, from a seeded generator, so the
// levels are reproducible); level 0 keeps up to 2m links per node, the upper
// levels up to m. Links are chosen by the neighbour heuristic that keeps
// pruned candidates to fill up (hnsw_select_neighbours). The query pool's
// workers insert the nodes side by side, so the links depend on the order
// they happen to take; a build on one worker is reproducible.
//
// Distances are the negated scores of the index's metric (poincaré is never
// indexed), so smaller is closer whatever the metric.
//
// Invariant: an index is immutable once built; it holds the store's rows as
// they were when it was built (see EmbeddingStore).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/vector_scoring.h"

namespace tessel::embeddings {

// Links per node and level at the most: level 0 takes 2m + 1 words per node
// up front, so a larger m (from a caller or a file) would allocate without
// bound. A build asking for more uses this.
inline constexpr std::uint32_t kMaxHnswM = 256;

struct HnswParams {
  std::uint32_t m = 16;
  std::uint32_t ef_construction = 200;
  std::uint32_t ef_search = 64;
  std::uint64_t seed = 0;
};

struct HnswIndex {
  SimilarityMetric metric = SimilarityMetric::Cosine;
  std::uint64_t dimension = 0;
  HnswParams params;
  std::uint32_t entry = 0;
  std::uint8_t max_level = 0;
  std::vector<std::uint8_t> levels;  // per node
  // Level 0: per node a count and up to 2m links, `level0_stride` words each.
  std::vector<std::uint32_t> level0;
  std::uint32_t level0_stride = 0;
  // Levels above 0: per node, `levels[n]` runs of a count and up to m links.
  std::vector<std::vector<std::uint32_t>> upper;
  std::size_t size() const { return levels.size(); }
};

// "HNSW option 'm' must be at least 2" and the like.
MessageOr<void> check_hnsw_params(const HnswParams& params);

// Builds an index over every row of the store on the query pool. The store's
// norms must be current. REQUIRES: metric is not poincaré.
HnswIndex build_hnsw_index(const EmbeddingStore& store, SimilarityMetric metric, const HnswParams& params);

// The rows nearest the query (at most ef of them), nearest first, with their
// distances.
std::vector<std::pair<float, std::uint32_t>> hnsw_search(const HnswIndex& index, const EmbeddingStore& store,
                                                         const VectorQuery& query, std::size_t ef);

// The neighbour heuristic: candidates other than `base`, nearest first; one
// is kept when it is closer to `base` than to every one kept before it; the
// set-aside ones fill up to `n` in order.
std::vector<std::uint32_t> hnsw_select_neighbours(const HnswIndex& index, const EmbeddingStore& store,
                                                  std::uint32_t base,
                                                  std::vector<std::pair<float, std::uint32_t>> candidates,
                                                  std::size_t n);

}  // namespace tessel::embeddings
