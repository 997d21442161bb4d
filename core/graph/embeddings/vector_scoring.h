// Vector similarity: the metrics, the one definition of each score, and exact
// top-k scoring over a store's slots, sequential or on the query pool.
//
// Every score grows with similarity: cosine and dot product are returned as
// they are, the euclidean and poincaré distances negated. Arithmetic is in
// 32-bit floats over n = min(len a, len b) coordinates, summed in eight
// interleaved lanes and then the remainder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/embeddings/embedding_store.h"

namespace tessel::embeddings {

enum class SimilarityMetric : std::uint8_t { Cosine, DotProduct, Euclidean, Poincare };

std::string_view metric_name(SimilarityMetric metric);
// A metric a caller names: exactly "cosine", "dot_product", "euclidean" or
// "poincare"; else "Unknown metric '{}'. Use 'cosine', 'dot_product',
// 'euclidean', or 'poincare'."
MessageOr<SimilarityMetric> parse_metric_name(std::string_view name);
// A store's recorded metric (absent reads as cosine).
MessageOr<SimilarityMetric> parse_store_metric(const std::optional<std::string>& name);
// The refusal of one ranking merged over stores that score under different
// metrics: the entity word ("Node" or "Relationship"), the first store's
// type and the differing one's, the text column, then the two metrics.
std::string merged_metric_refusal(std::string_view entity, std::string_view first_type, std::string_view other_type,
                                  std::string_view text_column, std::string_view first_metric,
                                  std::string_view other_metric);

float dot_product_score(std::span<const float> a, std::span<const float> b);
float euclidean_score(std::span<const float> a, std::span<const float> b);
float poincare_score(std::span<const float> a, std::span<const float> b);
float l2_norm_of(std::span<const float> v);

// One query as the scorer uses it: the vector, its norm (cosine) and the metric.
struct VectorQuery {
  std::span<const float> vector;
  float norm = 0.0f;
  SimilarityMetric metric = SimilarityMetric::Cosine;
};
VectorQuery make_vector_query(std::span<const float> vector, SimilarityMetric metric);

// The score of the store's row `slot`; cosine divides by the cached norm and
// is 0 when the norms' product is not positive.
float score_row(const EmbeddingStore& store, std::uint64_t slot, const VectorQuery& query);

// One ranked answer of a vector search: the entity (a node or relationship
// slot) and its score.
struct VectorHit {
  std::uint64_t entity = 0;
  float score = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// Scores each candidate entity that holds a vector in the store and keeps the
// best k, best first. Entities without a vector are passed over.
std::vector<VectorHit> score_candidates(const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                                        const VectorQuery& query, std::size_t k);
// The same on the query pool, in chunks of max(1024, n / workers) merged in
// chunk order.
std::vector<VectorHit> score_candidates_parallel(const EmbeddingStore& store, std::span<const std::uint64_t> candidates,
                                                 const VectorQuery& query, std::size_t k);
// Every row of the store, in slot order (the same best as scoring the
// entities in that order); on the query pool above the limit below.
std::vector<VectorHit> score_every_row(const EmbeddingStore& store, const VectorQuery& query, std::size_t k);
// Above this many candidates scoring runs on the query pool.
inline constexpr std::size_t kSequentialScoringLimit = 10000;

}  // namespace tessel::embeddings
