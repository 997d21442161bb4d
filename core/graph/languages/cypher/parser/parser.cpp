/*
 * Turns query text into a CypherQuery, or a lone condition into a Predicate, and holds the token
 * helpers the clause readers share. Both entry points tokenize the text into a Parser, refuse
 * block comments and then parse forward from token 0. A query first gives up its EXPLAIN, PROFILE
 * and FOR prefixes, and its statement is parsed from where they end. Readers report a failure as a
 * bare message; the entry point adds line and column from where the parser's position stands at
 * that moment, so what a reader consumes before failing decides where the caret lands.
 */
#include "graph/languages/cypher/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {

// Compares byte by byte and folds only A to Z, so the locale plays no part and UTF-8 letters
// outside ASCII must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only identifier tokens match. A word the tokenizer turns into a keyword kind has to be tested by
// that kind instead.
bool Parser::at_word(std::string_view word, std::size_t ahead) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Identifier && equals_ignore_ascii_case(t->text, word);
}

// `i` must be the index of an existing token. The spelling recorded from the query wins, so a
// keyword used as a name keeps the case it was typed in.
std::string Parser::keyword_as_written(std::size_t i) const {
  auto it = keyword_spellings.find(i);
  if (it != keyword_spellings.end()) return it->second;
  return describe_token(tokens[i]);
}

PStatus expect_token(Parser& p, const Token& expected) {
  const Token* t = p.peek();
  if (!t) return fail(fmt::format("Expected {}, but reached end of query", debug_token(expected)));
  // A mismatch returns without advancing, which leaves the error at the unexpected token.
  if (!tokens_equal(*t, expected))
    return fail(fmt::format("Expected {}, found {}", debug_token(expected), debug_token(*t)));
  p.advance();
  return p_ok();
}

PStatus expect_word(Parser& p, std::string_view word, std::string_view context) {
  if (p.at_word(word)) {
    p.advance();
    return p_ok();
  }
  return fail(fmt::format("Expected {} in {}, got {}", word, context, describe_token_or_end(p.peek())));
}

PResult<std::string> expect_identifier(Parser& p, std::string_view what) {
  if (p.at_end()) return fail(fmt::format("Expected {}", what));
  // The index is saved before advancing because keyword_as_written looks spellings up by token
  // index.
  const std::size_t i = p.pos;
  const Token& t = p.tokens[i];
  p.advance();  // consumed even when refused
  if (t.kind == TokenKind::Identifier) return t.text;
  if (keyword_usable_as_name(t.kind)) return p.keyword_as_written(i);
  return fail(fmt::format("Expected {}, got {}", what, describe_name_token(t)));
}

// Prefixes are read once, before the statement, so one that turns up where a clause should start
// gets a message about its place instead of the general one.
std::string clause_start_error(const Token& t) {
  if (t.kind == TokenKind::Explain || t.kind == TokenKind::Profile)
    return fmt::format("{} must lead the statement; a UNION arm or a CALL {{ }} body cannot carry it",
                       describe_token(t));
  if (t.kind == TokenKind::Identifier && equals_ignore_ascii_case(t.text, "FOR"))
    return "FOR <axis> AS OF is a statement prefix; a UNION arm or a CALL { } body cannot set its own context (one "
           "context per statement)";
  return fmt::format("Unexpected token at start of clause: {}", describe_token(t));
}

std::variant<Parser, std::string> make_parser(std::string_view text) {
  auto lexed = tokenize(text);
  if (auto* msg = std::get_if<std::string>(&lexed)) return std::move(*msg);
  auto& stream = std::get<TokenStream>(lexed);
  Parser p;
  p.tokens.reserve(stream.tokens.size());
  p.positions.reserve(stream.tokens.size());
  // tokens and positions are filled in step, so one index serves both.
  for (auto& [tok, pos] : stream.tokens) {
    p.tokens.push_back(std::move(tok));
    p.positions.push_back(pos);
  }
  for (auto& [idx, word] : stream.keyword_spellings) p.keyword_spellings.emplace(idx, std::move(word));
  // Positions count characters, not bytes, so the decoded text is kept for working out line and
  // column.
  p.source_chars = decode_utf8(text);
  return p;
}

// Appends the line at fault and a caret under the column; both numbers start at 1. Column 3 gives
// two spaces before the caret, on top of the three that indent both lines. A line number outside
// the text gives the message alone, as happens just after a final newline, which does not open
// another line here.
std::string error_with_context(std::string_view text, std::string_view message, std::uint64_t line, std::uint64_t col) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out(message);
  if (line >= 1 && line <= lines.size()) {
    std::string_view l = lines[line - 1];
    // Keeps the caret from running past the end of the line, and limits the padding on very long
    // ones.
    std::uint64_t pad = std::min<std::uint64_t>({col > 0 ? col - 1 : 0, l.size(), 65535});
    out += "\n   ";
    out += l;
    out += "\n   ";
    out += std::string(pad, ' ');
    out += '^';
  }
  return out;
}

namespace {

// The syntax error for a failure at character position `at`.
GraphError placed_error(std::string_view text, const std::u32string& chars, std::uint64_t at,
                        const std::string& message) {
  std::uint64_t line = 1, col = 1;
  for (std::uint64_t i = 0; i < at && i < chars.size(); ++i) {
    if (chars[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return GraphError::syntax(error_with_context(text, message, line, col), line, col);
}

// When the tokens have run out, the error is placed at the end of the text.
std::uint64_t position_of(const Parser& p, std::size_t token_index) {
  return token_index < p.positions.size() ? p.positions[token_index] : p.source_chars.size();
}

bool is_string_or_param(const Expression& e) {
  if (e.kind() == ExprKind::Parameter) return true;
  auto* lit = e.as<Expression::Literal>();
  return lit && lit->value.tag() == ValueTag::String;
}

// Checks the form only, not whether a string holds a real date. date() may be empty, datetime()
// needs its argument, and an argument must itself be a string or parameter, so nested calls are
// refused.
bool accepted_instant(const Expression& e) {
  if (is_string_or_param(e)) return true;
  auto* call = e.as<Expression::FunctionCall>();
  if (!call || call->distinct) return false;
  if (equals_ignore_ascii_case(call->name, "date"))
    return call->args.empty() || (call->args.size() == 1 && is_string_or_param(call->args[0]));
  if (equals_ignore_ascii_case(call->name, "datetime"))
    return call->args.size() == 1 && is_string_or_param(call->args[0]);
  return false;
}

PResult<StatementContext> parse_valid_time_prefix(Parser& p) {
  p.advance();  // FOR
  const Token* axis_tok = p.peek();
  if (!axis_tok || axis_tok->kind != TokenKind::Identifier)
    return fail(fmt::format("Expected a time axis after FOR (FOR VALID_TIME AS OF <instant>), got {}",
                            describe_token_or_end(axis_tok)));
  StatementContext ctx;
  // The axis is kept as written; its name is not checked here.
  ctx.axis = axis_tok->text;
  ctx.origin.data = ContextOrigin::Explicit{};
  p.advance();
  const Token* t = p.peek();
  // FOR <axis> ALL leaves `instant` unset, which is what sets it apart from AS OF.
  if (t && t->kind == TokenKind::All) {
    p.advance();
    return ctx;
  }
  if (!t || t->kind != TokenKind::As)
    return fail(fmt::format("Expected AS OF or ALL after FOR {}, got {}", ctx.axis, describe_token_or_end(t)));
  p.advance();
  CYPHER_TRY(expect_word(p, "OF", "FOR <axis> AS OF <instant>"));
  const std::size_t instant_start = p.pos;
  Expression instant = CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }));
  if (!accepted_instant(instant)) {
    // The expression has already been consumed, so the position goes back to its start; otherwise
    // the caret would point behind the instant.
    p.pos = instant_start;
    return fail(fmt::format(
        "FOR {} AS OF takes a constant instant: {}", ctx.axis,
        "a quoted ISO date or datetime, $param, date('\u2026'), date($param), datetime('\u2026'), datetime($param), "
        "or date() for today (UTC)"));
  }
  ctx.instant = std::move(instant);
  return ctx;
}

struct PrefixOutcome {
  bool explain = false;
  bool profile = false;
  std::optional<StatementContext> context;
};

// EXPLAIN or PROFILE and the FOR context may come in either order, each at most once. The first
// token that is neither ends the prefixes and is left for the statement.
PResult<PrefixOutcome> parse_prefixes(Parser& p) {
  PrefixOutcome out;
  while (!p.at_end()) {
    const Token& t = p.tokens[p.pos];
    if (t.kind == TokenKind::Explain || t.kind == TokenKind::Profile) {
      if (out.explain || out.profile) return fail("A statement takes one EXPLAIN or PROFILE");
      (t.kind == TokenKind::Explain ? out.explain : out.profile) = true;
      p.advance();
    } else if (t.kind == TokenKind::Identifier && equals_ignore_ascii_case(t.text, "FOR")) {
      if (out.context) return fail("A statement takes one FOR <axis> AS OF context; this one has two");
      out.context = CYPHER_TRY(parse_valid_time_prefix(p));
    } else {
      break;
    }
  }
  return out;
}

}  // namespace

Result<CypherQuery> parse_query(std::string_view text) {
  auto made = make_parser(text);
  if (auto* msg = std::get_if<std::string>(&made)) return GraphError::syntax(std::move(*msg));
  Parser& p = std::get<Parser>(made);

  // Scans all tokens before parsing, so a block comment gets this message wherever it stands and
  // not a syntax error from the clause around it.
  for (std::size_t i = 0; i < p.tokens.size(); ++i) {
    if (p.tokens[i].kind == TokenKind::BlockCommentOpen)
      return placed_error(text, p.source_chars, p.positions[i],
                          "Block comments (/* ... */) are not supported; use a // line comment instead");
  }

  auto prefixes = parse_prefixes(p);
  if (!prefixes.ok()) return placed_error(text, p.source_chars, position_of(p, p.pos), prefixes.message());
  // Saved now because parse_statement moves the position; body_start is later worked out from it.
  const std::size_t body_token = p.pos;

  auto statement = parse_statement(p, prefixes.value().explain, prefixes.value().profile);
  if (!statement.ok()) return placed_error(text, p.source_chars, position_of(p, p.pos), statement.message());
  CypherQuery q = std::move(statement).value();

  if (prefixes.value().context) {
    q.context = std::move(prefixes.value().context);
    q.context->body_start = position_of(p, body_token);
  }
  for (const Clause& c : q.clauses) {
    // Only the first RETURN in the clause list is looked at. A display text is recorded only where
    // it differs from the column name, so an empty column_display means that no heading differs.
    auto* ret = c.as<Clause::Return>();
    if (!ret) continue;
    for (const ReturnItem& item : ret->clause.items) {
      if (!item.display) continue;
      std::string column = item_column_name(item);
      if (column != *item.display) q.column_display.emplace_back(std::move(column), *item.display);
    }
    break;
  }
  return q;
}

Result<Predicate> parse_predicate_text(std::string_view text) {
  auto made = make_parser(text);
  if (auto* msg = std::get_if<std::string>(&made)) return GraphError::syntax(std::move(*msg));
  Parser& p = std::get<Parser>(made);
  for (std::size_t i = 0; i < p.tokens.size(); ++i) {
    if (p.tokens[i].kind == TokenKind::BlockCommentOpen)
      return placed_error(text, p.source_chars, p.positions[i],
                          "Block comments (/* ... */) are not supported; use a // line comment instead");
  }
  auto pred = parse_predicate(p);
  if (!pred.ok()) return placed_error(text, p.source_chars, position_of(p, p.pos), pred.message());
  // The condition must use up the whole text; whatever is left over is an error placed at its
  // first token.
  if (!p.at_end())
    return placed_error(text, p.source_chars, position_of(p, p.pos),
                        fmt::format("Unexpected token after condition: {}", describe_token(p.tokens[p.pos])));
  return std::move(pred).value();
}

}  // namespace tessel::cypher
