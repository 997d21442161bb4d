// Cypher tokenizer: the text of one statement into a flat token list, each
// token tagged with the index (in Unicode characters) of its first character.
// Keywords are recognised ignoring letter case and remember how they were
// written, so readers can accept most of them as names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessel::cypher {

// The 84 token kinds; the numeric value is the kind's fixed identity.
enum class TokenKind : std::uint8_t {
  Match,
  Optional,
  Where,
  Return,
  With,
  Order,
  By,
  As,
  And,
  Or,
  Not,
  In,
  Is,
  Null,
  Nulls,
  Limit,
  Skip,
  Unwind,
  Union,
  Intersect,
  Except,
  All,
  Distinct,
  Create,
  Set,
  Delete,
  Detach,
  Merge,
  Remove,
  Foreach,
  On,
  Asc,
  Desc,
  StartsWith,
  EndsWith,
  Contains,
  Case,
  When,
  Then,
  Else,
  End,
  True,
  False,
  Exists,
  Explain,
  Profile,
  Call,
  Yield,
  Over,
  Partition,
  Having,
  Xor,        // 0..51 keywords
  Parameter,  // 52
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Dot,
  Semicolon,
  Dash,
  GreaterThan,
  LessThan,
  Star,
  DotDot,
  Equals,
  NotEquals,
  LessThanEquals,
  GreaterThanEquals,
  RegexMatch,
  Plus,
  Slash,
  Percent,
  Ampersand,
  Pipe,
  DoublePipe,  // 53..78
  Identifier,
  StringLit,
  IntLit,
  FloatLit,          // 79..82
  BlockCommentOpen,  // 83
};
inline constexpr int kTokenKindCount = 84;

inline bool is_keyword(TokenKind k) { return static_cast<int>(k) <= static_cast<int>(TokenKind::Xor); }
// The 35 keywords a query may use as names (property keys, labels, aliases,
// pattern names) without backticks; the other 17 are reserved.
bool keyword_usable_as_name(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::Semicolon;
  std::string text;  // Parameter, Identifier, StringLit
  std::int64_t int_value = 0;
  double float_value = 0.0;

  static Token bare(TokenKind k) { return Token{k, {}, 0, 0.0}; }
  static Token with_text(TokenKind k, std::string t) { return Token{k, std::move(t), 0, 0.0}; }
  static Token integer(std::int64_t v) { return Token{TokenKind::IntLit, {}, v, 0.0}; }
  static Token floating(double v) { return Token{TokenKind::FloatLit, {}, 0, v}; }
  bool is(TokenKind k) const { return kind == k; }
};

struct TokenStream {
  std::vector<std::pair<Token, std::uint64_t>> tokens;                   // token, character position
  std::vector<std::pair<std::uint64_t, std::string>> keyword_spellings;  // token index, word as written
};

// The tokens of a query text, or the message of the first failure.
std::variant<TokenStream, std::string> tokenize(std::string_view text);

// The text as Unicode characters; bytes that are not valid UTF-8 become U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
// Reads a decimal float text in the C locale, whatever the process locale
// is; `ok` is false unless the whole text was read.
double read_float(const std::string& text, bool& ok);

// "match", "optional", ..., "starts", "ends", "asc", "desc"; nothing for non-keywords.
std::optional<std::string_view> keyword_text(TokenKind k);
// The kind's name: "Match", "RParen", "BlockCommentOpen", ...
std::string_view token_kind_name(TokenKind k);

// How a token appears inside error messages.
std::string describe_token(const Token& t);
std::string describe_token_or_end(const Token* t);
// As describe_token, but a keyword is shown as reserved, with the hint to backtick it.
std::string describe_name_token(const Token& t);
// The debug form: RParen, Identifier("x"), IntLit(5), FloatLit(1.0).
std::string debug_token(const Token& t);
bool tokens_equal(const Token& a, const Token& b);

// Shortest decimal text that reads back as the same float, without exponent;
// with force_fraction, whole numbers get ".0".
std::string plain_float(double v, bool force_fraction);
// The debug form of a float (plain, ".0" added to whole numbers).
inline std::string debug_float(double v) { return plain_float(v, true); }
// A text in double quotes, with a backslash before '"' and '\' and escapes for control characters.
std::string debug_quote(std::string_view s);

}  // namespace tessel::cypher
