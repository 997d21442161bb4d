/*
 * Checks the two texts made from an expression tree and the step that links them. The display text
 * names columns and may be the same for different expressions, while the canonical key identifies
 * an expression and must not be. bind_aggregate_aliases copies values from the key to the column
 * name, and has_aggregate_call decides which items it handles.
 */
#include "graph/languages/cypher/executor/expression/format.h"

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;

// Each text is parsed and printed again. The output is meant for reading, not for parsing: quotes
// and parentheses disappear, and longer parts are shortened, such as a list filter to "..." and a
// whole CASE to its keyword. Column names depend on these texts, so changing one renames columns
// in query results.
TEST(FormatExpression, DisplayText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"count(*)", "count(*)"},
      {"count(DISTINCT n.name)", "count(DISTINCT n.name)"},
      {"'abc'", "abc"},
      {"2.0", "2.0"},
      {"2.5", "2.5"},
      {"1", "1"},
      {"null", "null"},
      {"true", "true"},
      {"(1 + 2) * 3", "1 + 2 * 3"},
      {"a - b / c % d", "a - b / c % d"},
      {"'a' || n.x", "a || n.x"},
      {"-x", "-x"},
      {"[1, 'a']", "[1, a]"},
      {"$p", "$p"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE ... | x * 2]"},
      {"[x IN xs]", "[x IN xs]"},
      {"n {.name, .*, k: n.age}", "n {.name, .*, k: n.age}"},
      {"xs[1..]", "xs[1..]"},
      {"xs[..2]", "xs[..2]"},
      {"xs[0]", "xs[0]"},
      {"CASE WHEN x = 1 THEN 1 ELSE 2 END", "CASE"},
      {"x IS NULL", "x IS NULL"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"{a: 1, b: x}", "{a: 1, b: x}"},
      {"any(x IN xs WHERE x > 1)", "any(x IN xs WHERE ...)"},
      {"single(x IN xs WHERE x > 1)", "single(x IN xs WHERE ...)"},
      {"a.b <= 3", "a.b <= 3"},
      {"a =~ 'x.*'", "a =~ x.*"},
      {"a STARTS WITH 'x'", "a STARTS WITH x"},
      {"a ENDS WITH 'x'", "a ENDS WITH x"},
      {"a CONTAINS 'x'", "a CONTAINS x"},
      {"n:Person", "n:Person"},
      {"a = 1 AND b = 2", "predicate(...)"},
      {"x IN [1, 2]", "predicate(...)"},
      {"row_number() OVER (PARTITION BY n.g ORDER BY n.x DESC, n.y)",
       "row_number() OVER (PARTITION BY n.g ORDER BY n.x DESC, n.y)"},
      {"row_number() OVER (ORDER BY n.x)", "row_number() OVER (ORDER BY n.x)"},
      {"COUNT { (n)-->() }", "count{...}"},
      {"[(n)-->(m) | m.name]", "[(...) | m.name]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(exec::format_expression(parse_expr(text)), expected) << text;
}

// The window node is built directly to have neither partition nor order keys, which must still
// print the empty parentheses.
TEST(FormatExpression, WindowWithoutClausesAndReduceAccumulator) {
  EXPECT_EQ(exec::format_expression(Expression(Expression::WindowFunction{"row_number", {}, {}})),
            "row_number() OVER ()");
  EXPECT_EQ(exec::format_expression(parse_expr("reduce(s = 0, x IN xs | s + x)")), "reduce(s = ..., x IN xs | ...)");
}

// Two expressions share a key exactly when their trees are equal; the display
// text does not make that distinction.
TEST(CanonicalExpressionKey, SeparatesWhatTheDisplayTextMerges) {
  // Each pair differs in one respect the key has to keep: grouping, text against variable, integer
  // against float, a filter's constant, DISTINCT, the number of arguments, or a dot inside a
  // quoted name.
  const std::vector<std::pair<std::string, std::string>> different = {
      {"(1 + 2) * 3", "1 + 2 * 3"},
      {"'a'", "a"},
      {"1", "1.0"},
      {"'1'", "1"},
      {"CASE WHEN x = 1 THEN 1 END", "CASE WHEN x = 2 THEN 1 END"},
      {"[x IN xs WHERE x > 1]", "[x IN xs WHERE x > 2]"},
      {"count(n)", "count(DISTINCT n)"},
      {"f('a, b')", "f('a', 'b')"},
      {"x.`a.b`", "x.a.b"},
  };
  for (const auto& [a, b] : different) {
    Expression ea = parse_expr(a), eb = parse_expr(b);
    EXPECT_NE(canonical_expression_key(ea), canonical_expression_key(eb)) << a << " vs " << b;
  }
  // The other direction: spacing in the source is not part of the tree, so it must not reach the
  // key.
  EXPECT_EQ(canonical_expression_key(parse_expr("sum(n.x  +  1)")),
            canonical_expression_key(parse_expr("sum(n.x + 1)")));
  // Shows that the CASE pair from the table really does collide as display text.
  EXPECT_EQ(exec::format_expression(parse_expr("CASE WHEN x = 1 THEN 1 END")),
            exec::format_expression(parse_expr("CASE WHEN x = 2 THEN 1 END")));
}

// Covers an aliased aggregate, a plain property and an aggregate without an alias, each against
// two rows that differ in one binding.
TEST(BindAggregateAliases, BindsTheColumnNameOnce) {
  ReturnItem counted{parse_expr("count(n)"), std::string("total"), std::nullopt};
  ReturnItem plain{parse_expr("n.name"), std::nullopt, std::nullopt};
  ReturnItem unaliased{parse_expr("sum(n.x)"), std::nullopt, std::nullopt};
  std::string count_key = canonical_expression_key(counted.expression);
  std::string sum_key = canonical_expression_key(unaliased.expression);

  std::vector<BindingRow> rows(2);
  for (auto& row : rows) {
    row_set_value(row, count_key, Value(3));
    row_set_value(row, sum_key, Value(10));
  }
  // The second row already binds the alias, so its 99 must survive while the first row receives
  // the 3 stored under the key.
  row_set_value(rows[1], "total", Value(99));
  bind_aggregate_aliases(rows, {counted, plain, unaliased});

  EXPECT_EQ(*row_value(rows[0], "total")->as_int(), 3);
  EXPECT_EQ(*row_value(rows[0], count_key)->as_int(), 3);
  EXPECT_EQ(*row_value(rows[1], "total")->as_int(), 99);
  EXPECT_EQ(*row_value(rows[0], "sum(n.x)")->as_int(), 10);
  // Not an aggregate, so the item is skipped and its column name stays unbound.
  EXPECT_EQ(row_value(rows[0], "n.name"), nullptr);
}

// An aggregate counts at any depth: inside a function call, a comparison, a CASE branch, a list or
// a map, and in any letter case. Iterating kinds such as reduce and any() do not count although
// they fold a list, and neither does a COUNT { } subquery, which is worked out for each row.
TEST(HasAggregateCall, WhereAnAggregateMakesTheExpressionAggregating) {
  for (const char* yes : {"count(*)", "sum(x) + 1", "toString(max(x))", "count(*) > 1", "CASE WHEN x THEN sum(y) END",
                          "[collect(x)][0]", "{k: avg(x)}", "AVG(x)"})
    EXPECT_TRUE(has_aggregate_call(parse_expr(yes))) << yes;
  for (const char* no : {"x + 1", "[y IN xs WHERE y > 1]", "reduce(s = 0, y IN xs | s + y)", "any(y IN xs WHERE y > 1)",
                         "COUNT { (n)-->() }", "size(xs)"})
    EXPECT_FALSE(has_aggregate_call(parse_expr(no))) << no;
}

}  // namespace
}  // namespace tessel::cypher::exec
