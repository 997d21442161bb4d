/*
 * Replaces a RETURN, ORDER BY, LIMIT run that sorts by one score call with a single top-k clause
 * in the same position. Both passes slide over the clause list and let match_score_order_limit
 * decide whether the three clauses at an index fit. The vector pass also looks at a WHERE just
 * before them and absorbs a trailing test that the same score is not null. All checks come before
 * the first change to the list, so a shape that does not fit is left as it was.
 */
#include "graph/languages/cypher/planner/retrieval_fusion.h"

#include <set>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/clause_passes.h"
#include "graph/languages/cypher/planner/tree_walks.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;

bool is_call_named(const Expression& e, std::string_view name) {
  const auto* f = e.as<E::FunctionCall>();
  return f && f->name == name;
}

std::set<std::string> explicit_aliases(const std::vector<ReturnItem>& items) {
  std::set<std::string> out;
  for (const ReturnItem& item : items)
    if (item.alias) out.insert(*item.alias);
  return out;
}

// Removes the LIMIT, ORDER BY and RETURN at `at` and answers the RETURN.
ReturnClause take_return_order_limit(std::vector<Clause>& clauses, std::size_t at) {
  // The caller must have matched the three clauses already, as the RETURN is not checked here.
  // Erasing them invalidates pointers and references to clauses from `at` onward.
  ReturnClause taken = std::move(clauses[at].as<C::Return>()->clause);
  clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(at),
                clauses.begin() + static_cast<std::ptrdiff_t>(at) + 3);
  return taken;
}

}  // namespace

bool fusion_expressions_equal(const Expression& a, const Expression& b) {
  if (const auto* va = a.as<E::Variable>()) {
    const auto* vb = b.as<E::Variable>();
    return vb && va->name == vb->name;
  }
  if (const auto* pa = a.as<E::Parameter>()) {
    const auto* pb = b.as<E::Parameter>();
    return pb && pa->name == pb->name;
  }
  if (const auto* la = a.as<E::Literal>()) {
    const auto* lb = b.as<E::Literal>();
    // The tag is compared before the value, so the integer 1 and the float 1.0 differ even if
    // value_equals treats them as equal.
    return lb && la->value.tag() == lb->value.tag() && value_equals(la->value, lb->value);
  }
  if (const auto* la = a.as<E::ListLiteral>()) {
    const auto* lb = b.as<E::ListLiteral>();
    if (!lb || la->items.size() != lb->items.size()) return false;
    for (std::size_t i = 0; i < la->items.size(); ++i)
      if (!fusion_expressions_equal(la->items[i], lb->items[i])) return false;
    return true;
  }
  if (const auto* ma = a.as<E::MapLiteral>()) {
    const auto* mb = b.as<E::MapLiteral>();
    if (!mb || ma->entries.size() != mb->entries.size()) return false;
    // Entries are compared position by position, so the same keys held in another order count as
    // different.
    for (std::size_t i = 0; i < ma->entries.size(); ++i)
      if (ma->entries[i].first != mb->entries[i].first ||
          !fusion_expressions_equal(ma->entries[i].second, mb->entries[i].second))
        return false;
    return true;
  }
  // A false answer is the cautious one: the null test stays in the WHERE and the top-k can still
  // be formed.
  return false;
}

std::optional<ScoreOrder> match_score_order_limit(const std::vector<Clause>& clauses, std::size_t at,
                                                  std::string_view call_name) {
  if (at + 2 >= clauses.size()) return std::nullopt;
  const auto* r = clauses[at].as<C::Return>();
  const auto* o = clauses[at + 1].as<C::OrderBy>();
  const auto* l = clauses[at + 2].as<C::Limit>();
  if (!r || !o || !l || r->clause.distinct || r->clause.having) return std::nullopt;
  const std::vector<ReturnItem>& items = r->clause.items;
  for (const ReturnItem& item : items)
    if (contains_aggregate(item.expression) || item.expression.kind() == ExprKind::Star ||
        item.expression.kind() == ExprKind::WindowFunction)
      return std::nullopt;
  if (o->clause.items.size() != 1) return std::nullopt;
  const OrderItem& key = o->clause.items[0];
  ScoreOrder out;
  if (is_call_named(*key.expression, call_name)) {
    out.score_call = *key.expression;
    out.score_item_index = kNoScoreItem;
  } else {
    // The key is not the call itself, so it must name a RETURN column that is. With `RETURN d,
    // vector_score(...) AS s ORDER BY s`, the text `s` matches item 1 and the call is taken from
    // there.
    const std::string text = order_key_text(*key.expression);
    bool found = false;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (is_call_named(items[i].expression, call_name) && item_column_name(items[i]) == text) {
        out.score_call = items[i].expression;
        out.score_item_index = i;
        found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  // The unfused ORDER BY reads a RETURN alias where the call names one; the
  // fused operator reads the incoming row. Such a call is left alone.
  if (uses_outside_count(out.score_call, explicit_aliases(items))) return std::nullopt;
  const auto* lit = l->clause.count.as<E::Literal>();
  const std::int64_t* n = lit ? lit->value.as_int() : nullptr;
  if (!n || *n < 1) return std::nullopt;
  out.limit = static_cast<std::uint64_t>(*n);
  out.descending = !key.ascending;
  // Without a written NULLS order, ascending puts nulls last and descending puts them first.
  out.nulls = key.nulls ? *key.nulls : (key.ascending ? NullsOrder::Last : NullsOrder::First);
  return out;
}

// Follows right operands only. In `(a AND b) AND score IS NOT NULL` the right side is Whole, so
// the remainder is `a AND b`. In `a AND (b AND score IS NOT NULL)` the inner call returns
// remainder `b`, which is joined to `a` again. The input is not modified; remainders are copies.
ScoreFilterStrip strip_vector_score_filter(const Predicate& predicate, const Expression& score_call) {
  ScoreFilterStrip out;
  if (const auto* a = predicate.as<Predicate::And>()) {
    ScoreFilterStrip inner = strip_vector_score_filter(*a->right, score_call);
    if (inner.outcome == ScoreFilterStrip::Outcome::NotFound) return out;
    out.outcome = ScoreFilterStrip::Outcome::Remainder;
    if (inner.outcome == ScoreFilterStrip::Outcome::Whole)
      out.remainder = *a->left;
    else
      out.remainder =
          Predicate(Predicate::And{Child<Predicate>(*a->left), Child<Predicate>(std::move(*inner.remainder))});
    return out;
  }
  const auto* test = predicate.as<Predicate::IsNotNull>();
  if (!test) return out;
  const auto* tf = test->expr->as<E::FunctionCall>();
  const auto* sf = score_call.as<E::FunctionCall>();
  if (!tf || !sf || tf->name != "vector_score" || sf->name != "vector_score" || tf->distinct || sf->distinct ||
      tf->args.size() != sf->args.size())
    return out;
  for (std::size_t i = 0; i < tf->args.size(); ++i)
    if (!fusion_expressions_equal(tf->args[i], sf->args[i])) return out;
  out.outcome = ScoreFilterStrip::Outcome::Whole;
  return out;
}

void fuse_vector_score_order_limit(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t j = 0; j + 2 < clauses.size(); ++j) {
    std::optional<ScoreOrder> r = match_score_order_limit(clauses, j, "vector_score");
    if (!r || !r->descending || r->nulls != NullsOrder::First) continue;
    bool non_null_only = false;
    if (j > 0)
      if (auto* w = clauses[j - 1].as<C::Where>()) {
        ScoreFilterStrip strip = strip_vector_score_filter(w->clause.predicate, r->score_call);
        // The WHERE held nothing but the null test, so it goes, and `j` steps back to point at the
        // RETURN again. `non_null_only` carries the removed condition into the operator; without
        // it, rows with a null score could return.
        if (strip.outcome == ScoreFilterStrip::Outcome::Whole) {
          clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(j - 1));
          --j;
          non_null_only = true;
        } else if (strip.outcome == ScoreFilterStrip::Outcome::Remainder) {
          w->clause.predicate = std::move(*strip.remainder);
          non_null_only = true;
        }
      }
    ReturnClause ret = take_return_order_limit(clauses, j);
    C::FusedVectorScoreTopK fused{std::move(ret), r->score_item_index, std::move(r->score_call), true,
                                  r->limit,       non_null_only};
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(j), Clause(std::move(fused)));
  }
}

void fuse_text_bm25_order_limit(CypherQuery& query, const PassContext&) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t j = 0; j + 2 < clauses.size(); ++j) {
    std::optional<ScoreOrder> r = match_score_order_limit(clauses, j, "text_bm25");
    if (!r) continue;
    // The sort keys are built while the ORDER BY and RETURN are still in the list. If they cannot
    // be built, nothing has been changed yet.
    auto keys =
        build_sort_keys(clauses[j + 1].as<C::OrderBy>()->clause.items, clauses[j].as<C::Return>()->clause.items);
    if (!keys) continue;
    ReturnClause ret = take_return_order_limit(clauses, j);
    C::FusedTextBm25TopK fused{std::move(ret), r->score_item_index, std::move(r->score_call), std::move(*keys),
                               r->limit};
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(j), Clause(std::move(fused)));
  }
}

}  // namespace tessel::cypher
