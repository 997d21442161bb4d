/*
 * Checks the expression language from text to result: operator rules, integer wrapping, aggregate
 * names, error messages, size limits and aggregation over several maps. The single-map tests go
 * through `eval`, which compiles, evaluates and renders the outcome as one string, so values and
 * errors can sit in the same table. The other tests call the library functions directly and use
 * `row` where they need input maps.
 */
#include "graph/fluent/calc_expression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessel::fluent {
namespace {

// The pair has a const key because that is the element type of the initializer list the map
// constructor takes.
ValueMap row(std::initializer_list<std::pair<const std::string, Value>> entries) { return ValueMap(entries); }

// The expression evaluated against one map, as its debug text or the error.
std::string eval(std::string_view text, const ValueMap& map) {
  // The prefixes keep results apart that would otherwise look alike: an Int64 7 prints as "int 7",
  // a Float64 7 as "7.000000", and compile errors are told from evaluation errors.
  auto tree = compile_calc_expression(text);
  if (!tree.ok()) return "compile: " + tree.message();
  // A one-element array, because a plain expression is accepted for exactly one map.
  const ValueMap maps[] = {map};
  auto v = evaluate_over_maps(**tree, maps);
  if (!v.ok()) return "error: " + v.message();
  if (const double* f = v->as_float()) return std::to_string(*f);
  if (const std::int64_t* i = v->as_int()) return "int " + std::to_string(*i);
  if (v->is<ValueTag::UniqueId>()) return "uid " + std::to_string(std::get<UniqueId>(v->data()).value);
  return v->is_null() ? "null" : "other";
}

// Several cases tell the right grouping from the wrong one: with a = 10 and b = 3, "a - b - 1" is
// 6, where grouping from the right would give 8. Others fix the result type, such as Int64 for "a
// - b" but Float64 once a literal takes part.
TEST(CalcExpression, PrecedenceAssociativityAndArithmetic) {
  const ValueMap m = row({{"a", Value(std::int64_t{10})},
                          {"b", Value(std::int64_t{3})},
                          {"f", Value(0.5)},
                          {"u", Value(UniqueId{7})},
                          {"n", Value()},
                          {"s", Value("x")}});
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"2 + 3 * 4", std::to_string(14.0)},
      {"(2 + 3) * 4", std::to_string(20.0)},
      {"a - b - 1", std::to_string(6.0)},  // numbers in the text are floats
      {"a - b", "int 7"},
      {"a / b / 2", std::to_string(10.0 / 3.0 / 2.0)},
      {"a * f", std::to_string(5.0)},
      {"a + missing", "int 10"},  // a missing property is Null, and x + Null is x
      {"n - a", "null"},
      {"a * n", "null"},
      {"a / 0", "null"},  // anything over a zero is Null
      {"s / 0", "null"},
      {"u + u", "uid 14"},
      {"u + a", "error: Cannot add values: UniqueId(7) and Int64(10)"},
      {"s * 2", "error: Cannot multiply values: String(\"x\") and Float64(2.0)"},
      {"1.2.3", std::to_string(1.2)},  // two numbers: the second is ignored
      {"price 3", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text, m), c.expected) << c.text;
}

TEST(CalcExpression, IntegerArithmeticWraps) {
  // Operands are properties because literals are Float64: "big + 1" would be computed in floating
  // point and never wrap.
  const ValueMap m = row({{"big", Value(INT64_MAX)}, {"one", Value(std::int64_t{1})}, {"u", Value(UniqueId{0})}});
  EXPECT_EQ(eval("big + one", m), "int " + std::to_string(INT64_MIN));
  EXPECT_EQ(eval("u - u - u", m), "uid 0");
  const ValueMap w = row({{"u", Value(UniqueId{0})}, {"v", Value(UniqueId{1})}});
  // 0 - 1 in 32 unsigned bits is 2^32 - 1.
  EXPECT_EQ(eval("u - v", w), "uid " + std::to_string(UINT32_MAX));
}

// Covers mixed case and the aliases of the average. Words with surrounding spaces, related names
// such as "stdev" and words with non-ASCII letters must give no aggregate, which is what an empty
// `{}` stands for.
TEST(CalcExpression, AggregateNames) {
  using A = CalcAggregate;
  const struct {
    const char* word;
    std::optional<CalcAggregate> expected;
  } cases[] = {
      {"sum", A::Sum},    {"SUM", A::Sum},     {"Mean", A::Avg}, {"AVERAGE", A::Avg},
      {"avg", A::Avg},    {"average", A::Avg}, {"std", A::Std},  {"Min", A::Min},
      {"max", A::Max},    {"Count", A::Count}, {"stdev", {}},    {"median", {}},
      {"total", {}},      {" sum", {}},        {"sum ", {}},     {"", {}},
      {"s\xC3\xBCm", {}}, {"\xC5\xBFum", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_calc_aggregate(c.word), c.expected) << '"' << c.word << '"';
}

// Each text reaches a different branch of the message selection or a different parser error. In
// "price $ 2" the `$` empties the whole token list, so the message speaks of the end of the
// expression. "sum price" gets no hint about parentheses, because that hint needs the function
// word to be the entire text.
TEST(CalcExpression, CompileMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Expression cannot be empty."},
      {"median(price)",
       "Unknown aggregate function 'median'. Supported functions are: sum, mean, avg, std, min, max, count"},
      {"sum(price", "Missing closing parenthesis in expression."},
      {")price", "Unexpected closing parenthesis in expression."},
      {"Mean", "Function 'Mean' requires parentheses. Try 'Mean(property)' instead."},
      {"-price",
       "Failed to parse expression: Unexpected token in factor. Check for syntax errors or case sensitivity in "
       "function names (use 'sum', not 'SUM')."},
      {"price +",
       "Failed to parse expression: Unexpected end of expression. Check for syntax errors or case sensitivity in "
       "function names (use 'sum', not 'SUM')."},
      {"price $ 2",
       "Failed to parse expression: Unexpected end of expression. Check for syntax errors or case sensitivity in "
       "function names (use 'sum', not 'SUM')."},
      {"sum price",
       "Failed to parse expression: Expected opening parenthesis after aggregate function. Check for syntax errors "
       "or case sensitivity in function names (use 'sum', not 'SUM')."},
  };
  for (const auto& c : cases) {
    auto tree = compile_calc_expression(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    EXPECT_EQ(tree.message(), c.message) << c.text;
  }
}

// Deep nesting and long operator chains are refused with a message instead
// of exhausting the stack while parsing, evaluating or dropping the tree.
TEST(CalcExpression, NestingAndChainsAreCapped) {
  // Exactly at the limit, so it must still compile; one more pair would be refused.
  const std::string ok = std::string(kMaxCalcNesting, '(') + "1" + std::string(kMaxCalcNesting, ')');
  EXPECT_TRUE(compile_calc_expression(ok).ok());
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  auto refused = compile_calc_expression(deep);
  ASSERT_FALSE(refused.ok());
  // Searched for as a substring, since the compiler wraps the parser's message in a longer
  // sentence.
  EXPECT_NE(refused.message().find("Expression nests too deeply"), std::string::npos);
  // No parentheses here, so the height limit in the tree is what stops it, at the 2048th operator.
  std::string chain = "1";
  for (int i = 0; i < 200000; ++i) chain += "+1";
  auto long_chain = compile_calc_expression(chain);
  ASSERT_FALSE(long_chain.ok());
  EXPECT_NE(long_chain.message().find("Expression nests too deeply"), std::string::npos);
}

// Of the four rows just 1 and 3.0 count; Null and text are skipped, which gives count 2, average 2
// and deviation 1. In "max(p * 2)" the text row raises an error instead, and it is dropped in the
// same way. "sum(p) * 100" gives 4 because parsing ends after the call.
TEST(CalcExpression, AggregatesOverMaps) {
  const std::vector<ValueMap> maps = {row({{"p", Value(std::int64_t{1})}}), row({{"p", Value(3.0)}}),
                                      row({{"p", Value()}}), row({{"p", Value("text")}})};
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"sum(p)", std::to_string(4.0)},   {"avg(p)", std::to_string(2.0)},       {"MEAN(p)", std::to_string(2.0)},
      {"std(p)", std::to_string(1.0)},   {"min(p)", std::to_string(1.0)},       {"max(p * 2)", std::to_string(6.0)},
      {"count(p)", std::to_string(2.0)}, {"sum(p) * 100", std::to_string(4.0)},
  };
  for (const auto& c : cases) {
    auto tree = compile_calc_expression(c.text);
    ASSERT_TRUE(tree.ok()) << c.text << ": " << tree.message();
    EXPECT_TRUE(expression_has_aggregate(**tree));
    auto v = evaluate_over_maps(**tree, maps);
    ASSERT_TRUE(v.ok()) << c.text;
    // Even the count and the sum over an Int64 row must come back as Float64.
    ASSERT_NE(v->as_float(), nullptr) << c.text;
    EXPECT_EQ(std::to_string(*v->as_float()), c.expected) << c.text;
  }
  // No row has `q`, so each operand is Null and the average has nothing to work on.
  auto avg = compile_calc_expression("avg(q)");
  auto none = evaluate_over_maps(**avg, maps);
  EXPECT_TRUE(none.ok() && none->is_null());
  // A plain expression over four maps has no single answer and is refused.
  auto plain = compile_calc_expression("p");
  auto refused = evaluate_over_maps(**plain, maps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Expected single object for non-aggregate expression");
}

}  // namespace
}  // namespace tessel::fluent
