/*
 * Turns expression text into a tree and computes its value against one row of named cells.
 * parse_blueprint_expression runs lex, checks the token count and hands the tokens to Parser,
 * whose methods call each other from the loosest operator down to single operands. The tree can
 * then be evaluated for many rows: eval walks it recursively, fetches columns through the caller's
 * RowLookup and passes operators and calls to the helpers above it. Failures travel up as
 * MessageOr results and stop the work at the first one. The value helpers at the end define text
 * form, truth, equality and sort order.
 */
#include "graph/io/blueprint/compute_expr.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "datatypes/debug_quoted.h"
#include "datatypes/unicode_chars.h"

namespace tessel::blueprint {

namespace {

using K = ExprValue::Kind;

// Expressions nest at most this deep; deeper text is a parse error rather
// than a stack overflow.
constexpr int kMaxExprDepth = 200;
// Longer expressions are refused, which also bounds the height of the tree
// (left-leaning operator chains) that evaluation walks recursively.
constexpr std::size_t kMaxExprTokens = 2000;

// The shortest decimal that reads back as `v`, in fixed notation.
std::string shortest_fixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation has no exponent, so the buffer must hold every digit: up to 309 before the
  // point for the largest doubles, and a little over 320 characters for the tiniest ones. 512
  // leaves room for both, which is why the error code is not looked at.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A float as a debugging form: always with a decimal point or an exponent.
std::string float_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // A whole float such as 3.0 formats as "3" and would read like an integer, so it becomes "3.0".
  // A text like "1e+20" already shows that it is a float and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Eq is the single '=' that names a call argument. The comparison '==' is an Op, like every other
// operator, with its spelling kept in the token's text.
enum class Tok : std::uint8_t { Int, Float, Str, Ident, Bool, Null, LParen, RParen, LBracket, RBracket, Comma, Eq, Op };

// One lexed unit. The kind in tok decides which of the other fields means anything; the rest keep
// their defaults.
struct Token {
  Tok tok = Tok::Null;
  std::int64_t i = 0;
  double f = 0;
  std::string s;  // Str, Ident, Op
  bool b = false;
};

// Spells a token for error messages only, so "1 2" reports the leftover as Int(2). Texts and names
// are quoted so that blanks and special characters in them stay visible.
std::string token_text(const Token& t) {
  switch (t.tok) {
    case Tok::Int: return fmt::format("Int({})", t.i);
    case Tok::Float: return fmt::format("Float({})", float_debug(t.f));
    case Tok::Str: return fmt::format("Str({})", debug_quoted(t.s));
    case Tok::Ident: return fmt::format("Ident({})", debug_quoted(t.s));
    case Tok::Bool: return fmt::format("Bool({})", t.b ? "true" : "false");
    case Tok::Null: return "Null";
    case Tok::LParen: return "LParen";
    case Tok::RParen: return "RParen";
    case Tok::LBracket: return "LBracket";
    case Tok::RBracket: return "RBracket";
    case Tok::Comma: return "Comma";
    case Tok::Eq: return "Eq";
    case Tok::Op: return fmt::format("Op({})", debug_quoted(t.s));
  }
  return "?";
}

// Failures in the text of an expression start with "parse: " and failures from unfit operands
// mostly with "type error: ", which lets a reader of the message tell the two apart.
FailureText parse_fail(std::string message) { return fail_text("parse: " + message); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cuts the text into tokens from left to right without looking at grammar. Each branch leaves p
// just past what it consumed; the branches for numbers, words, strings and two-character operators
// push their token and continue, while single characters share the step at the bottom of the loop.
MessageOr<std::vector<Token>> lex(std::string_view text) {
  std::vector<Token> out;
  std::size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++p;
      continue;
    }
    Token t;
    // A number must start with a digit, so ".5" is refused, and a sign is never part of it: "-5"
    // becomes the operator '-' followed by 5. The scan takes digits and dots greedily and leaves
    // it to from_chars to reject odd shapes.
    if (is_digit(c)) {
      const std::size_t start = p;
      while (p < text.size() && (is_digit(text[p]) || text[p] == '.')) ++p;
      if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
        while (p < text.size() && is_digit(text[p])) ++p;
      }
      const std::string num(text.substr(start, p - start));
      // A dot or an exponent makes the number a float, so "2" is an Int but "2.0" and "2e0" are
      // Floats. This matters later, because 7 / 2 is 3 while 7 / 2.0 is 3.5.
      if (num.find_first_of(".eE") != std::string::npos) {
        double v = 0;
        auto res = std::from_chars(num.data(), num.data() + num.size(), v);
        if (res.ec == std::errc::result_out_of_range) {
          // from_chars leaves v untouched when the value is out of range. strtod supplies the
          // limit value instead, so "1e999" becomes infinity and "1e-999" becomes zero rather than
          // an error.
          v = std::strtod(num.c_str(), nullptr);
        } else if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
          return parse_fail(fmt::format("bad number {}: invalid float literal", num));
        }
        t.tok = Tok::Float;
        t.f = v;
      } else {
        std::int64_t v = 0;
        auto res = std::from_chars(num.data(), num.data() + num.size(), v);
        if (res.ec == std::errc::result_out_of_range)
          return parse_fail(fmt::format("bad int {}: number too large to fit in target type", num));
        if (res.ec != std::errc() || res.ptr != num.data() + num.size())
          return parse_fail(fmt::format("bad int {}: invalid digit found in string", num));
        t.tok = Tok::Int;
        t.i = v;
      }
      out.push_back(std::move(t));
      continue;
    }
    if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = p;
      while (p < text.size() && (is_ascii_letter(text[p]) || is_digit(text[p]) || text[p] == '_')) ++p;
      const std::string_view word = text.substr(start, p - start);
      // These three words are matched exactly, in lower case, so "True" is an ordinary identifier.
      // The word "in" is also left as an identifier here and only gets its meaning in
      // not_or_comparison.
      if (word == "true" || word == "false") {
        t.tok = Tok::Bool;
        t.b = word == "true";
      } else if (word == "null") {
        t.tok = Tok::Null;
      } else {
        t.tok = Tok::Ident;
        t.s = std::string(word);
      }
      out.push_back(std::move(t));
      continue;
    }
    // Either quote character opens a string and only the same one closes it, so 'say "hi"' needs
    // no escapes.
    if (c == '"' || c == '\'') {
      ++p;
      std::string s;
      bool closed = false;
      while (p < text.size()) {
        const char d = text[p];
        if (d == c) {
          closed = true;
          ++p;
          break;
        }
        if (d == '\\') {
          // A backslash as the very last character has nothing to escape. Keeping it avoids
          // reading past the end, and the loop then finishes with the string still unclosed, which
          // is reported below.
          if (p + 1 >= text.size()) {
            s.push_back('\\');
            ++p;
            continue;
          }
          const char e = text[p + 1];
          switch (e) {
            case '\\': s.push_back('\\'); break;
            case 'n': s.push_back('\n'); break;
            case 'r': s.push_back('\r'); break;
            case 't': s.push_back('\t'); break;
            case '"': s.push_back('"'); break;
            case '\'': s.push_back('\''); break;
            // An unknown escape keeps its backslash: \d stays two characters instead of losing one
            // silently.
            default: s.push_back('\\'); s.push_back(e);
          }
          p += 2;
          continue;
        }
        s.push_back(d);
        ++p;
      }
      if (!closed) return parse_fail("unterminated string");
      t.tok = Tok::Str;
      t.s = std::move(s);
      out.push_back(std::move(t));
      continue;
    }
    // Two-character operators must be tried before single characters, or "<=" would split into '<'
    // and '='. At the last character substr yields only one character, which matches none of them.
    // A lone '&' or '|' has no meaning and ends up as an unexpected character.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    bool two = false;
    for (std::string_view op : kTwo) {
      if (text.substr(p, 2) == op) {
        t.tok = Tok::Op;
        t.s = std::string(op);
        p += 2;
        two = true;
        break;
      }
    }
    if (two) {
      out.push_back(std::move(t));
      continue;
    }
    switch (c) {
      case '!':
      case '%':
      case '*':
      case '+':
      case '-':
      case '/':
      case '<':
      case '>':
        t.tok = Tok::Op;
        t.s = std::string(1, c);
        break;
      case '(': t.tok = Tok::LParen; break;
      case ')': t.tok = Tok::RParen; break;
      case '[': t.tok = Tok::LBracket; break;
      case ']': t.tok = Tok::RBracket; break;
      case ',': t.tok = Tok::Comma; break;
      case '=': t.tok = Tok::Eq; break;
      default: {
        // The whole character, not its first byte.
        std::size_t len = 1;
        // The first byte of a UTF-8 character tells its length, so the message shows a readable
        // character instead of a broken byte. If the text ends too soon, substr simply takes what
        // is left.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0xF0)
          len = 4;
        else if (u >= 0xE0)
          len = 3;
        else if (u >= 0xC0)
          len = 2;
        return parse_fail(fmt::format("unexpected character '{}'", text.substr(p, len)));
      }
    }
    ++p;
    out.push_back(std::move(t));
  }
  return out;
}

// A recursive descent parser with one method per level of binding: ||, &&, !, comparison, + and -,
// * / and %, unary minus, then operands. Each method is entered with p_ at its first token and
// leaves p_ just past what it used; p_ never moves back. The object is meant for a single call of
// whole().
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // The entry point. An expression must use up all tokens, otherwise "1 2" would quietly be read
  // as 1. An empty text fails further down, in primary, because there is no operand.
  MessageOr<BlueprintExpr> whole() {
    auto e = or_expr(0);
    if (!e.ok()) return e;
    if (p_ < t_.size()) {
      std::string rest;
      for (std::size_t i = p_; i < t_.size(); ++i) rest += (i > p_ ? ", " : "") + token_text(t_[i]);
      return parse_fail(fmt::format("unexpected trailing tokens: [{}]", rest));
    }
    return e;
  }

 private:
  const Token* peek() const { return p_ < t_.size() ? &t_[p_] : nullptr; }
  bool is_op(std::string_view op) const { return p_ < t_.size() && t_[p_].tok == Tok::Op && t_[p_].s == op; }
  std::string found() const { return p_ < t_.size() ? "Some(" + token_text(t_[p_]) + ")" : "None"; }

  // The left operand is always child 0 and the right one child 1. The evaluator relies on this
  // order for subtraction, comparison and short-circuiting.
  static BlueprintExpr binary(ExprBinary op, BlueprintExpr l, BlueprintExpr r) {
    BlueprintExpr e;
    e.node = BlueprintExpr::Node::Binary;
    e.op = op;
    e.children.push_back(std::move(l));
    e.children.push_back(std::move(r));
    return e;
  }

  // Parentheses, call arguments and list items all come back through this method with depth + 1,
  // so one check here bounds them all. The levels between this one and the next bracket pass depth
  // on unchanged. Counting starts at 0, so 200 nested parentheses pass and 201 fail.
  MessageOr<BlueprintExpr> or_expr(int depth) {
    if (depth > kMaxExprDepth) return parse_fail("expression nests too deeply");
    auto l = and_expr(depth);
    if (!l.ok()) return l;
    BlueprintExpr left = std::move(*l);
    while (is_op("||")) {
      ++p_;
      auto r = and_expr(depth);
      if (!r.ok()) return r;
      // The tree so far becomes the left child, which makes chains group from the left: "a || b ||
      // c" is (a || b) || c. The && loop and the arithmetic loops work the same way, so 8 / 4 / 2
      // is 1 and not 4.
      left = binary(ExprBinary::Or, std::move(left), std::move(*r));
    }
    return left;
  }
  MessageOr<BlueprintExpr> and_expr(int depth) {
    auto l = not_or_comparison(depth);
    if (!l.ok()) return l;
    BlueprintExpr left = std::move(*l);
    while (is_op("&&")) {
      ++p_;
      auto r = not_or_comparison(depth);
      if (!r.ok()) return r;
      left = binary(ExprBinary::And, std::move(left), std::move(*r));
    }
    return left;
  }
  // '!' binds looser than a comparison, so "!a == b" means !(a == b). It is only recognised at
  // this level; "a == !b" is an error and needs parentheses around "!b".
  MessageOr<BlueprintExpr> not_or_comparison(int depth) {
    if (is_op("!")) {
      // A run of '!' recurses here without passing through or_expr, so it needs its own depth
      // check. Unary minus has the same check for the same reason.
      if (depth > kMaxExprDepth) return parse_fail("expression nests too deeply");
      ++p_;
      auto inner = not_or_comparison(depth + 1);
      if (!inner.ok()) return inner;
      BlueprintExpr e;
      e.node = BlueprintExpr::Node::Not;
      e.children.push_back(std::move(*inner));
      return e;
    }
    auto l = additive(depth);
    if (!l.ok()) return l;
    const Token* t = peek();
    std::optional<ExprBinary> op;
    if (t != nullptr && t->tok == Tok::Op) {
      if (t->s == "==") op = ExprBinary::Eq;
      if (t->s == "!=") op = ExprBinary::Ne;
      if (t->s == "<") op = ExprBinary::Lt;
      if (t->s == "<=") op = ExprBinary::Le;
      if (t->s == ">") op = ExprBinary::Gt;
      if (t->s == ">=") op = ExprBinary::Ge;
    } else if (t != nullptr && t->tok == Tok::Ident && t->s == "in") {
      // "in" acts as an operator only when it follows a left operand. Where an operand is
      // expected, primary treats it as a column or function name like any other.
      op = ExprBinary::In;
    }
    // At most one comparison is taken, with no loop. In "a < b < c" the second '<' stays unread
    // and is reported as an unexpected token by whoever called, so chained comparisons need &&
    // between them.
    if (!op) return l;
    ++p_;
    auto r = additive(depth);
    if (!r.ok()) return r;
    return binary(*op, std::move(*l), std::move(*r));
  }
  MessageOr<BlueprintExpr> additive(int depth) {
    auto l = multiplicative(depth);
    if (!l.ok()) return l;
    BlueprintExpr left = std::move(*l);
    while (is_op("+") || is_op("-")) {
      const ExprBinary op = t_[p_].s == "+" ? ExprBinary::Add : ExprBinary::Sub;
      ++p_;
      auto r = multiplicative(depth);
      if (!r.ok()) return r;
      left = binary(op, std::move(left), std::move(*r));
    }
    return left;
  }
  MessageOr<BlueprintExpr> multiplicative(int depth) {
    auto l = unary(depth);
    if (!l.ok()) return l;
    BlueprintExpr left = std::move(*l);
    while (is_op("*") || is_op("/") || is_op("%")) {
      const ExprBinary op = t_[p_].s == "*" ? ExprBinary::Mul : t_[p_].s == "/" ? ExprBinary::Div : ExprBinary::Mod;
      ++p_;
      auto r = unary(depth);
      if (!r.ok()) return r;
      left = binary(op, std::move(left), std::move(*r));
    }
    return left;
  }
  // Unary minus binds tighter than multiplication: "-2 * 3" is (-2) * 3. Since multiplicative
  // calls this method for its right operands too, "2 * -3" also works.
  MessageOr<BlueprintExpr> unary(int depth) {
    if (is_op("-")) {
      if (depth > kMaxExprDepth) return parse_fail("expression nests too deeply");
      ++p_;
      auto inner = unary(depth + 1);
      if (!inner.ok()) return inner;
      BlueprintExpr e;
      e.node = BlueprintExpr::Node::Negate;
      e.children.push_back(std::move(*inner));
      return e;
    }
    return primary(depth);
  }
  // Reads one operand. Literals only set their value and leave the switch for the shared ending,
  // which steps over the token; names, parentheses and lists move p_ themselves and return from
  // inside their case.
  MessageOr<BlueprintExpr> primary(int depth) {
    const Token* t = peek();
    if (t == nullptr) return parse_fail("unexpected end of expression");
    BlueprintExpr e;
    switch (t->tok) {
      case Tok::Int: e.value = ExprValue::integer(t->i); break;
      case Tok::Float: e.value = ExprValue::real(t->f); break;
      case Tok::Str: e.value = ExprValue::text(t->s); break;
      case Tok::Bool: e.value = ExprValue::boolean(t->b); break;
      case Tok::Null: break;
      case Tok::Ident: {
        e.name = t->s;
        ++p_;
        // Only a '(' directly after the name makes it a call. Otherwise the name is a column, and
        // whether that column exists is not known until a row is looked up.
        if (p_ < t_.size() && t_[p_].tok == Tok::LParen) {
          ++p_;
          e.node = BlueprintExpr::Node::Call;
          if (p_ < t_.size() && t_[p_].tok == Tok::RParen) {
            ++p_;
            return e;
          }
          while (true) {
            // No operand can start with '*', so here it must be the star of count(*). It is stored
            // as a column named "*", accepted by the grammar in any call; eval refuses it if it
            // ever reaches it as a value.
            if (is_op("*")) {
              ++p_;
              BlueprintExpr star;
              star.node = BlueprintExpr::Node::Column;
              star.name = "*";
              e.children.push_back(std::move(star));
              // arg_names runs parallel to children, so an unnamed argument must add an empty
              // name. Skipping it would shift the names of later arguments.
              e.arg_names.emplace_back();
            } else if (p_ + 1 < t_.size() && t_[p_].tok == Tok::Ident && t_[p_ + 1].tok == Tok::Eq) {
              // Two tokens decide this case: an identifier and then a single '='. An argument like
              // "x == 1" is not caught, since '==' is lexed as an Op, and goes on as a plain
              // expression.
              std::string name = t_[p_].s;
              p_ += 2;
              auto arg = or_expr(depth + 1);
              if (!arg.ok()) return arg;
              e.children.push_back(std::move(*arg));
              e.arg_names.emplace_back(std::move(name));
            } else {
              auto arg = or_expr(depth + 1);
              if (!arg.ok()) return arg;
              e.children.push_back(std::move(*arg));
              e.arg_names.emplace_back();
            }
            if (p_ < t_.size() && t_[p_].tok == Tok::Comma) {
              // After a comma another argument is required, so "f(a,)" fails on the ')' with an
              // unexpected token. Lists behave the same way with "[a,]".
              ++p_;
              continue;
            }
            if (p_ < t_.size() && t_[p_].tok == Tok::RParen) {
              ++p_;
              return e;
            }
            return parse_fail(fmt::format("call: expected ',' or ')', got {}", found()));
          }
        }
        e.node = BlueprintExpr::Node::Column;
        return e;
      }
      case Tok::LParen: {
        ++p_;
        auto inner = or_expr(depth + 1);
        if (!inner.ok()) return inner;
        if (p_ < t_.size() && t_[p_].tok == Tok::RParen) {
          ++p_;
          // Parentheses leave no node of their own; they only shape the tree through grouping.
          return inner;
        }
        return parse_fail(fmt::format("expected ')', got {}", found()));
      }
      case Tok::LBracket: {
        ++p_;
        e.node = BlueprintExpr::Node::List;
        if (p_ < t_.size() && t_[p_].tok == Tok::RBracket) {
          ++p_;
          return e;
        }
        while (true) {
          auto item = or_expr(depth + 1);
          if (!item.ok()) return item;
          e.children.push_back(std::move(*item));
          if (p_ < t_.size() && t_[p_].tok == Tok::Comma) {
            ++p_;
            continue;
          }
          if (p_ < t_.size() && t_[p_].tok == Tok::RBracket) {
            ++p_;
            return e;
          }
          return parse_fail(fmt::format("list: expected ',' or ']', got {}", found()));
        }
      }
      default: return parse_fail(fmt::format("unexpected token: {}", token_text(*t)));
    }
    ++p_;
    e.node = BlueprintExpr::Node::Literal;
    return e;
  }

  std::vector<Token> t_;
  // Index of the next unread token. It equals t_.size() at the end of the input, so each access
  // checks the bound first.
  std::size_t p_ = 0;
};

FailureText type_error(std::string message) { return fail_text("type error: " + message); }

// The enum value is used as an index, so this table must follow the declaration order of
// ExprBinary. A new operator has to be added at the same place in both.
std::string_view binary_name(ExprBinary op) {
  static constexpr std::string_view names[] = {"Add", "Sub", "Mul", "Div", "Mod", "Eq", "Ne",
                                               "Lt",  "Le",  "Gt",  "Ge",  "And", "Or", "In"};
  return names[static_cast<std::size_t>(op)];
}

// Callers must have checked that the value is a number, because any kind other than Int reads the
// float field. Integers beyond 2^53 may be rounded.
double as_double(const ExprValue& v) { return v.kind == K::Int ? static_cast<double>(v.i) : v.f; }

// Computes + - * / and %. The order of the tests sets the rules: null wins over everything, so
// null + "a" is null and not a type error; two texts join under +; two integers stay integers; any
// other pair of numbers is computed in doubles, so 1 + 0.5 is 1.5.
MessageOr<ExprValue> arithmetic(ExprBinary op, const ExprValue& l, const ExprValue& r) {
  if (l.kind == K::Null || r.kind == K::Null) return ExprValue::null();
  if (op == ExprBinary::Add && l.kind == K::Text && r.kind == K::Text) return ExprValue::text(l.s + r.s);
  if (l.kind == K::Int && r.kind == K::Int) {
    std::int64_t out = 0;
    switch (op) {
      case ExprBinary::Add:
        // Signed overflow is undefined in C++, so the builtins compute and test in one step, and
        // the user gets an error instead of a wrapped number.
        if (__builtin_add_overflow(l.i, r.i, &out)) return type_error("integer overflow");
        return ExprValue::integer(out);
      case ExprBinary::Sub:
        if (__builtin_sub_overflow(l.i, r.i, &out)) return type_error("integer overflow");
        return ExprValue::integer(out);
      case ExprBinary::Mul:
        if (__builtin_mul_overflow(l.i, r.i, &out)) return type_error("integer overflow");
        return ExprValue::integer(out);
      default:
        // Only Div and Mod reach this branch. Zero is refused first, then the lowest integer with
        // -1, whose quotient does not fit and whose remainder is undefined in C++ as well. Results
        // truncate toward zero: -7 / 2 is -3 and -7 % 2 is -1.
        if (r.i == 0) return fail_text("division by zero");
        if (l.i == std::numeric_limits<std::int64_t>::min() && r.i == -1) return type_error("integer overflow");
        return ExprValue::integer(op == ExprBinary::Div ? l.i / r.i : l.i % r.i);
    }
  }
  const bool ln = l.kind == K::Int || l.kind == K::Float;
  const bool rn = r.kind == K::Int || r.kind == K::Float;
  if (ln && rn) {
    const double a = as_double(l), b = as_double(r);
    switch (op) {
      case ExprBinary::Add: return ExprValue::real(a + b);
      case ExprBinary::Sub: return ExprValue::real(a - b);
      case ExprBinary::Mul: return ExprValue::real(a * b);
      case ExprBinary::Div:
        if (b == 0.0) return fail_text("division by zero");
        return ExprValue::real(a / b);
      default: return ExprValue::real(std::fmod(a, b));
    }
  }
  return type_error(
      fmt::format("{}: incompatible types {} and {}", binary_name(op), expr_kind_name(l), expr_kind_name(r)));
}

// Reduces each supported pair to a sign c and then reads the operator from it. A null operand
// gives null, which counts as false in a condition; so for a null x both "x < 5" and "x >= 5"
// fail, yet "!(x < 5)" holds.
MessageOr<ExprValue> ordering(ExprBinary op, const ExprValue& l, const ExprValue& r) {
  if (l.kind == K::Null || r.kind == K::Null) return ExprValue::null();
  int c = 0;
  const bool ln = l.kind == K::Int || l.kind == K::Float;
  const bool rn = r.kind == K::Int || r.kind == K::Float;
  if (l.kind == K::Bool && r.kind == K::Bool) {
    c = static_cast<int>(l.b) - static_cast<int>(r.b);
  } else if (l.kind == K::Int && r.kind == K::Int) {
    c = l.i < r.i ? -1 : l.i > r.i ? 1 : 0;
  } else if (ln && rn) {
    const double a = as_double(l), b = as_double(r);
    // NaN is neither below nor above anything, so without this test c would be 0 and "<=" would
    // call it equal.
    if (std::isnan(a) || std::isnan(b)) return type_error("NaN comparison");
    c = a < b ? -1 : a > b ? 1 : 0;
  } else if (l.kind == K::Text && r.kind == K::Text) {
    c = l.s.compare(r.s);
  } else {
    return type_error(fmt::format("cmp: incompatible types {} and {}", expr_kind_name(l), expr_kind_name(r)));
  }
  switch (op) {
    case ExprBinary::Lt: return ExprValue::boolean(c < 0);
    case ExprBinary::Le: return ExprValue::boolean(c <= 0);
    case ExprBinary::Gt: return ExprValue::boolean(c > 0);
    default: return ExprValue::boolean(c >= 0);
  }
}

// == and != accept any kinds and always give a boolean: null == null is true and 1 == "1" is
// false. "in" uses the same equality item by item, so null is found in a list that holds a null.
MessageOr<ExprValue> apply_binary_operator(ExprBinary op, const ExprValue& l, const ExprValue& r) {
  switch (op) {
    case ExprBinary::Eq: return ExprValue::boolean(expr_values_equal(l, r));
    case ExprBinary::Ne: return ExprValue::boolean(!expr_values_equal(l, r));
    case ExprBinary::Lt:
    case ExprBinary::Le:
    case ExprBinary::Gt:
    case ExprBinary::Ge: return ordering(op, l, r);
    case ExprBinary::In: {
      if (r.kind != K::List) return type_error(fmt::format("in: expected list on right, got {}", expr_kind_name(r)));
      for (const auto& item : r.list)
        if (expr_values_equal(l, item)) return ExprValue::boolean(true);
      return ExprValue::boolean(false);
    }
    default: return arithmetic(op, l, r);
  }
}

// Booleans count as 1 and 0. Text is not parsed, so float("3") is a type error, and so is null.
MessageOr<double> expr_as_float(const ExprValue& v) {
  switch (v.kind) {
    case K::Bool: return v.b ? 1.0 : 0.0;
    case K::Int: return static_cast<double>(v.i);
    case K::Float: return v.f;
    default: return type_error(fmt::format("expected float, got {}", expr_kind_name(v)));
  }
}

MessageOr<std::int64_t> expr_as_int(const ExprValue& v) {
  switch (v.kind) {
    case K::Bool: return std::int64_t{v.b ? 1 : 0};
    case K::Int: return v.i;
    case K::Float: {
      if (std::isnan(v.f)) return std::int64_t{0};
      // A cast of a float outside the integer range is undefined, so such values are clamped
      // first. The bound is 2^63, one above the largest integer, hence >=; its negative is itself
      // a valid integer, hence the strict <. In range the fraction is dropped: 2.7 gives 2 and
      // -2.7 gives -2.
      if (v.f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (v.f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::trunc(v.f));
    }
    default: return type_error(fmt::format("expected int, got {}", expr_kind_name(v)));
  }
}

FailureText arg_count(std::string_view name, std::string_view expected, std::size_t got) {
  return fail_text(fmt::format("{}: expected {} args, got {}", name, expected, got));
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

// Reads the bytes from..to of a date text as a number. For "2024-03-15" the range 5 to 7 is "03"
// and gives 3. Only the chosen field is examined, so a time after the date does no harm.
MessageOr<ExprValue> date_field_of(const ExprValue& v, std::size_t from, std::size_t to) {
  if (v.kind != K::Text)
    return type_error(fmt::format("date function: expected string YYYY-MM-DD, got {}", expr_kind_name(v)));
  const std::string& s = v.s;
  // A position is a boundary at the end of the text or where the byte is not a UTF-8 continuation
  // byte. This keeps a field from starting or ending in the middle of a character.
  const auto boundary = [&](std::size_t at) {
    return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
  };
  if (s.size() < to || !boundary(from) || !boundary(to)) return type_error(fmt::format("date too short: {}", s));
  const std::string_view field = std::string_view(s).substr(from, to - from);
  std::size_t p = 0;
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    p = 1;
  }
  // Catches a field that is only a sign and has no digits.
  if (p >= field.size()) return type_error(fmt::format("invalid date field in '{}'", s));
  std::int64_t n = 0;
  for (; p < field.size(); ++p) {
    if (!is_digit(field[p])) return type_error(fmt::format("invalid date field in '{}'", s));
    // The callers ask for at most four bytes, so this sum cannot overflow.
    n = n * 10 + (field[p] - '0');
  }
  return ExprValue::integer(negative ? -n : n);
}

// A single argument is returned as it is, whatever its kind, even null. From two on, all must be
// numbers or all texts, and a null among them is an error. The sign c tells how the next candidate
// stands to the best so far.
MessageOr<ExprValue> min_max(std::string_view name, const std::vector<ExprValue>& args, bool want_min) {
  if (args.empty()) return arg_count(name, "≥1", 0);
  if (args.size() == 1) return args[0];
  std::size_t best = 0;
  for (std::size_t k = 1; k < args.size(); ++k) {
    const ExprValue& cur = args[best];
    const ExprValue& next = args[k];
    const bool cn = cur.kind == K::Int || cur.kind == K::Float;
    const bool nn = next.kind == K::Int || next.kind == K::Float;
    int c = 0;
    if (cn && nn) {
      if (cur.kind == K::Int && next.kind == K::Int) {
        c = next.i < cur.i ? -1 : next.i > cur.i ? 1 : 0;
      } else {
        const double a = as_double(next), b = as_double(cur);
        if (std::isnan(a) || std::isnan(b)) return type_error(fmt::format("{}: NaN", name));
        c = a < b ? -1 : a > b ? 1 : 0;
      }
    } else if (cur.kind == K::Text && next.kind == K::Text) {
      c = next.s.compare(cur.s);
    } else {
      return type_error(fmt::format("{}: incompatible types", name));
    }
    // Strict comparison keeps the earlier argument on a tie, so min(1, 1.0) returns the integer 1
    // and max(1.0, 1) the float.
    if ((want_min && c < 0) || (!want_min && c > 0)) best = k;
  }
  return args[best];
}

// Finds a built-in by its exact, lower-case name. The arguments have already been evaluated by
// eval, so even "if" and "coalesce" do not protect an unused one: if(x == 0, 0, 1 / x) still fails
// for an integer x of 0.
MessageOr<ExprValue> call_expr_function(const std::string& name, std::vector<ExprValue>& args) {
  const auto one = [&]() -> std::optional<FailureText> {
    if (args.size() != 1) return arg_count(name, "1", args.size());
    return std::nullopt;
  };
  if (name == "if") {
    if (args.size() != 3) return arg_count(name, "3", args.size());
    return expr_truthy(args[0]) ? args[1] : args[2];
  }
  if (name == "coalesce") {
    for (auto& a : args)
      if (a.kind != K::Null) return a;
    return ExprValue::null();
  }
  if (name == "concat") {
    std::string out;
    // Every kind has a text form, so concat never fails on its arguments. A null adds the word
    // null: concat("a", null, 1) gives "anull1".
    for (const auto& a : args) out += expr_text_form(a);
    return ExprValue::text(std::move(out));
  }
  if (name == "min" || name == "max") return min_max(name, args, name == "min");
  if (name == "contains") {
    if (args.size() != 2) return arg_count(name, "2", args.size());
    if (args[0].kind != K::Text || args[1].kind != K::Text) return type_error("contains: expected two strings");
    return ExprValue::boolean(args[0].s.find(args[1].s) != std::string::npos);
  }
  if (name == "starts_with" || name == "ends_with") {
    if (args.size() < 2 || args[0].kind != K::Text || args[1].kind != K::Text)
      return type_error(fmt::format("{}: expected two strings", name));
    return ExprValue::boolean(name == "starts_with" ? args[0].s.starts_with(args[1].s)
                                                    : args[0].s.ends_with(args[1].s));
  }
  if (name == "pow") {
    if (args.size() != 2) return arg_count(name, "2", args.size());
    auto a = expr_as_float(args[0]);
    if (!a.ok()) return std::move(a).failure();
    auto b = expr_as_float(args[1]);
    if (!b.ok()) return std::move(b).failure();
    return ExprValue::real(std::pow(*a, *b));
  }
  if (name == "log" || name == "round") {
    if (args.size() != 1 && args.size() != 2) return arg_count(name, "1 or 2", args.size());
    auto a = expr_as_float(args[0]);
    if (!a.ok()) return std::move(a).failure();
    if (name == "log") {
      if (args.size() == 1) return ExprValue::real(std::log(*a));
      auto b = expr_as_float(args[1]);
      if (!b.ok()) return std::move(b).failure();
      return ExprValue::real(std::log(*a) / std::log(*b));
    }
    if (args.size() == 1) return ExprValue::real(round_half_away(*a));
    auto n = expr_as_int(args[1]);
    if (!n.ok()) return std::move(n).failure();
    const auto digits = static_cast<std::int32_t>(*n);
    const double scale = std::pow(10.0, digits);
    // Shifts the wanted digit to the ones place, rounds and shifts back: round(2.345, 1) goes
    // 23.45, 23, 2.3. A negative count rounds before the point, so round(1234.5, -2) gives 1200.
    return ExprValue::real(round_half_away(*a * scale) / scale);
  }
  // Functions of exactly one argument. Testing the name first lets an unknown function be reported
  // as such, whatever its argument count. A name added here also needs its own branch below,
  // because whatever falls through to the end is computed as a quarter.
  static const std::vector<std::string_view> kUnary = {"string", "int",  "float", "len", "lower",
                                                       "upper",  "abs",  "sqrt",  "exp", "ceil",
                                                       "floor",  "year", "month", "day", "quarter"};
  if (std::find(kUnary.begin(), kUnary.end(), name) == kUnary.end())
    return fail_text(fmt::format("unknown function: {}", name));
  if (auto bad = one()) return std::move(*bad);
  const ExprValue& a = args[0];
  if (name == "string") return ExprValue::text(expr_text_form(a));
  if (name == "int") {
    auto v = expr_as_int(a);
    if (!v.ok()) return std::move(v).failure();
    return ExprValue::integer(*v);
  }
  // All five give a Float, also for integer input: ceil(2) is the float 2. Out-of-domain input
  // follows the math library, so sqrt(-1) gives NaN and not a failure.
  if (name == "float" || name == "sqrt" || name == "exp" || name == "ceil" || name == "floor") {
    auto v = expr_as_float(a);
    if (!v.ok()) return std::move(v).failure();
    if (name == "sqrt") return ExprValue::real(std::sqrt(*v));
    if (name == "exp") return ExprValue::real(std::exp(*v));
    if (name == "ceil") return ExprValue::real(std::ceil(*v));
    if (name == "floor") return ExprValue::real(std::floor(*v));
    return ExprValue::real(*v);
  }
  if (name == "len") {
    if (a.kind == K::Text) return ExprValue::integer(static_cast<std::int64_t>(cypher::exec::utf8_length(a.s)));
    if (a.kind == K::List) return ExprValue::integer(static_cast<std::int64_t>(a.list.size()));
    return type_error(fmt::format("len: expected string or list, got {}", expr_kind_name(a)));
  }
  if (name == "lower" || name == "upper") {
    if (a.kind != K::Text) return type_error(fmt::format("{}: expected string, got {}", name, expr_kind_name(a)));
    return ExprValue::text(name == "lower" ? cypher::exec::to_lower_full(a.s) : cypher::exec::to_upper_full(a.s));
  }
  if (name == "abs") {
    if (a.kind == K::Int) {
      // The lowest integer has no positive counterpart, so negating it would overflow. Negate in
      // eval guards against the same value.
      if (a.i == std::numeric_limits<std::int64_t>::min()) return type_error("integer overflow");
      return ExprValue::integer(a.i < 0 ? -a.i : a.i);
    }
    if (a.kind == K::Float) return ExprValue::real(std::fabs(a.f));
    return type_error(fmt::format("abs: expected number, got {}", expr_kind_name(a)));
  }
  if (name == "year") return date_field_of(a, 0, 4);
  if (name == "month") return date_field_of(a, 5, 7);
  if (name == "day") return date_field_of(a, 8, 10);
  auto m = date_field_of(a, 5, 7);
  if (!m.ok()) return m;
  // Integer division groups the months by three: month 3 gives 2 / 3 + 1 = 1, month 4 gives 3 / 3
  // + 1 = 2 and month 12 gives 11 / 3 + 1 = 4.
  return ExprValue::integer((m->i - 1) / 3 + 1);
}

// Evaluates children before their parent and hands back the first failure unchanged. The recursion
// is as deep as the tree is high, which is why the parser limits nesting and token count.
MessageOr<ExprValue> eval(const BlueprintExpr& e, const RowLookup& row) {
  using N = BlueprintExpr::Node;
  switch (e.node) {
    case N::Literal: return e.value;
    case N::Column: {
      if (e.name == "*") return parse_fail("bare '*' only valid inside count(*)");
      const ExprValue* v = row(e.name);
      // A missing column is told apart from an empty one: no pointer means the name is unknown and
      // fails, while a null cell arrives as a value of kind Null.
      if (v == nullptr) return fail_text(fmt::format("undefined identifier: {}", e.name));
      return *v;
    }
    case N::List: {
      ExprValue out;
      out.kind = K::List;
      for (const auto& c : e.children) {
        auto v = eval(c, row);
        if (!v.ok()) return v;
        out.list.push_back(std::move(*v));
      }
      return out;
    }
    case N::Not: {
      auto v = eval(e.children[0], row);
      if (!v.ok()) return v;
      // Works on truth, not only on booleans, so !null, !0 and !"" are all true.
      return ExprValue::boolean(!expr_truthy(*v));
    }
    case N::Negate: {
      auto v = eval(e.children[0], row);
      if (!v.ok()) return v;
      if (v->kind == K::Int) {
        if (v->i == std::numeric_limits<std::int64_t>::min()) return type_error("integer overflow");
        return ExprValue::integer(-v->i);
      }
      if (v->kind == K::Float) return ExprValue::real(-v->f);
      // Null ends up here as well, so "-x" fails for a null x although "0 - x" gives null.
      return type_error(fmt::format("negate: cannot negate {}", expr_kind_name(*v)));
    }
    case N::Binary: {
      auto l = eval(e.children[0], row);
      if (!l.ok()) return l;
      // The right side is evaluated only when the left has not settled the result, so "x != 0 &&
      // 10 / x > 1" never divides by zero. The result is a boolean even when the operands are not:
      // null || 5 gives true.
      if (e.op == ExprBinary::And || e.op == ExprBinary::Or) {
        const bool lt = expr_truthy(*l);
        if (e.op == ExprBinary::And && !lt) return ExprValue::boolean(false);
        if (e.op == ExprBinary::Or && lt) return ExprValue::boolean(true);
        auto r = eval(e.children[1], row);
        if (!r.ok()) return r;
        return ExprValue::boolean(expr_truthy(*r));
      }
      auto r = eval(e.children[1], row);
      if (!r.ok()) return r;
      return apply_binary_operator(e.op, *l, *r);
    }
    case N::Call: {
      // Tested before the arguments, so count(*) is reported as a misplaced aggregate and not as a
      // stray '*'.
      if (is_blueprint_aggregate_name(e.name))
        return fail_text(fmt::format("aggregate function '{}' used outside aggregate context", e.name));
      std::vector<ExprValue> args;
      args.reserve(e.children.size());
      for (const auto& c : e.children) {
        auto v = eval(c, row);
        if (!v.ok()) return v;
        args.push_back(std::move(*v));
      }
      return call_expr_function(e.name, args);
    }
  }
  return ExprValue::null();
}

// Order between kinds for compare_expr_values: null, list, text, boolean, number. Int and Float
// share a rank so that they are sorted together by value.
int kind_rank(const ExprValue& v) {
  switch (v.kind) {
    case K::Null: return 0;
    case K::List: return 1;
    case K::Text: return 2;
    case K::Bool: return 3;
    default: return 4;
  }
}

// An integer against a float by exact value; NaN above every number.
std::strong_ordering int_vs_float(std::int64_t i, double f) {
  if (std::isnan(f)) return std::strong_ordering::less;
  // These bounds keep the cast below within the integer range, and infinities are settled here
  // too.
  if (f >= 9223372036854775808.0) return std::strong_ordering::less;
  if (f < -9223372036854775808.0) return std::strong_ordering::greater;
  const double t = std::trunc(f);
  const auto ti = static_cast<std::int64_t>(t);
  // Comparing whole parts as integers avoids rounding i to a double. For 9007199254740993 against
  // 9007199254740992.0 this finds the integer greater, where a conversion to double would make
  // them equal.
  if (i != ti) return i <=> ti;
  // The whole parts are equal, so the fraction decides: 3 is less than 3.5, and -3 is greater than
  // -3.5.
  const double frac = f - t;
  if (frac > 0) return std::strong_ordering::less;
  if (frac < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace

std::string_view expr_kind_name(const ExprValue& v) {
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Float: return "float";
    case K::Text: return "string";
    case K::List: return "list";
  }
  return "null";
}

// The text a user sees, used by string() and concat(). The float 3.0 gives "3", just like the
// integer. Texts inside a list are not quoted, so a list of "a" and "b" gives [a, b].
std::string expr_text_form(const ExprValue& v) {
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return v.b ? "true" : "false";
    case K::Int: return std::to_string(v.i);
    case K::Float: {
      std::string s = shortest_fixed(v.f);
      if (s.ends_with(".0")) s.resize(s.size() - 2);
      return s;
    }
    case K::Text: return v.s;
    case K::List: {
      std::string out = "[";
      for (std::size_t k = 0; k < v.list.size(); ++k) out += (k > 0 ? ", " : "") + expr_text_form(v.list[k]);
      return out + "]";
    }
  }
  return "null";
}

std::string expr_float_fixed(double v) { return shortest_fixed(v); }

// The one rule for conditions, shared by !, &&, || and if(). Null, zero, NaN and empty texts or
// lists are false. Text is judged by length only, so "false" and "0" are true.
bool expr_truthy(const ExprValue& v) {
  switch (v.kind) {
    case K::Null: return false;
    case K::Bool: return v.b;
    case K::Int: return v.i != 0;
    case K::Float: return v.f != 0.0 && !std::isnan(v.f);
    case K::Text: return !v.s.empty();
    case K::List: return !v.list.empty();
  }
  return false;
}

// Equality behind ==, != and "in". Null equals only null, an integer equals a float of the same
// value as a double (1 == 1.0), and NaN equals nothing, itself included. Lists must match in
// length and item by item.
bool expr_values_equal(const ExprValue& a, const ExprValue& b) {
  if (a.kind == K::Null || b.kind == K::Null) return a.kind == b.kind;
  const bool an = a.kind == K::Int || a.kind == K::Float;
  const bool bn = b.kind == K::Int || b.kind == K::Float;
  if (an && bn) {
    if (a.kind == K::Int && b.kind == K::Int) return a.i == b.i;
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::Bool: return a.b == b.b;
    case K::Text: return a.s == b.s;
    case K::List:
      if (a.list.size() != b.list.size()) return false;
      for (std::size_t k = 0; k < a.list.size(); ++k)
        if (!expr_values_equal(a.list[k], b.list[k])) return false;
      return true;
    default: return false;
  }
}

// An order over values of every kind, with no failing case, unlike the < operator. Kinds are
// ranked first, then values within a kind. Lists compare item by item, and a list that is the
// beginning of another comes first.
std::strong_ordering compare_expr_values(const ExprValue& a, const ExprValue& b) {
  const int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra <=> rb;
  switch (a.kind) {
    case K::Null: return std::strong_ordering::equal;
    case K::Bool: return a.b <=> b.b;
    case K::Text: {
      const int c = a.s.compare(b.s);
      return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    case K::List: {
      for (std::size_t k = 0; k < a.list.size() && k < b.list.size(); ++k) {
        auto c = compare_expr_values(a.list[k], b.list[k]);
        if (c != 0) return c;
      }
      return a.list.size() <=> b.list.size();
    }
    default: break;
  }
  if (a.kind == K::Int && b.kind == K::Int) return a.i <=> b.i;
  if (a.kind == K::Int) return int_vs_float(a.i, b.f);
  // The helper takes the integer first, so the operands are swapped and comparing 0 with the
  // result turns the answer round again.
  if (b.kind == K::Int) return 0 <=> int_vs_float(b.i, a.f);
  const bool na = std::isnan(a.f), nb = std::isnan(b.f);
  // false sorts before true, so NaN comes after every other float, and two NaNs count as equal.
  // Without this step NaN would seem equal to every float, and sorting would break.
  if (na || nb) return na <=> nb;
  return a.f < b.f   ? std::strong_ordering::less
         : a.f > b.f ? std::strong_ordering::greater
                     : std::strong_ordering::equal;
}

// min and max are absent because call_expr_function computes them over its arguments. Both eval
// and check_row_level_expression depend on this list, so a name added here can no longer be called
// in a row.
bool is_blueprint_aggregate_name(std::string_view name) {
  return name == "sum" || name == "avg" || name == "count" || name == "first" || name == "last" ||
         name == "count_distinct";
}

MessageOr<BlueprintExpr> parse_blueprint_expression(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens.ok()) return std::move(tokens).failure();
  // Checked before any node is built. A chain such as 1 + 1 + 1 makes the tree one level higher
  // per operator without raising the parser's depth, so the nesting limit alone would not stop it.
  if (tokens->size() > kMaxExprTokens)
    return parse_fail(fmt::format("expression has more than {} tokens", kMaxExprTokens));
  Parser p(std::move(*tokens));
  return p.whole();
}

MessageOr<ExprValue> eval_blueprint_expression(const BlueprintExpr& expr, const RowLookup& row) {
  return eval(expr, row);
}

// Searches the whole tree and returns a message for the first aggregate call, or nothing if there
// is none. It also finds calls that evaluation might skip, such as the right side of "false &&
// sum(x)", and it needs no row.
std::optional<std::string> check_row_level_expression(const BlueprintExpr& expr) {
  if (expr.node == BlueprintExpr::Node::Call && is_blueprint_aggregate_name(expr.name))
    return fmt::format("aggregate function '{}' not allowed in row-level expression", expr.name);
  for (const auto& c : expr.children)
    if (auto bad = check_row_level_expression(c)) return bad;
  return std::nullopt;
}

}  // namespace tessel::blueprint
