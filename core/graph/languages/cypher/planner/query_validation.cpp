/*
 * Checks the variables of a parsed Cypher query before it runs: names must be bound where they are
 * read, must not clash in kind, and must have one value per group after an aggregation.
 * validate_clauses walks the clauses in order and carries the state they share: the names in
 * scope, which of them are paths, what kind each one is, and a summary of the last aggregating
 * RETURN. Expression and predicate checks call each other and copy the scope wherever a form binds
 * names of its own. An empty Outcome means the check passed; otherwise it holds the message, and
 * the first failure ends the walk. validate_query turns that message into a GraphError.
 */
#include "graph/languages/cypher/planner/query_validation.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using P = Predicate;

// Returns from the innermost function, so inside a std::visit lambda it leaves only the lambda;
// the result of the visit must itself be returned or tested, or the failure is lost. The do/while
// wrapper makes it a single statement that can follow an unbraced `if` or `for`.
#define VALIDATE(expr)                            \
  do {                                            \
    if (Outcome failed_ = (expr)) return failed_; \
  } while (0)

// What an aggregating RETURN leaves for the ORDER BY behind it.
struct ProjectionSummary {
  // Names of the projected items in RETURN order, used only to word the hint in error messages. An
  // item with neither an alias nor a bare variable has no name and is left out.
  std::vector<std::string> columns;
  // Every name ORDER BY may read: the item names, aggregate aliases included, and the variables
  // read by the items that do not aggregate.
  NameSet grouping;
  // Aggregate items by canonical_expression_key, with their aliases.
  absl::flat_hash_map<std::string, std::optional<std::string>> aggregates;
};

// The alias wins over the variable's own name. `n.age` without an alias yields nothing, so such an
// item adds no name to a scope.
std::optional<std::string> item_name(const ReturnItem& item) {
  if (item.alias) return item.alias;
  if (const auto* v = std::get_if<E::Variable>(&item.expression.data)) return v->name;
  return std::nullopt;
}

bool is_star(const ReturnItem& item) { return std::holds_alternative<E::Star>(item.expression.data); }

// The variables an aggregating item reads outside its aggregate calls,
// through arithmetic, property reads and plain function calls (other forms
// bind names of their own and are left alone).
void collect_outside_aggregates(const Expression& e, std::vector<std::string>& out) {
  if (const auto* v = e.as<E::Variable>()) {
    out.push_back(v->name);
  } else if (const auto* p = e.as<E::PropertyAccess>()) {
    out.push_back(p->variable);
  } else if (const auto* call = e.as<E::FunctionCall>()) {
    // When the call counts as an aggregate but none of its arguments does, the call itself is the
    // aggregate and its arguments are inside it. So `count(n)` adds nothing, while
    // `coalesce(count(n), m.x)` is descended into and adds only `m`.
    if (has_aggregate_call(e) && !std::any_of(call->args.begin(), call->args.end(), has_aggregate_call)) return;
    for (const Expression& arg : call->args) collect_outside_aggregates(arg, out);
  } else if (const auto* a = e.as<E::Add>()) {
    collect_outside_aggregates(*a->left, out);
    collect_outside_aggregates(*a->right, out);
  } else if (const auto* s = e.as<E::Subtract>()) {
    collect_outside_aggregates(*s->left, out);
    collect_outside_aggregates(*s->right, out);
  } else if (const auto* m = e.as<E::Multiply>()) {
    collect_outside_aggregates(*m->left, out);
    collect_outside_aggregates(*m->right, out);
  } else if (const auto* d = e.as<E::Divide>()) {
    collect_outside_aggregates(*d->left, out);
    collect_outside_aggregates(*d->right, out);
  }
}

// In a projection that aggregates, an aggregating item may read a variable
// outside its aggregates only when that variable is a grouping key (read
// by an item that does not aggregate); otherwise the value is not one per
// group.
Outcome check_aggregate_grouping(const std::vector<ReturnItem>& items) {
  // The grouping names are complete before an aggregating item is judged, so the order of the
  // items does not matter. `n.age + count(m), n.age` passes because the second item supplies `n`;
  // `n.age + count(m)` alone is refused over `n`.
  NameSet grouping;
  for (const ReturnItem& item : items)
    if (!contains_aggregate(item.expression)) {
      collect_expression_variables(item.expression, grouping);
      if (auto name = item_name(item)) grouping.insert(*name);
    }
  for (const ReturnItem& item : items) {
    if (!contains_aggregate(item.expression)) continue;
    std::vector<std::string> outside;
    collect_outside_aggregates(item.expression, outside);
    for (const std::string& name : outside)
      if (!grouping.contains(name))
        return fmt::format(
            "Aggregating item '{}' reads variable `{}` outside its aggregate, but `{}` is not a grouping key: return "
            "it (or an expression over it) as an item of its own, or use it only inside the aggregate",
            item_column_name(item), name, name);
  }
  return std::nullopt;
}

// Returns a copy of the scope with the patterns' node and edge variables added, leaving the
// caller's scope as it was. A name that is already bound is simply kept, because a pattern may
// refer back to it.
NameSet with_patterns(const NameSet& scope, const std::vector<Pattern>& patterns) {
  NameSet inner = scope;
  for (const auto& p : patterns)
    for (const auto& el : p.elements) {
      if (const NodePattern* n = el.node(); n && n->variable) inner.insert(*n->variable);
      if (const EdgePattern* e = el.edge(); e && e->variable) inner.insert(*e->variable);
    }
  return inner;
}

Outcome check_set_items(const std::vector<SetItem>& items, const NameSet& scope) {
  for (const auto& item : items) {
    Outcome r = std::visit(
        [&](const auto& i) -> Outcome {
          using K = std::decay_t<decltype(i)>;
          // The target must already be bound, whatever the kind of item. A label item has no
          // expression to check, hence the compile-time branch below.
          VALIDATE(require_bound_variable(i.variable, scope));
          if constexpr (!std::is_same_v<K, SetItem::Label>) return check_expression_variables(i.expression, scope);
          return std::nullopt;
        },
        item.data);
    if (r) return r;
  }
  return std::nullopt;
}

// Adds the names straight to the caller's scope, unlike with_patterns, because what CREATE and
// MERGE bind stays visible to later clauses.
void bind_create_pattern_variables(const CreatePattern& pattern, NameSet& scope) {
  for (const auto& el : pattern.elements) {
    if (const auto* n = el.node(); n && n->variable) scope.insert(*n->variable);
    if (const auto* e = el.edge(); e && e->variable) scope.insert(*e->variable);
  }
}

// What a name in scope is bound to. A value may hold anything (a node
// collected and unwound, say), so only the three graph kinds exclude one
// another.
enum class VariableKind : std::uint8_t { Value, Node, Relationship, Path };
using KindMap = absl::flat_hash_map<std::string, VariableKind>;

std::string_view kind_word(VariableKind k) {
  switch (k) {
    case VariableKind::Node: return "node";
    case VariableKind::Relationship: return "relationship";
    case VariableKind::Path: return "path";
    case VariableKind::Value: break;
  }
  return "value";
}

// Records a binding of `name` as `kind`; refuses a name already bound as
// another graph kind.
Outcome bind_kind(KindMap& kinds, const std::string& name, VariableKind kind) {
  // try_emplace leaves an existing entry untouched, so `it` shows the earlier kind when nothing
  // was inserted.
  auto [it, inserted] = kinds.try_emplace(name, kind);
  if (inserted || it->second == kind) return std::nullopt;
  if (it->second == VariableKind::Value || kind == VariableKind::Value) {
    // A value gives way to the graph kind it is used as. After `UNWIND ns AS n MATCH (n)` the
    // entry for `n` turns from Value into Node, and a later use of `n` as a relationship is
    // refused.
    if (it->second == VariableKind::Value) it->second = kind;
    return std::nullopt;
  }
  return fmt::format("Variable `{}` is bound as a {} and cannot also be used as a {}", name, kind_word(it->second),
                     kind_word(kind));
}

// A template so that the elements of both matched and created patterns can be passed; they need
// only offer node() and edge().
template <class Elements>
Outcome bind_element_kinds(KindMap& kinds, const Elements& elements) {
  for (const auto& el : elements) {
    if (const auto* n = el.node(); n && n->variable) VALIDATE(bind_kind(kinds, *n->variable, VariableKind::Node));
    if (const auto* e = el.edge(); e && e->variable)
      VALIDATE(bind_kind(kinds, *e->variable, VariableKind::Relationship));
  }
  return std::nullopt;
}

// The kinds of a projection's names: a bare variable keeps its kind, any
// other item is a value.
KindMap projected_kinds(const KindMap& kinds, const std::vector<ReturnItem>& items, bool star) {
  // Kinds are looked up in the old map while the new one is filled, so `WITH a AS b, b AS a` swaps
  // them correctly. `WITH n AS m, n.age AS x` gives `m` the kind of `n`, makes `x` a value and
  // drops `n`.
  KindMap next = star ? kinds : KindMap{};
  for (const auto& item : items) {
    auto name = item_name(item);
    if (!name) continue;
    VariableKind kind = VariableKind::Value;
    if (const auto* bare = std::get_if<E::Variable>(&item.expression.data)) {
      if (auto it = kinds.find(bare->name); it != kinds.end()) kind = it->second;
    }
    next[*name] = kind;
  }
  return next;
}

Outcome check_create_properties(const CreatePattern& pattern, const NameSet& scope) {
  for (const auto& el : pattern.elements) {
    // An element that is not a node is taken to be an edge, so edge() is dereferenced without a
    // test.
    const auto& props = el.node() ? el.node()->properties : el.edge()->properties;
    for (const auto& [k, v] : props) VALIDATE(check_expression_variables(v, scope));
  }
  return std::nullopt;
}

// Judges each sort item against what the aggregating RETURN left behind. An item containing an
// aggregate must match a projected item as a whole; any other item may read only names in the
// grouping set.
Outcome check_order_after_aggregate(const OrderByClause& order, const ProjectionSummary& summary) {
  std::string hint;
  if (!summary.columns.empty()) {
    std::string joined;
    for (const auto& c : summary.columns) joined += (joined.empty() ? "" : ", ") + c;
    // The hint starts with its own comma because it is appended to a finished sentence; with no
    // named columns it stays empty and the message still reads well.
    hint = fmt::format(", or order by a projected column ({})", joined);
  }
  for (const auto& item : order.items) {
    const Expression& e = *item.expression;
    if (contains_aggregate(e)) {
      const std::string text = format_expression(e);
      // The lookup is by the key of the whole expression. After `RETURN n.x, count(m)` the item
      // `count(m)` is found and accepted, since it has no alias. After `RETURN n.x, count(m) AS c`
      // it is refused with advice to order by `c`.
      auto it = summary.aggregates.find(canonical_expression_key(e));
      if (it == summary.aggregates.end())
        return fmt::format(
            "ORDER BY cannot compute the aggregate '{0}' after an aggregating RETURN. Project it first (e.g. `RETURN "
            "..., {0} AS sort_key ORDER BY sort_key`){1}.",
            text, hint);
      if (it->second)
        return fmt::format(
            "ORDER BY '{0}' cannot be resolved after an aggregating RETURN because that aggregate is projected as "
            "'{1}'. Order by the alias instead (`ORDER BY {1}`).",
            text, *it->second);
      continue;
    }
    NameSet read;
    collect_expression_variables(e, read);
    std::vector<std::string> names(read.begin(), read.end());
    // Sorting fixes which variable the message names when several are outside the grouping keys,
    // whatever order the set iterates in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      if (!summary.grouping.contains(name))
        return fmt::format(
            "ORDER BY cannot use '{0}' after an aggregating RETURN: '{0}' is not part of the grouping keys, so it has "
            "no single value per group. Add the sort key to the RETURN list (e.g. `RETURN ..., {0}.<property> AS "
            "sort_key ORDER BY sort_key`){1}.",
            name, hint);
  }
  return std::nullopt;
}

Outcome validate_legacy_set_subquery(const std::vector<Clause>& body, const NameSet& inner);

// Checks the imports, then the body, then the columns of its arms, and finally adds those columns
// to the caller's scope. `inner` is what the body may read at its start; `body_imports` are the
// names it must also keep through every WITH and may not redeclare. Only the scope-clause forms
// fill the second set. If no import form applies, both stay empty and the body sees no outer name.
Outcome validate_call_subquery(const Clause::CallSubquery& call, NameSet& scope) {
  NameSet inner, body_imports;
  std::vector<std::string> listed;
  const bool legacy = std::holds_alternative<ImportScope::Legacy>(call.import.data);
  const std::vector<std::string>* names = nullptr;
  if (const auto* l = std::get_if<ImportScope::Legacy>(&call.import.data)) names = &l->names;
  if (const auto* n = std::get_if<ImportScope::Named>(&call.import.data)) names = &n->names;
  if (names != nullptr) {
    // The imports are checked in byte order: the first unbound one is named.
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& name : sorted)
      if (!scope.contains(name))
        return fmt::format(
            "CALL {{ }} subquery imports variable `{}`, but `{}` is not bound in the outer scope at the CALL", name,
            name);
    // Duplicates are looked for in the order written, and only after every name is known to be
    // bound.
    for (const auto& name : *names) {
      if (inner.contains(name)) return fmt::format("CALL scope lists variable `{}` more than once", name);
      inner.insert(name);
    }
    // Imports of the legacy form are ordinary starting names, so a later WITH in the body can drop
    // or rebind them.
    if (!legacy) body_imports = inner;
  } else if (std::holds_alternative<ImportScope::All>(call.import.data)) {
    inner = scope;
    body_imports = inner;
  }
  const auto& body = call.body->clauses;
  const bool has_set_op = std::any_of(body.begin(), body.end(),
                                      [](const Clause& c) { return std::holds_alternative<Clause::Union>(c.data); });
  // In the legacy form each arm of a set operation has to import for itself, so the arms are
  // checked one by one. Otherwise validate_clauses handles the set operation and gives each arm
  // the same starting scope.
  if (legacy && has_set_op) {
    VALIDATE(validate_legacy_set_subquery(body, inner));
  } else {
    VALIDATE(validate_clauses(body, inner, body_imports));
  }
  const std::vector<std::string> outer(scope.begin(), scope.end());
  const std::vector<std::vector<std::string>> arms = subquery_arm_columns(call, subquery_import_names(call, outer));
  // Arms returning `*` are compared here, their names known: the others
  // were compared when the body was read.
  std::size_t k = 0;
  // Each set operation holds the rest of the query as its right side, so the loop steps down a
  // chain. For `A UNION B UNION C` it compares arms 0 and 1, then 1 and 2, and stops in C, which
  // has no further operation. This relies on `arms` having one entry per arm in the same order.
  // Column order counts: `[a, b]` and `[b, a]` differ.
  for (const std::vector<Clause>* arm = &body; arm != nullptr; ++k) {
    auto at = std::find_if(arm->begin(), arm->end(), [](const Clause& c) { return c.as<Clause::Union>() != nullptr; });
    if (at == arm->end()) break;
    const UnionClause& op = at->as<Clause::Union>()->clause;
    if (arms[k] != arms[k + 1]) {
      // Indexed by the numeric value of op.kind, so the words must stay in the order of that enum.
      static const char* kinds[] = {"UNION", "INTERSECT", "EXCEPT"};
      auto listed = [](const std::vector<std::string>& names) {
        std::string out = "[";
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
        return out + "]";
      };
      return fmt::format(
          "All sub queries in a {} must have the same return column names (left side {} != right side {}).",
          kinds[static_cast<int>(op.kind)], listed(arms[k]), listed(arms[k + 1]));
    }
    arm = &op.query->clauses;
  }
  // The arms have equal columns by now, so the first one speaks for all. The scope grows only
  // here, after the body has been checked, so the body cannot see its own results as outer names.
  for (const auto& column : arms.front()) {
    if (scope.contains(column))
      return fmt::format(
          "CALL {{ }} subquery returns a column `{}` that already exists in the outer scope; rename the subquery's "
          "RETURN alias",
          column);
    scope.insert(column);
  }
  return std::nullopt;
}

// Checks the arm before the first set operation, then calls itself on the right side until no
// operation is left. The operation itself is not copied into `arm`; validate_clauses would
// otherwise follow it and check the right side with the wrong starting scope.
Outcome validate_legacy_set_subquery(const std::vector<Clause>& body, const NameSet& inner) {
  auto split = std::find_if(body.begin(), body.end(),
                            [](const Clause& c) { return std::holds_alternative<Clause::Union>(c.data); });
  std::vector<Clause> arm(body.begin(), split);
  const bool opens_with_with = !arm.empty() && std::holds_alternative<Clause::With>(arm.front().data);
  // Only an arm that opens with WITH may read the imports; any other arm starts with nothing in
  // scope.
  VALIDATE(validate_clauses(arm, opens_with_with ? inner : NameSet{}, NameSet{}));
  if (split == body.end()) return std::nullopt;
  const auto& right = std::get<Clause::Union>(split->data).clause.query->clauses;
  return validate_legacy_set_subquery(right, inner);
}

}  // namespace

Outcome require_bound_variable(const std::string& name, const NameSet& scope) {
  if (scope.contains(name)) return std::nullopt;
  return fmt::format("Undefined variable '{}'", name);
}

// With no imports every name passes, so callers need not ask whether they are inside a CALL
// subquery.
Outcome check_call_import_redeclared(const std::string& name, const NameSet& imports) {
  if (!imports.contains(name)) return std::nullopt;
  return fmt::format("Variable `{}` is imported by a CALL scope clause and cannot be redeclared inside the subquery",
                     name);
}

// Dispatches on the form of the expression and returns the first failure, operands being read left
// to right. The caller's scope is never changed: forms that introduce names work on a copy, so
// those names end with the expression.
Outcome check_expression_variables(const Expression& expr, const NameSet& scope) {
  auto x = [&](const Expression& e) { return check_expression_variables(e, scope); };
  return std::visit(
      [&](const auto& e) -> Outcome {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::Variable>) {
          return require_bound_variable(e.name, scope);
        } else if constexpr (std::is_same_v<K, E::PropertyAccess>) {
          return require_bound_variable(e.variable, scope);
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          for (const auto& a : e.args) VALIDATE(x(a));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          VALIDATE(x(*e.left));
          return x(*e.right);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          VALIDATE(x(*e.expr));
          return x(*e.index);
        } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                             std::is_same_v<K, E::IsNotNull>) {
          return x(*e.operand);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          return x(*e.expr);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          for (const auto& i : e.items) VALIDATE(x(i));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::Case>) {
          if (e.operand) VALIDATE(x(**e.operand));
          for (const auto& [cond, value] : e.when_clauses) {
            // A WHEN arm holds either a predicate or an expression, so at most one of these two
            // tests applies.
            if (const auto* pa = std::get_if<CaseCondition::PredicateArm>(&cond.data))
              VALIDATE(check_predicate_variables(*pa->predicate, scope));
            if (const auto* ea = std::get_if<CaseCondition::ExpressionArm>(&cond.data)) VALIDATE(x(*ea->expression));
            VALIDATE(x(value));
          }
          if (e.else_expr) VALIDATE(x(**e.else_expr));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          // The list is checked before the loop variable is added, so in `[x IN x | x.age]` the
          // second `x` must come from the outer scope. The filter and the mapped expression see
          // the inner one.
          VALIDATE(x(*e.list_expr));
          NameSet inner = scope;
          inner.insert(e.variable);
          if (e.filter) VALIDATE(check_predicate_variables(**e.filter, inner));
          if (e.map_expr) VALIDATE(check_expression_variables(**e.map_expr, inner));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          VALIDATE(x(*e.expr));
          if (e.start) VALIDATE(x(**e.start));
          if (e.end) VALIDATE(x(**e.end));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::MapProjection>) {
          VALIDATE(require_bound_variable(e.variable, scope));
          for (const auto& item : e.items)
            if (const auto* alias = std::get_if<MapProjectionItem::Alias>(&item.data)) VALIDATE(x(*alias->expr));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (const auto& [k, v] : e.entries) VALIDATE(x(v));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::QuantifiedList>) {
          VALIDATE(x(*e.list_expr));
          NameSet inner = scope;
          inner.insert(e.variable);
          return check_predicate_variables(*e.filter, inner);
        } else if constexpr (std::is_same_v<K, E::Reduce>) {
          // The initial value and the list cannot see the accumulator or the loop variable. In
          // `reduce(s = 0, i IN xs | s + i)` only `xs` has to be bound outside.
          VALIDATE(x(*e.init));
          VALIDATE(x(*e.list_expr));
          NameSet inner = scope;
          inner.insert(e.accumulator);
          inner.insert(e.variable);
          return check_expression_variables(*e.body, inner);
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          return check_predicate_variables(*e.predicate, scope);
        } else if constexpr (std::is_same_v<K, E::WindowFunction>) {
          for (const auto& a : e.partition_by) VALIDATE(x(a));
          for (const auto& o : e.order_by) VALIDATE(x(*o.expression));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::CountSubquery>) {
          // Pattern variables need not exist beforehand: they are bound by the subquery, visible
          // to its WHERE, and gone afterwards.
          NameSet inner = with_patterns(scope, e.patterns);
          if (e.where_clause) return check_predicate_variables(**e.where_clause, inner);
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, E::PatternComprehension>) {
          NameSet inner = with_patterns(scope, {*e.pattern});
          // The path name is added before the WHERE and the mapped expression, as both may read
          // it.
          if (e.path_variable) inner.insert(*e.path_variable);
          if (e.where_clause) VALIDATE(check_predicate_variables(**e.where_clause, inner));
          return check_expression_variables(*e.map_expr, inner);
        } else {
          // A new expression form without a branch of its own ends up here and passes unchecked,
          // so give it a branch if it can hold a variable.
          return std::nullopt;  // Literal, Star, Parameter
        }
      },
      expr.data);
}

// The counterpart of check_expression_variables for predicates, with the same rules: left to
// right, first failure wins, and the caller's scope unchanged.
Outcome check_predicate_variables(const Predicate& pred, const NameSet& scope) {
  auto x = [&](const Expression& e) { return check_expression_variables(e, scope); };
  auto p = [&](const Predicate& q) { return check_predicate_variables(q, scope); };
  return std::visit(
      [&](const auto& k) -> Outcome {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> || std::is_same_v<K, P::Xor>) {
          VALIDATE(p(*k.left));
          return p(*k.right);
        } else if constexpr (std::is_same_v<K, P::Not>) {
          return p(*k.operand);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull> ||
                             std::is_same_v<K, P::InLiteralSet>) {
          return x(*k.expr);
        } else if constexpr (std::is_same_v<K, P::In>) {
          VALIDATE(x(*k.expr));
          for (const auto& i : k.list) VALIDATE(x(i));
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, P::Comparison>) {
          VALIDATE(x(*k.left));
          return x(*k.right);
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          VALIDATE(x(*k.expr));
          return x(*k.pattern);
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          VALIDATE(x(*k.expr));
          return x(*k.list_expr);
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          // Names in the EXISTS patterns may be new. They join a copy of the scope for the inner
          // WHERE and do not reach the predicates around it.
          NameSet inner = with_patterns(scope, k.patterns);
          if (k.where_clause) return check_predicate_variables(**k.where_clause, inner);
          return std::nullopt;
        } else {
          // Every form not handled above must have a `variable` member, so a new predicate form
          // without one fails to compile here instead of slipping through.
          return require_bound_variable(k.variable, scope);  // LabelCheck
        }
      },
      pred.data);
}

// Walks one clause list from start_scope, which is kept unchanged because the right side of a
// UNION starts from it again. `imports` are names that every WITH carries over and that may not be
// redeclared; outside CALL scope clauses it is empty. Names bound here do not reach the caller, as
// the working scope is a local copy.
Outcome validate_clauses(const std::vector<Clause>& clauses, const NameSet& start_scope, const NameSet& imports) {
  NameSet scope = start_scope;
  // These two start empty even if start_scope has names, so a name brought in from outside gets
  // its kind from its first use in this list.
  NameSet path_vars;
  KindMap kinds;
  std::optional<ProjectionSummary> summary;
  for (const Clause& clause : clauses) {
    const bool keeps_summary = std::holds_alternative<Clause::OrderBy>(clause.data) ||
                               std::holds_alternative<Clause::Skip>(clause.data) ||
                               std::holds_alternative<Clause::Limit>(clause.data);
    // The summary describes the RETURN directly before, so it lasts only through the ORDER BY,
    // SKIP and LIMIT that follow it.
    if (!keeps_summary) summary.reset();
    Outcome r = std::visit(
        [&](const auto& c) -> Outcome {
          using K = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<K, Clause::Match> || std::is_same_v<K, Clause::OptionalMatch>) {
            const MatchClause& m = c.clause;
            NameSet own;
            for (const auto& pa : m.path_assignments) VALIDATE(check_call_import_redeclared(pa.variable, imports));
            for (const auto& pa : m.path_assignments) {
              // A path variable has to be new, both to the query so far and within this clause.
              // Node and relationship variables may be reused, since matching a bound name again
              // is how patterns are joined.
              if (scope.contains(pa.variable) || own.contains(pa.variable))
                return fmt::format(
                    "Variable `{}` is already bound; a path variable cannot reuse a name that is already in use in "
                    "the query",
                    pa.variable);
              own.insert(pa.variable);
            }
            // Starting from an empty scope yields just this clause's own names. They are merged
            // into `scope` only after the clash checks, which need to see the scope as it was
            // before.
            NameSet elements = with_patterns(NameSet{}, m.patterns);
            for (const auto& p : m.patterns)
              for (const auto& el : p.elements) {
                const std::optional<std::string>& v = el.node() ? el.node()->variable : el.edge()->variable;
                // Covers paths of this clause as well as earlier ones. It runs ahead of bind_kind,
                // so the clash gets this more specific message.
                if (v && (own.contains(*v) || path_vars.contains(*v)))
                  return fmt::format("Variable `{}` names a path and cannot also be a node or relationship variable",
                                     *v);
              }
            for (const auto& p : m.patterns) VALIDATE(bind_element_kinds(kinds, p.elements));
            for (const auto& pa : m.path_assignments) VALIDATE(bind_kind(kinds, pa.variable, VariableKind::Path));
            path_vars.insert(own.begin(), own.end());
            scope.insert(elements.begin(), elements.end());
            scope.insert(own.begin(), own.end());
            // WHERE is checked last because it may read everything the clause binds, its paths
            // included.
            if (m.where_clause) return check_predicate_variables(m.where_clause->predicate, scope);
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Where> || std::is_same_v<K, Clause::Filter>) {
            return check_predicate_variables(c.clause.predicate, scope);
          } else if constexpr (std::is_same_v<K, Clause::Return>) {
            // Items are checked before the aliases are added, so one item cannot read another's
            // alias: `RETURN 1 AS a, a + 1 AS b` fails unless `a` was bound earlier.
            for (const auto& item : c.clause.items) VALIDATE(check_expression_variables(item.expression, scope));
            // RETURN adds its aliases without dropping the older names, so `RETURN n.name AS name
            // ORDER BY n.age` can still read `n`. The kinds are carried over in full for the same
            // reason.
            NameSet next = scope;
            for (const auto& item : c.clause.items)
              if (item.alias) next.insert(*item.alias);
            kinds = projected_kinds(kinds, c.clause.items, true);
            if (c.clause.having) VALIDATE(check_predicate_variables(*c.clause.having, next));
            scope = std::move(next);
            const auto& items = c.clause.items;
            const bool star = std::any_of(items.begin(), items.end(), is_star);
            const bool aggregating = std::any_of(items.begin(), items.end(),
                                                 [](const ReturnItem& i) { return contains_aggregate(i.expression); });
            // A `*` stands for names that are not listed among the items, so neither the grouping
            // check nor the summary is made for it.
            if (!star && aggregating) {
              VALIDATE(check_aggregate_grouping(items));
              ProjectionSummary s;
              // `RETURN n.city AS city, count(m) AS c` leaves columns `city, c`, grouping names
              // `city`, `c` and `n`, and one aggregate entry pointing to `c`. Grouping is tracked
              // by variable, so a sort on any property of `n` is accepted.
              for (const auto& item : items) {
                if (auto name = item_name(item)) {
                  s.columns.push_back(*name);
                  s.grouping.insert(*name);
                }
                if (contains_aggregate(item.expression)) {
                  s.aggregates[canonical_expression_key(item.expression)] = item.alias;
                } else {
                  collect_expression_variables(item.expression, s.grouping);
                }
              }
              summary = std::move(s);
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::With>) {
            const auto& items = c.clause.items;
            if (!imports.empty())
              for (const auto& item : items) {
                auto name = item_name(item);
                if (!name || !imports.contains(*name)) continue;
                const auto* bare = std::get_if<E::Variable>(&item.expression.data);
                // Only the plain form is let through; an aliased item that takes the name of an
                // import is refused, even if it reads that same variable.
                if (!item.alias && bare) continue;  // WITH x passes the import through
                VALIDATE(check_call_import_redeclared(*name, imports));
              }
            // Items read the scope before the WITH, whereas its WHERE, further down, reads the
            // scope after it.
            for (const auto& item : items) VALIDATE(check_expression_variables(item.expression, scope));
            const bool star = std::any_of(items.begin(), items.end(), is_star);
            if (!star) VALIDATE(check_aggregate_grouping(items));
            // Without `*` the scope starts afresh: after `WITH n.age AS a` only `a` is left and
            // `n` is unbound. Imports are put back below, so they outlast any projection.
            NameSet next = star ? scope : NameSet{};
            for (const auto& item : items)
              if (auto name = item_name(item)) next.insert(*name);
            next.insert(imports.begin(), imports.end());
            kinds = projected_kinds(kinds, items, star);
            if (c.clause.where_clause) VALIDATE(check_predicate_variables(c.clause.where_clause->predicate, next));
            scope = std::move(next);
            NameSet kept;
            // A path stays in this set only when passed on under its own name. After `WITH p AS q`
            // the name `q` is not listed here, but `kinds` has it as a path, so `MATCH (q)` is
            // still refused.
            if (!star) {
              for (const auto& item : items)
                if (const auto* bare = std::get_if<E::Variable>(&item.expression.data);
                    bare && !item.alias && path_vars.contains(bare->name))
                  kept.insert(bare->name);
            } else {
              // With `*` every path is kept except one whose name is given to something else:
              // `WITH *, 1 AS p` makes `p` an ordinary value.
              kept = path_vars;
              for (const auto& item : items) {
                if (!item.alias || !kept.contains(*item.alias)) continue;
                const auto* bare = std::get_if<E::Variable>(&item.expression.data);
                if (!bare || bare->name != *item.alias) kept.erase(*item.alias);
              }
            }
            path_vars = std::move(kept);
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::OrderBy>) {
            for (const auto& item : c.clause.items) VALIDATE(check_expression_variables(*item.expression, scope));
            // Unbound names are reported first; the stricter rules apply only directly behind an
            // aggregating RETURN.
            if (summary) return check_order_after_aggregate(c.clause, *summary);
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Skip> || std::is_same_v<K, Clause::Limit>) {
            return check_expression_variables(c.clause.count, scope);
          } else if constexpr (std::is_same_v<K, Clause::Unwind>) {
            VALIDATE(check_call_import_redeclared(c.clause.alias, imports));
            // The list is checked before the alias is bound, so `UNWIND x AS x` needs an earlier
            // `x`.
            VALIDATE(check_expression_variables(c.clause.expression, scope));
            scope.insert(c.clause.alias);
            // Overwrites the entry instead of calling bind_kind, because the alias is a fresh
            // binding that may replace a node or relationship of the same name.
            kinds[c.clause.alias] = VariableKind::Value;
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::LoadCsv>) {
            VALIDATE(check_call_import_redeclared(c.clause.variable, imports));
            VALIDATE(check_expression_variables(c.clause.source, scope));
            scope.insert(c.clause.variable);
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Union>) {
            // The right side starts from the names this list was given, not from those bound on
            // the left, and the recursive call has its own kinds, paths and summary.
            return validate_clauses(c.clause.query->clauses, start_scope, imports);
          } else if constexpr (std::is_same_v<K, Clause::Create>) {
            for (const auto& p : c.clause.patterns) {
              VALIDATE(bind_element_kinds(kinds, p.elements));
              // Names are bound before the properties are checked, one pattern at a time. `CREATE
              // (a), (b {x: a.y})` passes, while `CREATE (a {x: b.y}), (b)` fails unless `b` was
              // bound earlier.
              bind_create_pattern_variables(p, scope);
              VALIDATE(check_create_properties(p, scope));
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Set>) {
            return check_set_items(c.clause.items, scope);
          } else if constexpr (std::is_same_v<K, Clause::Delete>) {
            for (const auto& e : c.clause.expressions) VALIDATE(check_expression_variables(e, scope));
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Remove>) {
            for (const auto& item : c.clause.items)
              VALIDATE(std::visit([&](const auto& i) { return require_bound_variable(i.variable, scope); }, item.data));
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Merge>) {
            VALIDATE(bind_element_kinds(kinds, c.clause.pattern.elements));
            bind_create_pattern_variables(c.clause.pattern, scope);
            VALIDATE(check_create_properties(c.clause.pattern, scope));
            // Both action lists come after the binding step because they may set properties on
            // what the MERGE pattern has just bound.
            if (c.clause.on_create) VALIDATE(check_set_items(*c.clause.on_create, scope));
            if (c.clause.on_match) VALIDATE(check_set_items(*c.clause.on_match, scope));
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::Foreach>) {
            // The list is read in the outer scope; the loop variable and whatever the body binds
            // live in the copy and end with the FOREACH.
            VALIDATE(check_expression_variables(c.list, scope));
            NameSet inner = scope;
            inner.insert(c.variable);
            return validate_clauses(c.body, inner, NameSet{});
          } else if constexpr (std::is_same_v<K, Clause::Call>) {
            for (const auto& [name, arg] : c.clause.parameters) VALIDATE(check_expression_variables(arg, scope));
            for (const auto& y : c.clause.yield_items) {
              const std::string& name = y.alias ? *y.alias : y.name;
              VALIDATE(check_call_import_redeclared(name, imports));
              // Each column is added to the scope inside the loop, so two YIELD items with the
              // same resulting name collide as well.
              if (scope.contains(name))
                return fmt::format(
                    "CALL procedure YIELD column `{}` already exists in the outer scope; rename it with YIELD ... AS "
                    "...",
                    name);
              scope.insert(name);
            }
            return std::nullopt;
          } else if constexpr (std::is_same_v<K, Clause::CallSubquery>) {
            // `scope` is passed by reference and comes back extended with the subquery's result
            // columns.
            return validate_call_subquery(c, scope);
          } else {
            // A new clause type without a branch also lands here and is accepted unchecked, and
            // the names it binds stay unknown to later clauses.
            return std::nullopt;  // Finish, Schema and the optimizer's operators
          }
        },
        clause.data);
    if (r) return r;
  }
  return std::nullopt;
}

// Answers whether the schema mentions the property for a node type in any of its places: required
// or optional fields, field types, the primary key, or a uniqueness tuple. Without a schema, or
// for a type it does not list, the answer is false.
bool schema_declares_property(std::string_view type_name, std::string_view property,
                              const std::optional<SchemaDefinition>& schema) {
  if (!schema) return false;
  auto it = schema->node_schemas.find(std::string(type_name));
  if (it == schema->node_schemas.end()) return false;
  const NodeSchemaDefinition& node = it->second;
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), property) != names.end();
  };
  if (listed(node.required_fields) || listed(node.optional_fields)) return true;
  if (node.field_types.contains(std::string(property))) return true;
  if (node.primary_key && *node.primary_key == property) return true;
  if (node.unique)
    for (const auto& tuple : *node.unique)
      if (listed(tuple)) return true;
  return false;
}

// The graph plays no part in the result; this overload gives callers that hold one the same check.
Result<void> validate_query(const CypherQuery& query, const DirGraph& /*graph*/) { return validate_query(query); }

// Starts with nothing in scope and no imports, as a top-level query inherits no names.
Result<void> validate_query(const CypherQuery& query) {
  if (Outcome failed = validate_clauses(query.clauses, NameSet{}, NameSet{})) {
    GraphError error = GraphError::execution("");
    // The detail replaces the blank execution error made above. Every refusal gets the same schema
    // error kind, clashes and grouping errors included, so only the message tells them apart.
    error.detail = GraphError::Schema{SchemaErrorKind::UndefinedVariable, std::move(*failed)};
    return error;
  }
  return {};
}

}  // namespace tessel::cypher::exec
