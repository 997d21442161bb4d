/*
 * Runs top-k vector searches through a store's HNSW index and covers the rows the index does not
 * hold as they are now. Each search works from one tracker snapshot: rows it marks dirty are
 * dropped from the index's finds and then added from the tracker's own list. The unmasked route
 * re-scores every survivor and returns finished hits, or none when a condition fails. The masked
 * route returns unscored rows, or the reason it stopped.
 */
#include "graph/embeddings/hnsw_route.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/top_k.h"
#include "graph/storage/disk/disk_adjacency.h"

namespace tessel::embeddings {

std::optional<std::vector<VectorHit>> hnsw_route_search(const EmbeddingStore& store,
                                                        std::span<const std::uint64_t> candidates, bool covers_store,
                                                        const VectorQuery& query, std::size_t k) {
  const HnswIndex* index = store.index.get();
  if (index == nullptr || query.metric == SimilarityMetric::Poincare || query.metric != index->metric) {
    return std::nullopt;
  }
  const std::size_t rows = store.slot_to_entity.size();
  // The tracker is read once per search, under its lock: what the index
  // does not hold as it is now, and whether that is past its
  // auto_refresh_limit (then the index waits for an explicit refresh, and
  // the search is exact).
  const storage::TrackerSnapshot tracked = storage::snapshot_tracker(store.tracker);
  const std::uint64_t bound = std::min<std::uint64_t>(rows, UINT32_MAX);
  // Counts changed rows plus rows from the mark on: 2000 rows, a mark of 1900 and 5 dirty rows
  // give 105. The comparison keeps the unsigned subtraction from wrapping when the mark is past
  // the bound.
  const std::uint64_t outstanding = tracked.dirty.size() + (bound > tracked.mark ? bound - tracked.mark : 0);
  if (outstanding > store.tracker.auto_refresh_limit) return std::nullopt;
  if (candidates.size() < kHnswRouteMinCandidates || 2 * candidates.size() < rows) return std::nullopt;
  absl::flat_hash_set<std::uint64_t> admitted;
  if (covers_store) {
    if (rows < kHnswRouteMinCandidates) return std::nullopt;
  } else {
    admitted.reserve(candidates.size());
    std::size_t holding = 0;
    for (std::uint64_t c : candidates) {
      // A repeated candidate counts once and an entity without a vector does not count, so
      // candidates 7, 7, 9 with only 7 stored give a holding of 1.
      if (admitted.insert(c).second && store.entity_to_slot.contains(c)) ++holding;
    }
    if (holding < kHnswRouteMinCandidates || 2 * holding < rows) return std::nullopt;
  }
  auto admits = [&](std::uint64_t entity) { return covers_store || admitted.contains(entity); };

  // Asks for more than k because the dirty check and the candidate filter drop finds afterwards.
  // With k 10, 2000 rows and ef_search 64, wanted is 40 and ef 64; the finds come nearest first,
  // so the cut to 40 keeps the nearest.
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
    // Dirty rows are scored in the next loop; taking them here too would push the same entity
    // twice.
    if (!is_dirty(tracked, row)) take_row(row);
  }
  // Rows the index does not hold as they are now are scored exactly.
  for (std::uint32_t row : tracked.dirty)
    if (row < rows) take_row(row);
  for (std::uint64_t row = std::min<std::uint64_t>(tracked.mark, rows); row < rows; ++row) take_row(row);
  // Under a filter, too few survivors may mean that admitted rows lie outside the finds, so the
  // short answer is not returned.
  if (!covers_store && survivors < k) return std::nullopt;
  std::vector<VectorHit> out;
  for (const auto& r : std::move(best).take_sorted()) out.push_back(VectorHit{r.id, r.score});
  return out;
}

std::uint64_t masked_search_threshold() {
  return disk::unsigned_decimal_env("TESSEL_TEMPORAL_VECTOR_EXACT_MAX").value_or(1500);
}

bool masked_search_worthwhile(std::uint64_t admitted, std::uint64_t vectors) {
  // The square of a 64-bit count needs 128 bits, and the clamp below keeps a huge quotient from
  // being truncated to a small one. For 3872 admitted of 10000, 14992384 / 10000 rounds up to
  // 1500.
  const unsigned __int128 n = std::max<std::uint64_t>(vectors, 1);
  const unsigned __int128 c = (static_cast<unsigned __int128>(admitted) * admitted + n - 1) / n;
  const std::uint64_t ceiling = c > std::numeric_limits<std::uint64_t>::max()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(c);
  return ceiling >= masked_search_threshold();
}

Result<MaskedSearch> masked_hnsw_search(const EmbeddingStore& store, const VectorQuery& query, std::uint64_t k,
                                        std::uint64_t admitted, const VectorSlotFilter& filter) {
  const HnswIndex& index = *store.index;
  const std::uint64_t rows = store.slot_to_entity.size();
  const std::uint64_t wanted = std::min({k, admitted, rows});
  MaskedSearch out;
  if (wanted == 0) return out;
  // Rows the index does not hold as they are now: the admitted ones are
  // scored beside its finds.
  std::vector<std::uint64_t> outstanding;
  const storage::TrackerSnapshot tracked = storage::snapshot_tracker(store.tracker);
  for (std::uint32_t row : tracked.dirty)
    if (row < rows && TESSEL_TRY(vector_slot_visibility(filter, static_cast<std::size_t>(row))))
      outstanding.push_back(row);
  for (std::uint64_t row = std::min<std::uint64_t>(tracked.mark, rows); row < rows; ++row)
    if (TESSEL_TRY(vector_slot_visibility(filter, static_cast<std::size_t>(row)))) outstanding.push_back(row);
  std::sort(outstanding.begin(), outstanding.end());

  bool failed = false;
  // The callback can only answer yes or no, so a filter error is kept in the flag. It is checked
  // before the search result, since otherwise the error could pass for a visit limit.
  auto admits = [&](std::uint32_t row) {
    if (row >= rows || is_dirty(tracked, row)) return false;
    Result<bool> seen = vector_slot_visibility(filter, row);
    if (!seen.ok()) {
      failed = true;
      return false;
    }
    return *seen;
  };
  const std::size_t breadth = static_cast<std::size_t>(
      std::max<std::uint64_t>(index.params.ef_search, std::min<std::uint64_t>(rows, 4 * wanted)));
  // With 20 admitted of 2000 rows the budget is 20 + 250 = 270 visits.
  const std::uint64_t budget = admitted + rows / 8;
  auto found = hnsw_search_filtered(index, store, query, breadth, breadth, admits, budget);
  if (failed) return GraphError::internal("a vector slot past the store's entity list", TESSEL_HERE);
  if (!found) {
    out.stop = MaskedSearch::Stop::VisitLimit;
    return out;
  }
  if (found->size() + outstanding.size() < wanted) {
    out.stop = MaskedSearch::Stop::Unreached;
    return out;
  }
  out.rows.reserve(found->size() + outstanding.size());
  for (const auto& [distance, row] : *found) out.rows.push_back(row);
  // The finds are ordered by distance but these rows by number, so the whole list is not ranked
  // and may exceed k.
  out.rows.insert(out.rows.end(), outstanding.begin(), outstanding.end());
  return out;
}

}  // namespace tessel::embeddings
