// The retrieval top-k passes: a RETURN ordered by one vector_score call
// (descending, nulls first) or by one text_bm25 call, and cut by a positive
// literal LIMIT, becomes one top-k operator that execution may answer from an
// embedding store, its HNSW index or a BM25 text index instead of scoring and
// sorting every row.
//
// Each pass recognises its exact shape and otherwise leaves the query alone;
// neither fails or reports anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void fuse_vector_score_order_limit(CypherQuery& query, const PassContext& ctx);
void fuse_text_bm25_order_limit(CypherQuery& query, const PassContext& ctx);

// The score ordering of a RETURN, ORDER BY, LIMIT tail at `at`.
struct ScoreOrder {
  Expression score_call;
  std::uint64_t score_item_index = 0;  // all bits set: no RETURN item holds the score
  bool descending = false;
  NullsOrder nulls = NullsOrder::Last;
  std::uint64_t limit = 0;
};
inline constexpr std::uint64_t kNoScoreItem = ~std::uint64_t{0};

// The tail at `at` ordered by exactly one call named `call_name` (the key
// itself, or the RETURN column it names), with a non-DISTINCT,
// aggregate-free RETURN and a positive literal LIMIT; none otherwise.
std::optional<ScoreOrder> match_score_order_limit(const std::vector<Clause>& clauses, std::size_t at,
                                                  std::string_view call_name);

// Looks for `score_call IS NOT NULL` as the last conjunct of `predicate`.
struct ScoreFilterStrip {
  enum class Outcome : std::uint8_t { NotFound, Whole, Remainder };
  Outcome outcome = Outcome::NotFound;
  std::optional<Predicate> remainder;  // set with Remainder
};
ScoreFilterStrip strip_vector_score_filter(const Predicate& predicate, const Expression& score_call);

// Variables, parameters and literals by name or value, list and map literals
// element by element; every other kind is never equal.
bool fusion_expressions_equal(const Expression& a, const Expression& b);

}  // namespace tessel::cypher
