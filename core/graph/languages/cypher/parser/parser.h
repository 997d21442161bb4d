// Cypher statement entry: from a query text to a CypherQuery.
//
//   parse_query(text)
//     tokenize -> refuse block comments -> statement prefixes (EXPLAIN,
//     PROFILE, FOR <axis> AS OF <instant> / ALL) -> parse_statement ->
//     context and column display texts.
//
// Every reader works on one Parser (the cursor over the statement's tokens)
// and returns its record or the text of the first failure; parse_query turns
// that text into the Cypher syntax error with line, column and a caret line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {

// A parse failure: the message only; the statement entry adds the position.
struct ParseFailure {
  std::string message;
};

template <class T>
class [[nodiscard]] PResult {
 public:
  PResult(T v) : state_(std::in_place_index<0>, std::move(v)) {}             // NOLINT: implicit
  PResult(ParseFailure f) : state_(std::in_place_index<1>, std::move(f)) {}  // NOLINT: implicit
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, ParseFailure>) PResult(U&& v)
      : state_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT: implicit
  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& message() const { return std::get<1>(state_).message; }
  ParseFailure&& failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ParseFailure> state_;
};

using PStatus = PResult<std::monostate>;
inline PStatus p_ok() { return std::monostate{}; }
inline ParseFailure fail(std::string message) { return ParseFailure{std::move(message)}; }

#define CYPHER_TRY(expr)                                                                                              \
  ({                                                                                                                  \
    auto TESSEL_CONCAT(cypher_try_, __LINE__) = (expr);                                                               \
    if (!TESSEL_CONCAT(cypher_try_, __LINE__).ok()) return std::move(TESSEL_CONCAT(cypher_try_, __LINE__)).failure(); \
    std::move(TESSEL_CONCAT(cypher_try_, __LINE__)).value();                                                          \
  })

// Readers refuse expressions nested deeper than this many levels, and any
// expression tree taller than this (counted together with the statement
// bodies around it), so that every walk over a parsed statement, recursive or
// not, stays within this many levels.
inline constexpr std::uint32_t kMaxExpressionDepth = 512;
// FOREACH bodies, set-operation arms and CALL { } bodies nest at most this deep.
inline constexpr std::uint32_t kMaxStatementNesting = 256;

// The cursor over one statement's tokens, shared by every reader.
struct Parser {
  std::vector<Token> tokens;
  std::vector<Expression> inline_expressions;  // values hoisted out of inline pattern maps
  std::u32string source_chars;
  std::vector<std::uint64_t> positions;  // character position of each token
  absl::flat_hash_map<std::uint64_t, std::string> keyword_spellings;
  std::size_t pos = 0;
  std::uint32_t depth = 0;    // expression nesting
  std::uint32_t nesting = 0;  // statement nesting (FOREACH, arms, CALL bodies)
  // Tree height: of the expression the last expression reader returned, and
  // the tallest one finished since the current primary began (its children).
  std::uint32_t height = 0;
  std::uint32_t peak = 0;

  bool at_end() const { return pos >= tokens.size(); }
  const Token* peek(std::size_t ahead = 0) const {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  bool at(TokenKind k, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == k;
  }
  // The current token is an identifier equal to word ignoring ASCII case.
  bool at_word(std::string_view word, std::size_t ahead = 0) const;
  void advance() { ++pos; }
  // The keyword token at index i as written, or its upper-case word.
  std::string keyword_as_written(std::size_t i) const;
};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

PStatus expect_token(Parser& p, const Token& expected);
inline PStatus expect_token(Parser& p, TokenKind k) { return expect_token(p, Token::bare(k)); }
PStatus expect_word(Parser& p, std::string_view word, std::string_view context);
PResult<std::string> expect_identifier(Parser& p, std::string_view what);
std::string clause_start_error(const Token& t);

// Builds a Parser over a text (tokenizing it) without reading anything.
std::variant<Parser, std::string> make_parser(std::string_view text);

// The one way from a query text to a CypherQuery; pure.
Result<CypherQuery> parse_query(std::string_view text);

// Reads a text that must be exactly one condition (a procedure's predicate
// argument such as `where`): the whole text is one predicate, and anything
// left after it is refused. The text is never spliced into another statement.
Result<Predicate> parse_predicate_text(std::string_view text);

// The message, then the offending source line and a caret under the column.
std::string error_with_context(std::string_view text, std::string_view message, std::uint64_t line, std::uint64_t col);

}  // namespace tessel::cypher
