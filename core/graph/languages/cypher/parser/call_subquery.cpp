// CALL { ... } and CALL (scope) { ... }: a nested read query run once per
// input row. The body must end in RETURN (optionally followed by ORDER BY,
// SKIP, LIMIT) in every set-operation arm, and may not write.
#include <fmt/format.h>

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {
namespace {

// Parses a CALL subquery into a CallSubquery clause holding an import scope and a body query.
// parse_call_subquery reads the scope, has parse_clauses read the body between the braces, then
// settles the imports of the form without parentheses from its leading WITH clauses. Only then do
// the checks run, first on the shape of the arms and then on their column names. The helpers
// follow set operations through the query nested in each Union clause, and a failure in one ends
// the parse with its message.
constexpr const char* kMustEndWithReturn =
    "a CALL { } subquery body must end with RETURN; unit subqueries (no RETURN) are not supported in this version";

// Expects the parser to stand on `(` and leaves it just past `)`. `()` gives Empty, which differs
// from writing no parentheses at all: that stays Legacy.
PResult<ImportScope> parse_scope_list(Parser& p) {
  p.advance();  // '('
  if (p.at(TokenKind::RParen)) {
    p.advance();
    return ImportScope{ImportScope::Empty{}};
  }
  if (p.at(TokenKind::Star)) {
    p.advance();
    if (!p.at(TokenKind::RParen))
      return fail("CALL scope `(*)` must contain only `*` (aliases and expressions are not allowed)");
    p.advance();
    return ImportScope{ImportScope::All{}};
  }
  std::vector<std::string> names;
  while (true) {
    // Reached at the start and after each comma, so a trailing comma as in `(a,)` fails here on
    // the `)`.
    const Token* t = p.peek();
    if (!t || t->kind != TokenKind::Identifier)
      return fail(fmt::format("CALL scope may only list plain variables (no aliases or expressions), got {}",
                              t ? describe_name_token(*t) : "end of input"));
    if (std::find(names.begin(), names.end(), t->text) != names.end())
      return fail(fmt::format("CALL scope lists variable `{}` more than once", t->text));
    names.push_back(t->text);
    p.advance();
    if (p.at(TokenKind::Comma)) {
      p.advance();
      continue;
    }
    if (p.at(TokenKind::RParen)) {
      p.advance();
      break;
    }
    return fail(fmt::format("CALL scope may only list plain variables (no aliases or expressions), got {}",
                            describe_token_or_end(p.peek())));
  }
  return ImportScope{ImportScope::Named{std::move(names)}};
}

// Returns the names in written order, duplicates included. One unsuitable item fails the whole
// clause, and any alias makes an item unsuitable, even one that repeats the variable's name.
PResult<std::vector<std::string>> importing_with_variables(const WithClause& w) {
  bool plain = !w.distinct && !w.where_clause;
  std::vector<std::string> names;
  for (const auto& item : w.items) {
    auto* v = item.expression.as<Expression::Variable>();
    if (!v || item.alias)
      plain = false;
    else
      names.push_back(v->name);
  }
  if (!plain)
    return fail(
        "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, projection, "
        "aggregation, DISTINCT, or WHERE)");
  return names;
}

// Adds the union of the arms' imports to names, in order of first appearance: `WITH a ... UNION
// WITH b, a ...` gives a, b. Only a WITH that opens an arm counts as importing; later ones are
// ordinary projections. The clauses are left unchanged.
PStatus collect_arm_imports(const std::vector<Clause>& clauses, std::vector<std::string>& names) {
  const std::vector<Clause>* arm = &clauses;
  while (arm) {
    if (!arm->empty()) {
      if (auto* w = arm->front().as<Clause::With>()) {
        for (auto& n : CYPHER_TRY(importing_with_variables(w->clause)))
          if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
      }
    }
    const std::vector<Clause>* next = nullptr;
    for (const Clause& c : *arm)
      if (auto* u = c.as<Clause::Union>()) {
        // The right-hand query holds any further set operation itself, so following the first
        // Union of each arm reaches them all.
        next = &u->clause.query->clauses;
        break;
      }
    arm = next;
  }
  return p_ok();
}

bool is_write(const Clause& c) {
  return c.as<Clause::Create>() || c.as<Clause::Set>() || c.as<Clause::Delete>() || c.as<Clause::Remove>() ||
         c.as<Clause::Merge>() || c.as<Clause::Foreach>();
}

// On success each arm has exactly one RETURN, which check_subquery_scope relies on for its column
// names.
PStatus check_subquery_arms(const std::vector<Clause>& clauses) {
  const std::vector<Clause>* arm = &clauses;
  while (arm) {
    std::size_t end = 0;
    const Clause::Union* set_op = nullptr;
    for (; end < arm->size(); ++end)
      if ((set_op = (*arm)[end].as<Clause::Union>())) break;
    // An arm with nothing before its set operation, such as a body that opens with UNION, has no
    // RETURN either.
    if (end == 0) return fail(kMustEndWithReturn);
    // Runs before the search for RETURN, so a body of just CREATE is told about the write and not
    // about the missing RETURN.
    for (std::size_t i = 0; i < end; ++i)
      if (is_write((*arm)[i]))
        return fail(
            "write clauses (CREATE / SET / DELETE / REMOVE / MERGE / FOREACH) inside a CALL { } subquery are not "
            "supported in this version");
    std::size_t ret = 0;
    while (ret < end && !(*arm)[ret].as<Clause::Return>()) ++ret;
    if (ret == end) return fail(kMustEndWithReturn);
    // A second RETURN also fails here, since only ORDER BY, SKIP and LIMIT may follow the first.
    for (std::size_t i = ret + 1; i < end; ++i) {
      const Clause& c = (*arm)[i];
      if (!c.as<Clause::OrderBy>() && !c.as<Clause::Skip>() && !c.as<Clause::Limit>()) return fail(kMustEndWithReturn);
    }
    arm = set_op ? &set_op->clause.query->clauses : nullptr;
  }
  return p_ok();
}

// Formats names for the error message: a and b become ["a", "b"], and no names become [].
std::string list_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// The returned column names of a body; the arms of every set operation must
// return the same names in the same order.
PResult<std::vector<std::string>> check_subquery_scope(const std::vector<Clause>& clauses) {
  std::vector<std::string> columns;
  for (const Clause& c : clauses) {
    if (auto* r = c.as<Clause::Return>()) {
      columns.clear();
      for (const auto& item : r->clause.items) columns.push_back(item_column_name(item));
    }
    if (auto* u = c.as<Clause::Union>()) {
      // The recursion compares the arms further right first, so with several mismatches the
      // rightmost one is reported.
      std::vector<std::string> right = CYPHER_TRY(check_subquery_scope(u->clause.query->clauses));
      // `*` names what is in the arm's scope, which the planner's check of
      // the CALL knows: it compares such arms.
      auto starred = [](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), "*") != names.end();
      };
      if (right != columns && !starred(columns) && !starred(right)) {
        // Indexed by the number of UnionKind, so the order here must match that enum.
        static const char* kinds[] = {"UNION", "INTERSECT", "EXCEPT"};
        return fail(fmt::format(
            "All sub queries in a {} must have the same return column names (left side {} != right side {}).",
            kinds[static_cast<int>(u->clause.kind)], list_form(columns), list_form(right)));
      }
      break;
    }
  }
  return columns;
}

}  // namespace

PResult<Clause> parse_call_subquery(Parser& p) {
  p.advance();  // CALL
  ImportScope scope{ImportScope::Legacy{}};
  // Without parentheses the scope stays Legacy with no names until the body has been read.
  if (p.at(TokenKind::LParen)) scope = CYPHER_TRY(parse_scope_list(p));
  CYPHER_TRY(expect_token(p, TokenKind::LBrace));
  if (p.nesting >= kMaxStatementNesting)
    return fail(fmt::format(
        "Statement nesting exceeds {} levels (set-operation arms, FOREACH bodies and CALL {{ }} bodies each add "
        "one); simplify the query",
        kMaxStatementNesting));
  ++p.nesting;
  // The result is kept unopened until nesting is lowered again, so a failed body can't return
  // early and leave the count raised.
  auto body = maybe_grow_stack(kStackRedZone, kStackSegment, [&] { return parse_clauses(p, true); });
  --p.nesting;
  auto [clauses, format] = CYPHER_TRY(std::move(body));
  if (!p.at(TokenKind::RBrace)) return fail("Expected `}` to close CALL { } subquery");
  p.advance();
  if (clauses.empty()) return fail("CALL { } subquery body must contain at least one clause");
  if (auto* legacy = std::get_if<ImportScope::Legacy>(&scope.data)) {
    const bool has_set_op =
        std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return c.as<Clause::Union>(); });
    // With a set operation each arm may have its own importing WITH, so these stay in the body and
    // only their names are gathered. A single arm has its WITH removed once the names are taken.
    if (has_set_op) {
      CYPHER_TRY(collect_arm_imports(clauses, legacy->names));
    } else if (auto* w = clauses.front().as<Clause::With>()) {
      auto names = CYPHER_TRY(importing_with_variables(w->clause));
      if (!names.empty()) {
        legacy->names = std::move(names);
        // Destroys the clause w points to, so the names must be copied out before this.
        clauses.erase(clauses.begin());
        if (clauses.empty())
          return fail("CALL { } subquery body must contain at least one clause after the importing WITH");
      }
    }
  }
  CYPHER_TRY(check_subquery_arms(clauses));
  // Only the error matters here; the column names are dropped. Under `(*)` the arms' columns are
  // not compared at this point.
  if (!std::holds_alternative<ImportScope::All>(scope.data)) CYPHER_TRY(check_subquery_scope(clauses));
  CypherQuery q;
  q.clauses = std::move(clauses);
  q.output_format = format;
  return Clause(Clause::CallSubquery{std::move(scope), Child<CypherQuery>(std::move(q))});
}

}  // namespace tessel::cypher
