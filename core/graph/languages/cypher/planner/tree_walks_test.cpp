/*
 * Checks the tree helpers on small hand-built trees and on callbacks that stand in for a real
 * evaluator. The cases cover where an aggregate counts, the order in which nested EXISTS lists are
 * reached, how a path comprehension skips or fails, and what a row limit report leaves behind. The
 * last case covers the warning policy, which is read and set through free functions and so
 * outlives a single call.
 */
#include "graph/languages/cypher/planner/tree_walks.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// A CASE with one WHEN arm, no operand and no ELSE, so an aggregate can sit only in the condition
// or in the result.
Expression case_when(Predicate cond, Expression then) {
  Expression::Case c;
  c.when_clauses.emplace_back(CaseCondition{CaseCondition::PredicateArm{Child<Predicate>(std::move(cond))}},
                              std::move(then));
  return c;
}

TEST(ContainsAggregate, WhereAnAggregateCounts) {
  const Expression count_n = call("count", {var("n")});
  EXPECT_TRUE(contains_aggregate(add(count_n, lit(Value(1)))));
  EXPECT_TRUE(contains_aggregate(case_when(eq(var("x"), lit(Value(true))), call("sum", {var("y")}))));
  // The WHEN condition is not searched.
  EXPECT_FALSE(contains_aggregate(case_when(cmp(count_n, ComparisonOp::GreaterThan, lit(Value(1))), lit(Value(1)))));
  // The aggregate is in the list being iterated, which is searched; the quantifier below has the
  // same list but hides it.
  Expression::ListComprehension comp{"x", Child<Expression>(call("collect", {var("n")})), std::nullopt,
                                     Child<Expression>(var("x"))};
  EXPECT_TRUE(contains_aggregate(comp));
  Expression::QuantifiedList all{ListQuantifier::All, "x", Child<Expression>(call("collect", {var("n")})),
                                 Child<Predicate>(cmp(var("x"), ComparisonOp::GreaterThan, lit(Value(0))))};
  EXPECT_FALSE(contains_aggregate(all));
  EXPECT_FALSE(contains_aggregate(call("Count", {var("n")})));  // names are compared as stored
  // A comparison turned into an expression still shows its aggregate, while NOT around the same
  // comparison hides it.
  EXPECT_TRUE(contains_aggregate(predicate_to_expression(eq(call("max", {var("a")}), lit(Value(1))))));
  EXPECT_FALSE(contains_aggregate(predicate_to_expression(not_(eq(call("max", {var("a")}), lit(Value(1)))))));
}

TEST(ExistsWalk, ReachesNestedExistsPatterns) {
  Predicate::Exists inner;
  inner.patterns.push_back(path({node("a")}));
  Predicate::Exists outer;
  outer.patterns.push_back(path({node("b")}));
  outer.patterns.push_back(path({node("c")}));
  outer.where_clause = Child<Predicate>(Predicate(inner));
  // The inner EXISTS is copied into two places: the WHERE of the outer one, and an operand of a
  // comparison, which is reached only through the expression walk. The outer list of 2 comes
  // first, then its nested list of 1, then the list of 1 on the right of OR, giving {2, 1, 1}.
  Predicate p = or_(not_(Predicate(outer)), eq(predicate_to_expression(Predicate(inner)), lit(Value(true))));
  std::vector<std::size_t> sizes;
  walk_predicate_exists_patterns(p, [&](std::vector<Pattern>& pats) { sizes.push_back(pats.size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
}

TEST(ComprehendPathNodes, FailureEndsTheWholeList) {
  using Row = std::vector<std::uint32_t>;
  // A row here is just a list of node ids. Binding appends the id, so back() is the node being
  // looked at. The callbacks ignore the condition and projection they receive, which matter only
  // by being non-null.
  PathComprehension<Row> eval;
  eval.bind = [](const Row& r, const std::string&, const NodeValue& n) {
    Row out = r;
    out.push_back(n.id);
    return out;
  };
  eval.test = [](const Row& r, const Predicate&) -> Result<bool> {
    if (r.back() == 2) return GraphError::execution("boom");
    return r.back() != 3;
  };
  eval.project = [](const Row& r, const Expression&) -> Result<Value> { return Value(std::int64_t{r.back() * 10}); };
  PathValue p;
  // Node 3 fails the condition and is skipped, so ids 1, 3, 4 project to 10 and 40.
  for (std::uint32_t id : {1u, 3u, 4u}) p.nodes.push_back(NodeValue{id, {}, std::make_shared<PropMap>()});
  const Predicate cond = eq(var("x"), lit(Value(1)));
  const Expression proj = var("x");
  auto r = comprehend_path_nodes(eval, Row{}, "x", p, &cond, &proj);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->as_list()->size(), 2u);
  EXPECT_EQ(*(*r->as_list())[1].as_int(), 40);

  // Node 2 now stands between 1 and 3. The value 10 has already been collected when its test
  // fails, yet the result is the error and not a shorter list.
  p.nodes.insert(p.nodes.begin() + 1, NodeValue{2, {}, std::make_shared<PropMap>()});
  auto failed = comprehend_path_nodes(eval, Row{}, "x", p, &cond, &proj);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Cypher execution error: boom");
}

TEST(RowLimitTruncation, RecordsLimitAndWarnsOnlyWhenCut) {
  ScopedWarningPrinting quiet(false);
  std::optional<RowLimitDiagnostics> diag;
  std::vector<std::string> warnings;
  // The report fields are limit, total before the cut, and rows kept.
  note_row_limit_truncation(diag, warnings, RowLimitReport{1000, 1500, 1000});
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->row_limit, 1000u);
  EXPECT_EQ(diag->total_rows, 1500u);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // advice after it free to change.
  EXPECT_EQ(warnings[0].rfind("Result truncated by row_limit: showing 1000 of 1500 rows.", 0), 0u);

  std::optional<RowLimitDiagnostics> under;
  std::vector<std::string> none;
  note_row_limit_truncation(under, none, RowLimitReport{1000, std::nullopt, 20});
  EXPECT_EQ(under->row_limit, 1000u);
  EXPECT_FALSE(under->total_rows);
  EXPECT_TRUE(none.empty());
}

TEST(QueryWarningPolicy, AcceptsTheThreeNames) {
  EXPECT_TRUE(set_query_warning_policy("silent").ok());
  EXPECT_EQ(get_query_warning_policy(), "silent");
  // A refused name must leave the earlier policy in force, which the next line checks.
  EXPECT_FALSE(set_query_warning_policy("loud").ok());
  EXPECT_EQ(get_query_warning_policy(), "silent");
  EXPECT_TRUE(set_query_warning_policy("stderr").ok());
}

}  // namespace
}  // namespace tessel::cypher
