// The relationship vector search: ranks the vectors of the relationship
// stores of one text column (all of them, or those of the named types)
// against a query vector and merges them into one top k; each store answers
// through its HNSW index when the route allows, else exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/vector_scoring.h"

namespace tessel::embeddings {

struct RelationshipSearchOptions {
  std::optional<std::string> metric;  // absent: the stores' own
  std::uint64_t top_k = 10;
  bool exact = false;          // true forbids the index
  bool for_procedure = false;  // hints word their advice for a Cypher procedure
};

struct RelationshipVectorHit {
  storage::EdgeIndex slot = 0;
  std::string relationship_type;
  float score = 0.0f;
  bool hnsw = false;  // the store's index answered
};

// Best score first; equal scores by relationship type name, then slot.
// `types` absent: every relationship store of the column. `caller` heads the
// messages of an invalid query ("Invalid relationship embedding query: …").
MessageOr<std::vector<RelationshipVectorHit>> search_relationship_vectors(
    const DirGraph& g, const std::optional<std::vector<std::string>>& types, std::string_view text_column,
    std::span<const float> query, const RelationshipSearchOptions& options);

// ---- several query vectors over the same stores ----------------------------

// The stores a search ranks and the metric it scores them by, checked
// against one query vector: every refusal of search_relationship_vectors, in
// its order. `options.top_k` is not read.
struct RelationshipSearchPlan {
  std::vector<std::pair<std::string, const EmbeddingStore*>> stores;  // by type name
  SimilarityMetric metric = SimilarityMetric::Cosine;
  bool exact = false;
};
MessageOr<RelationshipSearchPlan> plan_relationship_search(const DirGraph& g,
                                                           const std::optional<std::vector<std::string>>& types,
                                                           std::string_view text_column, std::span<const float> query,
                                                           const RelationshipSearchOptions& options);

// One query of a search: its vector and how many hits it wants.
struct RelationshipSearchQuery {
  std::span<const float> vector;
  std::uint64_t top_k = 10;
};
// Each query's hits over the plan's stores, in query order, as
// search_relationship_vectors gives them for that query alone, except that
// a store answers every query by one route (see below).
std::vector<std::vector<RelationshipVectorHit>> run_relationship_searches(
    const RelationshipSearchPlan& plan, std::span<const RelationshipSearchQuery> queries);

// One query's answer from one store: its best hits, best first, and the
// route taken, "hnsw" (the store's index) or "exact".
struct RelationshipQueryAnswer {
  std::vector<VectorHit> hits;
  std::string_view route;
};
// One query over one store: through its index when the index may answer
// (an index of the query's metric over at least 400 rows) and exact search
// is not forced, else every row scored.
RelationshipQueryAnswer search_relationship_store(const EmbeddingStore& store, const VectorQuery& query, std::size_t k,
                                                  bool exact);
using RelationshipStoreSearch = RelationshipQueryAnswer (*)(const EmbeddingStore&, const VectorQuery&, std::size_t,
                                                            bool exact);

// The queries over one store, each searched in order by `search`. When the
// queries did not all take the same route, every answer is dropped and
// every query searched again with exact search forced: one statement
// reports one route per store.
struct StoreQuery {
  VectorQuery query;
  std::size_t k = 0;
};
std::vector<RelationshipQueryAnswer> search_relationship_queries(
    const EmbeddingStore& store, std::span<const StoreQuery> queries, bool exact,
    RelationshipStoreSearch search = &search_relationship_store);

// " {} embedding text columns: {}." and the like: what exists beside a
// missing relationship store of the column (possibly empty). The advice for
// a node store of that name is worded for a Cypher procedure or for a
// Python method.
std::string relationship_text_column_hint(const DirGraph& g, std::string_view text_column, bool for_procedure = false);

// The hint after "No {entity} embedding store '{type}.{column}'." (possibly
// empty): the store's own name passed as the text column, a store of the
// other entity at that address, the type's other stores, or the stores
// there are.
std::string embedding_store_hint(const DirGraph& g, bool relationship, std::string_view type,
                                 std::string_view text_column, bool for_procedure);

}  // namespace tessel::embeddings
