// The node vector search: ranks the nodes of a fluent selection by the
// similarity of their stored vectors (in the node stores of one text column)
// to a query vector, through a store's HNSW index when the route allows, else
// exactly.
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

namespace tessel::fluent {
struct Selection;
}

namespace tessel::embeddings {

struct NodeSearchOptions {
  std::uint64_t top_k = 10;
  std::optional<SimilarityMetric> metric;  // absent: the stores' own
  bool exact = false;                      // true forbids the index
};

// The hits (node slots), best first, or the message of a refusal: a
// non-finite query coordinate, a missing store, a dimension mismatch, mixed
// stored metrics. `selection` null stands for a fresh handle (all nodes).
MessageOr<std::vector<VectorHit>> node_vector_search(const DirGraph& g, const fluent::Selection* selection,
                                                     std::string_view store_column, std::span<const float> query,
                                                     const NodeSearchOptions& options);

}  // namespace tessel::embeddings
