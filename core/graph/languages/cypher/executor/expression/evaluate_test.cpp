/*
 * Runs expression texts through the parser and evaluate_expression and compares the outcome with
 * an expected value or an exact failure text. Table tests hand each case to check(), while tests
 * of sign bits, failure types and threads call the evaluator directly. The fixture gives each test
 * its own context and row, so a test may bind names, install a route or set a budget without
 * affecting the next. Aggregates and window functions are covered only as far as their lookup or
 * refusal, since no projection runs here.
 */
#include "graph/languages/cypher/executor/expression/evaluate.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;

// A value, or the exact failure text.
struct Expect {
  // An empty optional means that a failure is expected. An expected Null is a present Value(), so
  // v(Value()) and err(...) cannot be confused.
  std::optional<Value> value;
  std::string error;
  static Expect v(Value x) { return {std::move(x), ""}; }
  static Expect err(std::string m) { return {std::nullopt, std::move(m)}; }
};

struct Case {
  std::string text;
  Expect expect;
};

// Evaluates one case against the given context and row. The trace adds the expression text to any
// failure report, which is needed because whole tables share these assertions. A failed ASSERT
// leaves only this function, so the caller's loop still goes on to the remaining cases.
void check(const ExecutionContext& ctx, const BindingRow& row, const Case& c) {
  SCOPED_TRACE(c.text);
  auto r = evaluate_expression(ctx, parse_expr(c.text), row);
  if (c.expect.value) {
    // Has to be an ASSERT: the lines below dereference the result, which holds no value after a
    // failure.
    ASSERT_TRUE(r.ok()) << failure_message(r.error());
    // The kind is compared apart from the value, so a result of 2.0 cannot pass where the integer
    // 2 is expected, however value_equals treats mixed numbers.
    EXPECT_EQ(r->tag(), c.expect.value->tag()) << value_display_string(*r);
    EXPECT_TRUE(value_equals(*r, *c.expect.value)) << value_display_string(*r);
  } else {
    ASSERT_FALSE(r.ok()) << value_display_string(*r);
    // The whole text is compared, so rewording a message in the evaluator means changing the
    // tables here as well.
    EXPECT_EQ(failure_message(r.error()), c.expect.error);
  }
}

ValueList ints(std::initializer_list<std::int64_t> xs) {
  ValueList out;
  for (auto x : xs) out.emplace_back(x);
  return out;
}

// GoogleTest builds a new fixture object for each TEST_F, so SetUp always starts from an empty
// context and row.
class EvaluateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one 64-bit integer whose negation does not fit: the range ends at 9223372036854775807,
    // one short of what -$min would need.
    ctx.parameters["min"] = Value(std::numeric_limits<std::int64_t>::min());
    ctx.parameters["d"] = Value(Date{19792});  // 2024-03-10
    // Minus 5400 seconds is minus one and a half hours. The expected -1 for hours shows truncation
    // toward zero rather than rounding down to -2, and minutes gives the total, -90, not a
    // remainder.
    ctx.parameters["dur"] = Value(Duration{0, 0, -5400});
    // 2024-03-10T23:59:60.5, a leap second: nanos past one second in second 59.
    ctx.parameters["leap"] = Value(Timestamp{Date{19792}, 86'399, 1'500'000'000});
    // A parameter supplies NaN directly, so the comparison cases do not depend on any arithmetic
    // to produce it.
    ctx.parameters["nan"] = Value(std::nan(""));
    ctx.parameters["m"] = Value(prop_map_from_entries({{"a", Value(1)}}));
  }
  ExecutionContext ctx;
  BindingRow row;
};

// Covers single values: negation, CASE, concatenation, component reads and function names. A
// simple CASE uses query equality, so null does not match WHEN null, while 2 matches 2.0. A date
// answers hour with 0 and an unsupported component such as week with Null. Day 19792 is a Sunday,
// hence dayOfWeek 7, and dayOfYear is 31 + 29 + 10 = 70. A known aggregate name and an unknown
// function name fail with different texts.
TEST_F(EvaluateTest, ScalarKinds) {
  const std::vector<Case> cases = {
      {"-$min",
       Expect::err("Integer overflow in negation: -(-9223372036854775808) is outside the 64-bit integer range")},
      {"-null", Expect::v(Value())},
      {"-'a'", Expect::v(Value())},
      {"-true", Expect::v(Value())},
      {"-(3)", Expect::v(Value(-3))},
      {"nobody", Expect::v(Value())},
      {"CASE null WHEN null THEN 1 ELSE 2 END", Expect::v(Value(2))},
      {"CASE 2 WHEN 1 THEN 'one' WHEN 2.0 THEN 'two' END", Expect::v(Value("two"))},
      {"CASE WHEN null = 1 THEN 1 END", Expect::v(Value())},
      {"CASE WHEN null = 1 THEN 1 ELSE 3 END", Expect::v(Value(3))},
      {"$p", Expect::err("Missing parameter: $p")},
      {"null || 'a'", Expect::v(Value())},
      {"'a' || 1", Expect::v(Value("a1"))},
      {"1 + 2 * 3", Expect::v(Value(7))},
      {"7 / 0", Expect::err("Integer division by zero")},
      {"[1, 'a', null]", Expect::v(Value(ValueList{Value(1), Value("a"), Value()}))},
      {"1 IS NULL", Expect::v(Value(false))},
      {"null IS NULL", Expect::v(Value(true))},
      {"$d.dayOfWeek", Expect::v(Value(7))},
      {"$d.dayOfYear", Expect::v(Value(70))},
      {"$d.hour", Expect::v(Value(0))},
      {"$d.week", Expect::v(Value())},
      {"$d.epochSeconds", Expect::v(Value(std::int64_t{19792} * 86400))},
      {"$leap.hour", Expect::v(Value(23))},
      {"$leap.minute", Expect::v(Value(59))},
      {"$leap.second", Expect::v(Value(60))},
      {"$leap.millisecond", Expect::v(Value(500))},
      {"$leap.dayOfWeek", Expect::v(Value(7))},
      {"$leap.week", Expect::v(Value())},
      {"$dur.hours", Expect::v(Value(-1))},
      {"$dur.minutes", Expect::v(Value(-90))},
      {"('2024-05-06').month", Expect::v(Value(5))},
      {"('2024-05-06T10:00:00').year", Expect::v(Value(2024))},
      {"('2024-05-06').dayOfWeek", Expect::v(Value())},
      {"('hello').year", Expect::v(Value())},
      {"('{a: 1, b: \\'x\\'}').b", Expect::v(Value("x"))},
      {"$m.a", Expect::v(Value(1))},
      {"frobnicate(1)", Expect::err("Unknown function: frobnicate")},
      {"TOUPPER('a')", Expect::v(Value("A"))},
      {"count(n)", Expect::err("Aggregate function 'count' cannot be used outside of RETURN/WITH")},
      {"median(n)", Expect::err("Unknown function: median")},
  };
  for (const auto& c : cases) check(ctx, row, c);
}

// The sign bit is read because 0.0 == -0.0 holds, so an equality check could not tell the results
// apart. Negation written as 0 - x would fail the second half: 0.0 - 0.0 is +0.0, not -0.0.
TEST_F(EvaluateTest, NegatingZeroFlipsTheSign) {
  auto r = evaluate_expression(ctx, parse_expr("-(-0.0)"), row);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(std::signbit(*r->as_float()));
  r = evaluate_expression(ctx, parse_expr("-(0.0)"), row);
  EXPECT_TRUE(std::signbit(*r->as_float()));
}

// A star evaluates to 1 as a plain expression. Map literals come back with their entries in key
// order: written b, a and read back a, b.
TEST_F(EvaluateTest, StarAndMapKeyOrder) {
  EXPECT_EQ(*evaluate_expression(ctx, Expression(Expression::Star{}), row)->as_int(), 1);
  auto m = evaluate_expression(ctx, parse_expr("{b: 1, a: 2}"), row);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->as_map()->entries.size(), 2u);
  EXPECT_EQ(m->as_map()->entries[0].first, "a");
  EXPECT_EQ(m->as_map()->entries[1].first, "b");
}

// The node is built by hand with no partition or order keys. Evaluation must refuse it, since a
// window function has no meaning for one row by itself.
TEST_F(EvaluateTest, WindowFunctionOutsideProjectionFails) {
  Expression w(Expression::WindowFunction{"row_number", {}, {}});
  auto r = evaluate_expression(ctx, w, row);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()), "Window function must appear in RETURN/WITH clause");
}

// A regular expression must match the whole text, so 'b' does not match 'abc' but '.*b.*' does.
// Ordering values of different kinds gives Null, whereas any ordering against NaN is false. A null
// inside a list leaves equality open only while the other items agree: [1, null] = [1, 2] is Null,
// but [1, 3] = [1, 2] is false. A date compared with a text reads the text as a date or timestamp.
TEST_F(EvaluateTest, ComparisonsAndRegex) {
  const std::vector<Case> cases = {
      {"'abc' =~ 'b'", Expect::v(Value(false))},
      {"'abc' =~ '.*b.*'", Expect::v(Value(true))},
      {"'ABC' =~ '(?i)abc'", Expect::v(Value(true))},
      {"null =~ 'x'", Expect::v(Value())},
      {"1 =~ 'x'", Expect::v(Value(false))},
      {"'x' =~ 1", Expect::v(Value(false))},
      {"1 < 'a'", Expect::v(Value())},
      {"$nan < 1", Expect::v(Value(false))},
      {"$nan >= 1", Expect::v(Value(false))},
      {"1 = 1.0", Expect::v(Value(true))},
      {"1 <> null", Expect::v(Value())},
      {"[1, null] = [1, 2]", Expect::v(Value())},
      {"[1, 3] = [1, 2]", Expect::v(Value(false))},
      {"$d = '2024-03-10'", Expect::v(Value(true))},
      {"$d < '2024-03-11T00:00:01'", Expect::v(Value(true))},
      {"'b' > 'a'", Expect::v(Value(true))},
      {"2 IN [1, null]", Expect::v(Value())},
      {"1 IN [1, null]", Expect::v(Value(true))},
      {"'abc' STARTS WITH 'ab'", Expect::v(Value(true))},
      {"'abc' CONTAINS null", Expect::v(Value())},
      {"NOT (1 = 2)", Expect::v(Value(true))},
      {"null = 1 OR 1 = 1", Expect::v(Value(true))},
      {"null = 1 AND 1 = 2", Expect::v(Value(false))},
  };
  for (const auto& c : cases) check(ctx, row, c);
}

TEST_F(EvaluateTest, InvalidRegexFailsOnEveryRow) {
  // The second round repeats the same pattern, so a failure seen once must not turn into a null or
  // a false on later rows.
  for (int i = 0; i < 2; ++i) {
    auto r = evaluate_expression(ctx, parse_expr("'a' =~ '(a'"), row);
    ASSERT_FALSE(r.ok());
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The rest of the message comes from the regex library, so only a fragment of it is checked
    // below.
    EXPECT_EQ(failure_message(r.error()).rfind("Invalid regular expression '(a': ", 0), 0u)
        << failure_message(r.error());
    EXPECT_NE(failure_message(r.error()).find("missing closing parenthesis"), std::string::npos)
        << failure_message(r.error());
  }
}

// Covers indexing, slices and the kinds that bind an iteration variable. Out of range gives Null
// for an index but a shorter or empty list for a slice. A text holding a list is accepted as a
// list, while a number fails with a message naming the operation. In the last case the accumulator
// and the element share the name x; the element wins, so the body yields 1, then 2.
TEST_F(EvaluateTest, ListsSlicesAndIteration) {
  // A bound variable and a parameter take the route that indexes in place, while the list literals
  // in the table are evaluated first. Both routes have to agree, also for names that are not
  // found.
  row_set_value(row, "xs", Value(ints({5, 6})));
  ctx.parameters["list"] = Value(ints({7, 8}));
  const std::vector<Case> cases = {
      {"xs[1]", Expect::v(Value(6))},
      {"xs[-3]", Expect::v(Value())},
      {"$list[0]", Expect::v(Value(7))},
      {"$missing[0]", Expect::err("Missing parameter: $missing")},
      {"unbound[0]", Expect::v(Value())},
      {"xs['a']", Expect::err("String index requires a map, node, or relationship; got List([5, 6])")},
      {"[1, 2, 3][-1]", Expect::v(Value(3))},
      {"[1, 2, 3][5]", Expect::v(Value())},
      {"[1, 2, 3][1..]", Expect::v(Value(ints({2, 3})))},
      {"[1, 2, 3][..-1]", Expect::v(Value(ints({1, 2})))},
      {"[1, 2, 3][2..1]", Expect::v(Value(ValueList{}))},
      {"'[10, 20]'[1]", Expect::v(Value(20))},
      {"{a: 1}['a']", Expect::v(Value(1))},
      {"null[0]", Expect::v(Value())},
      {"5['a']", Expect::err("String index requires a map, node, or relationship; got Int64(5)")},
      {"[1][true]", Expect::err("List index must be an integer, got Boolean(true)")},
      {"[1, 2][1.5..]", Expect::err("Slice start must be integer, got Float64(1.5)")},
      {"5[0]", Expect::err("A list index expects a list, got Int64")},
      {"5[0..1]", Expect::err("A list slice expects a list, got Int64")},
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 2]", Expect::v(Value(ints({4, 6})))},
      {"[x IN '[1, 2]' | x + 1]", Expect::v(Value(ints({2, 3})))},
      {"[x IN null | x]", Expect::v(Value())},
      {"[x IN 5 | x]", Expect::err("A list comprehension expects a list, got Int64")},
      {"any(x IN [1, null] WHERE x = 2)", Expect::v(Value())},
      {"any(x IN [1, null] WHERE x = 1)", Expect::v(Value(true))},
      {"all(x IN [] WHERE x > 0)", Expect::v(Value(true))},
      {"none(x IN [1, 2] WHERE x > 5)", Expect::v(Value(true))},
      {"single(x IN [1, 2, 1] WHERE x = 1)", Expect::v(Value(false))},
      {"single(x IN [1, 2] WHERE x = 1)", Expect::v(Value(true))},
      {"any(x IN {a: 1} WHERE x = 1)", Expect::err("any() expects a list, got Map")},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", Expect::v(Value(6))},
      {"reduce(s = 0, x IN null | s + x)", Expect::v(Value())},
      {"reduce(s = 10, x IN [] | s + x)", Expect::v(Value(10))},
      {"reduce(x = 0, x IN [1, 2] | x)", Expect::v(Value(2))},
  };
  for (const auto& c : cases) check(ctx, row, c);
}

// A failure inside an argument, a branch, an iteration or an EXISTS route is
// the failure of the whole expression, never a null or a false.
TEST_F(EvaluateTest, FailuresPropagateUnchanged) {
  // Two cases pin an evaluation order. An unknown left side of AND does not end the evaluation,
  // because a false on the right could still decide it, so the missing parameter on the right is
  // reported. An unknown function is reported ahead of a failure in its arguments.
  const std::string missing = "Missing parameter: $missing";
  const std::vector<Case> cases = {
      {"[1, $missing]", Expect::err(missing)},
      {"$missing + 1", Expect::err(missing)},
      {"1 + $missing", Expect::err(missing)},
      {"CASE WHEN $missing = 1 THEN 1 ELSE 2 END", Expect::err(missing)},
      {"CASE $missing WHEN 1 THEN 1 END", Expect::err(missing)},
      {"[x IN [1, 2] WHERE x = $missing]", Expect::err(missing)},
      {"any(x IN [1] WHERE x = $missing)", Expect::err(missing)},
      {"reduce(a = 0, x IN [1] | a + $missing)", Expect::err(missing)},
      {"$missing IS NULL", Expect::err(missing)},
      {"{k: $missing}", Expect::err(missing)},
      {"1 IN [2, $missing]", Expect::err(missing)},
      {"null = 1 AND $missing = 1", Expect::err(missing)},
      {"frobnicate($missing)", Expect::err("Unknown function: frobnicate")},
  };
  for (const auto& c : cases) check(ctx, row, c);

  // Stands in for the pattern matcher and always fails, so each text below has to carry that
  // failure out through CASE, NOT or any().
  ctx.pattern_routes.exists = [](const ExecutionContext&, const Predicate&, const BindingRow&) -> Result<bool> {
    return GraphError::timed_out(std::string(kQueryTimedOutHint));
  };
  const std::string timed_out(kQueryTimedOutHint);
  for (const char* text : {"CASE WHEN EXISTS { (n)-->() } THEN 1 ELSE 0 END", "NOT EXISTS { (n)-->() }",
                           "any(x IN [1] WHERE EXISTS { (n)-->() })"}) {
    check(ctx, row, {text, Expect::err(timed_out)});
    // The failure's type is checked besides its text: rewrapping the timeout as another error with
    // the same message would pass check() but fail here.
    EXPECT_TRUE(evaluate_expression(ctx, parse_expr(text), row).error().is<GraphError::CypherTimeout>()) << text;
  }
}

// Loops that build a text or a list element by element: the work of one
// loop is what it visits and builds, so a budget stops a quadratic reduce
// after a few dozen steps and a passed deadline stops it at the next clock
// read, long before the list ends.
TEST_F(EvaluateTest, EvaluationLoopsStopAtTheBudgetAndTheDeadline) {
  // Far more elements than any of the limits below allow, so a loop that ignored its limit would
  // run to the end and return a value instead of the expected failure.
  ctx.parameters["l"] = Value(ValueList(200'000, Value(1)));
  const char* reduce = "reduce(s = '', x IN $l | s + 'abcdefghij')";
  // The total after 44 steps is 5 * 44 * 45 = 9900, still within the budget; step 45 adds 450 and
  // gives the 10350 of the message.
  ctx.budget->max_work_units = 10'000;
  // Step i builds a text of 10 * i characters: 5 * i * (i + 1) > 10000 first at i = 45.
  check(ctx, row,
        {reduce, Expect::err("Query produced 10350 work units while executing reduce(), exceeding the "
                             "max_work_units budget of 10000. Add a LIMIT clause or raise max_work_units.")});
  // An element visited and an element built: 2 units each.
  check(ctx, row,
        {"[x IN $l | x]", Expect::err("Query produced 10001 work units while executing a list comprehension, "
                                      "exceeding the max_work_units budget of 10000. Add a LIMIT clause or "
                                      "raise max_work_units.")});
  // Only visits are charged here, one unit per element, and x < 0 never decides the answer early,
  // so element 10001 is the first beyond the budget. In the comprehension above, 5000 elements use
  // up exactly 10000 units and the visit of the next one crosses the limit.
  check(ctx, row,
        {"any(x IN $l WHERE x < 0)", Expect::err("Query produced 10001 work units while executing any(), exceeding "
                                                 "the max_work_units budget of 10000. Add a LIMIT clause or raise "
                                                 "max_work_units.")});
  // The budget is lifted first, so that the deadline alone can stop the loops that follow.
  ctx.budget->max_work_units.reset();
  // Already passed when evaluation starts, which keeps the test independent of how fast the
  // machine runs.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const char* text : {reduce, "[x IN $l | [x, x]]", "all(x IN $l WHERE x > 0)"}) {
    auto r = evaluate_expression(ctx, parse_expr(text), row);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().is<GraphError::CypherTimeout>()) << text << ": " << r.error().to_string();
  }
  // With the deadline gone as well, the raised flag is the only reason left to stop, and it must
  // be reported as Cancelled rather than as a timeout.
  ctx.deadline.reset();
  ctx.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(evaluate_expression(ctx, parse_expr(reduce), row).error().is<GraphError::Cancelled>());
}

// The fixture's context has no EXISTS route installed. The evaluator must then fail, as a plain
// false would look like a real answer.
TEST_F(EvaluateTest, PatternWorkWithoutMatcherIsRefused) {
  check(ctx, row,
        {"EXISTS { (n)-->() }", Expect::err("EXISTS subqueries need a graph pattern matcher in this context")});
}

// Aggregate results are read back by the canonical key, so two aggregates
// with one display text keep their own values.
TEST_F(EvaluateTest, AggregateReadBackUsesTheCanonicalKey) {
  // Both display as sum(1 + 2 * 3), because the display text drops the parentheses, although the
  // arguments are 9 and 7.
  Expression a = parse_expr("sum((1 + 2) * 3)");
  Expression b = parse_expr("sum(1 + 2 * 3)");
  ASSERT_EQ(exec::format_expression(a), exec::format_expression(b));
  row_set_value(row, canonical_expression_key(a), Value(9));
  row_set_value(row, canonical_expression_key(b), Value(7));
  // A decoy: a lookup by display text would return -1 in each of the next checks.
  row_set_value(row, exec::format_expression(a), Value(-1));  // a column name is no identity
  check(ctx, row, {"sum((1 + 2) * 3)", Expect::v(Value(9))});
  check(ctx, row, {"sum(1 + 2 * 3)", Expect::v(Value(7))});
  check(ctx, row, {"sum(1 + 2 * 3) + 1", Expect::v(Value(8))});
  // No value is bound under the key of sum(3), so the aggregate counts as used outside a
  // projection.
  check(ctx, row, {"sum(3)", Expect::err("Aggregate function 'sum' cannot be used outside of RETURN/WITH")});
}

}  // namespace
}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {
namespace {

// Worker threads of one query evaluate different rows with one context.
TEST(EvaluateConcurrency, RowsOnSeveralThreadsShareTheContext) {
  ExecutionContext ctx;
  ctx.parameters["limit"] = Value(50);
  // All texts are parsed before the threads start. From then on the threads only read the
  // expressions and the context, and each builds its own rows.
  std::vector<Expression> exprs;
  for (int p = 0; p < 12; ++p)
    exprs.push_back(testing::parse_expr("CASE WHEN name =~ 'n" + std::to_string(p) +
                                        "-[0-9]+' AND i < $limit THEN i * 2 ELSE -1 END"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        BindingRow row;
        // Offset by the thread number, so threads at the same i work on different patterns while
        // all twelve are still used by every thread.
        int p = (i + t) % 12;
        // The name is built to match pattern p, for instance n3-15 for 'n3-[0-9]+'. The regex
        // condition is therefore true for every row, and a match run against another thread's
        // pattern would show up as -1.
        row_set_value(row, "name", Value("n" + std::to_string(p) + "-" + std::to_string(i)));
        row_set_value(row, "i", Value(i));
        auto r = evaluate_expression(ctx, exprs[p], row);
        // With the name matching, only i < 50 decides: i = 49 gives 98 and i = 50 gives -1.
        std::int64_t expected = i < 50 ? i * 2 : -1;
        // Wrong rows are counted in an atomic and asserted once after the join, so the threads
        // share nothing else that they write.
        if (!r.ok() || !r->as_int() || *r->as_int() != expected) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessel::cypher::exec
