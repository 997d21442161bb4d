// Retrieval calls whose query is a text to embed: text_score(node, column,
// query [, metric] [, options]) and the `text` parameter of
// db.node_embeddings.query / db.relationship_embeddings.query. Before
// optimization each prepared query is rewritten so that execution only scores
// stored vectors against query vectors: text_score becomes vector_score over
// the column's "_emb" store, and each distinct text becomes one parameter
// "__ts_<n>" that preparation fills with the text's embedding, once per query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cypher {

struct RetrievalTexts {
  std::vector<std::pair<std::string, std::string>> texts;  // (parameter name, query text), first seen first
  std::vector<std::string> stores;                         // "<column>_emb" names text_score reads, each once
  std::uint64_t next_index = 0;
};

// Failure texts; preparation reports them as Cypher execution errors.
using RewriteFailure = std::optional<std::string>;

RewriteFailure rewrite_retrieval_texts(RetrievalTexts& texts, Clause& clause, const ParamMap& params);
RewriteFailure rewrite_text_score_in_expression(RetrievalTexts& texts, Expression& e, const ParamMap& params);
RewriteFailure rewrite_text_score_in_predicate(RetrievalTexts& texts, Predicate& p, const ParamMap& params);
RewriteFailure rewrite_text_score_call(RetrievalTexts& texts, Expression::FunctionCall& call, const ParamMap& params);

// The parameter name of `text`, adding it when first seen.
std::string intern_query_text(RetrievalTexts& texts, const std::string& text);

// Runs the rewrite over every top-level clause in order; the first failure is
// a Cypher execution error.
Result<RetrievalTexts> collect_retrieval_texts(CypherQuery& query, const ParamMap& params);

}  // namespace tessel::cypher
