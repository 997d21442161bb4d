/*
 * Checks the tokenizer by comparing kinds, texts, positions and error messages for short query
 * texts. The first three tests pass their input through one helper that expects success and hands
 * back the token stream, and a second helper reduces that stream to its kinds. The failure test
 * calls the tokenizer directly, since there the message is the result. The last test covers the
 * describing and debug functions, mostly on tokens built by hand. The tests share no state and can
 * run in any order.
 */
#include "graph/languages/cypher/parser/tokenizer.h"

#include <gtest/gtest.h>

namespace tessel::cypher {
namespace {

using K = TokenKind;

TokenStream lex(std::string_view text) {
  auto r = tokenize(text);
  // The streamed operands are evaluated only when the expectation fails, so std::get for the
  // message does not throw on a successful result.
  EXPECT_TRUE(std::holds_alternative<TokenStream>(r)) << text << ": " << std::get<std::string>(r);
  return std::holds_alternative<TokenStream>(r) ? std::get<TokenStream>(r) : TokenStream{};
}

std::vector<K> kinds(std::string_view text) {
  std::vector<K> out;
  // The range is a member of the temporary that lex returns, so the whole TokenStream lives until
  // the loop ends.
  for (auto& [t, pos] : lex(text).tokens) out.push_back(t.kind);
  return out;
}

TEST(CypherTokenizer, KeywordsIgnoreCaseAndRememberSpelling) {
  auto a = lex("match (n) RETURN n");
  auto b = lex("MATCH (n) return n");
  ASSERT_EQ(a.tokens.size(), b.tokens.size());
  for (std::size_t i = 0; i < a.tokens.size(); ++i) EXPECT_EQ(a.tokens[i].first.kind, b.tokens[i].first.kind);
  using P = std::pair<std::uint64_t, std::string>;
  // The numbers are token indexes, not character positions: match, (, n and ) are tokens 0 to 3,
  // so RETURN is 4.
  EXPECT_EQ(a.keyword_spellings, (std::vector<P>{{0, "match"}, {4, "RETURN"}}));
  EXPECT_EQ(b.keyword_spellings, (std::vector<P>{{0, "MATCH"}, {4, "return"}}));

  // A keyword after a dot keeps its keyword kind; accepting it as a property name is left to the
  // reader of the tokens. Backticks make it an Identifier.
  EXPECT_EQ(kinds("n.order"), (std::vector<K>{K::Identifier, K::Dot, K::Order}));
  EXPECT_EQ(kinds("n.`order`"), (std::vector<K>{K::Identifier, K::Dot, K::Identifier}));
  EXPECT_EQ(kinds("x STARTS WITH y ascending DESCENDING"),
            (std::vector<K>{K::Identifier, K::StartsWith, K::With, K::Identifier, K::Asc, K::Desc}));
}

TEST(CypherTokenizer, OperatorsAndNumbers) {
  EXPECT_EQ(kinds("a <> b != c <= >= =~ || | -> <-"),
            (std::vector<K>{K::Identifier, K::NotEquals, K::Identifier, K::NotEquals, K::Identifier, K::LessThanEquals,
                            K::GreaterThanEquals, K::RegexMatch, K::DoublePipe, K::Pipe, K::Dash, K::GreaterThan,
                            K::LessThan, K::Dash}));
  // A dot joins a number only when a digit follows it, so ranges such as 1..3 stay three tokens.
  EXPECT_EQ(kinds("1..3"), (std::vector<K>{K::IntLit, K::DotDot, K::IntLit}));
  EXPECT_EQ(kinds("1.e5"), (std::vector<K>{K::IntLit, K::Dot, K::Identifier}));
  EXPECT_EQ(kinds("12abc"), (std::vector<K>{K::IntLit, K::Identifier}));
  EXPECT_EQ(lex("1e5").tokens[0].first.float_value, 100000.0);
  EXPECT_EQ(lex(".5").tokens[0].first.float_value, 0.5);
  EXPECT_EQ(kinds("/* x */"), (std::vector<K>{K::BlockCommentOpen, K::Identifier, K::Star, K::Slash}));

  // The magnitude is one above INT64_MAX and fits only as a negative number, so the dash is folded
  // into the literal and gives its position. This happens even across a space and after an
  // operand, as the next case shows.
  auto m = lex("-9223372036854775808");
  ASSERT_EQ(m.tokens.size(), 1u);
  EXPECT_EQ(m.tokens[0].first.int_value, INT64_MIN);
  EXPECT_EQ(m.tokens[0].second, 0u);
  auto x = lex("x - 9223372036854775808");
  ASSERT_EQ(x.tokens.size(), 2u);
  EXPECT_EQ(x.tokens[1].first.int_value, INT64_MIN);
  EXPECT_EQ(x.tokens[1].second, 2u);
}

TEST(CypherTokenizer, StringsParametersAndPositions) {
  EXPECT_EQ(lex("'\\u00e9'").tokens[0].first.text, "\u00e9");
  // An escape with fewer than four hex digits, or one naming a surrogate, loses just its backslash
  // and the rest stays as text.
  EXPECT_EQ(lex("'\\u00e'").tokens[0].first.text, "u00e");
  EXPECT_EQ(lex("'\\ud800'").tokens[0].first.text, "ud800");
  EXPECT_EQ(lex("'a\\'b\\n\\\\'").tokens[0].first.text, "a'b\n\\");
  EXPECT_EQ(kinds("'a''b'"), (std::vector<K>{K::StringLit, K::StringLit}));

  auto p = lex("$(name) $name $0");
  // The position is that of the name, after "$(" or "$", not of the dollar sign.
  EXPECT_EQ(p.tokens[0].first.text, "name");
  EXPECT_EQ(p.tokens[0].second, 2u);
  EXPECT_EQ(p.tokens[1].second, 9u);
  EXPECT_EQ(p.tokens[2].first.text, "0");

  auto c = lex("// comment\nMATCH");
  ASSERT_EQ(c.tokens.size(), 1u);
  EXPECT_EQ(c.tokens[0].second, 11u);

  // Positions count characters, not bytes.
  auto u = lex("'\u00e9' x");
  EXPECT_EQ(u.tokens[1].second, 4u);

  auto b = lex("`` `a``b`");
  EXPECT_EQ(b.tokens[0].first.text, "");
  EXPECT_EQ(b.tokens[1].first.text, "a`b");
  // The second opening backtick is character 3, so position 4 is the first character inside it.
  EXPECT_EQ(b.tokens[1].second, 4u);
}

TEST(CypherTokenizer, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An unterminated string is quoted back with its escapes already decoded, and an exponent
  // without digits is an error, although 12abc splits into two tokens.
  const Case cases[] = {
      {"a ! b", "Unexpected character '!' at position 2. Did you mean '!='?"},
      {"RETURN 'abc", "Unterminated string literal: 'abc"},
      {"\"x\\n", "Unterminated string literal: \"x\n"},
      {"$ x", "Expected parameter name after '$' at position 1"},
      {"$()", "Expected parameter name after '$' at position 2"},
      {"$(na me)", "Expected ')' closing '$(na' at position 4. $(...) takes a parameter name only."},
      {"`abc", "Unterminated backtick identifier: `abc"},
      {"1e", "Invalid float: 1e"},
      {"1e+", "Invalid float: 1e+"},
      {"9223372036854775808", "Invalid integer: 9223372036854775808"},
      {"'\u00e9' \u00e9", "Unexpected character '\u00e9' at position 4"},
      {"a ^ b", "Unexpected character '^' at position 2"},
      {"a\vb", "Unexpected character '\v' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_EQ(std::get<std::string>(r), c.message) << c.text;
  }
}

TEST(CypherTokenizer, Descriptions) {
  auto ne = lex("a != b").tokens[1].first;
  // Both spellings of the operator share one kind, so the one written is not kept.
  EXPECT_EQ(describe_token(ne), "<>");
  // describe_token drops the fraction of a whole float, while debug_token below keeps ".0".
  EXPECT_EQ(describe_token(Token::floating(3.0)), "3");
  EXPECT_EQ(describe_token(Token::floating(2.5)), "2.5");
  EXPECT_EQ(describe_token(Token::floating(1e21)), "1000000000000000000000");
  EXPECT_EQ(describe_token(Token::floating(1.5e-7)), "0.00000015");
  EXPECT_EQ(describe_token(Token::bare(K::StartsWith)), "STARTS");
  EXPECT_EQ(describe_token(Token::with_text(K::StringLit, "it's")), "'it's'");
  EXPECT_EQ(describe_token_or_end(nullptr), "end of input");
  EXPECT_EQ(describe_name_token(Token::bare(K::Where)),
            "WHERE \u2014 a reserved keyword; backtick it (`where`) to use it as a name");
  EXPECT_EQ(debug_token(Token::with_text(K::Identifier, "x\"")), "Identifier(\"x\\\"\")");
  EXPECT_EQ(debug_token(Token::integer(5)), "IntLit(5)");
  EXPECT_EQ(debug_token(Token::floating(1.0)), "FloatLit(1.0)");
  EXPECT_EQ(debug_token(Token::bare(K::RParen)), "RParen");
  EXPECT_TRUE(tokens_equal(Token::floating(1.0), Token::floating(1.0)));
  EXPECT_FALSE(tokens_equal(Token::with_text(K::Identifier, "a"), Token::with_text(K::Identifier, "b")));
}

}  // namespace
}  // namespace tessel::cypher
