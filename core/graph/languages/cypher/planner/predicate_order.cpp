/*
 * Conditions are given a unitless cost by summing fixed weights over their trees, and the two
 * operands of an AND or OR are exchanged when the right one is strictly cheaper. `predicate_cost`
 * calls `expression_cost` for the sides of a comparison. `order_predicate_operands` works from the
 * leaves up, so inner pairs are settled before the outer pair is compared.
 * `reorder_predicates_by_cost` applies it to conditions attached to a match and to those that are
 * clauses of their own.
 */
#include "graph/languages/cypher/planner/predicate_order.h"

#include <string_view>

#include "graph/languages/cypher/planner/tree_walks.h"

namespace tessel::cypher {
namespace {

using E = Expression;
using P = Predicate;

// The weight of the call alone; `expression_cost` adds the arguments. Names are compared exactly
// and the tables are in lower case, so a name in another case, like an unlisted one, gets 5.
std::uint32_t function_weight(std::string_view name) {
  static constexpr std::string_view kTwo[] = {"id",       "abs",      "size",      "type",      "ceil",     "sqrt",
                                              "sign",     "floor",    "round",     "length",    "tofloat",  "ceiling",
                                              "latitude", "tostring", "longitude", "tointeger", "toboolean"};
  static constexpr std::string_view kThree[] = {"trim", "point", "ltrim", "rtrim", "tolower", "toupper"};
  for (std::string_view n : kTwo)
    if (n == name) return 2;
  for (std::string_view n : kThree)
    if (n == name) return 3;
  if (name == "distance") return 10;
  if (name == "norm") return 20;
  if (name == "centroid") return 30;
  if (name == "dot" || name == "area" || name == "cosine" || name == "perimeter") return 40;
  if (name == "contains") return 50;
  if (name == "intersects") return 60;
  if (name == "vector_score") return 200;
  return 5;
}

// An EXISTS test fails only on a deadline or a budget, unless what it
// evaluates beside its patterns can fail.
bool exists_cannot_fail(const P::Exists& x) {
  for (const Pattern& p : x.patterns)
    for (const PatternElement& el : p.elements) {
      // Nodes and relationships can both carry property tests. An EqualsExpr holds an expression
      // still to be evaluated for each row, which may fail, so one of them is enough to answer
      // false.
      const auto& props = el.is_node() ? el.node()->properties : el.edge()->properties;
      if (!props) continue;
      for (const auto& [name, test] : *props)
        if (test.as<PropertyPredicate::EqualsExpr>()) return false;
    }
  // The first star opens the optional and the second the child it holds.
  return !x.where_clause || predicate_cannot_fail(**x.where_clause);
}

// Connectives are taken apart here so that an EXISTS at any depth below them is judged by
// `exists_cannot_fail`; the other leaves go to `predicate_cannot_fail`.
bool order_free(const Predicate& p) {
  if (const auto* x = p.as<P::Exists>()) return exists_cannot_fail(*x);
  if (const auto* x = p.as<P::And>()) return order_free(*x->left) && order_free(*x->right);
  if (const auto* x = p.as<P::Or>()) return order_free(*x->left) && order_free(*x->right);
  if (const auto* x = p.as<P::Xor>()) return order_free(*x->left) && order_free(*x->right);
  if (const auto* x = p.as<P::Not>()) return order_free(*x->operand);
  return predicate_cannot_fail(p);
}

// Compares just the two children of one node and does not flatten chains, so the result is not a
// full sort. With costs (4 AND 100) AND 5, the left side sums to 104 and the outcome is 5 AND (4
// AND 100).
template <class Pair>
void order_pair(Pair& x) {
  *x.left = order_predicate_operands(std::move(*x.left));
  *x.right = order_predicate_operands(std::move(*x.right));
  // The comparison is strict, so operands of equal cost keep their written order. Both sides must
  // be order free, since a swap can make an operand run, or be skipped, where it was not before.
  if (predicate_cost(*x.right) < predicate_cost(*x.left) && order_free(*x.left) && order_free(*x.right))
    std::swap(x.left, x.right);
}

std::uint32_t binary_cost(const Child<Expression>& l, const Child<Expression>& r) {
  return 1 + expression_cost(*l) + expression_cost(*r);
}

}  // namespace

// Only relative size matters. Each operator adds 1 to the cost of what it contains, and kinds not
// listed count as 5.
std::uint32_t expression_cost(const Expression& e) {
  switch (e.kind()) {
    case ExprKind::Variable:
    case ExprKind::Literal:
    case ExprKind::Star:
    case ExprKind::Parameter: return 1;
    case ExprKind::PropertyAccess: return 2;
    // A flat cost: the condition inside is not examined.
    case ExprKind::PredicateExpr: return 3;
    case ExprKind::Add: return binary_cost(e.as<E::Add>()->left, e.as<E::Add>()->right);
    case ExprKind::Subtract: return binary_cost(e.as<E::Subtract>()->left, e.as<E::Subtract>()->right);
    case ExprKind::Multiply: return binary_cost(e.as<E::Multiply>()->left, e.as<E::Multiply>()->right);
    case ExprKind::Divide: return binary_cost(e.as<E::Divide>()->left, e.as<E::Divide>()->right);
    case ExprKind::Modulo: return binary_cost(e.as<E::Modulo>()->left, e.as<E::Modulo>()->right);
    case ExprKind::IndexAccess: return binary_cost(e.as<E::IndexAccess>()->expr, e.as<E::IndexAccess>()->index);
    case ExprKind::Negate: return 1 + expression_cost(*e.as<E::Negate>()->operand);
    case ExprKind::ExprPropertyAccess: return 1 + expression_cost(*e.as<E::ExprPropertyAccess>()->expr);
    case ExprKind::ListLiteral: {
      std::uint32_t cost = 1;
      for (const Expression& item : e.as<E::ListLiteral>()->items) cost += expression_cost(item);
      return cost;
    }
    case ExprKind::ListSlice: {
      const auto& s = *e.as<E::ListSlice>();
      return 1 + expression_cost(*s.expr) + (s.start ? expression_cost(**s.start) : 0) +
             (s.end ? expression_cost(**s.end) : 0);
    }
    case ExprKind::Case: {
      const auto& c = *e.as<E::Case>();
      std::uint32_t cost = 0;
      // All the results are summed although a row takes just one, and each condition counts as a
      // flat 2. Two WHENs and an ELSE, all with literal results, cost (1 + 2) + (1 + 2) + 1 = 7.
      for (const auto& [condition, result] : c.when_clauses) cost += expression_cost(result) + 2;
      if (c.else_expr) cost += expression_cost(**c.else_expr);
      return cost;
    }
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<E::FunctionCall>();
      std::uint32_t cost = function_weight(f.name);
      for (const Expression& a : f.args) cost += expression_cost(a);
      return cost;
    }
    default: return 5;
  }
}

std::uint32_t predicate_cost(const Predicate& p) {
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      // For `n.x = 1` this is 1 for the comparison, 2 for the property and 1 for the literal, 4 in
      // all.
      return 1 + expression_cost(*c.left) + expression_cost(*c.right);
    }
    // The connectives AND, OR and XOR add nothing of their own, so a chain costs the same however
    // it is nested.
    case PredKind::And: return predicate_cost(*p.as<P::And>()->left) + predicate_cost(*p.as<P::And>()->right);
    case PredKind::Or: return predicate_cost(*p.as<P::Or>()->left) + predicate_cost(*p.as<P::Or>()->right);
    case PredKind::Xor: return predicate_cost(*p.as<P::Xor>()->left) + predicate_cost(*p.as<P::Xor>()->right);
    case PredKind::Not: return 1 + predicate_cost(*p.as<P::Not>()->operand);
    case PredKind::IsNull:
    case PredKind::IsNotNull: return 2;
    // Grows with the written list: two items cost 5 and a hundred cost 103. A prepared set, in the
    // next case, never costs more than 3.
    case PredKind::In: return 3 + static_cast<std::uint32_t>(p.as<P::In>()->list.size());
    case PredKind::InLiteralSet: return p.as<P::InLiteralSet>()->values.values.size() > 16 ? 3 : 2;
    case PredKind::StartsWith:
    case PredKind::EndsWith:
    case PredKind::Contains: return 5;
    case PredKind::Exists: return 100;
    case PredKind::InExpression: return 10;
    case PredKind::LabelCheck: return 1;
  }
  // Reached only by a kind the switch does not name. Leaving out a default case lets compilers
  // warn when a new kind is added.
  return 5;
}

// XOR needs both operands to give an answer, so its sides are ordered inside but not exchanged.
// Conditions within an EXISTS are not entered.
Predicate order_predicate_operands(Predicate p) {
  if (auto* x = p.as<P::And>()) {
    order_pair(*x);
  } else if (auto* x = p.as<P::Or>()) {
    order_pair(*x);
  } else if (auto* x = p.as<P::Xor>()) {
    *x->left = order_predicate_operands(std::move(*x->left));
    *x->right = order_predicate_operands(std::move(*x->right));
  } else if (auto* x = p.as<P::Not>()) {
    *x->operand = order_predicate_operands(std::move(*x->operand));
  }
  return p;
}

void reorder_predicates_by_cost(CypherQuery& query, const PassContext& /*ctx*/) {
  for (Clause& c : query.clauses) {
    if (MatchClause* m = match_of(c); m && m->where_clause) {
      // The condition is moved into the parameter and the result assigned back, so the clause
      // holds a whole condition again afterwards.
      m->where_clause->predicate = order_predicate_operands(std::move(m->where_clause->predicate));
    } else if (auto* w = c.as<Clause::Where>()) {
      w->clause.predicate = order_predicate_operands(std::move(w->clause.predicate));
    }
  }
}

}  // namespace tessel::cypher
