/*
 * Pins the results and exact error texts of the expression language, then the cell typing, cell
 * writing and output naming used by the computed tables. Most expression cases go through
 * run_expr, which parses, evaluates against a small map of columns and folds value kind or error
 * into one string, so a table of text pairs can cover successes and failures alike. The ordering,
 * cell and naming tests call the library functions directly. The tests share no state and write no
 * files.
 */
#include "graph/io/blueprint/compute_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "graph/io/blueprint/compute_run.h"

namespace tessel::blueprint {
namespace {

// The text of the value (with its kind) or of the error.
std::string run_expr(const std::string& text, const std::map<std::string, ExprValue>& row = {}) {
  auto parsed = parse_blueprint_expression(text);
  if (!parsed.ok()) return "error " + parsed.message();
  // A null pointer means the row has no such column, which gives an undefined identifier error. A
  // column that is present but holds a null value yields a pointer to that value instead, and the
  // two must stay distinct.
  auto v = eval_blueprint_expression(*parsed, [&](std::string_view name) -> const ExprValue* {
    auto it = row.find(std::string(name));
    return it == row.end() ? nullptr : &it->second;
  });
  if (!v.ok()) return "error " + v.message();
  return std::string(expr_kind_name(*v)) + " " + expr_text_form(*v);
}

TEST(BlueprintExpression, EvaluatesOperatorsFunctionsAndErrors) {
  // x is present but null, so it shows how null passes through operators; price is the one numeric
  // column; missing, used below, is deliberately absent from the row.
  const std::map<std::string, ExprValue> row = {{"x", ExprValue::null()}, {"price", ExprValue::real(2.5)}};
  // The error texts are part of the contract, down to the token dump after a parse failure.
  // Integer division truncates toward zero, so -7 / 2 is -3 and -7 % 2 is -1. A null operand makes
  // + and < null, yet == gives false. The nesting case has 300 + 1 + 300 = 601 tokens, under the
  // 2000 limit, so it is the depth that fails; the case with 2500 plus signs has 2502 tokens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 + 2 * 3", "int 7"},
      {"(1 + 2) * 3", "int 9"},
      {"-2 * 3", "int -6"},
      {"7 / 2", "int 3"},
      {"-7 / 2", "int -3"},
      {"-7 % 2", "int -1"},
      {"7 / 2.0", "float 3.5"},
      {"1 / 0", "error division by zero"},
      {"1.0 / 0", "error division by zero"},
      {"1.0 % 0", "float NaN"},
      {"9223372036854775807 + 1", "error type error: integer overflow"},
      {"99999999999999999999", "error parse: bad int 99999999999999999999: number too large to fit in target type"},
      {"x + 1", "null null"},
      {"x < 1", "null null"},
      {"x == 1", "bool false"},
      {"!x", "bool true"},
      {"'a' + 'b'", "string ab"},
      {"'a' + 1", "error type error: Add: incompatible types string and int"},
      {"1 == 1.0", "bool true"},
      {"1 < 'a'", "error type error: cmp: incompatible types int and string"},
      {"2 in [1, 2, 3]", "bool true"},
      {"2 in 'abc'", "error type error: in: expected list on right, got string"},
      {"1 < 2 < 3", "error parse: unexpected trailing tokens: [Op(\"<\"), Int(3)]"},
      {"sum(price)", "error aggregate function 'sum' used outside aggregate context"},
      {"min(3, 2.5)", "float 2.5"},
      {"max(3, 2.5)", "int 3"},
      {"min()", "error min: expected ≥1 args, got 0"},
      {"if(0, 'yes', 'no')", "string no"},
      {"coalesce(null, null)", "null null"},
      {"concat('a', null, 1)", "string anull1"},
      {"string(1.0)", "string 1"},
      {"year('2024-03-15')", "int 2024"},
      {"quarter('2024-03-15')", "int 1"},
      {"year('24')", "error type error: date too short: 24"},
      {"'a\\qb'", "string a\\qb"},
      {"round(2.5)", "float 3"},
      {"round(-2.5)", "float -3"},
      {"round(1.2345, 2)", "float 1.23"},
      {"upper('straße')", "string STRASSE"},
      {"len('äb')", "int 2"},
      {"missing + 1", "error undefined identifier: missing"},
      {"nope(1)", "error unknown function: nope"},
      {"price * 2", "float 5"},
      {"-'a'", "error type error: negate: cannot negate string"},
      {"(1", "error parse: expected ')', got None"},
      {"f(1 2)", "error parse: call: expected ',' or ')', got Some(Int(2))"},
      {"[1 2]", "error parse: list: expected ',' or ']', got Some(Int(2))"},
      {"1 $ 2", "error parse: unexpected character '$'"},
      {"'open", "error parse: unterminated string"},
      {"", "error parse: unexpected end of expression"},
      {"1 + )", "error parse: unexpected token: RParen"},
      {std::string(300, '(') + "1" + std::string(300, ')'), "error parse: expression nests too deeply"},
      {"1" + std::string(2500, '+') + "1", "error parse: expression has more than 2000 tokens"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(run_expr(text, row), want) << text;
}

TEST(BlueprintExpression, TotalOrderAndRowLevelCheck) {
  // One check per step of the total order: null before text, text before boolean, integers and
  // floats compared by value, and NaN after the numbers. Unlike the < operator, it orders kinds
  // that expressions refuse to compare.
  EXPECT_TRUE(compare_expr_values(ExprValue::null(), ExprValue::text("a")) < 0);
  EXPECT_TRUE(compare_expr_values(ExprValue::text("z"), ExprValue::boolean(false)) < 0);
  EXPECT_TRUE(compare_expr_values(ExprValue::integer(2), ExprValue::real(2.5)) < 0);
  EXPECT_TRUE(compare_expr_values(ExprValue::real(NAN), ExprValue::integer(9)) > 0);
  // Exact: 2^53 + 1 is above the float 2^53.
  EXPECT_TRUE(compare_expr_values(ExprValue::integer(9007199254740993), ExprValue::real(9007199254740992.0)) > 0);
  // The aggregate sits two calls deep inside functions that are allowed per row, so the check must
  // descend through the arguments to find it.
  auto nested = parse_blueprint_expression("upper(string(count(*)))");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(check_row_level_expression(*nested).value_or(""),
            "aggregate function 'count' not allowed in row-level expression");
}

TEST(ComputeCells, TypedCellsAndCellTexts) {
  using compute::cell_text;
  using compute::typed_cell_value;
  const std::string int_hint = "int", bool_hint = "bool";
  EXPECT_EQ(typed_cell_value(" 42 ", &int_hint).i, 42);
  EXPECT_EQ(typed_cell_value("4 2", &int_hint).s, "4 2");
  EXPECT_EQ(typed_cell_value("+7", &int_hint).i, 7);
  // This is 2^63, one more than the largest 64-bit integer. With an int hint the cell stays text;
  // without a hint the float reading is tried next and accepts it.
  EXPECT_EQ(typed_cell_value("9223372036854775808", &int_hint).kind, ExprValue::Kind::Text);
  EXPECT_EQ(typed_cell_value("9223372036854775808", nullptr).kind, ExprValue::Kind::Float);
  EXPECT_TRUE(typed_cell_value("YeS", &bool_hint).b);
  EXPECT_EQ(typed_cell_value("t", &bool_hint).kind, ExprValue::Kind::Text);
  EXPECT_EQ(typed_cell_value("   ", &bool_hint).kind, ExprValue::Kind::Null);
  EXPECT_EQ(typed_cell_value("true", nullptr).kind, ExprValue::Kind::Text);
  EXPECT_EQ(cell_text(ExprValue::real(2.0)), "2.0");
  // The whole-number branch goes through a 64-bit integer, which drops the sign of zero. 1e15
  // below is the first value outside that branch, so it gets no ".0".
  EXPECT_EQ(cell_text(ExprValue::real(-0.0)), "0.0");
  EXPECT_EQ(cell_text(ExprValue::real(0.1)), "0.1");
  EXPECT_EQ(cell_text(ExprValue::real(1e15)), "1000000000000000");
  EXPECT_EQ(cell_text(ExprValue::real(NAN)), "");
}

TEST(ComputeOutputs, NamesCollideWithoutRegardToCase) {
  using compute::OutputKind;
  // The first two keys both become Order_Line_derived.csv, so neither keeps it. T_filtered.csv
  // meets the taken t_filtered.csv once case is ignored. Only the calendar keeps its default name;
  // the other three get numbered names in key order, starting at 1 because compute_0.csv is taken.
  const std::vector<compute::OutputKey> keys = {{OutputKind::Derived, {"Order Line"}},
                                                {OutputKind::Derived, {"Order/Line"}},
                                                {OutputKind::CalendarTable, {"Date"}},
                                                {OutputKind::Filtered, {"T"}}};
  auto paths = compute::allocate_outputs(keys, {"t_filtered.csv", "compute_0.csv"}, "/nonexistent-dir");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->paths.at(keys[2]), "computed/calendar_Date.csv");
  EXPECT_EQ(paths->paths.at(keys[0]), "computed/compute_1.csv");
  EXPECT_EQ(paths->paths.at(keys[1]), "computed/compute_2.csv");
  EXPECT_EQ(paths->paths.at(keys[3]), "computed/compute_3.csv");
  EXPECT_EQ(compute::sanitise_file_name("né-x"), "n__x");
}

}  // namespace
}  // namespace tessel::blueprint
