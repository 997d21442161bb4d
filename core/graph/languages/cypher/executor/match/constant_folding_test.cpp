/*
 * Runs the folds on parsed query text and checks the resulting trees: which nodes became literals,
 * which kind of IN predicate came out, and how a membership set sorted its values. The parameters
 * set up by the fixture feed both tests, so changing one can change the expected results.
 */
#include "graph/languages/cypher/executor/match/constant_folding.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;
using testing::parse_pred;

class ConstantFoldingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.parameters.emplace("p", Value(std::int64_t{41}));
    // The smallest int64 has no positive counterpart, so -$min overflows and gives a constant
    // expression whose evaluation fails.
    ctx.parameters.emplace("min", Value(std::numeric_limits<std::int64_t>::min()));
    ctx.parameters.emplace("list", Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{2})}));
    ctx.parameters.emplace("s", Value("x"));
  }
  ExecutionContext ctx;
};

TEST_F(ConstantFoldingTest, RowIndependentPartsBecomeLiterals) {
  struct Case {
    std::string text;
    bool folded;
  };
  // The flag tells whether the root of the tree becomes a literal; an expression can have folded
  // parts and still be marked false.
  const std::vector<Case> cases = {
      {"$p + 1", true},
      {"[$p, 2]", true},
      {"'a' + $s", true},
      {"nosuchfunction(1)", false},  // its evaluation fails: left as written
      {"rand() * 2", false},
      {"count(1)", false},
      {"CASE WHEN true THEN 1 ELSE 2 END", false},
      {"n.x + 1", false},
      {"-$min", false},  // overflows: left for the rows to report
  };
  for (const auto& c : cases) {
    Expression folded = fold_constant_expression(ctx, parse_expr(c.text));
    EXPECT_EQ(std::holds_alternative<Expression::Literal>(folded.data), c.folded) << c.text;
  }
  Expression sum = fold_constant_expression(ctx, parse_expr("$p + 1"));
  EXPECT_EQ(std::get<Expression::Literal>(sum.data).value, Value(std::int64_t{42}));
  // Row-dependent calls keep their place with folded arguments.
  Expression call = fold_constant_expression(ctx, parse_expr("coalesce(n.x, $p + 1)"));
  const auto& args = std::get<Expression::FunctionCall>(call.data).args;
  ASSERT_EQ(args.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Expression::Literal>(args[1].data));
  // The overflow stays for a row to report.
  Expression neg = fold_constant_expression(ctx, parse_expr("-$min"));
  EXPECT_FALSE(evaluate_expression(ctx, neg, BindingRow{}).ok());
}

TEST_F(ConstantFoldingTest, ConstantInListsBecomeLiteralSets) {
  auto kind = [&](const std::string& text) { return fold_constant_predicate(ctx, parse_pred(text)).kind(); };
  EXPECT_EQ(kind("n.x IN [1, 2, $p]"), PredKind::InLiteralSet);
  EXPECT_EQ(kind("n.x IN [1, n.y]"), PredKind::In);
  EXPECT_EQ(kind("n.x IN $list"), PredKind::InLiteralSet);
  // Both $list and $p are constant, so the value decides: $list holds a list and gives a set,
  // while $p holds 41 and keeps the general form.
  EXPECT_EQ(kind("n.x IN $p"), PredKind::InExpression);
  Predicate set = fold_constant_predicate(ctx, parse_pred("n.x IN [1, 2, $p, null]"));
  const auto& members = std::get<Predicate::InLiteralSet>(set.data).values;
  // The null stays among the values as well as being flagged, hence 4 and not 3.
  EXPECT_EQ(members.values.size(), 4u);
  EXPECT_TRUE(members.has_null);
  EXPECT_FALSE(members.index.has_value());
  Predicate big = fold_constant_predicate(ctx, parse_pred("n.x IN [1, 2, 3, 4, 5, 6, 7, 'a', '2024-01-02']"));
  const auto& indexed = std::get<Predicate::InLiteralSet>(big.data).values;
  ASSERT_TRUE(indexed.index.has_value());
  // The nine values split by kind: seven numbers, one plain string, and one string shaped like a
  // date, which is kept apart.
  EXPECT_EQ(indexed.index->scalars.size(), 7u);
  EXPECT_EQ(indexed.index->strings, std::vector<std::string>{"a"});
  EXPECT_EQ(indexed.index->temporal_strings, std::vector<std::string>{"2024-01-02"});
}

}  // namespace
}  // namespace tessel::cypher::exec
