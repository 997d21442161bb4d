// The one parser of pattern strings, "(a:Person {name: 'Ann'})-[:KNOWS*1..3]->(b)".
// It serves the fluent match_pattern() call with the caller's text and every
// Cypher pattern with the text the pattern reader renders from the query's
// tokens, so both produce the same Pattern records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/parser/pattern.h"

namespace tessel::cypher {

enum class PatternTokenKind : std::uint8_t {
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Dash,
  GreaterThan,
  LessThan,
  Star,
  DotDot,
  Dot,
  Pipe,
  Identifier,
  StringLit,
  IntLit,
  FloatLit,
  BoolLit,
  Parameter,
};

struct PatternToken {
  PatternTokenKind kind = PatternTokenKind::LParen;
  std::string text;  // Identifier, StringLit, Parameter (the name without '$')
  std::int64_t int_value = 0;
  double float_value = 0.0;
  bool bool_value = false;
  std::size_t offset = 0;  // byte offset of the token in the pattern text
};

// How a kind is named in "Syntax error" messages: "(", "identifier", "number", ...
std::string_view pattern_token_message_name(PatternTokenKind k);
// Identifier("x"), IntLit(5), FloatLit(2.5), BoolLit(true), LParen, ...
std::string pattern_token_debug(const PatternToken& t);

std::variant<std::vector<PatternToken>, std::string> lex_pattern(std::string_view text);

struct PatternCursor {
  std::vector<PatternToken> tokens;
  std::size_t pos = 0;
  const PatternToken* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  bool at(PatternTokenKind k) const { return pos < tokens.size() && tokens[pos].kind == k; }
};

PStatus expect_pattern_token(PatternCursor& c, PatternTokenKind expected);
// (name, parameter name): a parameter $p gives "$p" and p.
PResult<std::pair<std::string, std::optional<std::string>>> expect_pattern_name(PatternCursor& c,
                                                                                std::string_view message);
PResult<NodePattern> parse_node_pattern(PatternCursor& c);
PResult<PropertyMap> parse_pattern_properties(PatternCursor& c);

// The elements of one pattern, or the failure text.
PResult<std::vector<PatternElement>> parse_match_pattern(std::string_view text);

}  // namespace tessel::cypher
