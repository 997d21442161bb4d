// The Cypher side of pattern parsing. A pattern is not parsed from the
// tokens directly: its tokens are written out again as a pattern string and
// parsed by parse_match_pattern, the parser the fluent match_pattern() call
// uses, so both languages accept exactly the same pattern syntax.
//
// What keeps the meaning intact in the text: every name that is not a plain
// word is written in backticks, keywords used as names too; floats are
// written so they read back as floats; tokens that would run together are
// kept apart; and an inline map value the pattern grammar cannot express is
// parsed here as an expression and carried through the text as a hidden
// parameter, replaced by an EqualsExpr test afterwards.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "graph/languages/cypher/parser/match_pattern.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {
namespace {

// Each hoisted map value gets this prefix followed by its index in p.inline_expressions.
// capture_inline_value writes such names, and inline_index takes them apart again once the pattern
// string has been parsed, so both must agree on the form.
constexpr std::string_view kInlinePrefix = "__tessel_inline_expr_";

// ASCII only: a name such as `été` or `1st` is no plain word, and neither is the empty string.
bool is_plain_word(std::string_view s) {
  if (s.empty()) return false;
  auto word_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!word_start(s[0])) return false;
  for (char c : s)
    if (!word_start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Identifiers are written as they are only when the pattern lexer reads them
// back as the same identifier.
std::string render_pattern_identifier(std::string_view text) {
  if (text.empty()) return "";
  // A bare true or false, in any letter case, would be read back as a boolean, so a variable named
  // `True` keeps its backticks.
  if (!is_plain_word(text) || equals_ignore_ascii_case(text, "true") || equals_ignore_ascii_case(text, "false"))
    return quote_backticks(text);
  return std::string(text);
}

// Keywords a pattern takes as names; TRUE, FALSE and NULL are literals
// there unless they stand where only a name can.
bool is_pattern_keyword(TokenKind k) {
  return keyword_usable_as_name(k) && k != TokenKind::Null && k != TokenKind::True && k != TokenKind::False;
}

// What may follow ':' or '|' as a label. A parameter counts because labels can be written as
// $label, and TRUE, FALSE and NULL count because a label position takes them as names.
bool is_name_token(TokenKind k) {
  return k == TokenKind::Identifier || k == TokenKind::Parameter || k == TokenKind::True || k == TokenKind::False ||
         k == TokenKind::Null || is_pattern_keyword(k);
}

// Tells whether the current token ends a MATCH pattern. render_pattern asks this only outside
// parentheses and brackets, so the comma of a property map or the '|' of [:A|B] does not end the
// pattern, and a clause keyword inside a node, as in (n:Match), is reported as an error instead.
bool is_clause_stop(const Parser& p) {
  switch (p.tokens[p.pos].kind) {
    case TokenKind::Match:
    case TokenKind::Where:
    case TokenKind::Return:
    case TokenKind::With:
    case TokenKind::Limit:
    case TokenKind::Skip:
    case TokenKind::Unwind:
    case TokenKind::Union:
    case TokenKind::Intersect:
    case TokenKind::Except:
    case TokenKind::Create:
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Detach:
    case TokenKind::Merge:
    case TokenKind::Remove:
    case TokenKind::Foreach:
    case TokenKind::On:
    case TokenKind::Call:
    case TokenKind::Yield:
    case TokenKind::Having:
    case TokenKind::Comma:
    case TokenKind::As:
    case TokenKind::And:
    case TokenKind::Or:
    case TokenKind::Then:
    case TokenKind::Else:
    case TokenKind::End:
    case TokenKind::Xor:
    case TokenKind::Pipe:
    case TokenKind::RParen:
    case TokenKind::RBracket:
    case TokenKind::RBrace:
    case TokenKind::Semicolon: return true;
    // OPTIONAL and ORDER can also be names, so they end the pattern only together with the word
    // that makes them a clause.
    case TokenKind::Optional: return p.at(TokenKind::Match, 1);
    case TokenKind::Order: return p.at(TokenKind::By, 1);
    case TokenKind::Identifier:
      return (p.at_word("LOAD") && p.at_word("CSV", 1)) || is_cypher25_clause_head(p) || p.at_word("FORMAT");
    default: return false;
  }
}

// Values the pattern grammar can express by itself, which therefore stay as text and become
// Equals, EqualsParam, EqualsVar or EqualsNodeProp tests. NULL, lists, arithmetic and negated
// numbers are not among them and get hoisted.
bool is_simple_inline_value(const Expression& e) {
  switch (e.kind()) {
    case ExprKind::PropertyAccess:
    case ExprKind::Variable:
    case ExprKind::Parameter: return true;
    case ExprKind::Literal: {
      const Value& v = e.as<Expression::Literal>()->value;
      // Infinity and NaN have no float literal to be written as, so such a value is carried as an
      // expression.
      if (v.tag() == ValueTag::Float64) return std::isfinite(*v.as_float());
      return v.tag() == ValueTag::Int64 || v.tag() == ValueTag::String || v.tag() == ValueTag::Boolean;
    }
    default: return false;
  }
}

// Characters that can touch a neighbour and change how the text is split into tokens. Quotes, '$'
// and '.' are included along with letters and digits.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '`' || c == '\'' || c == '"' || c == '.';
}

// Appends a piece, with a space where the two pieces would otherwise run
// together into one token of the pattern lexer.
void append_piece(std::string& out, const std::string& piece) {
  // A dot joins its neighbours unless both sides are dots: `other`, `.` and `id` give other.id,
  // and `2`, `..` and `5` give 2..5, while `n` followed by `Person` gets a space so that it does
  // not become nPerson.
  if (!out.empty() && !piece.empty() && word_char(out.back()) && word_char(piece.front()) &&
      !(out.back() == '.' && piece.front() != '.') && !(piece.front() == '.' && out.back() != '.'))
    out += ' ';
  out += piece;
}

// Escapes just the backslash and the single quote, the two characters that would end or alter a
// single-quoted literal; other characters pass through unchanged.
std::string render_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

// Runs right after the ':' of a map entry has been written, with p.pos on the first token of the
// value. The whole value is parsed as an expression to find where it ends and whether the pattern
// grammar can hold it. For {age: 20 + 1} the text receives a hidden parameter, and the expression
// goes into p.inline_expressions.
PStatus capture_inline_value(Parser& p, std::string& out) {
  const std::size_t start = p.pos;
  const auto saved_depth = p.depth;
  auto value = parse_expression(p);
  // Restored before the failure check, so the caller's nesting depth is the same on both outcomes.
  p.depth = saved_depth;
  if (!value.ok()) return std::move(value).failure();
  if (is_simple_inline_value(value.value())) {
    // Rewinding makes the loop in render_pattern write the value's tokens out one by one. A
    // hoisted value leaves p.pos behind its last token instead, so its tokens never reach the
    // text.
    p.pos = start;
    return p_ok();
  }
  // The index is read after parse_expression has finished, so entries added while the value was
  // being parsed already have their numbers. It must be taken before the push_back below, or it
  // would point one past the new entry.
  append_piece(out, fmt::format("${}{}", kInlinePrefix, p.inline_expressions.size()));
  p.inline_expressions.push_back(std::move(value).value());
  return p_ok();
}

// Writes tokens from p.pos on until one that ends the pattern, and leaves p.pos on that token for
// the caller. An empty result means the first token already ended it, and callers treat that as a
// missing pattern. The counters track the nesting that decides whether a token such as ',' or '|'
// belongs to the pattern or ends it.
PResult<std::string> render_pattern(Parser& p, bool exists_form, TokenKind terminator) {
  std::size_t parens = 0, brackets = 0, braces = 0;
  std::optional<TokenKind> previous;
  std::string out;
  const char* what = exists_form ? "EXISTS" : "MATCH";
  while (!p.at_end()) {
    const Token& t = p.tokens[p.pos];
    if (exists_form) {
      // Inside parentheses or brackets these tokens are part of the pattern: the '|' in (n:A|B) is
      // kept, while one after the last node ends it. The same holds for the commas of a property
      // map.
      if (parens == 0 && brackets == 0 &&
          (t.kind == terminator || t.kind == TokenKind::Comma || t.kind == TokenKind::Where ||
           t.kind == TokenKind::Pipe || t.kind == TokenKind::Match))
        break;
    } else if (parens == 0) {
      // In an open relationship bracket the '|' between types and the commas of a map must not
      // stop the loop, so there just a ')' does. Outside brackets, a ')' with no open parenthesis
      // also stops it, which is how shortestPath( ... ) gets its closing parenthesis back.
      if (brackets > 0 ? t.kind == TokenKind::RParen : is_clause_stop(p)) break;
    }
    // Outside a map a name follows ':' or '|'; inside one, a key is recognised by the ':' after
    // it. In {flag: TRUE, null: 1} TRUE is therefore a value and null a key.
    const bool name_position =
        braces == 0 ? (previous == TokenKind::Colon || previous == TokenKind::Pipe) : p.at(TokenKind::Colon, 1);
    // Kept because p.pos moves on below, by more than one token when a value is hoisted, while
    // `previous` must still record the token handled here.
    const std::size_t index = p.pos;
    std::string piece;
    switch (t.kind) {
      case TokenKind::LParen:
        piece = "(";
        ++parens;
        break;
      case TokenKind::RParen:
        piece = ")";
        // The counters are unsigned, so a closing token without an opener has to leave them at
        // zero instead of wrapping to a huge depth at which nothing would end the pattern.
        if (parens) --parens;
        break;
      case TokenKind::LBracket:
        piece = "[";
        ++brackets;
        break;
      case TokenKind::RBracket:
        piece = "]";
        if (brackets) --brackets;
        break;
      case TokenKind::LBrace:
        piece = "{";
        ++braces;
        break;
      case TokenKind::RBrace:
        piece = "}";
        if (braces) --braces;
        break;
      case TokenKind::Colon: piece = ":"; break;
      case TokenKind::Comma: piece = ","; break;
      case TokenKind::Dot: piece = "."; break;
      case TokenKind::Dash: piece = "-"; break;
      case TokenKind::GreaterThan: piece = ">"; break;
      case TokenKind::LessThan: piece = "<"; break;
      case TokenKind::Star: piece = "*"; break;
      case TokenKind::DotDot: piece = ".."; break;
      case TokenKind::Pipe: piece = "|"; break;
      case TokenKind::Identifier: piece = render_pattern_identifier(t.text); break;
      case TokenKind::Parameter:
        // The hidden names carry hoisted values; a parameter written with one
        // would be read as a hoisted value instead of the caller's parameter.
        if (t.text.rfind(kInlinePrefix, 0) == 0)
          return fail(fmt::format("Parameter names beginning with {} are reserved", kInlinePrefix));
        piece = "$" + t.text;
        break;
      case TokenKind::StringLit: piece = render_string(t.text); break;
      case TokenKind::IntLit: piece = std::to_string(t.int_value); break;
      // Keeps a fractional part and uses no exponent: 1.0 stays 1.0 and does not turn into the
      // integer 1, and 1e20 is written out in digits.
      case TokenKind::FloatLit: piece = plain_float(t.float_value, true); break;
      default:
        // Keywords without a case of their own end up here. A boolean in value position becomes a
        // lowercase literal, a keyword usable as a name is quoted, and anything else is refused. A
        // NULL map value does not get this far, because capture_inline_value has already hoisted
        // it.
        if ((t.kind == TokenKind::True || t.kind == TokenKind::False) && !name_position) {
          piece = t.kind == TokenKind::True ? "true" : "false";
        } else if (is_pattern_keyword(t.kind) ||
                   (name_position &&
                    (t.kind == TokenKind::True || t.kind == TokenKind::False || t.kind == TokenKind::Null))) {
          // The spelling from the query is used, so the label in (n:Order) stays `Order` and is
          // not folded to another case.
          piece = quote_backticks(p.keyword_as_written(index));
        } else {
          return fail(fmt::format("Unexpected token in {} pattern: {}", what, describe_name_token(t)));
        }
    }
    p.advance();
    append_piece(out, piece);
    // Only a colon inside a map introduces a value; a colon before a label or type has no open
    // brace. The ':' has to be in the text already, since the hidden parameter is appended
    // straight after it.
    if (t.kind == TokenKind::Colon && braces > 0) CYPHER_TRY(capture_inline_value(p, out));
    previous = p.tokens[index].kind;
  }
  return out;
}

// An unsigned decimal number with an optional leading '+', no overflow.
std::optional<std::uint64_t> inline_index(std::string_view name) {
  // The bare prefix without digits is no hoisted value either, so the test for it stays an
  // ordinary parameter.
  if (name.size() <= kInlinePrefix.size() || name.substr(0, kInlinePrefix.size()) != kInlinePrefix) return std::nullopt;
  std::string_view rest = name.substr(kInlinePrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // All characters are known to be digits by now, so an error here means the number exceeds 64
  // bits, such as 99999999999999999999.
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Swaps the hidden parameters in one property map for the expressions they stand for. Other tests,
// ordinary parameters included, are left as they are, and an element without a map needs no work.
PStatus resolve_inline(const std::vector<Expression>& inline_expressions, std::optional<PropertyMap>& props) {
  if (!props) return p_ok();
  for (auto& [key, test] : *props) {
    auto* param = test.as<PropertyPredicate::EqualsParam>();
    if (!param) continue;
    auto n = inline_index(param->name);
    if (!n) continue;
    // render_pattern records the expression for each hidden name it writes, so this is reached
    // when the text and the list do not belong together.
    if (*n >= inline_expressions.size())
      return fail(fmt::format("internal error: inline map expression {} was not recorded", *n));
    // The assignment destroys the EqualsParam that `param` points to, so the name must have been
    // decoded before this. The list itself is not changed, and the indices of later patterns stay
    // valid.
    test = PropertyPredicate::EqualsExpr{Child<Expression>(inline_expressions[*n])};
  }
  return p_ok();
}

std::size_t count_edges(const Pattern& pattern) {
  std::size_t n = 0;
  for (const auto& e : pattern.elements) n += e.is_edge() ? 1 : 0;
  return n;
}

}  // namespace

// A backtick inside the name is doubled, so a`b becomes `a``b`.
std::string quote_backticks(std::string_view text) {
  std::string out = "`";
  for (char c : text) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// The terminator has no effect in the MATCH form, where is_clause_stop and the nesting decide the
// end.
PResult<std::string> render_match_pattern(Parser& p) { return render_pattern(p, false, TokenKind::RParen); }

// The leading MATCH is optional. parse_exists_patterns relies on it being skipped here, since it
// leaves p.pos on the MATCH that opens a further group.
PResult<std::string> render_exists_pattern(Parser& p, TokenKind terminator) {
  if (p.at(TokenKind::Match)) p.advance();
  return render_pattern(p, true, terminator);
}

// `inline_expressions` must be the list of the parser that rendered `text`, because the hidden
// names are indices into it. Nodes and relationships both carry maps, so both are resolved.
PResult<Pattern> parse_rendered_pattern(const std::vector<Expression>& inline_expressions, const std::string& text) {
  std::vector<PatternElement> elements = CYPHER_TRY(parse_match_pattern(text));
  for (auto& el : elements) {
    if (auto* n = el.node())
      CYPHER_TRY(resolve_inline(inline_expressions, n->properties));
    else
      CYPHER_TRY(resolve_inline(inline_expressions, el.edge()->properties));
  }
  return Pattern{std::move(elements)};
}

// Returns two lists of equal length, where groups[i] tells which MATCH the pattern i was written
// under. For MATCH (a)-->(b), (c) MATCH (d) the groups are 0, 0, 1. The loop stops at the first
// token that is neither ',' nor MATCH and leaves it to the caller.
PResult<std::pair<std::vector<Pattern>, std::vector<std::uint64_t>>> parse_exists_patterns(Parser& p,
                                                                                           TokenKind terminator) {
  std::vector<Pattern> patterns;
  std::vector<std::uint64_t> groups;
  std::uint64_t group = 0;
  while (true) {
    std::string text = CYPHER_TRY(render_exists_pattern(p, terminator));
    // No text after at least one pattern is a trailing separator, as in { (a)-->(b), }, and is
    // accepted; no text at the very start is an error.
    if (text.empty()) {
      if (patterns.empty()) return fail("Expected a pattern inside EXISTS { }");
      break;
    }
    auto pattern = parse_rendered_pattern(p.inline_expressions, text);
    if (!pattern.ok()) return fail(fmt::format("Pattern parse error in EXISTS: {}", pattern.message()));
    patterns.push_back(std::move(pattern).value());
    groups.push_back(group);
    if (p.at(TokenKind::Comma)) {
      p.advance();
    } else if (p.at(TokenKind::Match)) {
      ++group;
    } else {
      break;
    }
  }
  return std::pair{std::move(patterns), std::move(groups)};
}

namespace {

// Past the end it returns no kind, which compares unequal to every token kind, so the lookahead
// below needs no bounds checks of its own.
std::optional<TokenKind> kind_at(const Parser& p, std::size_t at) {
  return at < p.tokens.size() ? std::optional(p.tokens[at].kind) : std::nullopt;
}

bool is_node_name(std::optional<TokenKind> k) { return k && (*k == TokenKind::Identifier || is_pattern_keyword(*k)); }

// A node pattern opens at `at`: (), (:, ({ or a name followed by ), : or {.
// (1) or (x + 1) is a parenthesised value instead.
bool is_node_at(const Parser& p, std::size_t at) {
  if (kind_at(p, at) != TokenKind::LParen) return false;
  auto a = kind_at(p, at + 1);
  if (!a) return false;
  if (*a == TokenKind::RParen || *a == TokenKind::Colon || *a == TokenKind::LBrace) return true;
  if (!is_node_name(a)) return false;
  auto b = kind_at(p, at + 2);
  return b && (*b == TokenKind::RParen || *b == TokenKind::Colon || *b == TokenKind::LBrace);
}

// The position after the ']' that closes the '[' at `open`, if any.
std::optional<std::size_t> after_closing_bracket(const Parser& p, std::size_t open) {
  // One counter serves all three kinds of bracket, and the token that brings it back to zero must
  // be a ']'. `open` has to be the position of an opening token: a closing one would wrap the
  // unsigned counter.
  std::size_t nesting = 0;
  for (std::size_t k = open; k < p.tokens.size(); ++k) {
    const TokenKind t = p.tokens[k].kind;
    if (t == TokenKind::LBracket || t == TokenKind::LParen || t == TokenKind::LBrace) ++nesting;
    if (t == TokenKind::RBracket || t == TokenKind::RParen || t == TokenKind::RBrace) {
      if (--nesting == 0) return t == TokenKind::RBracket ? std::optional(k + 1) : std::nullopt;
    }
  }
  return std::nullopt;
}

// The '-' ending a relationship sits at `at`: a '>' or a node follows it.
bool is_relationship_end(const Parser& p, std::size_t at) {
  return kind_at(p, at) == TokenKind::Dash && (kind_at(p, at + 1) == TokenKind::GreaterThan || is_node_at(p, at + 1));
}

// The '[' at `open` holds a relationship's details: [:T, [*, or a bracket
// part closed by ']' and the '-' of a relationship's end ([r]-(b), []->).
// [1, 2][0] and [x] + l are lists.
bool is_relationship_bracket(const Parser& p, std::size_t open) {
  auto first = kind_at(p, open + 1);
  // No list starts with ':' or '*', so these need no search for the closing bracket.
  if (first == TokenKind::Colon || first == TokenKind::Star) return true;
  auto after = after_closing_bracket(p, open);
  return after && is_relationship_end(p, *after);
}

}  // namespace

// Walks back from the ')' just before `at` to its opening parenthesis and asks is_node_at whether
// a node starts there. The first token visited is that ')', so the counter is at least one before
// it is ever decreased.
bool node_ends_before(const Parser& p, std::size_t at) {
  if (at == 0 || at > p.tokens.size() || p.tokens[at - 1].kind != TokenKind::RParen) return false;
  std::size_t nesting = 0;
  // The test compares before it decrements, so k runs from at - 1 down to 0 without the unsigned
  // index wrapping.
  for (std::size_t k = at; k-- > 0;) {
    const TokenKind t = p.tokens[k].kind;
    if (t == TokenKind::RParen || t == TokenKind::RBracket || t == TokenKind::RBrace) ++nesting;
    if (t == TokenKind::LParen || t == TokenKind::LBracket || t == TokenKind::LBrace) {
      if (--nesting == 0) return t == TokenKind::LParen && is_node_at(p, k);
    }
  }
  return false;
}

// Looks ahead from `at` without moving the parser and separates a relationship from a subtraction
// or comparison. In (a)<--(b) the '<' and '-' are followed by a '-' that leads to a node; in a <
// -(1) a parenthesis follows instead, so it is no relationship.
bool relationship_follows(const Parser& p, std::size_t at) {
  auto a = kind_at(p, at), b = kind_at(p, at + 1);
  if (!a || !b) return false;
  if (*a == TokenKind::LessThan) {
    if (*b != TokenKind::Dash) return false;
    if (kind_at(p, at + 2) == TokenKind::LBracket) return is_relationship_bracket(p, at + 2);
    return is_relationship_end(p, at + 2);
  }
  if (*a != TokenKind::Dash) return false;
  // No value begins with '>', so ->, --> and -[...]-> read only as arrows.
  if (*b == TokenKind::GreaterThan) return true;
  if (*b == TokenKind::LBracket) return is_relationship_bracket(p, at + 1);
  return is_relationship_end(p, at + 1);
}

namespace {

// `at` is the ':' after the variable. Each step skips a separator and a name, so (n:A|B {…})
// arrives at '{' and (n:A) at ')'. A separator without a name after it stops the walk on itself
// and gives false.
bool is_labelled_node(const Parser& p, std::size_t at) {
  std::size_t k = at;
  while (k + 1 < p.tokens.size() && (p.tokens[k].kind == TokenKind::Colon || p.tokens[k].kind == TokenKind::Pipe) &&
         is_name_token(p.tokens[k + 1].kind))
    k += 2;
  return k < p.tokens.size() && (p.tokens[k].kind == TokenKind::LBrace || p.tokens[k].kind == TokenKind::RParen);
}

}  // namespace

// Decides whether the '(' at p.pos opens a pattern or a parenthesised expression. The caller must
// already be on the '(', which is not checked here, and p.pos does not move.
bool is_pattern_start(const Parser& p) {
  const std::size_t first = p.pos + 1;
  if (first >= p.tokens.size()) return false;
  switch (p.tokens[first].kind) {
    case TokenKind::Colon: return true;
    case TokenKind::RParen: return relationship_follows(p, first + 1);
    case TokenKind::Identifier: {
      if (first + 1 >= p.tokens.size()) return false;
      switch (p.tokens[first + 1].kind) {
        // `count {` opens a COUNT subquery wherever an expression may stand,
        // as the expression parser reads it, and `n {.` a map projection;
        // any other name and brace, a node's property map.
        case TokenKind::LBrace:
          return !equals_ignore_ascii_case(p.tokens[first].text, "count") &&
                 !(first + 2 < p.tokens.size() && p.tokens[first + 2].kind == TokenKind::Dot);
        // (n) alone may just be a variable in parentheses, so it counts as a pattern only when a
        // relationship comes after it: (n)-->(m) does, (n) + 1 does not.
        case TokenKind::RParen: return relationship_follows(p, first + 2);
        case TokenKind::Colon: return is_labelled_node(p, first + 1);
        default: return false;
      }
    }
    default: return false;
  }
}

// The token is consumed even when it is refused, so a caller that goes on after a failure would
// start behind it.
PResult<std::string> read_identifier(Parser& p) {
  const Token* t = p.peek();
  if (!t) return fail("Expected identifier, got end of input");
  p.advance();
  if (t->kind == TokenKind::Identifier) return t->text;
  return fail(fmt::format("Expected identifier, got {}", describe_name_token(*t)));
}

// Each round of the loop reads one comma-separated pattern: an optional path name, an optional
// shortest-path call around it, then the pattern text, which is rendered, parsed and checked
// before it is added to the clause.
PResult<Clause> parse_match_clause(Parser& p, bool optional) {
  CYPHER_TRY(expect_token(p, TokenKind::Match));
  MatchClause m;
  while (true) {
    std::optional<std::string> path_var;
    // Two tokens are examined before either is consumed, so a pattern without a path name is left
    // untouched.
    if (p.at(TokenKind::Identifier) && p.at(TokenKind::Equals, 1)) {
      path_var = CYPHER_TRY(read_identifier(p));
      CYPHER_TRY(expect_token(p, TokenKind::Equals));
    }
    bool shortest = false, all_shortest = false;
    std::string function_name;
    // Both functions need a path name in front. Without one the word stays in the pattern text,
    // and the pattern parser rejects it.
    if (path_var && p.at(TokenKind::LParen, 1) && (p.at_word("shortestPath") || p.at_word("allShortestPaths"))) {
      all_shortest = p.at_word("allShortestPaths");
      function_name = all_shortest ? "allShortestPaths" : "shortestPath";
      if (!m.patterns.empty())
        return fail(fmt::format("{}() is only supported on the first pattern of a MATCH clause", function_name));
      // Skips the function name and its '('. The matching ')' is not part of the pattern text;
      // rendering stops at it, and expect_token consumes it below.
      p.pos += 2;
      shortest = true;
    }
    std::string text = CYPHER_TRY(render_match_pattern(p));
    if (text.empty()) return fail("Expected a pattern in MATCH clause");
    auto parsed = parse_rendered_pattern(p.inline_expressions, text);
    if (!parsed.ok()) return fail(fmt::format("Pattern parse error: {}", parsed.message()));
    Pattern pattern = std::move(parsed).value();
    if (shortest) {
      CYPHER_TRY(expect_token(p, TokenKind::RParen));
      const std::size_t edges = count_edges(pattern);
      // Nodes and relationships are the two kinds of element, so the node count in the message is
      // the total minus the relationships: (a)-->(b)-->(c) has 5 elements, 2 relationships and 3
      // nodes.
      if (edges != 1)
        return fail(fmt::format(
            "{}() requires a pattern of two nodes joined by exactly one relationship, like (a)-[:R*..5]-(b); this "
            "pattern has {} relationships across {} nodes.",
            function_name, edges, pattern.elements.size() - edges));
      for (const auto& el : pattern.elements) {
        const EdgePattern* e = el.edge();
        if (!e || !e->var_length || e->var_length->first <= 1) continue;
        auto [min, max] = *e->var_length;
        // Rebuilds the hop count as the user wrote it. Without a written maximum, var_length holds
        // a filled-in one, so *2.. is stored as (2, 10) but must be shown as `*2..`.
        std::string written = !e->var_length_max_written ? fmt::format("*{}..", min)
                              : min == max               ? fmt::format("*{}", min)
                                                         : fmt::format("*{}..{}", min, max);
        return fail(fmt::format(
            "{}() does not support a minimum length other than 0 or 1, but the pattern writes `{}` (minimum {}).",
            function_name, written, min));
      }
    }
    m.patterns.push_back(std::move(pattern));
    if (path_var)
      m.path_assignments.push_back(PathAssignment{*path_var, m.patterns.size() - 1, shortest, all_shortest});
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  // The WHERE of an OPTIONAL MATCH is stored in the clause itself. After a plain MATCH the token
  // is left unread for the caller.
  if (optional && p.at(TokenKind::Where)) {
    p.advance();
    m.where_clause = WhereClause{CYPHER_TRY(parse_predicate(p))};
  }
  if (optional) {
    m.origin = MatchOrigin::Optional;
    return Clause(Clause::OptionalMatch{std::move(m)});
  }
  return Clause(Clause::Match{std::move(m)});
}

}  // namespace tessel::cypher
