/*
 * Removes or loosens the WITH boundary of a query so that filters, projections and top-k steps sit
 * directly on the clauses before it. A fold first maps each WITH output name to its expression,
 * refusing when dropping the WITH could change a name's meaning, then puts those expressions into
 * a copy of the clauses behind it. The query is changed only after every check and substitution
 * has succeeded. Moving a WHERE needs no map: it goes ahead of the WITH when its names mean the
 * same on both sides.
 */
#include "graph/languages/cypher/planner/with_boundary.h"

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/tree_children.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;
using P = Predicate;
using exec::NameSet;

// Gives the alias first, then the variable's own name. An unaliased `n.x` or `*` has no name that
// a later clause could use, so the result is empty.
std::optional<std::string> output_name(const ReturnItem& item) {
  if (item.alias) return item.alias;
  if (const auto* v = item.expression.as<E::Variable>()) return v->name;
  return std::nullopt;
}

// True for `n` and `n AS n`, false for `n AS m` and `n.x AS n`: the name must mean the same
// variable before and after the WITH.
bool is_pass_through(const ReturnItem& item) {
  const auto* v = item.expression.as<E::Variable>();
  return v != nullptr && (!item.alias || *item.alias == v->name);
}

bool is_star(const ReturnItem& item) { return item.expression.kind() == ExprKind::Star; }

// Child expressions are searched at any depth. Once one is found, the `found ||` test keeps the
// remaining children from being walked.
bool contains_window(const Expression& e) {
  if (e.kind() == ExprKind::WindowFunction) return true;
  bool found = false;
  for_each_child(
      e, [&](const Expression& c) { found = found || contains_window(c); }, [](const Predicate&) {},
      [](const Pattern&) {});
  return found;
}

// A WITH that only projects: no WHERE, DISTINCT, grouping limit, aggregate
// or window function.
bool projection_only(const WithClause& w) {
  if (w.where_clause || w.distinct || w.group_limit_hint) return false;
  for (const ReturnItem& item : w.items)
    if (contains_aggregate(item.expression) || contains_window(item.expression)) return false;
  return true;
}

// Finds the first WITH that qualifies, not the first WITH: an aggregating one is passed over and
// the search goes on behind it.
std::optional<std::size_t> first_projection_only_with(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i < clauses.size(); ++i)
    if (const auto* w = clauses[i].as<C::With>()) {
      if (projection_only(w->clause)) return i;
    }
  return std::nullopt;
}

bool is_order_skip_limit(const Clause& c) { return c.as<C::OrderBy>() || c.as<C::Skip>() || c.as<C::Limit>(); }

// ---- substitution ------------------------------------------------------------

bool substitute(Expression& e, const AliasMap& aliases);

// Rewrites the tree in place and returns false when a mapped name sits where its expression cannot
// go. The operands already visited stay rewritten after a false, so callers must pass a copy and
// drop it on failure.
bool substitute(Predicate& p, const AliasMap& aliases) {
  switch (p.kind()) {
    case PredKind::Comparison: {
      auto& c = *p.as<P::Comparison>();
      return substitute(*c.left, aliases) && substitute(*c.right, aliases);
    }
    case PredKind::And: {
      auto& x = *p.as<P::And>();
      return substitute(*x.left, aliases) && substitute(*x.right, aliases);
    }
    case PredKind::Or: {
      auto& x = *p.as<P::Or>();
      return substitute(*x.left, aliases) && substitute(*x.right, aliases);
    }
    case PredKind::Xor: {
      auto& x = *p.as<P::Xor>();
      return substitute(*x.left, aliases) && substitute(*x.right, aliases);
    }
    case PredKind::Not: return substitute(*p.as<P::Not>()->operand, aliases);
    case PredKind::IsNull: return substitute(*p.as<P::IsNull>()->expr, aliases);
    case PredKind::IsNotNull: return substitute(*p.as<P::IsNotNull>()->expr, aliases);
    case PredKind::In: {
      auto& x = *p.as<P::In>();
      if (!substitute(*x.expr, aliases)) return false;
      for (Expression& item : x.list)
        if (!substitute(item, aliases)) return false;
      return true;
    }
    case PredKind::InLiteralSet: return substitute(*p.as<P::InLiteralSet>()->expr, aliases);
    case PredKind::StartsWith: {
      auto& x = *p.as<P::StartsWith>();
      return substitute(*x.expr, aliases) && substitute(*x.pattern, aliases);
    }
    case PredKind::EndsWith: {
      auto& x = *p.as<P::EndsWith>();
      return substitute(*x.expr, aliases) && substitute(*x.pattern, aliases);
    }
    case PredKind::Contains: {
      auto& x = *p.as<P::Contains>();
      return substitute(*x.expr, aliases) && substitute(*x.pattern, aliases);
    }
    case PredKind::InExpression: {
      auto& x = *p.as<P::InExpression>();
      return substitute(*x.expr, aliases) && substitute(*x.list_expr, aliases);
    }
    // A label check holds a bare name, not an expression. With `m` mapped to `n`, `m:A` becomes
    // `n:A`; with `a` mapped to `n.age`, `a:A` cannot be written and the substitution fails.
    case PredKind::LabelCheck: {
      auto& x = *p.as<P::LabelCheck>();
      auto it = aliases.find(x.variable);
      if (it == aliases.end()) return true;
      const auto* v = it->second.as<E::Variable>();
      if (v == nullptr) return false;
      x.variable = v->name;
      return true;
    }
    default: return false;  // EXISTS: its patterns read the names too
  }
}

// The name a mapped variable stands for, when the map sends it to another
// variable; the name itself when the map does not hold it; nothing when it
// stands for some other expression.
std::optional<std::string> renamed_variable(const std::string& name, const AliasMap& aliases) {
  auto it = aliases.find(name);
  if (it == aliases.end()) return name;
  if (const auto* v = it->second.as<E::Variable>()) return v->name;
  return std::nullopt;
}

bool substitute_binary(Child<Expression>& l, Child<Expression>& r, const AliasMap& aliases) {
  return substitute(*l, aliases) && substitute(*r, aliases);
}

// The expression half of the same in-place walk, with the same rule on failure. The two overloads
// call each other, because a CASE arm or a predicate used as a value holds predicates, and those
// hold expressions again.
bool substitute(Expression& e, const AliasMap& aliases) {
  switch (e.kind()) {
    case ExprKind::Variable: {
      auto it = aliases.find(e.as<E::Variable>()->name);
      // The replacement is not walked again, so names inside it keep the meaning they had before
      // the WITH. With `a` mapped to `b + 1`, an `a` becomes `b + 1` even if the map also holds
      // `b`.
      if (it != aliases.end()) e = it->second;
      return true;
    }
    // The owner of the property is a name, so just a rename can be applied: `m.x` becomes `n.x`
    // for `n AS m`, while an alias of `n.age` makes the fold fail.
    case ExprKind::PropertyAccess: {
      auto& a = *e.as<E::PropertyAccess>();
      auto name = renamed_variable(a.variable, aliases);
      if (!name) return false;
      a.variable = *name;
      return true;
    }
    // The projected variable has to stay a variable, as for a property access. Among the items,
    // the aliased ones are the ones walked for expressions.
    case ExprKind::MapProjection: {
      auto& m = *e.as<E::MapProjection>();
      auto name = renamed_variable(m.variable, aliases);
      if (!name) return false;
      m.variable = *name;
      for (MapProjectionItem& item : m.items)
        if (auto* alias = std::get_if<MapProjectionItem::Alias>(&item.data);
            alias && !substitute(*alias->expr, aliases))
          return false;
      return true;
    }
    case ExprKind::Literal:
    case ExprKind::Parameter:
    case ExprKind::Star: return true;
    case ExprKind::FunctionCall:
      for (Expression& a : e.as<E::FunctionCall>()->args)
        if (!substitute(a, aliases)) return false;
      return true;
    case ExprKind::Add: return substitute_binary(e.as<E::Add>()->left, e.as<E::Add>()->right, aliases);
    case ExprKind::Subtract: return substitute_binary(e.as<E::Subtract>()->left, e.as<E::Subtract>()->right, aliases);
    case ExprKind::Multiply: return substitute_binary(e.as<E::Multiply>()->left, e.as<E::Multiply>()->right, aliases);
    case ExprKind::Divide: return substitute_binary(e.as<E::Divide>()->left, e.as<E::Divide>()->right, aliases);
    case ExprKind::Modulo: return substitute_binary(e.as<E::Modulo>()->left, e.as<E::Modulo>()->right, aliases);
    case ExprKind::Concat: return substitute_binary(e.as<E::Concat>()->left, e.as<E::Concat>()->right, aliases);
    case ExprKind::IndexAccess:
      return substitute_binary(e.as<E::IndexAccess>()->expr, e.as<E::IndexAccess>()->index, aliases);
    case ExprKind::Negate: return substitute(*e.as<E::Negate>()->operand, aliases);
    case ExprKind::IsNull: return substitute(*e.as<E::IsNull>()->operand, aliases);
    case ExprKind::IsNotNull: return substitute(*e.as<E::IsNotNull>()->operand, aliases);
    case ExprKind::ExprPropertyAccess: return substitute(*e.as<E::ExprPropertyAccess>()->expr, aliases);
    case ExprKind::PredicateExpr: return substitute(*e.as<E::PredicateExpr>()->predicate, aliases);
    case ExprKind::ListLiteral:
      for (Expression& item : e.as<E::ListLiteral>()->items)
        if (!substitute(item, aliases)) return false;
      return true;
    case ExprKind::MapLiteral:
      for (auto& [key, value] : e.as<E::MapLiteral>()->entries)
        if (!substitute(value, aliases)) return false;
      return true;
    // Either bound of a slice may be absent, as in `l[1..]`; a missing bound counts as success.
    case ExprKind::ListSlice: {
      auto& s = *e.as<E::ListSlice>();
      return substitute(*s.expr, aliases) && (!s.start || substitute(**s.start, aliases)) &&
             (!s.end || substitute(**s.end, aliases));
    }
    case ExprKind::Case: {
      auto& c = *e.as<E::Case>();
      if (c.operand && !substitute(**c.operand, aliases)) return false;
      // A WHEN arm holds either a predicate or an expression, and each needs its own overload. The
      // result is rewritten in both cases.
      for (auto& [condition, result] : c.when_clauses) {
        if (auto* arm = std::get_if<CaseCondition::PredicateArm>(&condition.data)) {
          if (!substitute(*arm->predicate, aliases)) return false;
        } else if (!substitute(*std::get<CaseCondition::ExpressionArm>(condition.data).expression, aliases)) {
          return false;
        }
        if (!substitute(result, aliases)) return false;
      }
      return !c.else_expr || substitute(**c.else_expr, aliases);
    }
    // Forms that bind names of their own, or read the names through patterns.
    default: return false;
  }
}

// The set decides which names in an ORDER BY behind the RETURN read a column and so must not be
// replaced.
std::set<std::string> column_names(const ReturnClause& r) {
  std::set<std::string> out;
  for (const ReturnItem& item : r.items) out.insert(item_column_name(item));
  return out;
}

// Tells whether the expression reads a name the map holds, even one that is mapped to itself.
bool reads_any(const Expression& e, const AliasMap& aliases) {
  NameSet read;
  exec::collect_expression_variables(e, read);
  for (const std::string& name : read)
    if (aliases.contains(name)) return true;
  return false;
}

}  // namespace

// An allow-list of expressions that may be copied to wherever their alias is read. Arithmetic and
// concatenation are accepted when each operand is, so `n.x + 1` folds, whereas a list literal, a
// CASE or `*` falls to the default and blocks the fold.
bool is_foldable_projection_expr(const Expression& e, bool allow_count_subquery) {
  switch (e.kind()) {
    case ExprKind::Variable:
    case ExprKind::PropertyAccess:
    case ExprKind::Literal:
    case ExprKind::Parameter: return true;
    case ExprKind::Add:
      return is_foldable_projection_expr(*e.as<E::Add>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Add>()->right, allow_count_subquery);
    case ExprKind::Subtract:
      return is_foldable_projection_expr(*e.as<E::Subtract>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Subtract>()->right, allow_count_subquery);
    case ExprKind::Multiply:
      return is_foldable_projection_expr(*e.as<E::Multiply>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Multiply>()->right, allow_count_subquery);
    case ExprKind::Divide:
      return is_foldable_projection_expr(*e.as<E::Divide>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Divide>()->right, allow_count_subquery);
    case ExprKind::Modulo:
      return is_foldable_projection_expr(*e.as<E::Modulo>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Modulo>()->right, allow_count_subquery);
    case ExprKind::Concat:
      return is_foldable_projection_expr(*e.as<E::Concat>()->left, allow_count_subquery) &&
             is_foldable_projection_expr(*e.as<E::Concat>()->right, allow_count_subquery);
    case ExprKind::Negate: return is_foldable_projection_expr(*e.as<E::Negate>()->operand, allow_count_subquery);
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<E::FunctionCall>();
      // Of the function calls, these three score functions alone are accepted, without DISTINCT
      // and with foldable arguments. A call such as `size(n.x)` keeps its WITH.
      if (f.distinct || (f.name != "text_bm25" && f.name != "text_score" && f.name != "vector_score")) return false;
      for (const Expression& a : f.args)
        if (!is_foldable_projection_expr(a, allow_count_subquery)) return false;
      return true;
    }
    // A count subquery folds only with the caller's permission and without a WHERE of its own.
    case ExprKind::CountSubquery: return allow_count_subquery && !e.as<E::CountSubquery>()->where_clause;
    default: return false;
  }
}

// An aggregate has its value only after grouping, so a predicate for which this returns true must
// stay behind its WITH. The walk goes through the logical operators down to the operands of each
// test.
bool predicate_contains_aggregate(const Predicate& p) {
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      return contains_aggregate(*c.left) || contains_aggregate(*c.right);
    }
    case PredKind::And:
      return predicate_contains_aggregate(*p.as<P::And>()->left) ||
             predicate_contains_aggregate(*p.as<P::And>()->right);
    case PredKind::Or:
      return predicate_contains_aggregate(*p.as<P::Or>()->left) || predicate_contains_aggregate(*p.as<P::Or>()->right);
    case PredKind::Xor:
      return predicate_contains_aggregate(*p.as<P::Xor>()->left) ||
             predicate_contains_aggregate(*p.as<P::Xor>()->right);
    case PredKind::Not: return predicate_contains_aggregate(*p.as<P::Not>()->operand);
    case PredKind::IsNull: return contains_aggregate(*p.as<P::IsNull>()->expr);
    case PredKind::IsNotNull: return contains_aggregate(*p.as<P::IsNotNull>()->expr);
    case PredKind::In: {
      const auto& x = *p.as<P::In>();
      if (contains_aggregate(*x.expr)) return true;
      for (const Expression& item : x.list)
        if (contains_aggregate(item)) return true;
      return false;
    }
    case PredKind::InLiteralSet: return contains_aggregate(*p.as<P::InLiteralSet>()->expr);
    case PredKind::StartsWith:
      return contains_aggregate(*p.as<P::StartsWith>()->expr) || contains_aggregate(*p.as<P::StartsWith>()->pattern);
    case PredKind::EndsWith:
      return contains_aggregate(*p.as<P::EndsWith>()->expr) || contains_aggregate(*p.as<P::EndsWith>()->pattern);
    case PredKind::Contains:
      return contains_aggregate(*p.as<P::Contains>()->expr) || contains_aggregate(*p.as<P::Contains>()->pattern);
    case PredKind::InExpression:
      return contains_aggregate(*p.as<P::InExpression>()->expr) ||
             contains_aggregate(*p.as<P::InExpression>()->list_expr);
    // Just the WHERE inside the EXISTS is searched, not its patterns.
    case PredKind::Exists: {
      const auto& x = *p.as<P::Exists>();
      return x.where_clause && predicate_contains_aggregate(**x.where_clause);
    }
    case PredKind::LabelCheck: return false;
  }
  return false;
}

// Builds the map from each output name of the WITH at `at` to its expression, or returns nothing
// when the WITH must stay. For `MATCH (n) WITH n, n.age AS a RETURN a` the map is `n` to `n` and
// `a` to `n.age`. An index past the end or a clause that is no WITH also gives nothing. The caller
// must check WHERE, DISTINCT and the grouping limit, which are not looked at here.
std::optional<AliasMap> with_alias_substitutions(const std::vector<Clause>& clauses, std::size_t at,
                                                 bool allow_count_subquery, bool pass_through_only) {
  if (at >= clauses.size()) return std::nullopt;
  const auto* w = clauses[at].as<C::With>();
  if (w == nullptr) return std::nullopt;
  // `before` holds what the clauses ahead of the WITH bind, `later` what the clauses behind it
  // read. The checks below compare the items with both.
  NameSet before;
  for (std::size_t j = 0; j < at; ++j) exec::collect_clause_defined_variables(clauses[j], before);
  NameSet later;
  for (std::size_t j = at + 1; j < clauses.size(); ++j) exec::collect_clause_variables(clauses[j], later);

  AliasMap map;
  bool renames = false;
  std::set<std::string> outputs;
  for (const ReturnItem& item : w->clause.items) {
    // This also turns away `WITH *`, because a star is not on the allow-list.
    if (!is_foldable_projection_expr(item.expression, allow_count_subquery)) return std::nullopt;
    NameSet read;
    exec::collect_expression_variables(item.expression, read);
    // The expression will be evaluated where the names bound ahead of the WITH are visible, so it
    // may read no others.
    for (const std::string& name : read)
      if (!before.contains(name)) return std::nullopt;
    auto name = output_name(item);
    if (!name) return std::nullopt;
    if (!is_pass_through(item)) {
      // In `MATCH (n) WITH n.x AS n` the name means a node before the WITH and a value after it.
      // Without the boundary the two could not be told apart.
      if (before.contains(*name)) return std::nullopt;
      renames = true;
      // Folded away, an item that nothing reads is never evaluated: it
      // must not be one whose evaluation could fail.
      if (!later.contains(*name) && !expression_cannot_fail(item.expression)) return std::nullopt;
    }
    outputs.insert(*name);
    map.insert_or_assign(*name, item.expression);
  }
  // A WITH of plain pass-through items renames nothing; it is folded only if the caller asks for
  // that.
  if (!renames && !pass_through_only) return std::nullopt;
  // In `MATCH (n)-->(m) WITH n.x AS a RETURN m` the WITH ends the scope of `m`. Folded, the later
  // `m` would reach the old variable again, so the WITH has to stay.
  for (const std::string& name : later)
    if (before.contains(name) && !outputs.contains(name)) return std::nullopt;
  return map;
}

// Replays the clauses in order to find the names visible after the last one. `MATCH (n)-->(m) WITH
// n, m.x AS a` leaves `a` and `n`; with `WITH *, m.x AS a` the result is `a`, `m` and `n`.
std::set<std::string> scope_after_clauses(const std::vector<Clause>& clauses) {
  std::set<std::string> scope;
  for (const Clause& c : clauses) {
    if (const auto* w = c.as<C::With>()) {
      bool star = false;
      std::set<std::string> names;
      for (const ReturnItem& item : w->clause.items) {
        if (is_star(item)) star = true;
        if (auto n = output_name(item)) names.insert(*n);
      }
      // The old names go before the new ones are added, since a WITH without `*` passes on just
      // what it lists.
      if (!star) scope.clear();
      scope.insert(names.begin(), names.end());
      continue;
    }
    NameSet bound;
    exec::collect_clause_defined_variables(c, bound);
    scope.insert(bound.begin(), bound.end());
  }
  return scope;
}

// Puts the mapped expressions into the RETURN and the ORDER BY keys of a copy, so a refusal leaves
// the caller's clauses untouched. `order_reads_projection` is true when an ORDER BY that stood
// ahead of the RETURN will now run behind it, and false when it was behind it from the start.
std::optional<std::vector<Clause>> substitute_with_aliases(const std::vector<Clause>& clauses, const AliasMap& aliases,
                                                           bool order_reads_projection) {
  std::vector<Clause> out = clauses;
  ReturnClause* ret = nullptr;
  // `ret` points into `out`, so `out` must not grow or shrink from here on. With several RETURNs
  // the last one is taken.
  for (Clause& c : out)
    if (auto* r = c.as<C::Return>()) ret = &r->clause;
  if (ret == nullptr || ret->having) return std::nullopt;
  for (ReturnItem& item : ret->items) {
    // A `*` stands for the names in scope, and these change once the WITH is gone.
    if (is_star(item)) return std::nullopt;
    // The column name is fixed before the substitution. `RETURN a` with `a` mapped to `n.age`
    // becomes `n.age AS a`; in the other order the column would be named after the new expression.
    if (!item.alias) item.alias = item_column_name(item);
    if (!substitute(item.expression, aliases)) return std::nullopt;
  }
  const std::set<std::string> columns = column_names(*ret);
  for (Clause& c : out) {
    auto* order = c.as<C::OrderBy>();
    if (order == nullptr) continue;
    for (OrderItem& item : order->clause.items) {
      if (order_reads_projection) {
        if (!substitute(*item.expression, aliases)) return std::nullopt;
        // Behind the RETURN, a name it projects reads that column: it must
        // be the very variable the key meant.
        NameSet read;
        exec::collect_expression_variables(*item.expression, read);
        // For `WITH n, m ORDER BY n.x LIMIT 3 RETURN m AS n` the key means the old `n`, but behind
        // the RETURN it would read the column that holds `m`, so the rewrite is refused.
        for (const ReturnItem& r : ret->items) {
          const std::string column = item_column_name(r);
          if (!read.contains(column)) continue;
          const auto* v = r.expression.as<E::Variable>();
          if (v == nullptr || v->name != column) return std::nullopt;
        }
        continue;
      }
      // Behind the RETURN, its columns are read as they are; other names
      // still stand for the WITH's expressions.
      AliasMap outside;
      // For `WITH n.x AS a, n.y AS b RETURN a ORDER BY a, b` the key `a` stays, as it is a column,
      // and `b` becomes `n.y`.
      for (const auto& [name, expr] : aliases)
        if (!columns.contains(name)) outside.insert_or_assign(name, expr);
      if (!substitute(*item.expression, outside)) return std::nullopt;
    }
  }
  // The counts of SKIP and LIMIT are not rewritten, so one that reads a mapped name stops the
  // fold.
  for (Clause& c : out) {
    if (auto* s = c.as<C::Skip>(); s && reads_any(s->clause.count, aliases)) return std::nullopt;
    if (auto* l = c.as<C::Limit>(); l && reads_any(l->clause.count, aliases)) return std::nullopt;
  }
  return out;
}

// Turns `MATCH (n) WITH n WHERE n.x = 1` into `MATCH (n) WHERE n.x = 1 WITH n`, so that rows are
// dropped before the projection. Only a WITH directly behind a MATCH is considered, and every such
// pair in the query is tried.
void hoist_with_where(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  if (clauses.size() < 2) return;
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    if (!clauses[i].as<C::Match>()) continue;
    auto* w = clauses[i + 1].as<C::With>();
    if (w == nullptr || !w->clause.where_clause || w->clause.distinct || w->clause.group_limit_hint) continue;
    const Predicate& where = w->clause.where_clause->predicate;
    // Grouping and window functions need all the rows, so filtering ahead of them would change
    // their results.
    bool plain = !predicate_contains_aggregate(where);
    for (const ReturnItem& item : w->clause.items)
      plain = plain && !contains_aggregate(item.expression) && !contains_window(item.expression) &&
              // Hoisted, the WHERE runs first and the items only on the rows
              // it keeps: none of them may be able to fail.
              (is_star(item) || expression_cannot_fail(item.expression));
    if (!plain) continue;
    // Collects what is bound up to and including this MATCH, the point where the WHERE would run.
    NameSet bound;
    for (std::size_t j = 0; j <= i; ++j) exec::collect_clause_defined_variables(clauses[j], bound);
    NameSet read;
    exec::collect_predicate_variables(where, read);
    bool star = false;
    // `passed` holds names that keep their meaning across the WITH, `renamed` those it gives a new
    // one. In `WITH m AS n WHERE n.x = 1` the `n` is renamed, so the WHERE stays even if the MATCH
    // also binds an `n`.
    std::set<std::string> passed, renamed;
    for (const ReturnItem& item : w->clause.items) {
      if (is_star(item)) {
        star = true;
      } else if (auto name = output_name(item)) {
        (is_pass_through(item) ? passed : renamed).insert(*name);
      }
    }
    bool hoist = true;
    for (const std::string& name : read)
      // The WHERE must mean the same variable on both sides of the WITH.
      hoist = hoist && bound.contains(name) && !renamed.contains(name) && (star || passed.contains(name));
    if (!hoist) continue;
    // The predicate has to be moved out before the insertion, which shifts or reallocates the
    // clauses and leaves `w` and `where` dangling.
    Predicate moved = std::move(w->clause.where_clause->predicate);
    w->clause.where_clause.reset();
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   Clause(C::Where{WhereClause{std::move(moved)}}));
    ++i;  // go on with the WITH
  }
}

// Drops a purely projecting WITH that stands right before the RETURN: `MATCH (n) WITH n.age AS a
// RETURN a` becomes `MATCH (n) RETURN n.age AS a`. Behind the RETURN only ORDER BY, SKIP and LIMIT
// may follow. The RETURN may aggregate, because it still sees the same rows.
void fold_aliasing_with(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  auto at = first_projection_only_with(clauses);
  if (!at || *at + 1 >= clauses.size() || !clauses[*at + 1].as<C::Return>()) return;
  for (std::size_t j = *at + 2; j < clauses.size(); ++j)
    if (!is_order_skip_limit(clauses[j])) return;
  // Count subqueries may be folded when there is no graph at hand or the graph is not stored on
  // disk.
  const bool allow = ctx.graph == nullptr || !ctx.graph->stored_on_disk();
  auto aliases = with_alias_substitutions(clauses, *at, allow);
  if (!aliases) return;
  std::vector<Clause> tail(clauses.begin() + static_cast<std::ptrdiff_t>(*at) + 1, clauses.end());
  auto rewritten = substitute_with_aliases(tail, *aliases, false);
  if (!rewritten) return;
  // First change to the query: the WITH and all behind it go, and the rewritten tail takes their
  // place.
  clauses.resize(*at);
  for (Clause& c : *rewritten) clauses.push_back(std::move(c));
}

// Folds a WITH that also filters, when it is the second clause and the RETURN the third. `MATCH
// (n) WITH n.age AS a WHERE a > 3 RETURN a` becomes `MATCH (n) WHERE n.age > 3 RETURN n.age AS a`.
// The input is left alone; the caller gets a new list or nothing.
std::optional<std::vector<Clause>> fold_filtering_with(const std::vector<Clause>& clauses, bool allow_count_subquery) {
  if (clauses.size() < 3 || !clauses[2].as<C::Return>()) return std::nullopt;
  const auto* w = clauses[1].as<C::With>();
  if (w == nullptr || !w->clause.where_clause || w->clause.distinct || w->clause.group_limit_hint) return std::nullopt;
  if (predicate_contains_aggregate(w->clause.where_clause->predicate)) return std::nullopt;
  for (const ReturnItem& item : w->clause.items)
    if (contains_aggregate(item.expression) || contains_window(item.expression)) return std::nullopt;
  for (std::size_t j = 3; j < clauses.size(); ++j)
    if (!is_order_skip_limit(clauses[j])) return std::nullopt;
  // The WITH's WHERE as a clause of its own after it, so that the names it
  // reads count as read later.
  std::vector<Clause> split(clauses.begin(), clauses.begin() + 2);
  // This copy is the one that gets rewritten and emitted. The one put into `split` keeps the alias
  // names and serves only for the analysis.
  Predicate where = split[1].as<C::With>()->clause.where_clause->predicate;
  split[1].as<C::With>()->clause.where_clause.reset();
  split.push_back(Clause(C::Where{WhereClause{where}}));
  split.insert(split.end(), clauses.begin() + 2, clauses.end());
  std::optional<AliasMap> aliases = with_alias_substitutions(split, 1, allow_count_subquery);
  // The filter will run ahead of the RETURN, where the aliases no longer exist, so its names must
  // be replaced too.
  if (!aliases || !substitute(where, *aliases)) return std::nullopt;
  std::vector<Clause> tail(clauses.begin() + 2, clauses.end());
  std::optional<std::vector<Clause>> rewritten = substitute_with_aliases(tail, *aliases, false);
  if (!rewritten) return std::nullopt;
  std::vector<Clause> out;
  out.push_back(clauses[0]);
  out.push_back(Clause(C::Where{WhereClause{std::move(where)}}));
  for (Clause& c : *rewritten) out.push_back(std::move(c));
  return out;
}

// Moves the closing RETURN ahead of the ORDER BY, SKIP and LIMIT that follow a projecting WITH,
// and drops the WITH. `MATCH (n) WITH n, n.x AS a ORDER BY a LIMIT 3 RETURN n.y AS y` becomes
// `MATCH (n) RETURN n.y AS y ORDER BY n.x LIMIT 3`.
void hoist_terminal_return_over_with_top_k(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  auto at = first_projection_only_with(clauses);
  if (!at) return;
  std::size_t end = *at + 1;
  while (end < clauses.size() && is_order_skip_limit(clauses[end])) ++end;
  // At least one such clause must stand between the WITH and the RETURN, and the RETURN must be
  // the last clause.
  if (end == *at + 1 || end + 1 != clauses.size()) return;
  // Without an ORDER BY the LIMIT moves into the MATCH instead.
  bool ordered = false;
  for (std::size_t j = *at + 1; j < end; ++j) ordered |= clauses[j].as<C::OrderBy>() != nullptr;
  const auto* r = clauses[end].as<C::Return>();
  // DISTINCT would swap places with the LIMIT. Of the values 1, 1, 2, `LIMIT 2` and then DISTINCT
  // gives 1, but DISTINCT and then `LIMIT 2` gives 1 and 2.
  if (r == nullptr || r->clause.distinct || r->clause.having) return;
  // `LIMIT 3 RETURN count(*)` counts at most three rows; moved ahead of the LIMIT it would count
  // them all.
  for (const ReturnItem& item : r->clause.items)
    if (contains_aggregate(item.expression) || contains_window(item.expression)) return;
  const bool allow = ctx.graph == nullptr || !ctx.graph->stored_on_disk();
  // `WITH n ORDER BY n.x LIMIT 3 RETURN n.y` too: the top-k then ranks the
  // RETURN's rows.
  auto aliases = with_alias_substitutions(clauses, *at, allow, ordered);
  if (!aliases) return;
  std::vector<Clause> list;
  list.push_back(clauses[end]);
  // The clauses between keep their order among themselves; only the RETURN changes places.
  for (std::size_t j = *at + 1; j < end; ++j) list.push_back(clauses[j]);
  // The flag is true because the sort keys now run behind the RETURN and could meet a column of
  // the same name.
  auto rewritten = substitute_with_aliases(list, *aliases, true);
  if (!rewritten) return;
  clauses.resize(*at);
  for (Clause& c : *rewritten) clauses.push_back(std::move(c));
}

}  // namespace tessel::cypher
