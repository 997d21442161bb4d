// The HNSW search route: answers a top-k vector search from the store's index
// when the route's conditions hold, and declines (none) otherwise, in which
// case the caller scores exactly.
//
// Conditions: an index whose metric is the query's (never poincaré); at
// least 400 candidates and twice the candidates at least the store's rows;
// when the candidates do not cover the store, at least 400 of them hold a
// vector and twice that is at least the store's rows (else the store itself
// holds at least 400 rows). The index is asked for k' = max(k, min(rows, 4k))
// rows with breadth max(k', ef_search); outstanding rows are scored exactly
// beside it; every survivor is re-scored exactly. With a candidate filter,
// fewer than k survivors decline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/vector_scoring.h"

namespace tessel::embeddings {

inline constexpr std::size_t kHnswRouteMinCandidates = 400;

std::optional<std::vector<VectorHit>> hnsw_route_search(const EmbeddingStore& store,
                                                        std::span<const std::uint64_t> candidates, bool covers_store,
                                                        const VectorQuery& query, std::size_t k);

}  // namespace tessel::embeddings
