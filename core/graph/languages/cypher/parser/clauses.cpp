// The statement reader and the clause loop: picks a reader by the clause's
// leading token (or leading word, for the contextual heads LOAD CSV, FILTER,
// FINISH, OFFSET, INSERT, NODETACH DELETE and FORMAT), and owns the small
// clauses WHERE, FILTER, UNWIND, UNION / INTERSECT / EXCEPT, FINISH and FORMAT.
#include <fmt/format.h>

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/readers.h"
#include "graph/languages/cypher/parser/schema_keywords.h"

namespace tessel::cypher {
namespace {

// Decides by lookahead alone and consumes nothing, so parse_statement can still send the text to
// the ordinary clause loop. SHOW and DROP share the listing keywords, while the words known to
// show_target_keyword count only after SHOW; any other word after either head makes this false.
bool is_schema_statement(const Parser& p) {
  if (is_schema_create(p)) return true;
  const bool show = p.at_word("SHOW");
  if (!show && !p.at_word("DROP")) return false;
  // k is the offset of the word to test, counted from the current token. It is 1 for SHOW or DROP
  // followed directly by the word, and 2 when ALL stands between them.
  std::size_t k = 1;
  if (p.at(TokenKind::All, k)) ++k;
  const Token* w = p.peek(k);
  if (!w || w->kind != TokenKind::Identifier) return false;
  return is_schema_listing_keyword(w->text) || (show && show_target_keyword(w->text));
}

// Counts one level deeper, or fails before touching the counter. A caller that gets a failure must
// therefore not decrement, and one that succeeds must decrement exactly once when its nested part
// is done.
PStatus enter_nesting(Parser& p) {
  if (p.nesting >= kMaxStatementNesting)
    return fail(fmt::format(
        "Statement nesting exceeds {} levels (set-operation arms, FOREACH bodies and CALL {{ }} bodies each add "
        "one); simplify the query",
        kMaxStatementNesting));
  ++p.nesting;
  return p_ok();
}

// The clause loop has already seen the WHERE token, so it is skipped here without a check.
PResult<Clause> parse_where_clause(Parser& p) {
  p.advance();
  return Clause(Clause::Where{WhereClause{CYPHER_TRY(parse_predicate(p))}});
}

// FILTER carries the same WhereClause payload as WHERE but stays a clause kind of its own. As a
// contextual word it is matched by text through expect_word, not by a token kind.
PResult<Clause> parse_filter_clause(Parser& p) {
  CYPHER_TRY(expect_word(p, "FILTER", "FILTER clause"));
  return Clause(Clause::Filter{WhereClause{CYPHER_TRY(parse_predicate(p))}});
}

// Reads the list expression, then a mandatory AS and the alias: UNWIND [1, 2] AS x gives the list
// and "x", while UNWIND [1, 2] alone fails at the missing AS.
PResult<Clause> parse_unwind(Parser& p) {
  p.advance();
  Expression list = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
  CYPHER_TRY(expect_token(p, TokenKind::As));
  std::string alias = CYPHER_TRY(parse_alias(p));
  return Clause(Clause::Unwind{UnwindClause{std::move(list), std::move(alias), false}});
}

// Reads everything to the right of a set operator. The arm runs on to the end of the text or body
// and takes later operators with it, so A UNION B UNION C becomes A with an arm holding B UNION C.
// Each further operator thus costs one nesting level and one round of recursion.
PResult<CypherQuery> parse_set_operation_arm(Parser& p, bool in_subquery_body) {
  CYPHER_TRY(enter_nesting(p));
  // Parsing an arm re-enters parse_clauses, so a long chain of operators recurses deeply; the
  // stack is grown here before each round when it runs short.
  auto arm = maybe_grow_stack(kStackRedZone, kStackSegment, [&]() -> PResult<CypherQuery> {
    if (!in_subquery_body) return parse_statement(p, false, false);
    // Inside a CALL { } body the arm must stop at the closing brace, which parse_clauses leaves
    // unread for whoever reads the body. A full parse_statement would try to read past it.
    auto [clauses, format] = CYPHER_TRY(parse_clauses(p, true));
    // Top-level arms get their empty check from check_statement, which this path does not go
    // through, so a body such as RETURN 1 UNION } is refused here.
    if (clauses.empty()) return fail("A set operator requires a query in its right arm");
    CypherQuery q;
    q.clauses = std::move(clauses);
    q.output_format = format;
    return q;
  });
  // The result is kept in arm instead of being unwrapped, so the level is given back on failure as
  // well as on success.
  --p.nesting;
  return arm;
}

// Builds one clause from the operator and its whole right side. The left side is not stored here:
// it is the clauses already collected in the vector to which the caller appends this one.
PResult<Clause> parse_set_operation(Parser& p, bool in_subquery_body) {
  UnionClause u;
  // Saved before advancing, because the kind is needed afterwards both to name the operator and to
  // decide whether ALL may follow.
  const TokenKind k = p.tokens[p.pos].kind;
  p.advance();
  if (k == TokenKind::Union)
    u.kind = UnionKind::Union;
  else
    u.kind = k == TokenKind::Intersect ? UnionKind::Intersect : UnionKind::Except;
  // Only UNION takes ALL: INTERSECT and EXCEPT always give distinct rows, so an
  // ALL after them is left to start the arm and is refused there.
  if (k == TokenKind::Union && p.at(TokenKind::All)) {
    p.advance();
    u.all = true;
  }
  u.query = Child<CypherQuery>(CYPHER_TRY(parse_set_operation_arm(p, in_subquery_body)));
  return Clause(Clause::Union{std::move(u)});
}

// FORMAT CSV: the last thing a statement holds; only semicolons may follow.
PStatus parse_format_clause(Parser& p, bool in_subquery_body) {
  if (in_subquery_body) return fail("FORMAT is not allowed inside a CALL { } subquery body");
  p.advance();  // FORMAT
  if (!p.at_word("CSV"))
    return fail(
        fmt::format("Expected format name after FORMAT (supported: CSV), got {}", describe_token_or_end(p.peek())));
  p.advance();
  while (p.at(TokenKind::Semicolon)) p.advance();
  // Trailing semicolons have been skipped by now, so FORMAT CSV;; is accepted while FORMAT CSV;
  // MATCH (n) is refused at MATCH.
  if (!p.at_end())
    return fail(fmt::format("Unexpected token after FORMAT CSV: {}; FORMAT CSV must end the statement",
                            describe_token(p.tokens[p.pos])));
  return p_ok();
}

// Checks rules that need the finished clause list and so cannot be decided while single clauses
// are read: the list is not empty, FINISH stands last and without a RETURN or FORMAT, and a CALL
// among other clauses names its yields.
PStatus check_statement(const std::vector<Clause>& clauses, OutputFormat format) {
  if (clauses.empty()) return fail("Empty query");
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (!clauses[i].as<Clause::Finish>()) continue;
    if (i == 0) return fail("FINISH must conclude a preceding query clause");
    if (i + 1 != clauses.size()) return fail("FINISH must be the final clause of a query");
    // The clause loop lets FINISH through after RETURN so that this message can explain the
    // conflict. For MATCH, RETURN, FINISH the index i is 2 and the RETURN is found at j = 1.
    for (std::size_t j = 0; j < i; ++j)
      if (clauses[j].as<Clause::Return>()) return fail("FINISH replaces RETURN and cannot follow a RETURN clause");
    if (format == OutputFormat::Csv) return fail("FORMAT cannot follow FINISH because FINISH returns no rows");
    // A FINISH that gets this far is the last clause, so there is no later one to look for.
    break;
  }
  // With a single clause the CALL is the entire statement and may omit YIELD. With two or more,
  // one CALL without yield items anywhere in the list fails the statement.
  if (clauses.size() > 1) {
    for (const Clause& c : clauses) {
      auto* call = c.as<Clause::Call>();
      if (call && call->clause.yield_items.empty())
        return fail(
            "CALL requires a YIELD clause when combined with other clauses, e.g. CALL pagerank() YIELD node, score. "
            "A bare CALL is only valid as the entire statement.");
    }
  }
  return p_ok();
}

}  // namespace

// Needs both tokens: NODETACH by itself is an ordinary identifier and does not start a clause.
bool is_nodetach_delete(const Parser& p) { return p.at_word("NODETACH") && p.at(TokenKind::Delete, 1); }

// These heads arrive as plain identifiers, so they are told apart by their text. LOAD CSV and
// FORMAT, which the clause loop also recognises by word, are not covered here.
bool is_cypher25_clause_head(const Parser& p) {
  return p.at_word("FILTER") || p.at_word("FINISH") || p.at_word("OFFSET") || p.at_word("INSERT") ||
         is_nodetach_delete(p);
}

// Tells schema creation from a CREATE of graph patterns without consuming anything. CREATE (n)
// fails the identifier test because a parenthesis follows.
bool is_schema_create(const Parser& p) {
  if (!p.at(TokenKind::Create)) return false;
  const Token* w = p.peek(1);
  if (!w || w->kind != TokenKind::Identifier) return false;
  if (equals_ignore_ascii_case(w->text, "CONSTRAINT") || equals_ignore_ascii_case(w->text, "INDEX")) return true;
  // An index kind word counts only when INDEX comes right after it, at offset 2; with any other
  // token there the text stays an ordinary CREATE.
  return index_kind_keyword(w->text) != kNoIndexKind && p.at_word("INDEX", 2);
}

// Gives the text to show first and the parameter name second: $kind yields {"$kind", "kind"}, a
// plain Person yields {"Person", nullopt}. Callers can tell the two apart by whether the second
// part is set.
PResult<std::pair<std::string, std::optional<std::string>>> parse_label_or_param(Parser& p, std::string_view what) {
  if (p.at(TokenKind::Parameter)) {
    std::string name = p.tokens[p.pos].text;
    p.advance();
    return std::pair<std::string, std::optional<std::string>>{"$" + name, name};
  }
  std::string name = CYPHER_TRY(expect_identifier(p, what));
  return std::pair<std::string, std::optional<std::string>>{std::move(name), std::nullopt};
}

PResult<Clause> parse_set_clause(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::Set));
  return Clause(Clause::Set{SetClause{CYPHER_TRY(parse_set_items(p))}});
}

namespace {

// Looks only at the clauses collected so far at this level. A RETURN inside a set-operation arm
// sits in the arm's own query and is not seen.
bool returns_before(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return c.as<Clause::Return>() != nullptr; });
}

// The clauses that may follow a RETURN within its statement.
bool continues_return(const Parser& p) {
  // Indexes the token directly, so the parser must not be at the end; parse_clauses has left its
  // loop by then if it is.
  switch (p.tokens[p.pos].kind) {
    case TokenKind::Order:
    case TokenKind::Skip:
    case TokenKind::Limit:
    case TokenKind::Where:
    case TokenKind::Union:
    case TokenKind::Intersect:
    case TokenKind::Except: return true;
    // FINISH may not really follow RETURN, but letting it pass here leaves the refusal to
    // check_statement, whose message is about FINISH itself.
    case TokenKind::Identifier: return p.at_word("OFFSET") || p.at_word("FORMAT") || p.at_word("FINISH");
    default: return false;
  }
}

}  // namespace

// Reads clauses until the text ends, FORMAT CSV has been read or, in a subquery body, the closing
// brace is reached, which stays unconsumed. An empty list is not an error here; callers decide
// whether they accept it. The order rules tested in the loop concern only what follows a RETURN.
PResult<std::pair<std::vector<Clause>, OutputFormat>> parse_clauses(Parser& p, bool in_subquery_body) {
  std::vector<Clause> clauses;
  while (true) {
    if (in_subquery_body && p.at(TokenKind::RBrace)) break;
    // Remembers where the semicolons begin. A different p.pos afterwards means at least one was
    // skipped, and an error can be placed back on the first.
    const std::size_t semicolon = p.pos;
    while (p.at(TokenKind::Semicolon)) p.advance();
    if (p.at_end()) break;
    // Tested again because a body may end in "; }". Without this the brace would reach the switch
    // and be refused as a clause start.
    if (in_subquery_body && p.at(TokenKind::RBrace)) break;
    // Semicolons between clauses carry no meaning, but after a RETURN a
    // clause that does not continue it would start a second statement, whose
    // result would replace the first one's: refused at the ';'.
    if (p.pos != semicolon && returns_before(clauses) && !continues_return(p)) {
      p.pos = semicolon;
      return fail(
          "A query text holds one statement: after RETURN, ';' may only end it, and the text after it would start "
          "another; run each statement on its own");
    }
    // Without a semicolon the same text would run the clause after the
    // RETURN on the RETURN's rows and answer for the second statement alone.
    // A CALL { } body has its own rule for what follows its RETURN.
    const bool ends_return = !in_subquery_body && returns_before(clauses) && !continues_return(p);
    // Kept so that a clause refused after it has been parsed can still be reported at its first
    // token.
    const std::size_t clause_start = p.pos;
    const Token& t = p.tokens[p.pos];
    // A placeholder: each branch below either assigns the clause or returns.
    PResult<Clause> clause = fail("");
    switch (t.kind) {
      case TokenKind::Match: clause = parse_match_clause(p, false); break;
      // Only OPTIONAL is consumed here, so parse_match_clause starts on the MATCH token in both
      // forms and learns the difference from its flag.
      case TokenKind::Optional:
        if (!p.at(TokenKind::Match, 1)) return fail("Expected MATCH after OPTIONAL");
        p.advance();
        clause = parse_match_clause(p, true);
        break;
      case TokenKind::Where: clause = parse_where_clause(p); break;
      case TokenKind::Return: clause = parse_return(p); break;
      case TokenKind::With: clause = parse_with(p); break;
      case TokenKind::Order: clause = parse_order_by(p); break;
      case TokenKind::Skip: clause = parse_skip(p); break;
      case TokenKind::Limit: clause = parse_limit(p); break;
      case TokenKind::Unwind: clause = parse_unwind(p); break;
      case TokenKind::Union:
      case TokenKind::Intersect:
      case TokenKind::Except: clause = parse_set_operation(p, in_subquery_body); break;
      case TokenKind::Create: clause = parse_create(p); break;
      case TokenKind::Set: clause = parse_set_clause(p); break;
      case TokenKind::Delete:
      case TokenKind::Detach: clause = parse_delete(p); break;
      case TokenKind::Merge: clause = parse_merge(p); break;
      case TokenKind::Remove: clause = parse_remove(p); break;
      case TokenKind::Foreach: clause = parse_foreach(p); break;
      // A brace or parenthesis right after CALL marks a subquery; anything else, such as CALL
      // pagerank(), is read as a procedure call.
      case TokenKind::Call:
        if (p.at(TokenKind::LBrace, 1) || p.at(TokenKind::LParen, 1))
          clause = parse_call_subquery(p);
        else
          clause = parse_procedure_call(p);
        break;
      case TokenKind::Identifier:
        if (p.at_word("LOAD") && p.at_word("CSV", 1)) {
          clause = parse_load_csv(p, clauses.size(), in_subquery_body);
        } else if (p.at_word("FILTER")) {
          clause = parse_filter_clause(p);
        } else if (p.at_word("OFFSET")) {
          clause = parse_offset(p);
        } else if (p.at_word("INSERT")) {
          clause = parse_insert(p);
        } else if (is_nodetach_delete(p)) {
          clause = parse_delete(p);
        } else if (p.at_word("FINISH")) {
          // FINISH has no operands, so skipping the word is all the reading it needs. Where it may
          // stand is checked later, in check_statement.
          p.advance();
          clause = Clause(Clause::Finish{});
        } else if (p.at_word("FORMAT")) {
          // On success this has consumed everything up to the end of the text, so the loop returns
          // at once with the clauses read before it.
          CYPHER_TRY(parse_format_clause(p, in_subquery_body));
          return std::pair{std::move(clauses), OutputFormat::Csv};
        } else {
          return fail(clause_start_error(t));
        }
        break;
      default: return fail(clause_start_error(t));
    }
    if (!clause.ok()) return std::move(clause).failure();
    // Checked only after the clause has been read, so a syntax error inside it is reported first.
    // For MATCH (n) RETURN n MATCH (m) the second MATCH parses, then the position goes back to it
    // and it is refused.
    if (ends_return) {
      p.pos = clause_start;
      return fail(fmt::format(
          "{} cannot follow RETURN: a RETURN ends its query, and only ORDER BY, SKIP, LIMIT, WHERE, UNION, INTERSECT, "
          "EXCEPT or FORMAT may come after it; use WITH to pass the rows on, or run each statement on its own",
          describe_token(p.tokens[clause_start])));
    }
    clauses.push_back(std::move(clause).value());
  }
  return std::pair{std::move(clauses), OutputFormat::Default};
}

// Reads a whole statement, and also the right arm of a top-level set operator, which passes false
// for both flags. Schema commands are tested first because CREATE INDEX would otherwise go to
// parse_create as a pattern.
PResult<CypherQuery> parse_statement(Parser& p, bool explain, bool profile) {
  CypherQuery q;
  q.explain = explain;
  q.profile = profile;
  if (is_schema_statement(p)) {
    q.clauses.push_back(CYPHER_TRY(parse_schema_command(p)));
    // A schema command is the whole statement: nothing may follow it, not
    // even after a semicolon, so no clause is silently left unrun.
    while (p.at(TokenKind::Semicolon)) p.advance();
    if (!p.at_end())
      return fail(fmt::format(
          "unexpected token after schema statement: Some({}) \u2014 schema commands are standalone statements and "
          "cannot be combined with other clauses",
          debug_token(p.tokens[p.pos])));
    return q;
  }
  auto [clauses, format] = CYPHER_TRY(parse_clauses(p, false));
  CYPHER_TRY(check_statement(clauses, format));
  q.clauses = std::move(clauses);
  q.output_format = format;
  return q;
}

}  // namespace tessel::cypher
