/*
 * Scores a query vector against the rows of an embedding store and returns the k best hits, best
 * first. A caller turns a metric name into a metric, builds the query with its norm, then scores
 * either a list of candidate entities or the whole store. Both routes go through one row scorer,
 * which picks the formula from the query's metric and gives a larger number to a nearer row, so a
 * single top-k buffer serves the four metrics. Large inputs are split into chunks on the query
 * pool, each with its own buffer, and the partial results are merged at the end.
 */
#include "graph/embeddings/vector_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "graph/embeddings/lane_kernels.h"
#include "graph/embeddings/top_k.h"
#include "graph/parallel/query_pool.h"

namespace tessel::embeddings {
namespace {

// Rows lie back to back in one float array: with dimension 2, slot 3 is the floats at 6 and 7. The
// slot must belong to an existing row, as subspan checks no bounds.
std::span<const float> row_of(const EmbeddingStore& store, std::uint64_t slot) {
  const auto dim = static_cast<std::size_t>(store.dimension);
  return std::span<const float>(store.data).subspan(static_cast<std::size_t>(slot) * dim, dim);
}

using Best = TopK<float, std::uint64_t>;

void push_candidates(Best& best, const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                     const VectorQuery& query) {
  for (std::uint64_t entity : candidates) {
    // A candidate without a row here is passed over, so the result can hold fewer than k hits. A
    // candidate listed twice is scored and pushed twice.
    const std::optional<std::uint64_t> slot = store.entity_to_slot.slot_of(entity);
    if (!slot) continue;
    best.push(score_row(store, *slot, query), entity);
  }
}

std::vector<VectorHit> hits_of(Best&& best) {
  auto ranked = std::move(best).take_sorted();
  std::vector<VectorHit> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(VectorHit{r.id, r.score});
  return out;
}

}  // namespace

std::string_view metric_name(SimilarityMetric metric) {
  switch (metric) {
    case SimilarityMetric::Cosine: return "cosine";
    case SimilarityMetric::DotProduct: return "dot_product";
    case SimilarityMetric::Euclidean: return "euclidean";
    case SimilarityMetric::Poincare: return "poincare";
  }
  // Reached only when the enum holds a value outside its four enumerators.
  return "cosine";
}

namespace {
std::optional<SimilarityMetric> metric_of(std::string_view name) {
  if (name == "cosine") return SimilarityMetric::Cosine;
  if (name == "dot_product") return SimilarityMetric::DotProduct;
  if (name == "euclidean") return SimilarityMetric::Euclidean;
  if (name == "poincare") return SimilarityMetric::Poincare;
  return std::nullopt;
}
}  // namespace

MessageOr<SimilarityMetric> parse_metric_name(std::string_view name) {
  if (auto m = metric_of(name)) return *m;
  return fail_text(fmt::format("Unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.", name));
}

std::string merged_metric_refusal(std::string_view entity, std::string_view first_type, std::string_view other_type,
                                  std::string_view text_column, std::string_view first_metric,
                                  std::string_view other_metric) {
  return fmt::format(
      "{} embedding stores '{}.{}' (metric '{}') and '{}.{}' (metric '{}') score under different metrics, so one "
      "merged ranking would compare scores on different scales. Query the types separately, or pass metric to score "
      "every store under one.",
      entity, first_type, text_column, first_metric, other_type, text_column, other_metric);
}

// An absent name means cosine; a name that is present but unknown is an error, not a fallback.
MessageOr<SimilarityMetric> parse_store_metric(const std::optional<std::string>& name) {
  if (!name) return SimilarityMetric::Cosine;
  if (auto m = metric_of(*name)) return *m;
  return fail_text(fmt::format(
      "Embedding store uses unknown metric '{}'. Expected cosine, dot_product, euclidean, or poincare.", *name));
}

float dot_product_score(std::span<const float> a, std::span<const float> b) {
  return lane_dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

// The distance is negated so that nearer rows rank higher: a distance of 5 scores -5, below a
// distance of 2 at -2.
float euclidean_score(std::span<const float> a, std::span<const float> b) {
  return -std::sqrt(lane_squared_distance(a.data(), b.data(), std::min(a.size(), b.size())));
}

// Negated hyperbolic distance, with arcosh(x) written as log(x + sqrt(x * x - 1)). For (0, 0) and
// (0.5, 0), d2 is 0.25, du 1 and dv 0.75, so x is about 1.667, the root about 1.333, and the score
// -log(3), about -1.099.
float poincare_score(std::span<const float> a, std::span<const float> b) {
  constexpr float kFloor = 1e-7f;
  const std::size_t n = std::min(a.size(), b.size());
  const float d2 = lane_squared_distance(a.data(), b.data(), n);
  const float su = lane_dot(a.data(), a.data(), a.size());
  const float sv = lane_dot(b.data(), b.data(), b.size());
  // std::fmax takes the number when one side is NaN.
  const float du = std::fmax(1.0f - su, kFloor);
  // A vector on or outside the unit ball would make its factor zero or negative; the floor keeps
  // the divisor below positive.
  const float dv = std::fmax(1.0f - sv, kFloor);
  // Holding x at 1 or more keeps the square root's argument from going negative.
  const float x = std::fmax(1.0f, 1.0f + 2.0f * d2 / (du * dv));
  return -std::log(x + std::sqrt(x * x - 1.0f));
}

float l2_norm_of(std::span<const float> v) { return std::sqrt(lane_dot(v.data(), v.data(), v.size())); }

VectorQuery make_vector_query(std::span<const float> vector, SimilarityMetric metric) {
  return VectorQuery{vector, l2_norm_of(vector), metric};
}

float score_row(const EmbeddingStore& store, std::uint64_t slot, const VectorQuery& query) {
  const std::span<const float> row = row_of(store, slot);
  switch (query.metric) {
    case SimilarityMetric::Cosine: {
      const float denominator = query.norm * store.norms[static_cast<std::size_t>(slot)];
      // Written as a negated comparison so that a NaN denominator also scores 0, as a zero vector
      // on either side does.
      if (!(denominator > 0.0f)) return 0.0f;
      return dot_product_score(query.vector, row) / denominator;
    }
    case SimilarityMetric::DotProduct: return dot_product_score(query.vector, row);
    case SimilarityMetric::Euclidean: return euclidean_score(query.vector, row);
    case SimilarityMetric::Poincare: return poincare_score(query.vector, row);
  }
  return 0.0f;
}

std::vector<VectorHit> score_candidates(const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                                        const VectorQuery& query, std::size_t k) {
  Best best(k);
  push_candidates(best, store, candidates, query);
  return hits_of(std::move(best));
}

namespace {

// Scores items [0, n) on the query pool in chunks of max(1024, n / workers),
// `push_chunk(best, from, to)` scoring one chunk; the chunks' best are merged
// in chunk order.
template <class PushChunk>
std::vector<VectorHit> score_in_chunks(std::size_t n, std::size_t k, PushChunk push_chunk) {
  if (n == 0 || k == 0) return {};
  // At least one worker, since the count divides n below.
  const std::size_t workers = std::max<std::size_t>(1, query_worker_pool_size().value_or(current_worker_count()));
  // With 3000 items and 8 workers the chunk is 1024, giving 3 chunks, the last of 952 items. With
  // 10001 items and 4 workers it is 2500, and the rounding up adds a fifth chunk for the one item
  // left.
  const std::size_t chunk = std::max<std::size_t>(1024, n / workers);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<VectorHit>> partial(chunks);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(chunks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        const std::size_t from = c * chunk;
        Best best(k);
        push_chunk(best, from, std::min(n, from + chunk));
        // Each chunk writes only its own element of a vector sized beforehand, so the tasks need
        // no lock.
        partial[c] = hits_of(std::move(best));
      }
    });
  });
  // An item among the k best overall is also among the k best of its chunk, so merging the partial
  // lists loses nothing. Going in chunk order keeps the outcome independent of which task finished
  // first.
  Best best(k);
  for (const auto& hits : partial)
    for (const VectorHit& h : hits) best.push(h.score, h.entity);
  return hits_of(std::move(best));
}

}  // namespace

std::vector<VectorHit> score_candidates_parallel(const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                                                 const VectorQuery& query, std::size_t k) {
  return score_in_chunks(candidates.size(), k, [&](Best& best, std::size_t from, std::size_t to) {
    push_candidates(best, store, candidates.subspan(from, to - from), query);
  });
}

std::vector<VectorHit> score_every_row(const EmbeddingStore& store, const VectorQuery& query, std::size_t k) {
  const std::size_t rows = store.slot_to_entity.size();
  auto push_rows = [&](Best& best, std::size_t from, std::size_t to) {
    for (std::size_t slot = from; slot < to; ++slot)
      best.push(score_row(store, slot, query), store.slot_to_entity[slot]);
  };
  // Small stores are scored on the calling thread with one buffer, without going through the pool.
  if (rows <= kSequentialScoringLimit) {
    Best best(k);
    push_rows(best, 0, rows);
    return hits_of(std::move(best));
  }
  return score_in_chunks(rows, k, push_rows);
}

}  // namespace tessel::embeddings
