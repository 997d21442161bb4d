// The arithmetic expression language of calculate(): numbers (64-bit
// floats), property names, + - * / with the usual precedence, parentheses,
// and one aggregate call (sum, mean/avg/average, std, min, max, count) that
// may only stand at the top of an expression. There is no unary minus.
//
// compile_calc_expression checks, tokenizes and parses a text into a tree;
// its failures are the user-facing messages. Evaluation works on value maps
// (property name -> value): once per map for a plain expression, or over
// many maps for an aggregate call. Integer arithmetic wraps (UniqueId in 32
// bits, Int64 in 64); anything divided by zero is Null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel::fluent {

enum class CalcAggregate : std::uint8_t { Sum, Avg, Std, Min, Max, Count };

// "sum", "avg"/"mean"/"average", "std", "min", "max", "count", matched after
// full Unicode lower-casing and nothing else (no trimming); none for any
// other word.
std::optional<CalcAggregate> parse_calc_aggregate(std::string_view name);

struct CalcToken {
  enum class Kind : std::uint8_t { Number, Identifier, Plus, Minus, Star, Slash, LeftParen, RightParen, AggregateName };
  Kind kind = Kind::Number;
  double number = 0;
  std::string text;  // Identifier
  CalcAggregate aggregate = CalcAggregate::Sum;
};

struct CalcExpr {
  enum class Kind : std::uint8_t { Number, Property, Add, Subtract, Multiply, Divide, Aggregate };
  Kind kind = Kind::Number;
  double number = 0;
  std::string name;                       // Property
  std::unique_ptr<CalcExpr> left, right;  // operators; Aggregate holds its operand in `left`
  CalcAggregate aggregate = CalcAggregate::Sum;
  std::size_t height = 1;  // the longest path from here to a leaf, counting both ends
};

// The deepest nesting of parentheses the parser follows, and the deepest
// tree it builds (a chain of operators nests one level per operator), so
// neither parsing, evaluation nor dropping a tree can exhaust the stack.
inline constexpr std::size_t kMaxCalcNesting = 64;
inline constexpr std::size_t kMaxCalcTreeDepth = 2048;

// The parser over a token list: expression := term {(+|-) term};
// term := factor {(*|/) factor}; factor := Number | Identifier | "(" expression
// ")". It stops at the first token that cannot continue and leaves the
// position there. Messages: "Unexpected end of expression", "Expected
// closing parenthesis", "Unexpected token in factor", and past
// kMaxCalcNesting levels of parentheses "Expression nests too deeply".
struct CalcCursor {
  std::span<const CalcToken> tokens;
  std::size_t pos = 0;
  std::size_t depth = 0;  // open parentheses around the position
};
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_expression(CalcCursor& cursor);
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_term(CalcCursor& cursor);
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_factor(CalcCursor& cursor);

// The tokens of a text; an unusable character gives an empty list.
std::vector<CalcToken> tokenize_calc(std::string_view text);
MessageOr<std::unique_ptr<CalcExpr>> compile_calc_expression(std::string_view text);

using ValueMap = absl::flat_hash_map<std::string, Value>;

MessageOr<Value> evaluate_calc_expr(const CalcExpr& expr, const ValueMap& map);
// An aggregate over every map, or a plain expression over exactly one
// ("Expected single object for non-aggregate expression" otherwise).
MessageOr<Value> evaluate_over_maps(const CalcExpr& expr, std::span<const ValueMap> maps);
bool expression_has_aggregate(const CalcExpr& expr);
// The Property names, left to right, duplicates kept.
std::vector<std::string> collect_expression_properties(const CalcExpr& expr);

}  // namespace tessel::fluent
