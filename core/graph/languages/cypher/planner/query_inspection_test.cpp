#include "graph/languages/cypher/planner/query_inspection.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

TEST(QueryInspection, ShapeWalksUnionArmsAndSubqueries) {
  CypherQuery arm = query({match({path({node("m")})}), ret({item(var("m"))}), limit(7)});
  CypherQuery q = query({match({path({node("n")})}), ret({item(var("n"))}), limit(5),
                         Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}});
  QueryShape s = query_shape(q);
  EXPECT_EQ(s.literal_limits, (std::vector<std::int64_t>{5, 7}));
  EXPECT_FALSE(s.mutates);

  CypherQuery non_literal =
      query({Clause::Limit{LimitClause{param("n")}}, Clause::Limit{LimitClause{lit(Value(5.0))}}});
  non_literal.output_format = OutputFormat::Csv;
  QueryShape s2 = query_shape(non_literal);
  EXPECT_TRUE(s2.literal_limits.empty());
  EXPECT_TRUE(s2.csv_output);

  EXPECT_TRUE(query_shape(query({Clause::Create{CreateClause{}}})).mutates);
}

TEST(QueryInspection, WhichClausesWrite) {
  EXPECT_TRUE(clause_writes(Clause::Call{CallClause{"DB.CDC.Enable", {}, {}}}));
  EXPECT_FALSE(clause_writes(Clause::Call{CallClause{"db.cdc.query", {}, {}}}));
  EXPECT_TRUE(clause_writes(Clause::Schema{SchemaCommand{SchemaCommand::DropIndex{}}}));
  EXPECT_FALSE(clause_writes(Clause::Schema{SchemaCommand{SchemaCommand::ShowIndexes{}}}));
  EXPECT_FALSE(clause_writes(
      Clause::Schema{SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Show{}}}}}));
  EXPECT_TRUE(clause_writes(Clause::Schema{
      SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Drop{"c", false}}}}}));
  CypherQuery body = query({Clause::Set{SetClause{}}});
  EXPECT_TRUE(clause_writes(Clause::CallSubquery{ImportScope{ImportScope::All{}}, Child<CypherQuery>(body)}));
  EXPECT_FALSE(clause_writes(match({})));
}

TEST(QueryInspection, ParameterNamesAndForContext) {
  auto names = query_parameter_names("MATCH (n {id: $id}) WHERE n.x = $x OR n.y = $id AND n.s = '$z' RETURN n");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "x"}));
  auto bad = query_parameter_names("RETURN 'open");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<GraphError::CypherSyntax>());
  EXPECT_FALSE(bad.error().as<GraphError::CypherSyntax>()->line.has_value());

  EXPECT_TRUE(query_has_for_context("EXPLAIN for VALID_TIME ALL MATCH (n) RETURN n"));
  EXPECT_TRUE(query_has_for_context("EXPLAIN PROFILE FOR x"));
  EXPECT_FALSE(query_has_for_context("MATCH (n) RETURN n"));
  EXPECT_FALSE(query_has_for_context("FOR 'unterminated"));
  EXPECT_FALSE(query_has_for_context(""));
}

}  // namespace
}  // namespace tessel::cypher
