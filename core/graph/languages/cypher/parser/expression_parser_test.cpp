/*
 * Checks how the Cypher parser turns expression and condition text into trees, and what it says
 * when it refuses a query. Short snippets are spliced into a complete query, parsed with
 * parse_query, and the wanted node is copied back out of the clause list. Value expressions are
 * compared by their debug dump, conditions by their regenerated Cypher text plus the kind of the
 * root node, and failures by the first line of the syntax error. The tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::expression_parser_test {
namespace {

// The expression of "RETURN <text> AS v".
Expression expr(const std::string& text) {
  // The snippet lands between RETURN and the alias unchanged, so "1 + 2 * 3" is parsed as "RETURN
  // 1 + 2 * 3 AS v".
  auto r = parse_query("RETURN " + text + " AS v");
  // A gtest ASSERT macro needs a function that returns void, so this helper records the failure
  // with EXPECT and then has to leave by itself.
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string());
  // Star is only a placeholder that keeps the next line from reading a result that holds an error.
  if (!r.ok()) return Expression::Star{};
  // The expression is returned by value because r, which owns the parsed tree, is destroyed when
  // the helper returns.
  return r->clauses[0].as<Clause::Return>()->clause.items[0].expression;
}

// The condition of "MATCH (n) WHERE <text> RETURN n".
Predicate where(const std::string& text) {
  auto r = parse_query("MATCH (n) WHERE " + text + " RETURN n");
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return Predicate{};
  // WHERE is a clause of its own in the parsed list: index 0 is MATCH, 1 is WHERE and 2 is RETURN.
  // Changing the query template in this helper means changing this index too.
  return r->clauses[1].as<Clause::Where>()->clause.predicate;
}

// Returns the first line of the syntax error for a query that must fail. Anything after the first
// newline is cut off, so the expected texts need not include it. If there is no newline, find
// gives npos and substr keeps the whole message. An error of another kind makes std::get throw,
// which gtest reports as a failed test.
std::string error_message(const std::string& query) {
  auto r = parse_query(query);
  EXPECT_FALSE(r.ok()) << query;
  if (r.ok()) return "";
  auto& m = std::get<GraphError::CypherSyntax>(r.error().detail).message;
  return m.substr(0, m.find('\n'));
}

// Compares the complete dump of each tree, so a wrong grouping, a lost field or a changed default
// shows up as a text difference.
TEST(CypherExpressionParser, PrecedenceAndShapes) {
  struct Case {
    const char* text;
    const char* debug;
  };
  // Small changes in spelling select different nodes. n.a.b.c starts as a PropertyAccess on the
  // variable and wraps each further step in ExprPropertyAccess, while (n).x uses the wrapping form
  // at once. DISTINCT is a modifier in tessel.count(DISTINCT n), but a plain variable in
  // count(distinct). The tessel prefix is dropped from count, whereas myNs.myFn keeps its prefix
  // and is only lower-cased. Repeated map keys are both kept, in source order.
  const Case cases[] = {
      {"1 + 2 * 3", "Add(Literal(Int64(1)), Multiply(Literal(Int64(2)), Literal(Int64(3))))"},
      {"'a' || 1 + 2", "Add(Concat(Literal(String(\"a\")), Literal(Int64(1))), Literal(Int64(2)))"},
      {"-x.y", "Negate(PropertyAccess { variable: \"x\", property: \"y\" })"},
      {"- -1", "Negate(Negate(Literal(Int64(1))))"},
      {"n.a.b.c",
       "ExprPropertyAccess { expr: ExprPropertyAccess { expr: PropertyAccess { variable: \"n\", property: \"a\" }, "
       "property: \"b\" }, property: \"c\" }"},
      {"(n).x", "ExprPropertyAccess { expr: Variable(\"n\"), property: \"x\" }"},
      {"$p.a", "ExprPropertyAccess { expr: Parameter(\"p\"), property: \"a\" }"},
      {"x.l[1..]",
       "ListSlice { expr: PropertyAccess { variable: \"x\", property: \"l\" }, start: Some(Literal(Int64(1))), end: "
       "None }"},
      {"x[..2]", "ListSlice { expr: Variable(\"x\"), start: None, end: Some(Literal(Int64(2))) }"},
      {"x[..]", "ListSlice { expr: Variable(\"x\"), start: None, end: None }"},
      {"x[0]", "IndexAccess { expr: Variable(\"x\"), index: Literal(Int64(0)) }"},
      {"x IS NOT NULL", "IsNotNull(Variable(\"x\"))"},
      {"a = b", "PredicateExpr(Comparison { left: Variable(\"a\"), operator: Equals, right: Variable(\"b\") })"},
      {"n:$lab", "PredicateExpr(LabelCheck { variable: \"n\", label: \"$lab\", label_param: Some(\"lab\") })"},
      {"{}", "MapLiteral([])"},
      {"{a: 1, a: 2}", "MapLiteral([(\"a\", Literal(Int64(1))), (\"a\", Literal(Int64(2)))])"},
      {"Count(n)", "FunctionCall { name: \"count\", args: [Variable(\"n\")], distinct: false }"},
      {"tessel.count(DISTINCT n)", "FunctionCall { name: \"count\", args: [Variable(\"n\")], distinct: true }"},
      {"count(distinct)", "FunctionCall { name: \"count\", args: [Variable(\"distinct\")], distinct: false }"},
      {"myNs.myFn(1)", "FunctionCall { name: \"myns.myfn\", args: [Literal(Int64(1))], distinct: false }"},
      {"any(xs)", "FunctionCall { name: \"any\", args: [Variable(\"xs\")], distinct: false }"},
      {"reduce(1, 2)",
       "FunctionCall { name: \"reduce\", args: [Literal(Int64(1)), Literal(Int64(2))], distinct: false }"},
      {"rank() OVER (ORDER BY x DESC)",
       "WindowFunction { name: \"rank\", partition_by: [], order_by: [OrderItem { expression: Variable(\"x\"), "
       "ascending: false, nulls: None }] }"},
      {"n { .name, .*, age: n.born }",
       "MapProjection { variable: \"n\", items: [Property(\"name\"), AllProperties, Alias { key: \"age\", expr: "
       "PropertyAccess { variable: \"n\", property: \"born\" } }] }"},
      {"[(a)]", "ListLiteral([Variable(\"a\")])"},
      {"[(1 + 2)]", "ListLiteral([Add(Literal(Int64(1)), Literal(Int64(2)))])"},
      {"CASE x WHEN 1 THEN 'a' END",
       "Case { operand: Some(Variable(\"x\")), when_clauses: [(Expression(Literal(Int64(1))), "
       "Literal(String(\"a\")))], "
       "else_expr: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(expr(c.text)), c.debug) << c.text;
}

// The regenerated text alone can't prove the grouping, since "a OR b AND c" comes back without
// parentheses. The root kind settles it: Or at the top means that AND was bound first. It also
// separates x IN [1, 2], which is In, from x IN $list, which is InExpression.
TEST(CypherExpressionParser, Conditions) {
  struct Case {
    const char* text;
    const char* formatted;
    PredKind kind;
  };
  // A bare value used as a condition becomes a comparison with false, so n.active prints as
  // "n.active <> false". Stacked labels split into an And of single checks, and a bare pattern
  // turns into Exists.
  const Case cases[] = {
      {"a OR b AND c", "a <> false OR b <> false AND c <> false", PredKind::Or},
      {"a XOR b OR c", "a <> false XOR b <> false OR c <> false", PredKind::Or},
      {"NOT a OR b", "NOT a <> false OR b <> false", PredKind::Or},
      {"NOT a = b", "NOT a = b", PredKind::Not},
      {"n.active", "n.active <> false", PredKind::Comparison},
      {"n.x IS NULL", "n.x IS NULL", PredKind::IsNull},
      {"(a OR b)", "a <> false OR b <> false", PredKind::Or},
      {"x IN [1, 2]", "x IN [1, 2]", PredKind::In},
      {"x IN $list", "x IN $list", PredKind::InExpression},
      {"x IN n.tags", "x IN n.tags", PredKind::InExpression},
      {"n:Person:Admin", "n:Person AND n:Admin", PredKind::And},
      {"n.name STARTS WITH 'A'", "n.name STARTS WITH 'A'", PredKind::StartsWith},
      {"(n)-[:KNOWS]->()", "EXISTS { (n)-[:KNOWS]->() }", PredKind::Exists},
      {"EXISTS { MATCH (a)-->(b), (b)-->(c) MATCH (c)-->(d) }", "EXISTS { (a)-->(b), (b)-->(c) MATCH (c)-->(d) }",
       PredKind::Exists},
      {"all(x IN n.xs WHERE x > 0)", "all(x IN n.xs WHERE x > 0) <> false", PredKind::Comparison},
  };
  for (const auto& c : cases) {
    Predicate p = where(c.text);
    EXPECT_EQ(cypher_text(p), c.formatted) << c.text;
    EXPECT_EQ(p.kind(), c.kind) << c.text;
  }
  // The predicate is a temporary that lives until the end of this statement, so auto has to copy
  // the vector rather than bind a reference into it.
  auto groups = where("EXISTS { MATCH (a)-->(b), (b)-->(c) MATCH (c)-->(d) }").as<Predicate::Exists>()->pattern_groups;
  // There is one entry per pattern, giving the MATCH it came from: the first two patterns share
  // group 0 and (c)-->(d) is in group 1.
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 0, 1}));
}

// Covers forms that look like calls or lists but get their own node depending on what is inside
// the brackets: size over a pattern becomes a counting subquery, while size(list) stays an
// ordinary function call.
TEST(CypherExpressionParser, SpecialForms) {
  auto size = expr("size((a)-[:R]->())");
  // ASSERT stops the test here on a mismatch, because the next line dereferences the node as a
  // CountSubquery.
  ASSERT_EQ(size.kind(), ExprKind::CountSubquery);
  EXPECT_FALSE(size.as<Expression::CountSubquery>()->where_clause.has_value());
  EXPECT_EQ(expr("size(list)").kind(), ExprKind::FunctionCall);
  auto count = expr("COUNT { (a)-->(b) WHERE b.x > 1 }");
  ASSERT_EQ(count.kind(), ExprKind::CountSubquery);
  EXPECT_TRUE(count.as<Expression::CountSubquery>()->where_clause.has_value());
  EXPECT_EQ(expr("any(x IN xs WHERE x > 0)").as<Expression::QuantifiedList>()->quantifier, ListQuantifier::Any);
  EXPECT_EQ(expr("reduce(s = 0, x IN xs | s + x)").kind(), ExprKind::Reduce);
  EXPECT_EQ(expr("[x IN range(1, 3) | x * x]").kind(), ExprKind::ListComprehension);
  EXPECT_EQ(expr("[(a)-->(b) | b.name]").kind(), ExprKind::PatternComprehension);
  auto named = expr("[p = (a)-->(b) | length(p)]");
  EXPECT_EQ(*named.as<Expression::PatternComprehension>()->path_variable, "p");
  // No WHERE or '|' after the pattern: a list literal holding the pattern condition.
  auto literal = expr("[(a)-->(b)]");
  // The kind must hold before items[0] is read as a list element below.
  ASSERT_EQ(literal.kind(), ExprKind::ListLiteral);
  EXPECT_EQ(literal.as<Expression::ListLiteral>()->items[0].kind(), ExprKind::PredicateExpr);
}

// Pins the exact wording of the first line of each message, so rewording an error in the parser
// means updating its row here.
TEST(CypherExpressionParser, Errors) {
  struct Case {
    const char* query;
    const char* message;
  };
  // Several rows show where the parser commits to a form. In any(x IN xs) the IN selects the
  // quantifier, so a missing WHERE is an error, although any(xs) is a valid call. Likewise WHERE
  // inside [(a)-->(b) ...] demands a projection. Comparisons don't chain: in a = b = c the
  // condition ends after a = b, and the second = is refused as the start of a clause.
  const Case cases[] = {
      {"RETURN count() AS c", "count() requires an argument \u2014 use count(*) to count rows"},
      {"RETURN sum() AS c", "sum() requires an argument"},
      {"RETURN rank() OVER (PARTITION BY g) AS r", "Window function requires ORDER BY in OVER clause"},
      {"RETURN sum(x) OVER (ORDER BY y) AS r",
       "OVER clause is only supported for window functions (row_number, rank, dense_rank), not 'sum'"},
      {"RETURN reduce(s = 0, 5 IN xs | s) AS r", "Expected iteration variable in reduce(), got 5"},
      {"RETURN any(x IN xs) AS r", "Expected Where, found RParen"},
      {"RETURN COUNT { } AS r", "Expected a pattern inside EXISTS { }"},
      {"RETURN [(a)-->(b) WHERE b.x > 1] AS r",
       "A pattern comprehension needs a projection: [pattern WHERE ... | expression]"},
      {"MATCH (n) WHERE exists(n.name) RETURN n",
       "exists(n.prop) is Neo4j legacy syntax for property-existence. Use `WHERE n.prop IS NOT NULL` instead. (For "
       "pattern-existence, EXISTS takes a pattern: `EXISTS { (n)-[:REL]->() }` or `EXISTS((n)-[:REL]->())`.)"},
      {"MATCH (n) WHERE EXISTS(1) RETURN n",
       "EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For property-existence checks, "
       "use `WHERE n.prop IS NOT NULL` (Neo4j-style `exists(n.prop)` is not supported)."},
      {"MATCH (n) WHERE EXISTS n RETURN n", "Expected '{' or '(' after EXISTS"},
      {"MATCH (n) WHERE EXISTS", "Expected '{' or '(' after EXISTS"},
      {"RETURN CASE x END AS c", "CASE expression requires at least one WHEN clause"},
      {"RETURN CASE END AS c",
       "Unexpected token in expression: END \u2014 a reserved keyword; backtick it (`end`) to use it as a name"},
      {"RETURN", "Unexpected end of query in expression"},
      {"RETURN )", "Unexpected token in expression: )"},
      {"RETURN x IS 5", "Expected Null, found IntLit(5)"},
      {"MATCH (a) WHERE a = b = c RETURN a", "Unexpected token at start of clause: ="},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed query tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
}

}  // namespace
}  // namespace tessel::cypher::expression_parser_test
