// Readers for the forms the primary level hands over once it has recognised
// them: function calls (with size(pattern), aggregate argument checks and
// window functions), list quantifiers, reduce, COUNT { }, map projections and
// pattern comprehensions.
#include <fmt/format.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {

// Reads an operand with the whole grammar, from OR downwards. Readers below that call
// parse_additive instead stop before comparisons and boolean operators, which then have to stand
// in parentheses.
PResult<Expression> full_expression(Parser& p) {
  return with_saved_depth(p, [&] { return parse_expression(p); });
}

namespace {

// Reads one argument of a call. A DISTINCT token with nothing to modify, because ')' , ',' or the
// end of input follows, is taken as a variable of that name: f(a, distinct) gets two variables as
// arguments. The original spelling is looked up by token position, so the lookup has to happen
// before the advance.
PResult<Expression> parse_function_argument(Parser& p) {
  if (p.at(TokenKind::Distinct) &&
      (p.pos + 1 >= p.tokens.size() || p.at(TokenKind::RParen, 1) || p.at(TokenKind::Comma, 1))) {
    auto it = p.keyword_spellings.find(p.pos);
    std::string name = it != p.keyword_spellings.end() ? it->second : "DISTINCT";
    p.advance();
    return Expression(Expression::Variable{std::move(name)});
  }
  return full_expression(p);
}

// Expects OVER as the current token, with the call's own parentheses already read. PARTITION BY is
// optional and ORDER BY is mandatory; both take comma-separated lists with at least one entry.
PResult<Expression> parse_window(Parser& p, const std::string& name) {
  const std::string lower = ascii_lower(name);
  if (lower != "row_number" && lower != "rank" && lower != "dense_rank")
    return fail(fmt::format(
        "OVER clause is only supported for window functions (row_number, rank, dense_rank), not '{}'", name));
  p.advance();  // OVER
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  Expression::WindowFunction w;
  w.name = lower;
  if (p.at(TokenKind::Partition)) {
    p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::By));
    while (true) {
      // Partition keys are read at the additive level, so a bare comparison ends the key and then
      // fails on the expected ORDER.
      w.partition_by.push_back(CYPHER_TRY(parse_additive(p)));
      if (!p.at(TokenKind::Comma)) break;
      p.advance();
    }
  }
  if (!p.at(TokenKind::Order)) return fail("Window function requires ORDER BY in OVER clause");
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::By));
  while (true) {
    w.order_by.push_back(CYPHER_TRY(parse_order_item(p)));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return Expression(std::move(w));
}

}  // namespace

// Expects '(' as the current token. The name is lower-cased and loses a leading "tessel." before
// anything is compared with it, so Tessel.Size(x) and size(x) take the same path and resolve to
// the same function id.
PResult<Expression> parse_function_call(Parser& p, std::string raw_name) {
  std::string name = ascii_lower(raw_name);
  if (name.size() >= 7 && name.compare(0, 7, "tessel.") == 0) name.erase(0, 7);
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  // size() over a pattern becomes the same node as COUNT { }, but without a WHERE clause. The test
  // runs after size's own '(' is consumed, so it needs a second '(' that starts a pattern;
  // otherwise size stays an ordinary call.
  if (name == "size" && p.at(TokenKind::LParen) && is_pattern_start(p)) {
    auto [patterns, groups] = CYPHER_TRY(parse_exists_patterns(p, TokenKind::RParen));
    CYPHER_TRY(expect_token(p, TokenKind::RParen));
    return Expression(Expression::CountSubquery{std::move(patterns), std::move(groups), std::nullopt});
  }
  Expression::FunctionCall call;
  call.name = std::move(name);
  call.function_id = exec::function_number(exec::resolve_function_id(call.name));
  // DISTINCT is a modifier only if an argument follows it: count(DISTINCT x) sets the flag, while
  // count(distinct) leaves the token for parse_function_argument to read as a variable. The two
  // lookahead tests must stay complementary.
  if (p.at(TokenKind::Distinct) && p.peek(1) && !p.at(TokenKind::RParen, 1) && !p.at(TokenKind::Comma, 1)) {
    p.advance();
    call.distinct = true;
  }
  if (p.at(TokenKind::RParen)) {
    p.advance();
  } else {
    while (true) {
      call.args.push_back(CYPHER_TRY(parse_function_argument(p)));
      if (!p.at(TokenKind::Comma)) break;
      p.advance();
    }
    CYPHER_TRY(expect_token(p, TokenKind::RParen));
  }
  // Tested once the arguments are read. count(*) passes because the star is itself read as a
  // primary and so counts as one argument.
  if (call.args.empty() && is_aggregate_function_name(call.name))
    return fail(fmt::format("{}() requires an argument{}", call.name,
                            call.name == "count" ? " \u2014 use count(*) to count rows" : ""));
  if (p.at(TokenKind::Over)) return parse_window(p, call.name);
  return Expression(std::move(call));
}

// Reads (variable IN list WHERE condition), starting at '('. The WHERE part is mandatory. The list
// is read at the additive level and the condition with the full grammar.
PResult<Expression> parse_quantified_list(Parser& p, ListQuantifier q) {
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  if (!p.at(TokenKind::Identifier))
    return fail(fmt::format("Expected variable name in list predicate, got {}", describe_token_or_end(p.peek())));
  Expression::QuantifiedList ql;
  ql.quantifier = q;
  ql.variable = p.tokens[p.pos].text;
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::In));
  ql.list_expr = box(CYPHER_TRY(parse_additive(p)));
  CYPHER_TRY(expect_token(p, TokenKind::Where));
  ql.filter = box(CYPHER_TRY(parse_predicate(p)));
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return Expression(std::move(ql));
}

// Reads (accumulator = initial, variable IN list | body), starting at '('. In reduce(s = 0, x IN
// [1, 2] | s + x) the '=' is consumed here as a separator, so it never reaches the comparison
// level, and a single '|' ends the list because only '||' continues an additive expression.
PResult<Expression> parse_reduce(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  if (!p.at(TokenKind::Identifier))
    return fail(fmt::format("Expected accumulator name after reduce(, got {}", describe_token_or_end(p.peek())));
  Expression::Reduce r;
  r.accumulator = p.tokens[p.pos].text;
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::Equals));
  r.init = box(CYPHER_TRY(full_expression(p)));
  CYPHER_TRY(expect_token(p, TokenKind::Comma));
  if (!p.at(TokenKind::Identifier))
    return fail(fmt::format("Expected iteration variable in reduce(), got {}", describe_token_or_end(p.peek())));
  r.variable = p.tokens[p.pos].text;
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::In));
  r.list_expr = box(CYPHER_TRY(parse_additive(p)));
  CYPHER_TRY(expect_token(p, TokenKind::Pipe));
  r.body = box(CYPHER_TRY(full_expression(p)));
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return Expression(std::move(r));
}

// Starts at '{'. The patterns come first, then an optional WHERE, whose expression is converted to
// a predicate.
PResult<Expression> parse_count_subquery(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::LBrace));
  auto [patterns, groups] = CYPHER_TRY(parse_exists_patterns(p, TokenKind::RBrace));
  Expression::CountSubquery c{std::move(patterns), std::move(groups), std::nullopt};
  if (p.at(TokenKind::Where)) {
    p.advance();
    c.where_clause = box(expression_to_predicate(CYPHER_TRY(full_expression(p))));
  }
  CYPHER_TRY(expect_token(p, TokenKind::RBrace));
  return Expression(std::move(c));
}

PResult<Expression> parse_map_projection(Parser& p, std::string variable) {
  CYPHER_TRY(expect_token(p, TokenKind::LBrace));
  Expression::MapProjection mp;
  mp.variable = std::move(variable);
  while (true) {
    // The brace is tested before the comma, so an empty projection is accepted, but a trailing
    // comma is not: once ',' is consumed, an item has to follow.
    if (p.at(TokenKind::RBrace)) {
      p.advance();
      break;
    }
    if (!mp.items.empty()) CYPHER_TRY(expect_token(p, TokenKind::Comma));
    MapProjectionItem item;
    // Both '.*' and '.name' begin with a dot, so the two-token form is tested first; the branch
    // below would otherwise reject the star as a missing name.
    if (p.at(TokenKind::Dot) && p.at(TokenKind::Star, 1)) {
      p.pos += 2;
      item.data = MapProjectionItem::AllProperties{};
    } else if (p.at(TokenKind::Dot)) {
      p.advance();
      item.data = MapProjectionItem::Property{
          CYPHER_TRY(expect_identifier(p, "property name or '*' after '.' in map projection"))};
    } else {
      std::string key = CYPHER_TRY(expect_identifier(p, "property name or .property in map projection"));
      CYPHER_TRY(expect_token(p, TokenKind::Colon));
      // The value is parsed before the record is built: an early return from
      // inside a half-built aggregate would leak the members built so far.
      Expression value = CYPHER_TRY(full_expression(p));
      item.data = MapProjectionItem::Alias{std::move(key), box(std::move(value))};
    }
    mp.items.push_back(std::move(item));
  }
  return Expression(std::move(mp));
}

// A speculative reader, called with '[' already consumed and the position on the pattern's '('. An
// empty optional means "not a pattern comprehension" and leaves the position where it was, so the
// caller can try a list literal. An error is returned only after the form has been recognised.
PResult<std::optional<Expression>> parse_pattern_comprehension(Parser& p, std::optional<std::string> path_variable) {
  const std::size_t saved_pos = p.pos;
  const auto saved_depth = p.depth;
  const std::size_t saved_inline = p.inline_expressions.size();
  auto give_up = [&]() -> PResult<std::optional<Expression>> {
    p.pos = saved_pos;
    p.depth = saved_depth;
    // Rendering the pattern may have stored expressions in this list. Those of an abandoned
    // attempt are dropped, since the same tokens will be read again.
    p.inline_expressions.resize(saved_inline);
    return std::optional<Expression>();
  };
  auto text = render_exists_pattern(p, TokenKind::RBracket);
  if (!text.ok()) return give_up();
  auto pattern = parse_rendered_pattern(p.inline_expressions, text.value());
  if (!pattern.ok()) return give_up();
  bool has_edge = false;
  for (const auto& e : pattern.value().elements) has_edge = has_edge || e.is_edge();
  // A lone node, or a pattern followed by neither WHERE nor '|', is handed back. Thus [(a)-->(b)]
  // ends up as a list literal whose single item is a pattern test. Past this line the form is
  // settled and failures are real errors.
  if (!has_edge || p.at_end() || !(p.at(TokenKind::Where) || p.at(TokenKind::Pipe))) return give_up();

  Expression::PatternComprehension pc;
  pc.path_variable = std::move(path_variable);
  pc.pattern = box(std::move(pattern).value());
  if (p.at(TokenKind::Where)) {
    p.advance();
    pc.where_clause = box(expression_to_predicate(CYPHER_TRY(full_expression(p))));
  }
  if (!p.at(TokenKind::Pipe))
    return fail("A pattern comprehension needs a projection: [pattern WHERE ... | expression]");
  p.advance();
  pc.map_expr = box(CYPHER_TRY(full_expression(p)));
  CYPHER_TRY(expect_token(p, TokenKind::RBracket));
  return std::optional<Expression>(Expression(std::move(pc)));
}

}  // namespace tessel::cypher
