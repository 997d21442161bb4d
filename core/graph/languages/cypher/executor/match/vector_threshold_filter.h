// The WHERE fast path for a vector_score call compared with a number
// (`vector_score(n, 'body_emb', [..]) > 0.8`): the query vector, its options
// and the threshold are read once, and each row costs a store lookup and one
// score, for a node or a relationship binding. A row the fast path cannot
// judge exactly (no binding, a relationship no longer live, no store, another
// dimension, an unreadable metric) goes to the general evaluator,
// which gives the function's own answer or error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

struct VectorThresholdFilter {
  std::string variable;
  std::string store;
  std::vector<float> query;
  float query_norm = 0.0f;
  VectorScoreOptions options;
  double threshold = 0.0;
  bool greater = true;                  // the score must be above the threshold (else below)
  bool inclusive = false;               // equality passes too
  const Predicate* residual = nullptr;  // borrowed from the recognised condition
};

// The filter of a prepared (constant-folded) condition that is the
// comparison or an AND with it on one side; none for any other shape.
std::optional<VectorThresholdFilter> compile_vector_score_threshold(const ExecutionContext& ctx, const Predicate& pred);
// Pass and Fail agree with the general evaluator; Undecided hands the row to it.
RowVerdict vector_score_threshold_verdict(const ExecutionContext& ctx, const VectorThresholdFilter& filter,
                                          const BindingRow& row);

}  // namespace tessel::cypher::exec
