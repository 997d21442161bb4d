// RETURN and WITH with their items, aliases and display texts; ORDER BY;
// SKIP, OFFSET and LIMIT.
#include <fmt/format.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {
namespace {

// Decides what display_text trims from both ends. It tests whole code points, so a no-break space
// (0xA0) or an ideographic space (0x3000) is trimmed too, while 0x200B falls just past the 0x2000
// to 0x200A range and stays.
bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first character the user typed for token i: a parameter's '$' (before
// a parenthesised name too), a backtick name's opening backtick.
std::size_t typed_start(const Parser& p, std::size_t i) {
  std::size_t start = p.positions[i];
  const Token& t = p.tokens[i];
  const auto& s = p.source_chars;
  if (t.kind == TokenKind::Parameter) {
    // A parameter's position is that of its name. For $(p) with the '$' at 7 the position is 9,
    // and 7 is returned; for $p it steps back one. The bounds tests keep the unsigned subtraction
    // from wrapping at the start of the source.
    if (start >= 2 && s[start - 1] == '(' && s[start - 2] == '$') return start - 2;
    if (start >= 1 && s[start - 1] == '$') return start - 1;
  } else if (t.kind == TokenKind::Identifier && start >= 1 && s[start - 1] == '`') {
    return start - 1;
  }
  return start;
}

// The expression's text as written, with line comments taken out.
std::optional<std::string> display_text(const Parser& p, std::size_t first_token) {
  const auto& s = p.source_chars;
  const std::size_t start = typed_start(p, first_token);
  // The text runs up to the next unread token, so this must be called right after the expression
  // is read and before anything else is consumed. Blanks and comments in between fall into the
  // range and are removed below. With no token left, the range ends with the source.
  std::size_t end = p.pos < p.positions.size() ? p.positions[p.pos] : s.size();
  end = std::min(end, s.size());
  if (end < start) return std::nullopt;
  std::u32string out;
  char32_t quote = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char32_t c = s[i];
    if (quote) {
      out += c;
      // An escaped character is copied together with its backslash, otherwise \' would close the
      // string early. Backtick names take a backslash literally.
      if (c == '\\' && quote != '`' && i + 1 < end) {
        out += s[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '/' && i + 1 < end && s[i + 1] == '/') {
      while (i < end && s[i] != '\n') ++i;
      // The line break is put back by hand because the loop's own ++i steps over it. Without it,
      // "a + // note" and a "b" on the next line could run together.
      if (i < end) out += '\n';
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    out += c;
  }
  std::size_t a = 0, b = out.size();
  while (a < b && is_unicode_space(out[a])) ++a;
  while (b > a && is_unicode_space(out[b - 1])) --b;
  if (a == b) return std::nullopt;
  std::string text;
  for (std::size_t i = a; i < b; ++i) append_utf8(text, out[i]);
  return text;
}

}  // namespace

PResult<ReturnItem> parse_projection_item(Parser& p) {
  const std::size_t first = p.pos;
  ReturnItem item;
  // The nesting counter is restored after each item, so a long list does not add up the depth of
  // its items.
  item.expression = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
  if (p.at(TokenKind::As)) {
    p.advance();
    item.alias = CYPHER_TRY(parse_alias(p));
  } else if (first < p.tokens.size()) {
    item.display = display_text(p, first);
  }
  return item;
}

PResult<std::vector<ReturnItem>> parse_projection_items(Parser& p) {
  std::vector<ReturnItem> items;
  items.push_back(CYPHER_TRY(parse_projection_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    items.push_back(CYPHER_TRY(parse_projection_item(p)));
  }
  // Names are compared only after the whole list is read, so a syntax error in a later item is
  // reported before a clash in earlier ones. RETURN and WITH share this check.
  if (items.size() >= 2) {
    std::vector<std::string> names;
    for (const auto& item : items) {
      std::string name = item_column_name(item);
      if (std::find(names.begin(), names.end(), name) != names.end())
        return fail(fmt::format(
            "Multiple result columns with the same name are not supported: '{}' (rename one with AS)", name));
      names.push_back(std::move(name));
    }
  }
  return items;
}

PResult<std::string> parse_alias(Parser& p) {
  const Token* t = p.peek();
  if (!t) return fail("Expected alias name after AS");
  // The token index is taken before advance() because keyword_spellings is keyed by it.
  const std::size_t i = p.pos;
  if (t->kind == TokenKind::Identifier) {
    p.advance();
    return t->text;
  }
  // A keyword may serve as an alias. It keeps the spelling recorded for that token, and falls back
  // to the keyword's standard text if none was recorded.
  if (is_keyword(t->kind)) {
    p.advance();
    auto it = p.keyword_spellings.find(i);
    if (it != p.keyword_spellings.end()) return it->second;
    return std::string(*keyword_text(t->kind));
  }
  return fail(fmt::format("Expected alias name after AS, got {}", describe_token(*t)));
}

// The direction is read before NULLS, so a DESC written after NULLS FIRST is left unread. ASC
// changes nothing in the record, just like leaving the direction out.
PResult<OrderItem> parse_order_item(Parser& p) {
  OrderItem item;
  item.expression = Child<Expression>(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
  if (p.at(TokenKind::Asc)) {
    p.advance();
  } else if (p.at(TokenKind::Desc)) {
    p.advance();
    item.ascending = false;
  }
  if (p.at(TokenKind::Nulls)) {
    p.advance();
    if (p.at_word("FIRST")) {
      item.nulls = NullsOrder::First;
    } else if (p.at_word("LAST")) {
      item.nulls = NullsOrder::Last;
    } else {
      const Token* t = p.peek();
      return fail(fmt::format("Expected FIRST or LAST after NULLS in ORDER BY, found {}",
                              t ? "Some(" + debug_token(*t) + ")" : std::string("None")));
    }
    p.advance();
  }
  return item;
}

PResult<Clause> parse_return(Parser& p) {
  // Skips the head keyword unchecked; the caller must have seen RETURN there. parse_with,
  // parse_order_by, parse_skip and parse_limit rely on the same.
  p.advance();
  ReturnClause r;
  if (p.at(TokenKind::Distinct)) {
    p.advance();
    r.distinct = true;
  }
  r.items = CYPHER_TRY(parse_projection_items(p));
  if (p.at(TokenKind::Having)) {
    p.advance();
    r.having = CYPHER_TRY(parse_predicate(p));
  }
  return Clause(Clause::Return{std::move(r)});
}

PResult<Clause> parse_with(Parser& p) {
  p.advance();
  WithClause w;
  if (p.at(TokenKind::Distinct)) {
    p.advance();
    w.distinct = true;
  }
  w.items = CYPHER_TRY(parse_projection_items(p));
  // HAVING and WHERE fill the same field, so the record does not tell which was written. Only one
  // of the two is read.
  if (p.at(TokenKind::Having) || p.at(TokenKind::Where)) {
    p.advance();
    w.where_clause = WhereClause{CYPHER_TRY(parse_predicate(p))};
  }
  return Clause(Clause::With{std::move(w)});
}

PResult<Clause> parse_order_by(Parser& p) {
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::By));
  OrderByClause o;
  o.items.push_back(CYPHER_TRY(parse_order_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    o.items.push_back(CYPHER_TRY(parse_order_item(p)));
  }
  return Clause(Clause::OrderBy{std::move(o)});
}

PResult<Clause> parse_skip(Parser& p) {
  p.advance();
  // Reads with parse_additive rather than parse_expression; whatever that reader leaves stays for
  // the next clause.
  return Clause(Clause::Skip{SkipClause{CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }))}});
}

PResult<Clause> parse_offset(Parser& p) {
  // Yields the same Skip record as parse_skip, so later stages see no difference, but here the
  // head word is checked.
  CYPHER_TRY(expect_word(p, "OFFSET", "OFFSET clause"));
  return Clause(Clause::Skip{SkipClause{CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }))}});
}

PResult<Clause> parse_limit(Parser& p) {
  p.advance();
  return Clause(Clause::Limit{LimitClause{CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }))}});
}

}  // namespace tessel::cypher
