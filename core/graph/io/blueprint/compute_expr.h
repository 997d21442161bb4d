// The expression language of a blueprint's computed tables: row-level
// expressions over the columns of one input row (derive `set`, filter
// `where`) and the aggregate entries of an aggregate operation. Expressions
// are parsed once and evaluated per row; evaluation has no side effects.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::blueprint {

struct ExprValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, List };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<ExprValue> list;

  static ExprValue null() { return {}; }
  static ExprValue boolean(bool v) {
    ExprValue e;
    e.kind = Kind::Bool;
    e.b = v;
    return e;
  }
  static ExprValue integer(std::int64_t v) {
    ExprValue e;
    e.kind = Kind::Int;
    e.i = v;
    return e;
  }
  static ExprValue real(double v) {
    ExprValue e;
    e.kind = Kind::Float;
    e.f = v;
    return e;
  }
  static ExprValue text(std::string v) {
    ExprValue e;
    e.kind = Kind::Text;
    e.s = std::move(v);
    return e;
  }
};

// "null", "bool", "int", "float", "string", "list".
std::string_view expr_kind_name(const ExprValue& v);
// The value's text form (1.0 gives 1; lists as "[a, b]").
std::string expr_text_form(const ExprValue& v);
bool expr_truthy(const ExprValue& v);
// The shortest decimal that reads back as `v`, without exponent ("inf",
// "-inf", "NaN" for the special values).
std::string expr_float_fixed(double v);
// The total order: null, list, text, boolean, numbers; NaN above every number.
std::strong_ordering compare_expr_values(const ExprValue& a, const ExprValue& b);
bool expr_values_equal(const ExprValue& a, const ExprValue& b);
bool is_blueprint_aggregate_name(std::string_view name);

enum class ExprBinary : std::uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, In };

struct BlueprintExpr {
  enum class Node : std::uint8_t { Literal, Column, Negate, Not, Binary, Call, List };
  Node node = Node::Literal;
  ExprValue value;                                    // Literal
  std::string name;                                   // Column, Call
  ExprBinary op = ExprBinary::Add;                    // Binary
  std::vector<BlueprintExpr> children;                // operands, arguments, elements
  std::vector<std::optional<std::string>> arg_names;  // Call: one per argument
};

// The expression, or "parse: <message>".
MessageOr<BlueprintExpr> parse_blueprint_expression(std::string_view text);

// The current row's value of a column; null when the row has no such column.
using RowLookup = std::function<const ExprValue*(std::string_view column)>;

// The value, or the error's text form ("undefined identifier: x", "type
// error: ...", "division by zero", ...).
MessageOr<ExprValue> eval_blueprint_expression(const BlueprintExpr& expr, const RowLookup& row);

// Nothing, or "aggregate function 'f' not allowed in row-level expression"
// for the first aggregate call, depth first.
std::optional<std::string> check_row_level_expression(const BlueprintExpr& expr);

}  // namespace tessel::blueprint
