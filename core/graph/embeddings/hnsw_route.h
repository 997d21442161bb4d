// The HNSW search route: answers a top-k vector search from the store's index
// when the route's conditions hold, and declines (none) otherwise, in which
// case the caller scores exactly.
//
// Conditions: an index whose metric is the query's (never poincaré); no
// more outstanding rows than the store's auto_refresh_limit; at least 400
// candidates and twice the candidates at least the store's rows;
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

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/embeddings/vector_slot_filter.h"

namespace tessel::embeddings {

inline constexpr std::size_t kHnswRouteMinCandidates = 400;

std::optional<std::vector<VectorHit>> hnsw_route_search(const EmbeddingStore& store,
                                                        std::span<const std::uint64_t> candidates, bool covers_store,
                                                        const VectorQuery& query, std::size_t k);

struct HnswIndex;

// The rows nearest the query that `admits` accepts (at most k of them),
// nearest first. Refused rows still route the search on level 0; breadth ef
// counts accepted rows only. None when more than `visit_budget` rows would
// be visited: a scan of the accepted rows is then the cheaper answer.
std::optional<std::vector<std::pair<float, std::uint32_t>>> hnsw_search_filtered(
    const HnswIndex& index, const EmbeddingStore& store, const VectorQuery& query, std::size_t k, std::size_t ef,
    absl::FunctionRef<bool(std::uint32_t)> admits, std::uint64_t visit_budget);

// The masked route: a top-k over the admitted entities of a store (a
// valid-time read's visible nodes) asks the index for admitted rows only when
// ceil(m^2 / max(n, 1)) reaches TESSEL_TEMPORAL_VECTOR_EXACT_MAX (read on
// every call as an unsigned decimal with an optional leading "+", else 1500)
// for m admitted entities and n vectors; a smaller admitted set is cheaper to
// score exactly.
std::uint64_t masked_search_threshold();
bool masked_search_worthwhile(std::uint64_t admitted, std::uint64_t vectors);

// What the masked index search found: the admitted rows nearest the query
// (the index's finds, then the admitted rows it does not hold as they are
// now), or why it stopped: it visited more rows than scanning the admitted
// ones would score, or it reached fewer admitted rows than min(k, admitted).
struct MaskedSearch {
  enum class Stop { None, VisitLimit, Unreached };
  Stop stop = Stop::None;
  std::vector<std::uint64_t> rows;
};
// REQUIRES: the store has an index of the query's metric. Breadth
// max(ef_search, 4k) over admitted rows; visit budget admitted + n / 8.
Result<MaskedSearch> masked_hnsw_search(const EmbeddingStore& store, const VectorQuery& query, std::uint64_t k,
                                        std::uint64_t admitted, const VectorSlotFilter& filter);

}  // namespace tessel::embeddings
