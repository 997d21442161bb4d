/*
 * Checks column-at-a-time evaluation by using the row evaluator as the reference. The fixture
 * builds a small graph, parameters and 17 rows of deliberately awkward values; the check helpers
 * compile one tree against the first row, fill a RowBatch with the rows and compare each answer
 * with the row evaluator's for the same row. Agreement covers failure too: the batch must decline
 * when some row fails and must answer when none does. The remaining assertions look at whether a
 * tree runs on columns or needs only slots, since agreement alone would also hold for a tree
 * handed to the row evaluator.
 */
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/testing.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;
using testing::parse_pred;

// Stricter than Cypher equality: kinds must match, so an integer 1 and a float 1.0 count as a
// difference even though they are numerically equal.
bool same_value(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  // NaN is unequal to itself, so two NaN answers are accepted here, before the equality test. The
  // tags already match, so b holds a float whenever a does and can be dereferenced.
  if (a.as_float() && std::isnan(*a.as_float())) return std::isnan(*b.as_float());
  // The display text is compared as well, so two values that pass value_equals but print
  // differently are still reported.
  return value_equals(a, b) && value_display_string(a) == value_display_string(b);
}

// Nodes of two types whose columns hold nulls, missing keys, NaN, the
// integer extremes and a column of mixed kinds; rows binding them beside
// values of every kind, and rows binding the names otherwise (a null for an
// unmatched node, a node where the first row has a value).
class BatchEvaluateTest : public ::testing::Test {
 protected:
  // The rows depend on the graph, so the order matters: write the nodes, build the reader over
  // them, then look up their indexes and bind them.
  void SetUp() override {
    // The gaps are deliberate: the node with id 3 has no age, id 4 has a null v, and id 5 has
    // neither name nor v. The type C reuses the keys name and age, with a float age where P stores
    // integers, and 0.0 / 0.0 stores a NaN score.
    write(
        "CREATE (:P {id: 1, age: 30, score: 1.5, name: 'Ada', v: 1}), (:P {id: 2, age: 41, score: 0.0 / 0.0, "
        "name: 'Bob', v: 'one'}), (:P {id: 3, name: 'Al', score: -2.0, v: 2.5}), (:P {id: 4, age: "
        "9223372036854775807, score: 3.0, name: '', v: null}), (:P {id: 5, age: -9223372036854775808, score: 1.0}), "
        "(:C {id: 10, name: 'Oslo', pop: 700000, age: 12.5})");
    reader_ = std::make_unique<DirGraphReader>(graph_);
    // The context keeps a bare pointer into reader_, so a test that replaces the reader has to set
    // this again.
    ctx_.graph = reader_.get();
    // $missing, used by several trees below, is deliberately not set here, so those trees exercise
    // an unknown parameter.
    ctx_.parameters["p"] = Value(std::int64_t{30});
    ctx_.parameters["txt"] = Value("A");
    ctx_.parameters["nan"] = Value(std::nan(""));
    ctx_.parameters["big"] = Value(std::numeric_limits<std::int64_t>::max());
    // Mixes an integer, a float and a null. For n.age IN $list, 30 meets the integer, 41 has to
    // match 41.0 across kinds, and an age that matches neither gives null instead of false because
    // of the null item.
    ctx_.parameters["list"] = Value(ValueList{Value(std::int64_t{30}), Value(41.0), Value()});
    ctx_.parameters["names"] = Value(ValueList{Value("Ada"), Value("Al")});
    // Eight values against five nodes: the lengths share no factor, so each node meets a different
    // x in each of the three rounds.
    const std::vector<Value> xs = {Value(std::int64_t{3}),
                                   Value(2.5),
                                   Value(),
                                   Value("x"),
                                   Value(std::int64_t{0}),
                                   Value(true),
                                   Value(ValueList{Value(std::int64_t{1})}),
                                   Value(-0.0)};
    const auto people = graph_.type_index.nodes_of_type("P");
    const auto places = graph_.type_index.nodes_of_type("C");
    // Stops the setup before the lookups are dereferenced. It also catches a failed write, because
    // a fatal assertion inside write() returns only from write().
    ASSERT_TRUE(people && places);
    const std::vector<std::uint32_t> nodes(people->begin(), people->end());
    const std::vector<std::uint32_t> cities(places->begin(), places->end());
    ASSERT_EQ(nodes.size(), 5u);
    std::size_t k = 0;
    for (int round = 0; round < 3; ++round)
      for (std::uint32_t n : nodes) {
        BindingRow& row = rows_.emplace_back();
        row_set_node(row, "n", n);
        row_set_node(row, "c", cities.front());
        // k advances here, so the next line already uses the new count. The first row takes xs[0]
        // = 3 for x and xs[3] = 'x' for y; the fifth takes xs[4] = 0 and xs[15 % 8] = xs[7] =
        // -0.0, an integer and a float that are numerically equal.
        row_set_value(row, "x", xs[k++ % xs.size()]);
        // Stepping by 3 through eight values reaches all of them, and never the index x took in
        // the same row, so x and y differ in kind in many rows.
        row_set_value(row, "y", xs[(k * 3) % xs.size()]);
      }
    // An unmatched node reads as null; a name bound as a node where the
    // first row binds a value.
    BindingRow& unmatched = rows_.emplace_back();
    // This row and the next leave c and y unbound, so trees that read those names also meet rows
    // lacking a binding the first row has.
    row_set_value(unmatched, "n", Value());
    row_set_value(unmatched, "x", Value(std::int64_t{7}));
    // Growing the vector may move its rows, so the reference `unmatched` must not be used from
    // here on.
    BindingRow& swapped = rows_.emplace_back();
    row_set_node(swapped, "n", nodes.front());
    // The evaluator takes its slot kinds from the first row, where x is a value; a node under that
    // name checks that a row departing from the schema still gets the row evaluator's answer.
    row_set_node(swapped, "x", nodes.back());
  }

  void write(const std::string& statement) {
    auto result = execute_mut(graph_, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }

  // The batch answers exactly when no row fails by rows, and then as the
  // rows do.
  template <class Eval, class RowEval, class Same>
  void expect_agrees(const std::string& text, bool answered, Eval&& get, RowEval&& by_row, Same&& same) {
    // The rows are evaluated even when the batch declined, because that is how the refusal is
    // shown to be justified.
    bool failed = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      auto expected = by_row(rows_[i]);
      if (!expected.ok()) {
        failed = true;
        continue;
      }
      // get(i) is called only after an answer, since a declined batch promises nothing about its
      // output. It is indexed by row, which fits because the helpers fill the batch with the whole
      // of rows_.
      if (answered) EXPECT_TRUE(same(get(i), *expected)) << text << " at row " << i;
    }
    // Works in both directions: answering although a row fails is an error, and so is declining
    // when no row fails. For a tree that fails on some row, this is the only thing checked.
    EXPECT_EQ(answered, !failed) << text;
  }

  // One failing row makes the batch decline for all 17, so the values of a tree are compared only
  // if it succeeds on every row. A new tree that fails somewhere tests the refusal, not the column
  // arithmetic.
  void check_expression(const std::string& text) {
    SCOPED_TRACE(text);
    // The evaluator refers to this tree without owning it, so the tree is a named local declared
    // first.
    const Expression e = parse_expr(text);
    BatchEvaluator eval(ctx_, std::span<const Expression>(&e, 1), rows_.front());
    RowBatch batch;
    batch.fill(eval.schema(), rows_.data(), rows_.size());
    std::vector<Value> out;
    const bool answered = eval.evaluate(batch, 0, out);
    expect_agrees(
        text, answered, [&](std::size_t i) -> const Value& { return out[i]; },
        [&](const BindingRow& row) { return evaluate_expression(ctx_, e, row); }, same_value);
  }

  // Checks two results of one filter() call: the three-valued outcome of each row, which tells
  // false from null, and the selection, which does not.
  void check_predicate(const std::string& text) {
    SCOPED_TRACE(text);
    const Predicate p = parse_pred(text);
    BatchEvaluator eval(ctx_, p, rows_.front());
    RowBatch batch;
    batch.fill(eval.schema(), rows_.data(), rows_.size());
    const bool answered = eval.filter(batch);
    expect_agrees(
        text, answered, [&](std::size_t i) { return eval.outcomes()[i]; },
        [&](const BindingRow& row) { return evaluate_predicate(ctx_, p, row); }, [](Tri a, Tri b) { return a == b; });
    // A declined batch leaves its selection as it was, so there is nothing to compare with the
    // true rows.
    if (!answered) return;
    // The selection keeps the true rows, in order.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t i = 0; i < rows_.size(); ++i)
      if (*evaluate_predicate(ctx_, p, rows_[i]) == Tri::True) kept.push_back(i);
    // Rows whose condition is false or null are both dropped. Comparing whole vectors also catches
    // a wrong order or a repeated row.
    EXPECT_EQ(batch.selection, kept);
  }

  // Declared before reader_, so it is destroyed after the reader built on it.
  DirGraph graph_ = DirGraph::create();
  std::unique_ptr<DirGraphReader> reader_;
  ExecutionContext ctx_;
  std::vector<BindingRow> rows_;
};

// No expected values are written down; the row evaluator supplies them. For an edge such as $big +
// 1, where $big is the largest 64-bit integer, the batch has to share whatever outcome the rows
// have, be it a value or a failure.
TEST_F(BatchEvaluateTest, ValuesAgreeWithTheRowEvaluator) {
  for (const char* text : {
           "n.age",
           "n.score",
           "n.name",
           "n.v",
           "n.missing",
           "n.id",
           "c.pop",
           "c.age",
           "x",
           "y",
           "n",
           "$p",
           "1 + 2",
           "n.age + 1",
           "n.age - 1",
           "n.age * 2",
           "n.age / 0",
           "n.age % 0",
           "n.score / 0",
           "x + y",
           "x * y",
           "x / y",
           "x % y",
           "n.age + x",
           "n.name + x",
           "n.name + n.name",
           "x + $txt",
           "-n.age",
           "-x",
           "-n.score",
           "$big + 1",
           "n.age * n.age",
           "n.score * 2.0",
           "n.age IS NULL",
           "x IS NOT NULL",
           "n.age > 30",
           "x = y",
           "n.name STARTS WITH 'A'",
           "coalesce(n.age, x)",
           "toString(n.score)",
           "CASE WHEN n.age > 35 THEN 'old' ELSE x END",
           "$missing",
           "[x, n.age]",
           "n.age + $missing",
           "n.v + 1",
           "size(n.name) + n.age",
           "n.score + n.age",
           "n.score * x",
           "n.score / x",
           "x - n.score",
           "abs(n.age)",
           "abs(x)",
           "abs(n.score)",
           "toFloat(n.age)",
           "toFloat(x)",
           "toFloat(n.name)",
           "coalesce(n.missing, x, 1)",
           "coalesce(n.age, n.score) + 1.5",
           "abs(n.v) + toFloat(n.v)",
       })
    check_expression(text);
}

// Several conditions test which rows reach the right side. In n.age > 30 AND n.age / 0 > 1 the age
// 41 passes the left side and reaches an integer division by zero, so the batch must decline; in
// false AND $missing = 1 no row reaches the unset parameter.
TEST_F(BatchEvaluateTest, ConditionsAgreeWithTheRowEvaluator) {
  for (const char* text : {
           "n.age = 30",
           "n.age <> 30",
           "n.age < $p",
           "n.age <= 30.0",
           "n.age > 30",
           "n.age >= x",
           "n.score = n.score",
           "n.score < $nan",
           "n.score >= 1",
           "x = y",
           "x < y",
           "x <> y",
           "n.v = 1",
           "n.v > 'a'",
           "n.name = 'Ada'",
           "n.name < 'B'",
           "n.name =~ 'A.*'",
           "n.name =~ '('",
           "n.age > 30 AND n.score > 1",
           "n.age > 30 OR n.name STARTS WITH 'A'",
           "n.age > 30 XOR x = 3",
           "NOT n.age > 30",
           "NOT (x = y)",
           "n.age IS NULL",
           "n.age IS NOT NULL",
           "x IS NULL OR y IS NULL",
           "n.name STARTS WITH 'A'",
           "n.name ENDS WITH 'b'",
           "n.name CONTAINS ''",
           "x STARTS WITH $txt",
           "n.age IN [30, 41]",
           "n.age IN [30, null]",
           "x IN [3, 'x', 2.5]",
           "x IN []",
           "n.v IN [1, 'one', 2.5]",
           "n.age > 30 AND n.age / 0 > 1",
           "n.age < 0 AND n.age + $big > 0",
           "n.age > 100 OR x / 0 > 1",
           "false AND $missing = 1",
           "n.age = $missing",
           "n.age + 1 > 40",
           "-n.age < 0",
           "n:P",
           "c:P",
           "n.age IN [1, n.age]",
           "n.age IN x",
           "size(n.name) > 2 AND n.score <> n.score",
           "x + y > 2",
           "n.score + 1 > n.age",
           "n.score * 2.0 = x",
           "n.score <> n.score + 0.0",
           "abs(n.score) >= 1.5",
           "abs(n.age) > 1",
           "coalesce(n.age, n.score, 0) > 30",
           "toFloat(n.age) <= n.score * 10",
       })
    check_predicate(text);
}

// Guards the agreement tests: if a change sent these operators back to the row evaluator, the
// answers would still agree and only batched() would show it.
TEST_F(BatchEvaluateTest, CommonOperatorsRunOnColumns) {
  // A tree of the operators the columns answer is not left to the rows;
  // one of another kind is.
  for (const char* text : {"n.age > 30 AND n.name STARTS WITH 'A'", "x IN [1, 2] OR n.age IS NULL"}) {
    const Predicate p = parse_pred(text);
    EXPECT_TRUE(BatchEvaluator(ctx_, p, rows_.front()).batched()) << text;
  }
  const Expression e = parse_expr("reverse(n.name)");
  EXPECT_FALSE(BatchEvaluator(ctx_, std::span<const Expression>(&e, 1), rows_.front()).batched());
}

// The large literals probe exact comparison: 9223372036854775807.0 rounds to 2^63, one more than
// the largest integer, so that age must be less than it and not equal. Converting the age to a
// float first would make the two equal.
TEST_F(BatchEvaluateTest, FunctionsAndCaseAgreeWithTheRowEvaluator) {
  // Each function over cells of every kind (lists and booleans among the
  // values, texts read as numbers, the integer extremes, NaN); an argument
  // that fails only where the row function would not read it.
  for (const char* text : {
           "toInteger(n.score)",
           "toInteger(n.name)",
           "toInteger(x)",
           "toInteger(n.v) + 1",
           "round(n.score)",
           "round(n.age)",
           "round(x, 1)",
           "round(n.score, x)",
           "round(2.55, n.age)",
           "round(n.name, n.age / 0)",
           "round(n.score, n.age / 0)",
           "floor(n.score) + ceil(x)",
           "floor(n.v)",
           "sqrt(n.score)",
           "sqrt(n.age) + sqrt(x)",
           "toLower(n.name)",
           "toUpper(n.name + 'ßǅ')",
           "toUpper(x)",
           "toUpper(n.v)",
           "size(n.name)",
           "size(x)",
           "size(n.v)",
           "length(n.name) + n.age",
           "length(x)",
           "substring(n.name, 1)",
           "substring(n.name + 'äöü', 1, 2)",
           "substring(n.age, 1, 2)",
           "substring(x, 0, 1)",
           "substring(n.name, x)",
           "substring(n.name, 0, x)",
           "substring(n.missing, 0, n.age / 0)",
           "substring(n.name, -1, -1)",
           "trim(' ' + n.name + ' ')",
           "ltrim(' ' + n.name + ' ')",
           "rtrim(x)",
           "toString(n.score)",
           "toString(n.age)",
           "toString(x)",
           "CASE n.name WHEN 'Ada' THEN 1 WHEN 'Bob' THEN n.score ELSE n.age END",
           "CASE x WHEN 3 THEN 'three' WHEN 2.5 THEN n.name END",
           "CASE WHEN x > 1 THEN n.age + 1 WHEN n.score > 0 THEN n.score END",
           "CASE WHEN n.age IS NULL THEN n.age / 0 ELSE n.age END",
           "CASE WHEN n.age IS NULL THEN 0 ELSE n.score / 0.0 END",
           "coalesce(toInteger(n.v), size(n.name))",
       })
    check_expression(text);
  // Mixed numbers compared exactly, texts compared in place, IN a list
  // given by an expression.
  for (const char* text : {
           "n.age > n.score",
           "n.score <= n.age",
           "n.age = 9223372036854775807.0",
           "n.age < 9223372036854775807.0",
           "n.age >= -9223372036854775808.0",
           "n.age <> $nan",
           "n.age < $nan",
           "x > n.score",
           "n.name > n.v",
           "n.name = x",
           "n.name <= $txt",
           "n.name >= n.name",
           "toLower(n.name) = 'ada'",
           "toInteger(n.score) = n.age - 2",
           "n.age IN $list",
           "x IN $list",
           "n.name IN $names",
           "n.age IN $txt",
           "n.age IN $missing",
           "n.v IN x",
           "n.name IN [x, 'Ada', n.age / 0]",
           "x IN [n.missing, x]",
           "x IN [n.age, n.age / 0]",
           "CASE WHEN n.age > 35 THEN n.name END STARTS WITH 'B'",
       })
    check_predicate(text);
  const Predicate p = parse_pred("round(n.score) > 1 AND toUpper(n.name) IN $names");
  // The condition reads only properties of the node n, literals and a parameter, so it needs
  // neither a row nor a value slot such as x.
  EXPECT_TRUE(BatchEvaluator(ctx_, p, rows_.front()).answers_from_slots());
}

TEST_F(BatchEvaluateTest, MoreFunctionsAndDivisionAgreeWithTheRowEvaluator) {
  // The remaining numeric and text functions and integer division over cells
  // of every kind: out-of-domain arguments, zero divisors (which fail by
  // rows for integers), texts beyond ASCII, and kinds that give Null.
  for (const char* text : {
           "sign(n.score) + sign(n.age) + sign(x)",
           "sign(n.v)",
           "log(n.age)",
           "ln(n.score - 1.5)",
           "log10(x)",
           "exp(n.score)",
           "sin(n.age) + cos(n.score) + tan(x)",
           "asin(n.score) + acos(x) + atan(n.age)",
           "cot(n.age - n.age)",
           "haversin(n.v)",
           "degrees(n.score) + radians(n.age)",
           "pow(n.age, 0.5)",
           "power(x, n.score)",
           "atan2(n.score, n.age)",
           "atan2(n.name, 1)",
           "pow(n.age, n.age / 0)",
           "n.age / 7 + n.age % 7",
           "n.age / -3",
           "n.age % (n.age - n.age)",
           "n.age / 0",
           "n.score % 0.5 + x % 2",
           "n.v % 2",
           "left(n.name, 2)",
           "right(n.name + 'héllo', 3)",
           "left(n.age, -1)",
           "right(x, 0)",
           "left(n.name, x)",
           "right(n.name, n.age / 0)",
           "replace(n.name, 'a', 'ä')",
           "replace(n.name + '日本', '', '-')",
           "replace(n.v, ',', x)",
           "split(n.name, 'd')",
           "split(n.score, '')",
           "split(n.name, n.age)",
       })
    check_expression(text);
  for (const char* text :
       {"left(n.name, 1) = 'A'", "sign(n.age - 35) = 1 OR exp(n.score) > 3", "n.age % 2 = 0 AND n.age / 10 >= 3"})
    check_predicate(text);
  // None of these is left to the rows.
  for (const char* text : {"log(n.age) + pow(n.score, 2) + n.age / 3 + n.age % 3", "left(n.name, 2)",
                           "split(replace(n.name, 'a', 'b'), 'b')"}) {
    const Expression e = parse_expr(text);
    EXPECT_TRUE(BatchEvaluator(ctx_, std::span<const Expression>(&e, 1), rows_.front()).batched()) << text;
  }
}

// Adds to the fixture's graph, so the reader is rebuilt afterwards and a relationship r is bound
// into the existing rows before the checks run.
TEST_F(BatchEvaluateTest, RelationshipPropertiesAgreeWithTheRowEvaluator) {
  // Relationships whose w holds an integer, a float, NaN, a text, a null or
  // nothing, read from the stored properties and then, once the reads have
  // paid for it, from the typed column of their type; a relationship of
  // another type takes its own.
  write(
      "MATCH (a:P {id: 1}), (b:P {id: 2}), (c:C) CREATE (a)-[:K {w: 3}]->(b), (b)-[:K {w: 2.5}]->(a), "
      "(a)-[:K {w: 0.0 / 0.0}]->(a), (b)-[:K {w: 'x'}]->(b), (a)-[:K {w: null}]->(c), (b)-[:K]->(c), "
      "(c)-[:L {w: 7}]->(a)");
  reader_ = std::make_unique<DirGraphReader>(graph_, true);
  ctx_.graph = reader_.get();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Setup creates no relationships, so the seven made above have indexes 0 to 6. The 17 rows
    // cycle through them, which mixes the types K and L in one batch and pairs each relationship
    // with several nodes and x values.
    const std::uint32_t edge = static_cast<std::uint32_t>(i % 7);
    auto ends = storage::edge_endpoints_by_index(graph_.backend, edge);
    ASSERT_TRUE(ends.has_value());
    row_set_edge(rows_[i], "r", RelationshipBinding{{}, {ends->first, ends->second}, edge});
  }
  // Every check builds a new evaluator while reader_ stays the same, so what the reads build up
  // between passes has to live outside the evaluator. Running the same trees again compares the
  // answers before and after that change.
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* text : {"r.w", "r.w + n.age", "r.w * 2.0 - x", "abs(r.w)", "coalesce(r.w, n.score)"})
      check_expression(text);
    for (const char* text : {"r.w > 2", "r.w + n.score >= 4.0", "r.w = r.w", "r.missing IS NULL OR r.w < n.age",
                             "NOT (r.w < x)", "r.w STARTS WITH 'x'"})
      check_predicate(text);
  }
  const Predicate p = parse_pred("r.w + n.age > 1");
  // r.w is a stored key, so the relationship's slot is enough to answer it.
  EXPECT_TRUE(BatchEvaluator(ctx_, p, rows_.front()).answers_from_slots());
  // The keys a relationship answers from itself need its row.
  const Predicate reserved = parse_pred("r.type = 'K'");
  EXPECT_FALSE(BatchEvaluator(ctx_, reserved, rows_.front()).answers_from_slots());
}

TEST_F(BatchEvaluateTest, RightSideOfAndSeesOnlyUndecidedRows) {
  // Only the rows whose left side is not false reach the division by zero;
  // none does, so the batch answers.
  const Predicate p = parse_pred("n.age > 1000 AND n.age / 0 > 1");
  // Three rows are enough and the limit matters: with the nodes in creation order they hold the
  // ages 30, 41 and none, while the fourth node's age is the largest integer, which would pass the
  // left side and reach the division.
  std::vector<BindingRow> rows(rows_.begin(), rows_.begin() + 3);
  BatchEvaluator eval(ctx_, p, rows.front());
  RowBatch batch;
  batch.fill(eval.schema(), rows.data(), rows.size());
  // Fatal, because a declined filter leaves the selection unchanged and the next check would then
  // say nothing about the condition.
  ASSERT_TRUE(eval.filter(batch));
  EXPECT_TRUE(batch.selection.empty());
}

}  // namespace
}  // namespace tessel::cypher::exec
