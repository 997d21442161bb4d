// The direct children of an expression or predicate node, in field order, for
// walks that visit every sub-tree. Works on const and mutable trees alike:
//   for_each_child(expr, on_expression, on_predicate, on_pattern);
// Each callback receives a (const) reference to one child. Property maps of
// patterns are not children here; walks that need them read the pattern.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {

namespace detail {
using ::tessel::Overloaded;
}  // namespace detail

template <class E, class OnExpr, class OnPred, class OnPattern>
requires std::is_same_v<std::remove_const_t<E>, Expression>
void for_each_child(E& e, OnExpr&& on_expr, OnPred&& on_pred, OnPattern&& on_pattern) {
  using X = Expression;
  auto visit_case_cond = [&](auto& cond) {
    if (auto* p = std::get_if<CaseCondition::PredicateArm>(&cond.data))
      on_pred(*p->predicate);
    else
      on_expr(*std::get<CaseCondition::ExpressionArm>(cond.data).expression);
  };
  std::visit(
      detail::Overloaded{
          [&](auto& k) {
            using K = std::remove_const_t<std::remove_reference_t<decltype(k)>>;
            if constexpr (std::is_same_v<K, X::FunctionCall>) {
              for (auto& a : k.args) on_expr(a);
            } else if constexpr (std::is_same_v<K, X::Add> || std::is_same_v<K, X::Subtract> ||
                                 std::is_same_v<K, X::Multiply> || std::is_same_v<K, X::Divide> ||
                                 std::is_same_v<K, X::Modulo> || std::is_same_v<K, X::Concat>) {
              on_expr(*k.left);
              on_expr(*k.right);
            } else if constexpr (std::is_same_v<K, X::Negate> || std::is_same_v<K, X::IsNull> ||
                                 std::is_same_v<K, X::IsNotNull>) {
              on_expr(*k.operand);
            } else if constexpr (std::is_same_v<K, X::ListLiteral>) {
              for (auto& i : k.items) on_expr(i);
            } else if constexpr (std::is_same_v<K, X::Case>) {
              if (k.operand) on_expr(**k.operand);
              for (auto& [cond, result] : k.when_clauses) {
                visit_case_cond(cond);
                on_expr(result);
              }
              if (k.else_expr) on_expr(**k.else_expr);
            } else if constexpr (std::is_same_v<K, X::ListComprehension>) {
              on_expr(*k.list_expr);
              if (k.filter) on_pred(**k.filter);
              if (k.map_expr) on_expr(**k.map_expr);
            } else if constexpr (std::is_same_v<K, X::IndexAccess>) {
              on_expr(*k.expr);
              on_expr(*k.index);
            } else if constexpr (std::is_same_v<K, X::ListSlice>) {
              on_expr(*k.expr);
              if (k.start) on_expr(**k.start);
              if (k.end) on_expr(**k.end);
            } else if constexpr (std::is_same_v<K, X::MapProjection>) {
              for (auto& item : k.items)
                if (auto* a = std::get_if<MapProjectionItem::Alias>(&item.data)) on_expr(*a->expr);
            } else if constexpr (std::is_same_v<K, X::MapLiteral>) {
              for (auto& entry : k.entries) on_expr(entry.second);
            } else if constexpr (std::is_same_v<K, X::QuantifiedList>) {
              on_expr(*k.list_expr);
              on_pred(*k.filter);
            } else if constexpr (std::is_same_v<K, X::Reduce>) {
              on_expr(*k.init);
              on_expr(*k.list_expr);
              on_expr(*k.body);
            } else if constexpr (std::is_same_v<K, X::PredicateExpr>) {
              on_pred(*k.predicate);
            } else if constexpr (std::is_same_v<K, X::ExprPropertyAccess>) {
              on_expr(*k.expr);
            } else if constexpr (std::is_same_v<K, X::WindowFunction>) {
              for (auto& p : k.partition_by) on_expr(p);
              for (auto& o : k.order_by) on_expr(*o.expression);
            } else if constexpr (std::is_same_v<K, X::CountSubquery>) {
              for (auto& p : k.patterns) on_pattern(p);
              if (k.where_clause) on_pred(**k.where_clause);
            } else if constexpr (std::is_same_v<K, X::PatternComprehension>) {
              on_pattern(*k.pattern);
              if (k.where_clause) on_pred(**k.where_clause);
              on_expr(*k.map_expr);
            }
            // PropertyAccess, Variable, Literal, Star, Parameter: leaves.
          },
      },
      e.data);
}

template <class P, class OnExpr, class OnPred, class OnPattern>
requires std::is_same_v<std::remove_const_t<P>, Predicate>
void for_each_child(P& p, OnExpr&& on_expr, OnPred&& on_pred, OnPattern&& on_pattern) {
  using Q = Predicate;
  std::visit(
      [&](auto& k) {
        using K = std::remove_const_t<std::remove_reference_t<decltype(k)>>;
        if constexpr (std::is_same_v<K, Q::Comparison>) {
          on_expr(*k.left);
          on_expr(*k.right);
        } else if constexpr (std::is_same_v<K, Q::And> || std::is_same_v<K, Q::Or> || std::is_same_v<K, Q::Xor>) {
          on_pred(*k.left);
          on_pred(*k.right);
        } else if constexpr (std::is_same_v<K, Q::Not>) {
          on_pred(*k.operand);
        } else if constexpr (std::is_same_v<K, Q::IsNull> || std::is_same_v<K, Q::IsNotNull> ||
                             std::is_same_v<K, Q::InLiteralSet>) {
          on_expr(*k.expr);
        } else if constexpr (std::is_same_v<K, Q::In>) {
          on_expr(*k.expr);
          for (auto& i : k.list) on_expr(i);
        } else if constexpr (std::is_same_v<K, Q::StartsWith> || std::is_same_v<K, Q::EndsWith> ||
                             std::is_same_v<K, Q::Contains>) {
          on_expr(*k.expr);
          on_expr(*k.pattern);
        } else if constexpr (std::is_same_v<K, Q::Exists>) {
          for (auto& pat : k.patterns) on_pattern(pat);
          if (k.where_clause) on_pred(**k.where_clause);
        } else if constexpr (std::is_same_v<K, Q::InExpression>) {
          on_expr(*k.expr);
          on_expr(*k.list_expr);
        }
        // LabelCheck: a leaf.
      },
      p.data);
}

// The operands under the AND / OR / XOR / NOT connectives of `p` (p itself
// when it is no connective), left to right. `on_leaf` returns true to stop
// the walk; the result says whether it stopped. Walks that do not care where
// a leaf stands (negated, inside OR) share this one; walks that do track
// the connectives themselves.
template <class F>
bool any_connective_leaf(const Predicate& p, F& on_leaf) {
  using Q = Predicate;
  if (const auto* k = p.as<Q::And>())
    return any_connective_leaf(*k->left, on_leaf) || any_connective_leaf(*k->right, on_leaf);
  if (const auto* k = p.as<Q::Or>())
    return any_connective_leaf(*k->left, on_leaf) || any_connective_leaf(*k->right, on_leaf);
  if (const auto* k = p.as<Q::Xor>())
    return any_connective_leaf(*k->left, on_leaf) || any_connective_leaf(*k->right, on_leaf);
  if (const auto* k = p.as<Q::Not>()) return any_connective_leaf(*k->operand, on_leaf);
  return on_leaf(p);
}

// As above, for a walk that visits every leaf.
template <class F>
void for_each_connective_leaf(const Predicate& p, F&& on_leaf) {
  auto never_stop = [&](const Predicate& leaf) {
    on_leaf(leaf);
    return false;
  };
  any_connective_leaf(p, never_stop);
}

}  // namespace tessel::cypher
