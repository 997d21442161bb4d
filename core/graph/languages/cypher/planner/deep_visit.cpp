/*
 * Walks a Cypher syntax tree without changing it and calls a hook at each clause, expression,
 * predicate, pattern and inline property test it reaches. The methods call each other recursively:
 * clauses lead to expressions and predicates, for_each_child hands their children back to the same
 * visitor, and patterns lead on through their property maps. The visitor holds no state beyond its
 * hooks, so a caller gathers results in whatever the hooks capture. A hook that is not set is
 * skipped while the descent goes on.
 */
#include "graph/languages/cypher/planner/deep_visit.h"

#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {

// UNION arms and CALL bodies come back through here rather than through clauses(), so an instant
// in a nested query's own context is visited too, ahead of that query's clauses.
void DeepVisitor::query(const CypherQuery& q) const {
  if (q.context && q.context->instant) expression(*q.context->instant);
  clauses(q.clauses);
}

void DeepVisitor::clauses(const std::vector<Clause>& list) const {
  for (const Clause& c : list) clause(c);
}

// The hook runs before the children and returns nothing, so it cannot prune the subtree below the
// node it was given.
void DeepVisitor::expression(const Expression& e) const {
  if (on_expression) on_expression(e);
  for_each_child(
      e, [&](const Expression& c) { expression(c); }, [&](const Predicate& c) { predicate(c); },
      [&](const Pattern& c) { pattern(c); });
}

void DeepVisitor::predicate(const Predicate& p) const {
  if (on_predicate) on_predicate(p);
  for_each_child(
      p, [&](const Expression& c) { expression(c); }, [&](const Predicate& c) { predicate(c); },
      [&](const Pattern& c) { pattern(c); });
}

// A test can wrap another one in NullOr, so the loop unwraps layer by layer and reports each. For
// NullOr around EqualsExpr, on_property fires twice, first for the wrapper and then for the inner
// test, and the expression is visited once.
void DeepVisitor::property_map(const std::optional<PropertyMap>& props) const {
  if (!props) return;
  for (const auto& [name, test] : *props) {
    const PropertyPredicate* t = &test;
    while (true) {
      if (on_property) on_property(*t);
      if (const auto* e = t->as<PropertyPredicate::EqualsExpr>()) expression(*e->expr);
      const auto* n = t->as<PropertyPredicate::NullOr>();
      if (!n) break;
      t = &*n->inner;
    }
  }
}

void DeepVisitor::pattern(const Pattern& p) const {
  if (on_pattern) on_pattern(p);
  for (const PatternElement& el : p.elements) {
    if (const NodePattern* n = el.node())
      property_map(n->properties);
    else
      property_map(el.edge()->properties);
  }
}

void DeepVisitor::match(const MatchClause& m) const {
  for (const Pattern& p : m.patterns) pattern(p);
  if (m.where_clause) predicate(m.where_clause->predicate);
}

// CreatePattern is a separate type from Pattern, so on_pattern does not fire for it. Its property
// values are plain expressions and go through expression().
void DeepVisitor::create_pattern(const CreatePattern& p) const {
  for (const CreateElement& el : p.elements) {
    const auto& props = el.is_node() ? el.node()->properties : el.edge()->properties;
    for (const auto& [key, value] : props) expression(value);
  }
}

// A label item matches neither branch and is passed over, since it holds names and no expression.
void DeepVisitor::set_item(const SetItem& item) const {
  if (const auto* p = std::get_if<SetItem::Property>(&item.data)) {
    // Index segments of the target path hold expressions of their own, which are visited before
    // the assigned value.
    for (const PathSegment& seg : p->path)
      if (const auto* i = std::get_if<PathSegment::Index>(&seg.data)) expression(i->index);
    expression(p->expression);
  } else if (const auto* m = std::get_if<SetItem::Map>(&item.data)) {
    expression(m->expression);
  }
}

void DeepVisitor::clause(const Clause& c) const {
  if (on_clause) on_clause(c);
  // The branch is chosen at compile time for each clause type, and a type without a branch
  // compiles to nothing. A new clause kind that holds expressions therefore needs its own branch
  // here, or the visitor passes over it without any error.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Clause::Match> || std::is_same_v<K, Clause::OptionalMatch>) {
          match(k.clause);
        } else if constexpr (std::is_same_v<K, Clause::Where> || std::is_same_v<K, Clause::Filter>) {
          predicate(k.clause.predicate);
        } else if constexpr (std::is_same_v<K, Clause::Return>) {
          for (const ReturnItem& i : k.clause.items) expression(i.expression);
          if (k.clause.having) predicate(*k.clause.having);
        } else if constexpr (std::is_same_v<K, Clause::With>) {
          for (const ReturnItem& i : k.clause.items) expression(i.expression);
          if (k.clause.where_clause) predicate(k.clause.where_clause->predicate);
        } else if constexpr (std::is_same_v<K, Clause::OrderBy>) {
          for (const OrderItem& i : k.clause.items) expression(*i.expression);
        } else if constexpr (std::is_same_v<K, Clause::Skip> || std::is_same_v<K, Clause::Limit>) {
          expression(k.clause.count);
        } else if constexpr (std::is_same_v<K, Clause::Unwind>) {
          expression(k.clause.expression);
        } else if constexpr (std::is_same_v<K, Clause::LoadCsv>) {
          expression(k.clause.source);
        } else if constexpr (std::is_same_v<K, Clause::Union>) {
          query(*k.clause.query);
        } else if constexpr (std::is_same_v<K, Clause::Create>) {
          for (const CreatePattern& p : k.clause.patterns) create_pattern(p);
        } else if constexpr (std::is_same_v<K, Clause::Set>) {
          for (const SetItem& i : k.clause.items) set_item(i);
        } else if constexpr (std::is_same_v<K, Clause::Delete>) {
          for (const Expression& e : k.clause.expressions) expression(e);
        } else if constexpr (std::is_same_v<K, Clause::Merge>) {
          create_pattern(k.clause.pattern);
          if (k.clause.on_create)
            for (const SetItem& i : *k.clause.on_create) set_item(i);
          if (k.clause.on_match)
            for (const SetItem& i : *k.clause.on_match) set_item(i);
        } else if constexpr (std::is_same_v<K, Clause::Foreach>) {
          expression(k.list);
          clauses(k.body);
        } else if constexpr (std::is_same_v<K, Clause::Call>) {
          for (const auto& [name, value] : k.clause.parameters) expression(value);
        } else if constexpr (std::is_same_v<K, Clause::CallSubquery>) {
          query(*k.body);
        }
        // REMOVE, FINISH and schema commands hold no expression; the planner's
        // operators do not exist before optimization.
      },
      c.data);
}

}  // namespace tessel::cypher
