/*
 * Checks which WHERE conditions compile_vector_score_threshold turns into a threshold filter and
 * which it declines. Each table row is parsed to a predicate and compiled, and a filter that comes
 * back is compared field by field with the row's expectations.
 */
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

TEST(VectorThresholdFilter, RecognisedComparisonsAndTheirDirection) {
  ExecutionContext ctx;
  struct Row {
    const char* text;
    bool compiles;
    bool greater;
    bool inclusive;
    double threshold;
    bool residual;
  };
  // The direction is the score's own, whichever side it is written on: `0.25 < score` expects
  // greater with threshold 0.25. Rows that expect no filter leave out the other fields, which the
  // loop then doesn't read.
  const Row rows[] = {
      {"vector_score(n, 'body_emb', [1.0, 0.0]) > 0.5", true, true, false, 0.5, false},
      {"vector_score(n, 'body_emb', [1, 0]) >= 1", true, true, true, 1.0, false},
      {"0.25 < vector_score(n, 'body_emb', '[1, 0]')", true, true, false, 0.25, false},
      {"vector_score(n, 'body_emb', [1.0, 0.0], 'euclidean') <= 2.0", true, false, true, 2.0, false},
      {"n.x = 1 AND vector_score(n, 'body_emb', [1.0, 0.0]) < 0.5", true, false, false, 0.5, true},
      // A negated comparison, an equality, a row-dependent query or store,
      // a refused option and a text threshold stay with the evaluator.
      {"NOT vector_score(n, 'body_emb', [1.0, 0.0]) > 0.5", false},
      {"vector_score(n, 'body_emb', [1.0, 0.0]) = 0.5", false},
      {"vector_score(n, 'body_emb', n.v) > 0.5", false},
      {"vector_score(n, n.store, [1.0]) > 0.5", false},
      {"vector_score(n, 'body_emb', [1.0], {exact: 1}) > 0.5", false},
      {"vector_score(n, 'body_emb', [1.0]) > '0.5'", false},
  };
  for (const Row& r : rows) {
    const Predicate p = testing::parse_pred(r.text);
    auto f = compile_vector_score_threshold(ctx, p);
    // ASSERT leaves the test on a mismatch, so below here a missing filter was an expected one.
    ASSERT_EQ(f.has_value(), r.compiles) << r.text;
    if (!f) continue;
    EXPECT_EQ(f->variable, "n") << r.text;
    EXPECT_EQ(f->store, "body_emb") << r.text;
    EXPECT_EQ(f->greater, r.greater) << r.text;
    EXPECT_EQ(f->inclusive, r.inclusive) << r.text;
    EXPECT_EQ(f->threshold, r.threshold) << r.text;
    EXPECT_EQ(f->residual != nullptr, r.residual) << r.text;
    // The accepted rows all use two-component queries; one of another length would need its own
    // expected size.
    EXPECT_EQ(f->query.size(), 2u) << r.text;
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
