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
  bool exact = false;  // true forbids the index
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

// " {} embedding text columns: {}." and the like: what exists beside a
// missing relationship store of the column (possibly empty).
std::string relationship_text_column_hint(const DirGraph& g, std::string_view text_column);

}  // namespace tessel::embeddings
