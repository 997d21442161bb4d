/*
 * Turns a formula text into a tree of CalcExpr nodes and computes it over property maps.
 * compile_calc_expression first screens for unknown function names, then runs tokenize_calc and
 * hands the tokens to parse_top, which peels off a leading aggregate call and leaves the rest to
 * the expression, term and factor parsers. These three share one CalcCursor and each moves it
 * forward past what it has consumed. evaluate_over_maps is the entry for evaluation: it calls the
 * recursive evaluate_calc_expr once per map and folds the numeric results when the root is an
 * aggregate.
 */
#include "graph/fluent/calc_expression.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "datatypes/unicode_chars.h"
#include "datatypes/value_text.h"

namespace tessel::fluent {
namespace {

using ExprKind = CalcExpr::Kind;
using TokenKind = CalcToken::Kind;

// Shared by two limits: open parentheses in parse_calc_factor and tree height in combine.
constexpr const char* kTooDeep = "Expression nests too deeply";
constexpr const char* kSupportedFunctions = "sum, mean, avg, std, min, max, count";

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The byte tests take unsigned char because a plain char may be signed, and bytes from 0x80 up
// would then compare as negative.
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters and digits beyond ASCII count as word characters: every byte of a
// multi-byte UTF-8 sequence is one.
bool is_word_byte(unsigned char c) { return is_ascii_digit(c) || is_ascii_letter(c) || c == '_' || c >= 0x80; }

std::unique_ptr<CalcExpr> leaf(ExprKind kind) {
  auto e = std::make_unique<CalcExpr>();
  e->kind = kind;
  return e;
}

// Joins two operands under an operator. Both must be non-null, since their heights are read first.
// In a chain such as 1+1+1 the left side grows by one per operator (heights 1, 2, 3), so the limit
// of 2048 admits 2047 operators in a row. On refusal both subtrees are dropped here.
MessageOr<std::unique_ptr<CalcExpr>> combine(ExprKind kind, std::unique_ptr<CalcExpr> left,
                                             std::unique_ptr<CalcExpr> right) {
  const std::size_t height = 1 + std::max(left->height, right->height);
  if (height > kMaxCalcTreeDepth) return fail_text(kTooDeep);
  auto e = leaf(kind);
  e->height = height;
  e->left = std::move(left);
  e->right = std::move(right);
  return e;
}

// The bounds check makes the end of the list look like a token that does not match, so callers can
// probe without testing the position themselves.
bool at(const CalcCursor& c, TokenKind kind) { return c.pos < c.tokens.size() && c.tokens[c.pos].kind == kind; }

// The words "Unknown aggregate function" go to a name written like a call
// that is not an aggregate: "median(x)".
std::optional<std::string> unknown_function_name(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  const std::size_t paren = lowered.find('(');
  if (paren == std::string::npos) return std::nullopt;
  // The name is a view into `lowered`, which is why the function returns a fresh string. For "(a +
  // b)" the part before the parenthesis is empty, and for "a * (b)" it holds a space and a star,
  // so neither is taken for a call.
  const std::string_view name = trim(std::string_view(lowered).substr(0, paren));
  if (name.empty() || parse_calc_aggregate(name)) return std::nullopt;
  for (char c : name) {
    if (!is_word_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(name);
}

// Expects a word that is already lower-case. The list also holds words that parse_calc_aggregate
// does not accept, such as "median" and "variance".
bool is_function_word(std::string_view lowered) {
  static constexpr std::string_view kWords[] = {"sum",   "avg",   "min",    "max",    "std",     "var",     "mean",
                                                "count", "stdev", "median", "stddev", "average", "variance"};
  for (std::string_view w : kWords) {
    if (w == lowered) return true;
  }
  return false;
}

// The top of a parsed token list: an aggregate call or a plain expression.
MessageOr<std::unique_ptr<CalcExpr>> parse_top(std::span<const CalcToken> tokens) {
  CalcCursor cursor{tokens};
  if (tokens.empty() || tokens[0].kind != TokenKind::AggregateName) return parse_calc_expression(cursor);
  const CalcAggregate fn = tokens[0].aggregate;
  cursor.pos = 1;
  if (!at(cursor, TokenKind::LeftParen)) return fail_text("Expected opening parenthesis after aggregate function");
  ++cursor.pos;
  // The aggregate's own parenthesis counts toward kMaxCalcNesting, which leaves 63 further levels
  // inside the call.
  cursor.depth = 1;
  auto inner = parse_calc_expression(cursor);
  if (!inner.ok()) return inner;
  if (!at(cursor, TokenKind::RightParen)) return fail_text("Expected closing parenthesis after aggregate expression");
  // An aggregate node keeps `right` null, so code that walks a tree must not assume two children
  // here. Parsing ends at the closing parenthesis, and tokens after it are not examined.
  auto e = leaf(ExprKind::Aggregate);
  e->aggregate = fn;
  e->height = 1 + (*inner)->height;
  e->left = std::move(*inner);
  return e;
}

bool is_int_or_float(const Value& v) { return v.is<ValueTag::Int64>() || v.is<ValueTag::Float64>(); }
// Callers must have checked that the value is Int64, Float64 or UniqueId, because std::get throws
// for another alternative. An Int64 beyond 2^53 in magnitude may be rounded.
double as_double(const Value& v) {
  if (const auto* i = v.as_int()) return static_cast<double>(*i);
  if (const auto* f = v.as_float()) return *f;
  return static_cast<double>(std::get<UniqueId>(v.data()).value);
}
std::uint32_t uid(const Value& v) { return std::get<UniqueId>(v.data()).value; }
// Int64 arithmetic is done on unsigned operands and converted back here, since overflow of a
// signed integer is undefined in C++ while unsigned arithmetic wraps.
std::int64_t wrap_i64(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

std::string cannot(const char* verb, const Value& l, const Value& r) {
  return fmt::format("Cannot {} values: {} and {}", verb, value_debug_string(l), value_debug_string(r));
}

// The result type follows the operands: two ids give an id, two Int64 give an Int64, and a mix of
// Int64 and Float64 gives a Float64. An id does not mix with the other numbers, so UniqueId +
// Int64 is an error.
MessageOr<Value> add(const Value& l, const Value& r) {
  const ValueTag a = l.tag(), b = r.tag();
  if (a == ValueTag::UniqueId && b == ValueTag::UniqueId) return Value(UniqueId{uid(l) + uid(r)});
  if (a == ValueTag::Int64 && b == ValueTag::Int64) {
    return Value(wrap_i64(static_cast<std::uint64_t>(*l.as_int()) + static_cast<std::uint64_t>(*r.as_int())));
  }
  if (is_int_or_float(l) && is_int_or_float(r)) return Value(as_double(l) + as_double(r));
  const bool left_num = is_int_or_float(l) || a == ValueTag::UniqueId;
  const bool right_num = is_int_or_float(r) || b == ValueTag::UniqueId;
  // Null acts as zero on either side and the other operand comes back with its type unchanged.
  // Null + Null falls to the second test and returns Null.
  if (left_num && b == ValueTag::Null) return l;
  if (a == ValueTag::Null && (right_num || b == ValueTag::Null)) return r;
  return fail_text(cannot("add", l, r));
}

MessageOr<Value> subtract(const Value& l, const Value& r) {
  const ValueTag a = l.tag(), b = r.tag();
  if (a == ValueTag::UniqueId && b == ValueTag::UniqueId) return Value(UniqueId{uid(l) - uid(r)});
  if (a == ValueTag::Int64 && b == ValueTag::Int64) {
    return Value(wrap_i64(static_cast<std::uint64_t>(*l.as_int()) - static_cast<std::uint64_t>(*r.as_int())));
  }
  if (is_int_or_float(l) && is_int_or_float(r)) return Value(as_double(l) - as_double(r));
  // Unlike addition this is not symmetric: 10 - Null is 10, but Null - 10 is Null. The second test
  // accepts whatever stands on the right, text included.
  if ((is_int_or_float(l) || a == ValueTag::UniqueId) && b == ValueTag::Null) return l;
  if (a == ValueTag::Null) return Value();
  return fail_text(cannot("subtract", l, r));
}

MessageOr<Value> multiply(const Value& l, const Value& r) {
  const ValueTag a = l.tag(), b = r.tag();
  if (a == ValueTag::UniqueId && b == ValueTag::UniqueId) return Value(UniqueId{uid(l) * uid(r)});
  if (a == ValueTag::Int64 && b == ValueTag::Int64) {
    return Value(wrap_i64(static_cast<std::uint64_t>(*l.as_int()) * static_cast<std::uint64_t>(*r.as_int())));
  }
  if (is_int_or_float(l) && is_int_or_float(r)) return Value(as_double(l) * as_double(r));
  // One Null is enough, even when the other operand is text, so this test has to come before the
  // error.
  if (a == ValueTag::Null || b == ValueTag::Null) return Value();
  return fail_text(cannot("multiply", l, r));
}

// Anything divided by a zero is Null: the zero test comes first.
MessageOr<Value> divide(const Value& l, const Value& r) {
  const ValueTag a = l.tag(), b = r.tag();
  switch (b) {
    case ValueTag::UniqueId:
      if (uid(r) == 0) return Value();
      if (a == ValueTag::UniqueId) return Value(static_cast<double>(uid(l)) / static_cast<double>(uid(r)));
      if (a == ValueTag::Null) return Value();
      break;
    case ValueTag::Int64:
      if (*r.as_int() == 0) return Value();
      if (is_int_or_float(l)) return Value(as_double(l) / static_cast<double>(*r.as_int()));
      if (a == ValueTag::Null) return Value();
      break;
    case ValueTag::Float64:
      // Negative zero compares equal to 0.0 and gives Null too.
      if (*r.as_float() == 0.0) return Value();
      if (is_int_or_float(l)) return Value(as_double(l) / *r.as_float());
      if (a == ValueTag::Null) return Value();
      break;
    case ValueTag::Null: return Value();
    default:
      if (a == ValueTag::Null) return Value();
      break;
  }
  return fail_text(cannot("divide", l, r));
}

}  // namespace

// The tokenizer calls this for each word it reads, so a word accepted here becomes an
// AggregateName and cannot be used as a property name in an expression.
std::optional<CalcAggregate> parse_calc_aggregate(std::string_view name) {
  const std::string lowered = cypher::exec::to_lower_full(name);
  if (lowered == "sum") return CalcAggregate::Sum;
  if (lowered == "avg" || lowered == "mean" || lowered == "average") return CalcAggregate::Avg;
  if (lowered == "std") return CalcAggregate::Std;
  if (lowered == "min") return CalcAggregate::Min;
  if (lowered == "max") return CalcAggregate::Max;
  if (lowered == "count") return CalcAggregate::Count;
  return std::nullopt;
}

// Folding each new term into `expr` inside the loop makes the operators left-associative: 10 - 3 -
// 1 becomes (10 - 3) - 1 = 6. Reading terms through parse_calc_term is what lets * and / bind
// tighter. Reaching a token other than + or - is not an error at this level; the caller decides
// what may follow.
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_expression(CalcCursor& cursor) {
  auto result = parse_calc_term(cursor);
  if (!result.ok()) return result;
  std::unique_ptr<CalcExpr> expr = std::move(*result);
  while (at(cursor, TokenKind::Plus) || at(cursor, TokenKind::Minus)) {
    const ExprKind kind = cursor.tokens[cursor.pos].kind == TokenKind::Plus ? ExprKind::Add : ExprKind::Subtract;
    ++cursor.pos;
    auto right = parse_calc_term(cursor);
    if (!right.ok()) return right;
    auto joined = combine(kind, std::move(expr), std::move(*right));
    if (!joined.ok()) return joined;
    expr = std::move(*joined);
  }
  return expr;
}

// Same folding loop one level down, so 10 / 3 / 2 becomes (10 / 3) / 2.
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_term(CalcCursor& cursor) {
  auto result = parse_calc_factor(cursor);
  if (!result.ok()) return result;
  std::unique_ptr<CalcExpr> expr = std::move(*result);
  while (at(cursor, TokenKind::Star) || at(cursor, TokenKind::Slash)) {
    const ExprKind kind = cursor.tokens[cursor.pos].kind == TokenKind::Star ? ExprKind::Multiply : ExprKind::Divide;
    ++cursor.pos;
    auto right = parse_calc_factor(cursor);
    if (!right.ok()) return right;
    auto joined = combine(kind, std::move(expr), std::move(*right));
    if (!joined.ok()) return joined;
    expr = std::move(*joined);
  }
  return expr;
}

// Leaves copy the number or name out of the token, so the finished tree does not depend on the
// token list staying alive.
MessageOr<std::unique_ptr<CalcExpr>> parse_calc_factor(CalcCursor& cursor) {
  if (cursor.pos >= cursor.tokens.size()) return fail_text("Unexpected end of expression");
  const CalcToken& token = cursor.tokens[cursor.pos];
  switch (token.kind) {
    case TokenKind::Number: {
      ++cursor.pos;
      auto e = leaf(ExprKind::Number);
      e->number = token.number;
      return e;
    }
    case TokenKind::Identifier: {
      ++cursor.pos;
      auto e = leaf(ExprKind::Property);
      e->name = token.text;
      return e;
    }
    case TokenKind::LeftParen: {
      // Checked before recursing, because each parenthesis adds a round of nested calls. Depth 64
      // is refused, so 64 open parentheses pass and the 65th fails.
      if (cursor.depth >= kMaxCalcNesting) return fail_text(kTooDeep);
      ++cursor.pos;
      ++cursor.depth;
      auto inner = parse_calc_expression(cursor);
      // Restored before the error check so that the depth is balanced on success and failure
      // alike. It counts parentheses open at this point, so "(a) + (b)" never gets beyond 1.
      --cursor.depth;
      if (!inner.ok()) return inner;
      if (!at(cursor, TokenKind::RightParen)) return fail_text("Expected closing parenthesis");
      ++cursor.pos;
      return inner;
    }
    // A leading minus ends up here, and so does an aggregate name inside an expression, as in "1 +
    // sum(x)". This keeps Aggregate nodes at the root of parsed trees.
    default: return fail_text("Unexpected token in factor");
  }
}

std::vector<CalcToken> tokenize_calc(std::string_view text) {
  std::vector<CalcToken> tokens;
  std::size_t i = 0;
  // Appends a one-character token and steps over it; callers must not advance `i` again.
  const auto simple = [&](TokenKind kind) {
    CalcToken t;
    t.kind = kind;
    tokens.push_back(std::move(t));
    ++i;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': ++i; continue;
      case '(': simple(TokenKind::LeftParen); continue;
      case ')': simple(TokenKind::RightParen); continue;
      case '*': simple(TokenKind::Star); continue;
      case '+': simple(TokenKind::Plus); continue;
      case '-': simple(TokenKind::Minus); continue;
      case '/': simple(TokenKind::Slash); continue;
      default: break;
    }
    // Takes digits with at most one point, so "1.2.3" yields 1.2 and .3. There is no exponent
    // form: "5e3" yields the number 5 and the identifier e3.
    if (is_ascii_digit(c) || c == '.') {
      const std::size_t start = i;
      bool seen_point = false;
      while (i < text.size()) {
        const auto d = static_cast<unsigned char>(text[i]);
        if (is_ascii_digit(d)) {
          ++i;
        } else if (d == '.' && !seen_point) {
          seen_point = true;
          ++i;
        } else {
          break;
        }
      }
      // Copied into a string because strtod needs a terminating null, which a string_view does not
      // promise.
      const std::string digits(text.substr(start, i - start));
      if (digits == ".") continue;  // no number: nothing is produced
      CalcToken t;
      t.kind = TokenKind::Number;
      t.number = std::strtod(digits.c_str(), nullptr);
      tokens.push_back(std::move(t));
      continue;
    }
    // A word must start with an ASCII letter or underscore, although later bytes may be non-ASCII.
    // A word that starts with a non-ASCII byte falls through to the empty result below.
    if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = i;
      while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
      CalcToken t;
      t.text = std::string(text.substr(start, i - start));
      if (auto fn = parse_calc_aggregate(t.text)) {
        t.kind = TokenKind::AggregateName;
        t.aggregate = *fn;
        t.text.clear();
      } else {
        t.kind = TokenKind::Identifier;
      }
      tokens.push_back(std::move(t));
      continue;
    }
    return {};  // an unusable character: the parser sees nothing
  }
  return tokens;
}

MessageOr<std::unique_ptr<CalcExpr>> compile_calc_expression(std::string_view text) {
  // Runs before tokenizing, since "median(x)" would otherwise be read as the property `median`
  // followed by tokens the parser does not reach.
  if (auto name = unknown_function_name(text)) {
    return fail_text(
        fmt::format("Unknown aggregate function '{}'. Supported functions are: {}", *name, kSupportedFunctions));
  }
  const std::vector<CalcToken> tokens = tokenize_calc(text);
  auto parsed = parse_top(tokens);
  if (parsed.ok()) return parsed;
  // Only a failed parse gets this far. The checks look at the raw text to replace the parser's
  // message with a more specific one, and their order matters: the first match wins.
  const bool open = text.find('(') != std::string_view::npos;
  const bool close = text.find(')') != std::string_view::npos;
  if (text.empty()) return fail_text("Expression cannot be empty.");
  if (open && !close) return fail_text("Missing closing parenthesis in expression.");
  if (close && !open) return fail_text("Unexpected closing parenthesis in expression.");
  // Trimming and lower-casing serve the comparison alone; the message quotes the text as the user
  // typed it.
  if (!open && !close && is_function_word(ascii_lower(trim(text)))) {
    return fail_text(fmt::format("Function '{}' requires parentheses. Try '{}(property)' instead.", text, text));
  }
  return fail_text(fmt::format(
      "Failed to parse expression: {}. Check for syntax errors or case sensitivity in function names (use 'sum', "
      "not 'SUM').",
      parsed.message()));
}

// Expects a tree in which each operator node has both children, as combine builds them. The
// recursion goes as deep as the tree is high, which the parser has limited.
MessageOr<Value> evaluate_calc_expr(const CalcExpr& expr, const ValueMap& map) {
  switch (expr.kind) {
    // A literal is a Float64, so with an Int64 property a = 10, "a - 1" gives 9.0 and not an
    // integer.
    case ExprKind::Number: return Value(expr.number);
    case ExprKind::Property: {
      auto it = map.find(expr.name);
      return it == map.end() ? Value() : it->second;
    }
    case ExprKind::Aggregate: return fail_text("Nested aggregates not supported");
    default: break;
  }
  // Both sides are evaluated before the operator is chosen, so an error on either side wins even
  // where a Null or zero operand would have given Null. If both fail, the left error is reported.
  auto left = evaluate_calc_expr(*expr.left, map);
  if (!left.ok()) return left;
  auto right = evaluate_calc_expr(*expr.right, map);
  if (!right.ok()) return right;
  switch (expr.kind) {
    case ExprKind::Add: return add(*left, *right);
    case ExprKind::Subtract: return subtract(*left, *right);
    case ExprKind::Multiply: return multiply(*left, *right);
    default: return divide(*left, *right);
  }
}

MessageOr<Value> evaluate_over_maps(const CalcExpr& expr, std::span<const ValueMap> maps) {
  if (expr.kind != ExprKind::Aggregate) {
    if (maps.size() != 1) return fail_text("Expected single object for non-aggregate expression");
    return evaluate_calc_expr(expr, maps[0]);
  }
  std::vector<double> operands;
  std::vector<std::string> errors;
  for (const ValueMap& map : maps) {
    auto v = evaluate_calc_expr(*expr.left, map);
    // A row that fails does not fail the aggregate. It is left out just as Null and text results
    // are, so none of them count toward n.
    if (!v.ok()) {
      errors.push_back(v.message());
      continue;
    }
    if (v->is<ValueTag::UniqueId>() || is_int_or_float(*v)) operands.push_back(as_double(*v));
  }
  // Printed when no row gave a number and at least one gave an error; rows that were merely Null
  // stay silent. At most three messages are quoted.
  if (!maps.empty() && operands.empty() && !errors.empty()) {
    std::string sample = "[";
    for (std::size_t i = 0; i < errors.size() && i < 3; ++i) {
      if (i != 0) sample += ", ";
      sample += fmt::format("\"{}\"", errors[i]);
    }
    sample += "]";
    std::fputs(fmt::format("Warning: All evaluations failed. Sample errors: {}\n", sample).c_str(), stdout);
    std::fflush(stdout);
  }
  const auto n = static_cast<double>(operands.size());
  double sum = 0;
  for (double x : operands) sum += x;
  switch (expr.aggregate) {
    // With no operands the sum is 0 and the count is 0, while the other aggregates give Null. The
    // count is returned as a Float64 like the rest.
    case CalcAggregate::Sum: return Value(sum);
    case CalcAggregate::Count: return Value(n);
    case CalcAggregate::Avg:
      if (operands.empty()) return Value();
      return Value(sum / n);
    case CalcAggregate::Std: {
      if (operands.empty()) return Value();
      // Population deviation, dividing by n and not n - 1: for 1 and 3 the mean is 2, the squares
      // add up to 2, and sqrt(2 / 2) is 1.
      const double mean = sum / n;
      double squares = 0;
      for (double x : operands) squares += (x - mean) * (x - mean);
      return Value(std::sqrt(squares / n));
    }
    case CalcAggregate::Min:
    case CalcAggregate::Max: {
      if (operands.empty()) return Value();
      const bool is_min = expr.aggregate == CalcAggregate::Min;
      // Starting from the infinity on the far side lets the first ordinary number replace it. NaN
      // operands are passed over here, though they do enter the sum and the count.
      double best = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      for (double x : operands) {
        if (std::isnan(x)) continue;
        if (is_min ? x < best : x > best) best = x;
      }
      return Value(best);
    }
  }
  return Value();
}

bool expression_has_aggregate(const CalcExpr& expr) {
  switch (expr.kind) {
    case ExprKind::Number:
    case ExprKind::Property: return false;
    case ExprKind::Aggregate: return true;
    // What remains are the binary operators, so both children can be dereferenced.
    default: return expression_has_aggregate(*expr.left) || expression_has_aggregate(*expr.right);
  }
}

// Walks with its own stack instead of recursion and tests both children for null, which also
// covers leaves and aggregate nodes. For "a - b * a" the result is a, b, a.
std::vector<std::string> collect_expression_properties(const CalcExpr& expr) {
  std::vector<std::string> names;
  std::vector<const CalcExpr*> stack{&expr};
  while (!stack.empty()) {
    const CalcExpr* e = stack.back();
    stack.pop_back();
    if (e->kind == ExprKind::Property) names.push_back(e->name);
    // Right pushed first so the left operand is visited first.
    if (e->right) stack.push_back(e->right.get());
    if (e->left) stack.push_back(e->left.get());
  }
  return names;
}

}  // namespace tessel::fluent
