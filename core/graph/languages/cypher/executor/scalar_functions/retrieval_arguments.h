// The argument checks of vector_score and text_bm25, shared with the fused
// top-k routes that answer an ordering by these calls from a store or an
// index: one reading of the query vector, the metric, the options and the
// prepared text query, so that a route and the function agree on every
// score and every refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel {
struct DirGraph;
namespace embeddings {
struct NodeTextIndex;
}
namespace text_index {
struct PreparedQuery;
}
}  // namespace tessel

namespace tessel::cypher::exec {

// The metric and options after the query vector.
struct VectorScoreOptions {
  bool exact = false;
  std::optional<embeddings::SimilarityMetric> metric;
};
// Checks the values of the arguments after the third, as vector_score does.
Result<VectorScoreOptions> check_vector_score_options(const std::vector<Value>& trailing);
// The query vector argument, every coordinate finite.
Result<std::vector<float>> vector_score_query(const ExecutionContext& ctx, const Expression& arg,
                                              const BindingRow& row);
// The call's metric, else the store's recorded one.
Result<embeddings::SimilarityMetric> vector_score_metric(const VectorScoreOptions& options,
                                                         const embeddings::EmbeddingStore& store);
// "vector_score(): query vector dimension {} does not match embedding dimension {}".
Result<void> check_vector_score_dimension(std::size_t query, const embeddings::EmbeddingStore& store);

// A node text index with a query prepared against it (the index caught up
// first, its stale warning given), as text_bm25 prepares it.
struct PreparedNodeBm25 {
  std::shared_ptr<embeddings::NodeTextIndex> index;
  std::shared_ptr<const text_index::PreparedQuery> query;
};
// None when (type, property) has no node text index.
Result<std::optional<PreparedNodeBm25>> prepare_node_bm25(const ExecutionContext& ctx, const DirGraph& g,
                                                          const std::string& type, const std::string& property,
                                                          const std::string& query);

}  // namespace tessel::cypher::exec
