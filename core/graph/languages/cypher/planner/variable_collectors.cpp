/*
 * Works out which names the parts of a parsed query mention, bind or return, and regroups OR
 * conditions into IN lists. Expressions, predicates and patterns are walked by mutually recursive
 * collectors that add to one caller-owned set, so results from several calls accumulate. Ordered
 * questions, such as which columns a RETURN * yields, go through scope_names, which follows the
 * clauses from left to right and replaces the scope at each WITH. Subquery columns combine both
 * sides: imports are resolved first, and then each UNION arm is examined with them in scope.
 */
#include "graph/languages/cypher/planner/variable_collectors.h"

#include <algorithm>

#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using P = Predicate;

// Recognises a property compared for equality with a literal or parameter, written either way
// round: `5 = n.x` yields the same variable, property and value as `n.x = 5`. A comparison of two
// properties is not taken, because its value is not a constant that could go into a list.
std::optional<EqualityDisjunct> as_equality(const Predicate& pred) {
  const auto* c = std::get_if<P::Comparison>(&pred.data);
  // A truth-value operand (`x <> false`) refuses non-booleans: it is not an
  // equality test to regroup.
  if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) return std::nullopt;
  auto is_value = [](const Expression& e) {
    return std::holds_alternative<E::Literal>(e.data) || std::holds_alternative<E::Parameter>(e.data);
  };
  const auto* lp = std::get_if<E::PropertyAccess>(&c->left->data);
  const auto* rp = std::get_if<E::PropertyAccess>(&c->right->data);
  if (lp && is_value(*c->right)) return EqualityDisjunct{lp->variable, lp->property, *c->right};
  if (rp && is_value(*c->left)) return EqualityDisjunct{rp->variable, rp->property, *c->left};
  return std::nullopt;
}

Expression property_access(const std::string& variable, const std::string& property) {
  return Expression(E::PropertyAccess{variable, property});
}

void collect_patterns_of(const std::vector<Pattern>& patterns, NameSet& out) {
  collect_pattern_variables(patterns, out);
}

void collect_return_items(const std::vector<ReturnItem>& items, NameSet& out) {
  for (const auto& item : items) collect_expression_variables(item.expression, out);
}

// An alias wins, then the display text kept with the item, then text formatted from the
// expression.
std::string column_name(const ReturnItem& item) {
  if (item.alias) return *item.alias;
  if (item.display) return *item.display;
  return format_expression(item.expression);
}

}  // namespace

// Flattens a tree of ORs from left to right, however it is nested, and appends to both lists
// without clearing them. An AND below an OR is not opened: it goes to the residuals whole.
void split_or_disjuncts(const Predicate& pred, std::vector<EqualityDisjunct>& equalities,
                        std::vector<Predicate>& residuals) {
  if (const auto* o = std::get_if<P::Or>(&pred.data)) {
    split_or_disjuncts(*o->left, equalities, residuals);
    split_or_disjuncts(*o->right, equalities, residuals);
    return;
  }
  if (auto eq = as_equality(pred)) {
    equalities.push_back(std::move(*eq));
    return;
  }
  residuals.push_back(pred);
}

// Turns `n.a = 1 OR n.b = 2 OR n.a = 3` into `n.a IN [1, 3] OR n.b = 2`. AND and NOT are rebuilt
// around their folded operands, and other predicates are returned as they are. Equalities come
// first in the result and residuals after them, so the written order of the alternatives is not
// kept.
Predicate fold_or_to_in_predicate(const Predicate& pred) {
  if (const auto* a = std::get_if<P::And>(&pred.data))
    return Predicate(
        P::And{Box<Predicate>(fold_or_to_in_predicate(*a->left)), Box<Predicate>(fold_or_to_in_predicate(*a->right))});
  if (const auto* n = std::get_if<P::Not>(&pred.data))
    return Predicate(P::Not{Box<Predicate>(fold_or_to_in_predicate(*n->operand))});
  if (!std::holds_alternative<P::Or>(pred.data)) return pred;
  std::vector<EqualityDisjunct> equalities;
  std::vector<Predicate> residuals;
  split_or_disjuncts(pred, equalities, residuals);
  // Groups by (variable, property), in first-seen order.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Expression>>> groups;
  for (auto& eq : equalities) {
    auto key = std::pair{eq.variable, eq.property};
    // A linear search keeps the groups in the order in which they first appear, so the same query
    // gives the same plan text each time; a hash map would not promise that.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(key), std::vector<Expression>{});
      // Set again because emplace_back may move the elements, and the iterator pointed to the old
      // end anyway.
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(eq.value));
  }
  std::vector<Predicate> items;
  for (auto& [key, values] : groups) {
    Expression access = property_access(key.first, key.second);
    // A lone value goes back to a plain equality instead of a one-element list. The property is
    // now on the left even if it was written on the right.
    if (values.size() == 1) {
      items.emplace_back(P::Comparison{Box<Expression>(std::move(access)), ComparisonOp::Equals,
                                       Box<Expression>(std::move(values[0]))});
    } else {
      items.emplace_back(P::In{Box<Expression>(std::move(access)), std::move(values)});
    }
  }
  // A residual cannot itself be an OR, since splitting opened those. The recursion is for ORs
  // deeper down, under an AND or a NOT.
  for (const auto& r : residuals) items.push_back(fold_or_to_in_predicate(r));
  // The list is never empty here: an OR has at least two leaves, and each leaf ends up in a group
  // or among the residuals.
  Predicate result = std::move(items.back());
  // Builds the chain from the end, so [a, b, c] becomes a OR (b OR c). The index starts at the
  // second-last item, and a single item skips the loop altogether.
  for (std::size_t i = items.size() - 1; i-- > 0;)
    result = Predicate(P::Or{Box<Predicate>(std::move(items[i])), Box<Predicate>(std::move(result))});
  return result;
}

// Adds the names an expression mentions, including those it binds itself: `[x IN n.list WHERE x >
// m.k]` gives x, n and m. A caller that wants just outer variables must remove the local ones.
// Kinds without a branch, such as literals and parameters, add nothing; a new kind that holds
// expressions needs a branch here, because the chain has no final else to catch it.
void collect_expression_variables(const Expression& expr, NameSet& out) {
  auto x = [&](const Expression& e) { collect_expression_variables(e, out); };
  auto p = [&](const Predicate& q) { collect_predicate_variables(q, out); };
  std::visit(
      [&](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::Variable>) {
          out.insert(e.name);
        } else if constexpr (std::is_same_v<K, E::PropertyAccess>) {
          out.insert(e.variable);
        } else if constexpr (std::is_same_v<K, E::MapProjection>) {
          out.insert(e.variable);
          // Alias entries carry an expression of their own; the other entry kinds add no names
          // beyond the projected variable.
          for (const auto& item : e.items)
            if (const auto* alias = std::get_if<MapProjectionItem::Alias>(&item.data)) x(*alias->expr);
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          for (const auto& a : e.args) x(a);
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          x(*e.left);
          x(*e.right);
        } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                             std::is_same_v<K, E::IsNotNull>) {
          x(*e.operand);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          x(*e.expr);
          x(*e.index);
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          x(*e.expr);
          // Either bound may be absent. The first star opens the optional and the second the box
          // inside it.
          if (e.start) x(**e.start);
          if (e.end) x(**e.end);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          x(*e.expr);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          for (const auto& i : e.items) x(i);
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (const auto& [k, v] : e.entries) x(v);
        } else if constexpr (std::is_same_v<K, E::Case>) {
          if (e.operand) x(**e.operand);
          // An arm's condition is either a predicate or an expression to compare with the operand,
          // so one of the two tests below succeeds at most.
          for (const auto& [cond, value] : e.when_clauses) {
            if (const auto* pa = std::get_if<CaseCondition::PredicateArm>(&cond.data)) p(*pa->predicate);
            if (const auto* ea = std::get_if<CaseCondition::ExpressionArm>(&cond.data)) x(*ea->expression);
            x(value);
          }
          if (e.else_expr) x(**e.else_expr);
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          // The loop variable goes into the same set as the outer names, so an outer variable of
          // the same name cannot be told apart from it afterwards.
          out.insert(e.variable);
          x(*e.list_expr);
          if (e.filter) p(**e.filter);
          if (e.map_expr) x(**e.map_expr);
        } else if constexpr (std::is_same_v<K, E::QuantifiedList>) {
          out.insert(e.variable);
          x(*e.list_expr);
          p(*e.filter);
        } else if constexpr (std::is_same_v<K, E::Reduce>) {
          // A reduce binds two names, the running value and the current element.
          out.insert(e.accumulator);
          out.insert(e.variable);
          x(*e.init);
          x(*e.list_expr);
          x(*e.body);
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          p(*e.predicate);
        } else if constexpr (std::is_same_v<K, E::WindowFunction>) {
          // Visits the partition and ordering expressions.
          for (const auto& a : e.partition_by) x(a);
          for (const auto& o : e.order_by) x(*o.expression);
        } else if constexpr (std::is_same_v<K, E::CountSubquery>) {
          // The subquery's own pattern variables are added along with outer ones it refers to.
          collect_patterns_of(e.patterns, out);
          if (e.where_clause) p(**e.where_clause);
        } else if constexpr (std::is_same_v<K, E::PatternComprehension>) {
          if (e.path_variable) out.insert(*e.path_variable);
          // The collector takes a vector, so the single pattern is copied into a temporary one.
          collect_patterns_of({*e.pattern}, out);
          if (e.where_clause) p(**e.where_clause);
          x(*e.map_expr);
        }
      },
      expr.data);
}

// The counterpart of collect_expression_variables: each calls the other wherever a predicate
// contains an expression or the reverse, and both write to the same set.
void collect_predicate_variables(const Predicate& pred, NameSet& out) {
  auto x = [&](const Expression& e) { collect_expression_variables(e, out); };
  auto p = [&](const Predicate& q) { collect_predicate_variables(q, out); };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>) {
          x(*k.left);
          x(*k.right);
        } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> || std::is_same_v<K, P::Xor>) {
          p(*k.left);
          p(*k.right);
        } else if constexpr (std::is_same_v<K, P::Not>) {
          p(*k.operand);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull> ||
                             std::is_same_v<K, P::InLiteralSet>) {
          // For a literal set just the tested expression is visited; the set's members are not
          // walked.
          x(*k.expr);
        } else if constexpr (std::is_same_v<K, P::In>) {
          x(*k.expr);
          for (const auto& i : k.list) x(i);
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          x(*k.expr);
          x(*k.pattern);
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          x(*k.expr);
          x(*k.list_expr);
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          // The variables of an EXISTS pattern count as mentioned, even those that exist solely
          // inside it.
          collect_patterns_of(k.patterns, out);
          if (k.where_clause) p(**k.where_clause);
        } else if constexpr (std::is_same_v<K, P::LabelCheck>) {
          // A label check stores the variable as a plain name, so there is no expression to
          // descend into.
          out.insert(k.variable);
        }
      },
      pred.data);
}

// Collects the variables of nodes and edges and also the names used in their property maps: `(b
// {k: a.x})` gives both b and a.
void collect_pattern_variables(const std::vector<Pattern>& patterns, NameSet& out) {
  auto from_map = [&](const std::optional<PropertyMap>& props) {
    if (!props) return;
    for (const auto& [name, pred] : *props) {
      // Three forms of property value refer to variables: a bare variable, a property of another
      // node and a general expression. The remaining forms are skipped.
      if (const auto* v = pred.as<PropertyPredicate::EqualsVar>()) out.insert(v->name);
      if (const auto* np = pred.as<PropertyPredicate::EqualsNodeProp>()) out.insert(np->var);
      if (const auto* ex = pred.as<PropertyPredicate::EqualsExpr>()) collect_expression_variables(*ex->expr, out);
    }
  };
  for (const auto& pattern : patterns)
    for (const auto& el : pattern.elements) {
      if (const NodePattern* n = el.node()) {
        if (n->variable) out.insert(*n->variable);
        from_map(n->properties);
      } else if (const EdgePattern* e = el.edge()) {
        if (e->variable) out.insert(*e->variable);
        from_map(e->properties);
      }
    }
}

// Searches backwards through the top-level clauses, so with several RETURNs the last one counts.
// The result is empty when there is none. A star is not expanded here; it gives one name like
// other items.
std::vector<std::string> last_return_columns(const CypherQuery& query) {
  for (auto it = query.clauses.rbegin(); it != query.clauses.rend(); ++it)
    if (const auto* r = std::get_if<Clause::Return>(&it->data)) {
      std::vector<std::string> names;
      for (const auto& item : r->clause.items) names.push_back(column_name(item));
      return names;
    }
  return {};
}

// Gathers names used in a clause, recursing into nested clause lists. For names that a clause
// introduces, use collect_clause_defined_variables: the alias of an UNWIND, for instance, is
// reported there, while this function visits the list expression.
void collect_clause_variables(const Clause& clause, NameSet& out) {
  auto match = [&](const MatchClause& m) {
    collect_pattern_variables(m.patterns, out);
    for (const auto& pa : m.path_assignments) out.insert(pa.variable);
    if (m.where_clause) collect_predicate_variables(m.where_clause->predicate, out);
  };
  std::visit(
      [&](const auto& c) {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, Clause::Match> || std::is_same_v<K, Clause::OptionalMatch>) {
          match(c.clause);
        } else if constexpr (std::is_same_v<K, Clause::Return>) {
          // Takes the variables inside the items, not their aliases: `n.x AS y` gives n.
          collect_return_items(c.clause.items, out);
          if (c.clause.having) collect_predicate_variables(*c.clause.having, out);
        } else if constexpr (std::is_same_v<K, Clause::With>) {
          collect_return_items(c.clause.items, out);
          if (c.clause.where_clause) collect_predicate_variables(c.clause.where_clause->predicate, out);
        } else if constexpr (std::is_same_v<K, Clause::OrderBy>) {
          for (const auto& item : c.clause.items) collect_expression_variables(*item.expression, out);
        } else if constexpr (std::is_same_v<K, Clause::Skip> || std::is_same_v<K, Clause::Limit>) {
          collect_expression_variables(c.clause.count, out);
        } else if constexpr (std::is_same_v<K, Clause::Unwind>) {
          collect_expression_variables(c.clause.expression, out);
        } else if constexpr (std::is_same_v<K, Clause::LoadCsv>) {
          collect_expression_variables(c.clause.source, out);
          out.insert(c.clause.variable);
        } else if constexpr (std::is_same_v<K, Clause::Union>) {
          // The right-hand query of a UNION is walked as well, so its names land in the same set.
          for (const auto& inner : c.clause.query->clauses) collect_clause_variables(inner, out);
        } else if constexpr (std::is_same_v<K, Clause::Foreach>) {
          collect_expression_variables(c.list, out);
          out.insert(c.variable);
          for (const auto& inner : c.body) collect_clause_variables(inner, out);
        } else if constexpr (std::is_same_v<K, Clause::Call>) {
          for (const auto& [name, arg] : c.clause.parameters) collect_expression_variables(arg, out);
        } else if constexpr (std::is_same_v<K, Clause::CallSubquery>) {
          if (const auto* l = std::get_if<ImportScope::Legacy>(&c.import.data))
            out.insert(l->names.begin(), l->names.end());
          if (const auto* n = std::get_if<ImportScope::Named>(&c.import.data))
            out.insert(n->names.begin(), n->names.end());
          // No outer scope is known at this point, so an empty one is passed. For a subquery that
          // imports everything, a RETURN * therefore lists just the names bound within the
          // subquery.
          for (auto& name : subquery_return_columns(c, subquery_import_names(c, {}))) out.insert(std::move(name));
          for (const auto& inner : c.body->clauses) collect_clause_variables(inner, out);
        } else if constexpr (std::is_same_v<K, Clause::FusedValidAtJoin>) {
          // The fused join keeps its condition apart from the match clause, so it needs a visit of
          // its own.
          match(c.join->match_clause);
          collect_predicate_variables(c.join->where_clause.predicate, out);
        } else if constexpr (std::is_same_v<K, Clause::SpatialJoin>) {
          for (const auto& inner : c.general_route) collect_clause_variables(inner, out);
        } else if constexpr (std::is_same_v<K, Clause::Where> || std::is_same_v<K, Clause::Filter>) {
          collect_predicate_variables(c.clause.predicate, out);
        }
      },
      clause.data);
}

// Adds the names a clause brings into scope, not those it reads: in `MATCH (b {k: a.x})` b is
// added and a is not. The property maps and WHERE conditions are left out for that reason.
void collect_clause_defined_variables(const Clause& clause, NameSet& out) {
  auto match = [&](const MatchClause& m) {
    for (const auto& pattern : m.patterns)
      for (const auto& el : pattern.elements) {
        if (const NodePattern* n = el.node(); n && n->variable) out.insert(*n->variable);
        if (const EdgePattern* e = el.edge(); e && e->variable) out.insert(*e->variable);
      }
    for (const auto& pa : m.path_assignments) out.insert(pa.variable);
  };
  auto items = [&](const std::vector<ReturnItem>& list) {
    // An item without an alias names something only when it is a bare variable. `RETURN n.x` adds
    // no name, and a star is not expanded.
    for (const auto& item : list) {
      if (item.alias) {
        out.insert(*item.alias);
      } else if (const auto* v = std::get_if<E::Variable>(&item.expression.data)) {
        out.insert(v->name);
      }
    }
  };
  auto create = [&](const CreatePattern& p) {
    for (const auto& el : p.elements) {
      if (const auto* n = el.node(); n && n->variable) out.insert(*n->variable);
      if (const auto* e = el.edge(); e && e->variable) out.insert(*e->variable);
    }
  };
  std::visit(
      [&](const auto& c) {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, Clause::Match> || std::is_same_v<K, Clause::OptionalMatch>) {
          match(c.clause);
        } else if constexpr (std::is_same_v<K, Clause::Return> || std::is_same_v<K, Clause::With>) {
          items(c.clause.items);
        } else if constexpr (std::is_same_v<K, Clause::Unwind>) {
          out.insert(c.clause.alias);
        } else if constexpr (std::is_same_v<K, Clause::LoadCsv>) {
          out.insert(c.clause.variable);
        } else if constexpr (std::is_same_v<K, Clause::Create>) {
          for (const auto& p : c.clause.patterns) create(p);
        } else if constexpr (std::is_same_v<K, Clause::Merge>) {
          create(c.clause.pattern);
        } else if constexpr (std::is_same_v<K, Clause::Call>) {
          // A renamed yield item is visible under its alias alone.
          for (const auto& y : c.clause.yield_items) out.insert(y.alias ? *y.alias : y.name);
        } else if constexpr (std::is_same_v<K, Clause::CallSubquery>) {
          for (auto& name : subquery_return_columns(c, subquery_import_names(c, {}))) out.insert(std::move(name));
        } else if constexpr (std::is_same_v<K, Clause::FusedValidAtJoin>) {
          match(c.join->match_clause);
        } else if constexpr (std::is_same_v<K, Clause::SpatialJoin>) {
          // The join records its two variables directly, so the clauses in its general route need
          // not be walked.
          out.insert(c.container_var);
          out.insert(c.probe_var);
        }
      },
      clause.data);
}

namespace {

using C = Clause;

// Keeps the first occurrence and its position, because callers use the order as the order of
// columns. The linear search costs little for the short lists of a query's scope.
void add_unique(std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return;
  names.push_back(name);
}

}  // namespace

// Computes the columns of a projection, expanding a star to the names in scope. Names that are
// also written out are left out of the star: with scope [a, b], the items `*, n.x AS b` give [a,
// b], with b coming from the written item and not twice.
std::vector<std::string> projected_names(const std::vector<ReturnItem>& items, const std::vector<std::string>& scope) {
  std::vector<std::string> explicit_names;
  for (const ReturnItem& item : items)
    if (!(item.expression.kind() == ExprKind::Star && !item.alias)) explicit_names.push_back(item_column_name(item));
  std::vector<std::string> out;
  for (const ReturnItem& item : items) {
    if (item.expression.kind() == ExprKind::Star && !item.alias) {
      for (const std::string& n : scope)
        if (std::find(explicit_names.begin(), explicit_names.end(), n) == explicit_names.end()) add_unique(out, n);
    } else {
      out.push_back(item_column_name(item));
    }
  }
  return out;
}

std::vector<std::string> scope_names(std::span<const Clause> clauses) { return scope_names(clauses, {}, {}); }

// Follows the scope through the clauses in order. `initial` holds the names visible at the start,
// and `kept` holds those that stay visible after a WITH even when it does not list them. The scan
// ends at the first RETURN, whose columns are the result, or at a UNION; otherwise the names still
// in scope are returned.
std::vector<std::string> scope_names(std::span<const Clause> clauses, std::vector<std::string> initial,
                                     const std::vector<std::string>& kept) {
  std::vector<std::string> names;
  for (const std::string& n : initial) add_unique(names, n);
  for (const Clause& c : clauses) {
    // `m` is null for an OPTIONAL MATCH, which the second test lets through; the line after it
    // then picks the clause from whichever type is present.
    if (const auto* m = c.as<C::Match>(); m || c.as<C::OptionalMatch>()) {
      const MatchClause& mc = m ? m->clause : c.as<C::OptionalMatch>()->clause;
      for (const Pattern& p : mc.patterns)
        for (const PatternElement& el : p.elements) {
          const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
          if (v) add_unique(names, *v);
        }
      for (const PathAssignment& pa : mc.path_assignments) add_unique(names, pa.variable);
    } else if (const auto* j = c.as<C::SpatialJoin>()) {
      // The route is scanned from an empty scope of its own, and its names are then merged in the
      // order found there.
      std::vector<std::string> written = scope_names(j->general_route);
      for (const std::string& n : written) add_unique(names, n);
    } else if (const auto* cr = c.as<C::Create>(); cr || c.as<C::Merge>()) {
      auto add_pattern = [&names](const CreatePattern& p) {
        for (const CreateElement& el : p.elements) {
          const std::optional<std::string>& v = el.is_node() ? el.node()->variable : el.edge()->variable;
          if (v) add_unique(names, *v);
        }
      };
      // CREATE has a list of patterns and MERGE a single one; both bind variables in the same way.
      if (cr)
        for (const CreatePattern& p : cr->clause.patterns) add_pattern(p);
      else
        add_pattern(c.as<C::Merge>()->clause.pattern);
    } else if (const auto* u = c.as<C::Unwind>()) {
      add_unique(names, u->clause.alias);
    } else if (const auto* csv = c.as<C::LoadCsv>()) {
      add_unique(names, csv->clause.variable);
    } else if (const auto* sub = c.as<C::CallSubquery>()) {
      // The names gathered so far are the outer scope of the subquery, which matters when it
      // imports everything.
      for (const std::string& n : subquery_return_columns(*sub, subquery_import_names(*sub, names)))
        add_unique(names, n);
    } else if (const auto* w = c.as<C::With>()) {
      // A WITH replaces the scope instead of adding to it. Names in `kept` are appended
      // afterwards, so they follow the projected ones unless already listed.
      names = projected_names(w->clause.items, names);
      for (const std::string& n : kept) add_unique(names, n);
    } else if (const auto* r = c.as<C::Return>()) {
      // Returned without adding `kept`, since a RETURN yields exactly its own columns.
      return projected_names(r->clause.items, names);
    } else if (const auto* call = c.as<C::Call>()) {
      for (const YieldItem& y : call->clause.yield_items) add_unique(names, y.alias.value_or(y.name));
    } else if (c.as<C::Union>()) {
      // What follows belongs to another arm with a scope of its own.
      return names;
    }
  }
  return names;
}

// Lists the outer names the subquery can see. `outer` is used just for an import of everything;
// the other two forms carry their own lists, and with no import the result is empty.
std::vector<std::string> subquery_import_names(const Clause::CallSubquery& call, std::span<const std::string> outer) {
  std::vector<std::string> names;
  if (const auto* l = std::get_if<ImportScope::Legacy>(&call.import.data)) names = l->names;
  if (const auto* n = std::get_if<ImportScope::Named>(&call.import.data)) names = n->names;
  if (std::holds_alternative<ImportScope::All>(call.import.data)) names.assign(outer.begin(), outer.end());
  // Sorting makes the result independent of the written order and brings duplicates together,
  // which std::unique needs. A later star expansion thus meets the imports in alphabetical order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Gives one list of column names for each arm of the body's UNION chain, in written order.
// `imports` should come from subquery_import_names for the same call, because it seeds the scope
// whenever an arm returns a star.
std::vector<std::vector<std::string>> subquery_arm_columns(const Clause::CallSubquery& call,
                                                           const std::vector<std::string>& imports) {
  const bool legacy = std::holds_alternative<ImportScope::Legacy>(call.import.data);
  const bool kept = std::holds_alternative<ImportScope::Named>(call.import.data) ||
                    std::holds_alternative<ImportScope::All>(call.import.data);
  std::vector<std::vector<std::string>> arms;
  const std::vector<Clause>* arm = &call.body->clauses;
  while (arm != nullptr) {
    auto set_op = std::find_if(arm->begin(), arm->end(), [](const Clause& c) { return c.as<C::Union>() != nullptr; });
    // A view of the clauses before the UNION, or of all of them when there is none. It copies
    // nothing and relies on the body staying alive.
    const std::span<const Clause> clauses(arm->data(), static_cast<std::size_t>(set_op - arm->begin()));
    const ReturnClause* ret = nullptr;
    for (const Clause& c : clauses)
      if (const auto* r = c.as<C::Return>()) ret = &r->clause;
    std::vector<std::string> columns;
    // An arm without a RETURN still adds an empty list below, so positions in the result keep
    // matching the arms.
    if (ret != nullptr) {
      const bool star = std::any_of(ret->items.begin(), ret->items.end(), [](const ReturnItem& item) {
        return item.expression.kind() == ExprKind::Star && !item.alias;
      });
      // Written-out columns need no scope; a star has to be resolved by following the arm's
      // clauses.
      if (!star) {
        for (const ReturnItem& item : ret->items) columns.push_back(column_name(item));
      } else {
        // An older import reaches only the arms that open with its WITH.
        const bool imported = !legacy || (!clauses.empty() && clauses.front().as<C::With>() != nullptr);
        // Named and full imports stay visible across each WITH, so they are passed as `kept` too.
        // With p imported by name, `MATCH (m) WITH m RETURN *` gives [m, p]: the WITH cuts the
        // scope down to m and p is added back.
        columns = scope_names(clauses, imported ? imports : std::vector<std::string>{},
                              kept ? imports : std::vector<std::string>{});
      }
    }
    arms.push_back(std::move(columns));
    // The rest of the chain sits inside the UNION clause as its own query, so the walk goes one
    // level down per arm and stops at an arm without a UNION.
    arm = set_op == arm->end() ? nullptr : &set_op->as<C::Union>()->clause.query->clauses;
  }
  return arms;
}

// The first arm supplies the names, as the arms of a UNION share their column names. There is at
// least one arm because the walk starts at the body itself, so front() is valid even for an empty
// body.
std::vector<std::string> subquery_return_columns(const Clause::CallSubquery& call,
                                                 const std::vector<std::string>& imports) {
  return std::move(subquery_arm_columns(call, imports).front());
}

}  // namespace tessel::cypher::exec
