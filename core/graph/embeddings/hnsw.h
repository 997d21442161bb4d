// HnswIndex: a hierarchical navigable small-world graph over the rows of one
// embedding store. Row r is node r. Each node has a level drawn from a
// geometric distribution (factor 1 / ln m) that depends only on the seed and
// the node's number, so a build and a later insert draw the same level for a
// row; level 0 keeps up to 2m links per node, the upper levels up to m.
// Links are chosen by the neighbour heuristic that keeps pruned candidates
// to fill up (hnsw_select_neighbours). The query pool's workers insert the
// nodes side by side, so the links depend on the order they happen to take;
// a build on one worker is reproducible.
//
// After the build the index grows one row at a time (hnsw_insert, which
// takes the next row) and links a row again after its vector changed
// (hnsw_relink); it never removes a row.
//
// Distances are the negated scores of the index's metric (poincaré is never
// indexed), so smaller is closer whatever the metric.
//
// Invariants: levels, upper_at and level0 hold one entry per node, and
// level_draws equals the node count; an index with nodes has its entry
// point below the count at level max_level, an empty one has max_level 0.
// Every link names another node below the count at most once. An index
// shared between stores is never changed: a store copies it first.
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
  // Levels above 0: node n's `levels[n]` runs of a count and up to m links
  // lie back to back in `upper` from word `upper_at[n]` on (one array for
  // every node, not a list per node: most nodes have no level above 0).
  std::vector<std::uint64_t> upper_at;
  std::vector<std::uint32_t> upper;
  std::uint64_t level_draws = 0;  // levels drawn so far: the next node's draw number
  std::size_t size() const { return levels.size(); }
};

// The level of draw number `draw` (the node's number) under `seed`.
std::uint8_t hnsw_level(std::uint64_t seed, std::uint64_t draw, std::uint32_t m);

// Node n's links at `level`. REQUIRES: n < size(), level <= levels[n].
std::span<const std::uint32_t> hnsw_links(const HnswIndex& index, std::uint32_t n, std::uint8_t level);
// Appends a node of the given level with no links (the draw is the caller's).
void hnsw_append_node(HnswIndex& index, std::uint8_t level);
// Replaces node n's links at `level`. REQUIRES: at most 2m links at level 0,
// m above.
void hnsw_replace_links(HnswIndex& index, std::uint32_t n, std::uint8_t level, std::span<const std::uint32_t> links);
// An index of no nodes with the given settings.
HnswIndex hnsw_empty_index(SimilarityMetric metric, std::uint64_t dimension, const HnswParams& params);

// "HNSW option 'm' must be at least 2" and the like.
MessageOr<void> check_hnsw_params(const HnswParams& params);

// Builds an index over every row of the store on the query pool. The store's
// norms must be current. REQUIRES: metric is not poincaré.
HnswIndex build_hnsw_index(const EmbeddingStore& store, SimilarityMetric metric, const HnswParams& params);

// Gives every node but the entry point a level-0 link from another node: a
// node no list names is linked afresh, and one still unnamed then takes the
// place of its nearest neighbour's farthest link to a node other lists also
// name. A parallel build ends with it.
void hnsw_link_unreached(HnswIndex& index, const EmbeddingStore& store);

// Takes the store's next row (`slot` must be the index's size) into the
// index: draws its level and links it. A refusal names the first failed
// check and changes nothing.
MessageOr<void> hnsw_insert(HnswIndex& index, std::uint64_t slot, const EmbeddingStore& store);
// Links row `slot` again after its vector changed: its own lists are chosen
// afresh, the links other rows hold to it stay. A refusal changes nothing.
MessageOr<void> hnsw_relink(HnswIndex& index, std::uint64_t slot, const EmbeddingStore& store);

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
