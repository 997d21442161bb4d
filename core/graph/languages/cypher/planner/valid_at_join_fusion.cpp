/*
 * Replaces an UNWIND, MATCH, WHERE sequence whose condition holds a valid_at test with one join
 * clause. The pass looks for the sequence, splits the WHERE into its AND parts, picks the first
 * valid_at test and checks that its instant can be computed before the MATCH. The other parts
 * travel along as the join's residual condition. When there is no residual, a RETURN that groups
 * and counts may also be changed to sum counts supplied by the join. A candidate that fails a
 * check is left as it was.
 */
#include "graph/languages/cypher/planner/valid_at_join_fusion.h"

#include <algorithm>
#include <cctype>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "graph/languages/cypher/planner/with_boundary.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;
using exec::NameSet;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold for non-ASCII bytes.
std::string vt_lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// An AND tree flattened left to right.
void vt_collect_conjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  // Only AND is opened up: `a AND (b OR c) AND d` gives a, `b OR c`, d. The pointers lead into the
  // original tree and last only as long as it does.
  if (const auto* a = p.as<Predicate::And>()) {
    vt_collect_conjuncts(*a->left, out);
    vt_collect_conjuncts(*a->right, out);
    return;
  }
  out.push_back(&p);
}

// What was read from one valid_at condition. `position` is its index among the flattened AND
// parts; the recogniser leaves it at 0 and the caller fills it in. `named_bounds` is set only for
// the four-argument form.
struct VtValidAtTest {
  std::size_t position = 0;
  std::string var;
  Expression instant;
  std::optional<std::pair<std::string, std::string>> named_bounds;
};

// `valid_at(x, t) = true`, `valid_at(x, t, 'from', 'to') = true`, or the same
// with `<> false` (how a bare call stands as a condition).
std::optional<VtValidAtTest> vt_as_valid_at_test(const Predicate& p) {
  const auto* cmp = p.as<Predicate::Comparison>();
  if (cmp == nullptr) return std::nullopt;
  // The call must be on the left and the literal on the right, so `true = valid_at(x, t)` is not
  // recognised.
  const auto* call = cmp->left->as<E::FunctionCall>();
  const auto* literal = cmp->right->as<E::Literal>();
  if (call == nullptr || literal == nullptr || call->distinct || vt_lower(call->name) != "valid_at")
    return std::nullopt;
  const bool* b = literal->value.as_bool();
  if (b == nullptr) return std::nullopt;
  // `= true` and `<> false` pass; `= false` and `<> true` ask for the opposite and are refused.
  if (!((cmp->op == ComparisonOp::Equals && *b) || (cmp->op == ComparisonOp::NotEquals && !*b))) return std::nullopt;
  if (call->args.size() != 2 && call->args.size() != 4) return std::nullopt;
  const auto* var = call->args[0].as<E::Variable>();
  if (var == nullptr) return std::nullopt;
  VtValidAtTest test{0, var->name, call->args[1], std::nullopt};
  if (call->args.size() == 4) {
    const auto* from = call->args[2].as<E::Literal>();
    const auto* to = call->args[3].as<E::Literal>();
    // The bound names must be string literals, since they are copied into the join as fixed text
    // while planning.
    if (from == nullptr || to == nullptr || !from->value.as_string() || !to->value.as_string()) return std::nullopt;
    test.named_bounds = std::pair{*from->value.as_string(), *to->value.as_string()};
  }
  return test;
}

// Deterministic and aggregate-free, built from accesses, variables,
// literals, parameters, arithmetic, lists and plain function calls.
bool vt_is_pure_expression(const Expression& e) {
  if (e.as<E::PropertyAccess>() || e.as<E::Variable>() || e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  if (const auto* x = e.as<E::Add>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::Subtract>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::Multiply>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::Divide>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::Modulo>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::Concat>()) return vt_is_pure_expression(*x->left) && vt_is_pure_expression(*x->right);
  if (const auto* x = e.as<E::IndexAccess>())
    return vt_is_pure_expression(*x->expr) && vt_is_pure_expression(*x->index);
  if (const auto* x = e.as<E::Negate>()) return vt_is_pure_expression(*x->operand);
  if (const auto* x = e.as<E::ExprPropertyAccess>()) return vt_is_pure_expression(*x->expr);
  if (const auto* x = e.as<E::ListLiteral>())
    return std::all_of(x->items.begin(), x->items.end(), [](const Expression& i) { return vt_is_pure_expression(i); });
  if (const auto* f = e.as<E::FunctionCall>()) {
    const std::string name = vt_lower(f->name);
    // These calls can give a new value each time they are evaluated, so computing the instant a
    // different number of times could change the result.
    if (name == "rand" || name == "random" || name == "timestamp" || name == "randomuuid") return false;
    if (contains_aggregate(e)) return false;
    return std::all_of(f->args.begin(), f->args.end(), [](const Expression& a) { return vt_is_pure_expression(a); });
  }
  // Kinds not listed, such as CASE, comprehensions and subqueries, are refused.
  return false;
}

// A literal, or a property of one of the node variables.
bool vt_is_simple_operand(const Expression& e, const NameSet& nodes) {
  if (e.as<E::Literal>()) return true;
  const auto* p = e.as<E::PropertyAccess>();
  return p != nullptr && nodes.contains(p->variable);
}

// AND, OR, XOR and NOT of comparisons (no regular expressions) and null
// tests over those operands.
bool vt_is_simple_test_over(const Predicate& p, const NameSet& nodes) {
  if (const auto* x = p.as<Predicate::And>())
    return vt_is_simple_test_over(*x->left, nodes) && vt_is_simple_test_over(*x->right, nodes);
  if (const auto* x = p.as<Predicate::Or>())
    return vt_is_simple_test_over(*x->left, nodes) && vt_is_simple_test_over(*x->right, nodes);
  if (const auto* x = p.as<Predicate::Xor>())
    return vt_is_simple_test_over(*x->left, nodes) && vt_is_simple_test_over(*x->right, nodes);
  if (const auto* x = p.as<Predicate::Not>()) return vt_is_simple_test_over(*x->operand, nodes);
  if (const auto* x = p.as<Predicate::Comparison>())
    return x->op != ComparisonOp::RegexMatch && vt_is_simple_operand(*x->left, nodes) &&
           vt_is_simple_operand(*x->right, nodes);
  if (const auto* x = p.as<Predicate::IsNull>()) return vt_is_simple_operand(*x->expr, nodes);
  if (const auto* x = p.as<Predicate::IsNotNull>()) return vt_is_simple_operand(*x->expr, nodes);
  // IN, string tests, label checks and EXISTS are not simple here, even where
  // predicate_cannot_fail would accept them.
  return false;
}

// The pattern's variables when it is plain (single fixed hops of at most one
// type, no label parameters, no inline test against another variable,
// property or expression); none otherwise. `nodes` receives the node ones.
std::optional<NameSet> vt_plain_pattern_variables(const Pattern& p, NameSet& nodes) {
  // Node names go into both sets and relationship names only into `all`. On an early return
  // `nodes` may be partly filled, so it must not be used when the result is empty.
  NameSet all;
  auto plain_map = [](const std::optional<PropertyMap>& props) {
    if (!props) return true;
    for (const auto& [key, pred] : *props)
      if (pred.as<PropertyPredicate::EqualsVar>() || pred.as<PropertyPredicate::EqualsNodeProp>() ||
          pred.as<PropertyPredicate::EqualsExpr>())
        return false;
    return true;
  };
  for (const PatternElement& el : p.elements) {
    if (const NodePattern* n = el.node()) {
      if (!n->label_params.empty() || !plain_map(n->properties)) return std::nullopt;
      if (n->variable) {
        all.insert(*n->variable);
        nodes.insert(*n->variable);
      }
    } else if (const EdgePattern* r = el.edge()) {
      // Two or more alternative types or a variable-length hop disqualify the pattern; a list
      // holding one type does not.
      if (r->var_length || (r->connection_types && r->connection_types->size() > 1) || !r->type_params.empty() ||
          !plain_map(r->properties))
        return std::nullopt;
      if (r->variable) all.insert(*r->variable);
    }
  }
  return all;
}

// The single label of the first node element binding `var`.
std::optional<std::string> vt_node_label_of(const Pattern& p, const std::string& var) {
  for (const PatternElement& el : p.elements) {
    const NodePattern* n = el.node();
    // An anonymous node never equals a name. The first node that binds `var` settles the answer,
    // so a label written only on a later mention is not found. A relationship variable gives none
    // as well.
    if (n == nullptr || n->variable != var) continue;
    if (!n->node_type || !n->extra_labels.empty() || n->alt_labels) return std::nullopt;
    return *n->node_type;
  }
  return std::nullopt;
}

// `parts` must not be empty, because the first entry is read unconditionally. The parts are copied
// and joined to the left, so a, b, c becomes `(a AND b) AND c` and keeps its order.
Predicate vt_join_conjuncts(const std::vector<const Predicate*>& parts) {
  Predicate out = *parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i)
    out = Predicate(Predicate::And{Box<Predicate>(std::move(out)), *parts[i]});
  return out;
}

// Built from accesses, variables, literals, parameters, arithmetic,
// concatenation and negation.
bool vt_is_plain_ordering(const Expression& e) {
  // Unlike vt_is_pure_expression this refuses function calls, so `ORDER BY count(p)` blocks the
  // count rewrite.
  if (e.as<E::PropertyAccess>() || e.as<E::Variable>() || e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  if (const auto* x = e.as<E::Add>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Subtract>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Multiply>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Divide>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Modulo>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Concat>()) return vt_is_plain_ordering(*x->left) && vt_is_plain_ordering(*x->right);
  if (const auto* x = e.as<E::Negate>()) return vt_is_plain_ordering(*x->operand);
  return false;
}

bool vt_reads_any(const Expression& e, const NameSet& vars) {
  NameSet read;
  exec::collect_expression_variables(e, read);
  return std::any_of(read.begin(), read.end(), [&](const std::string& v) { return vars.contains(v); });
}

// Accepts `count(*)` and `count(p)` for the join variable p, but not `count(DISTINCT p)` or a
// count of a property.
bool vt_counts_entity(const Expression& e, const std::string& var) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->name != "count" || f->distinct || f->args.size() != 1) return false;
  if (f->args[0].as<E::Star>()) return true;
  const auto* v = f->args[0].as<E::Variable>();
  return v != nullptr && v->name == var;
}

// Moves a RETURN that only counts the entity per group into the join.
void vt_rewrite_count_return(std::vector<Clause>& clauses, std::size_t ret, ValidAtJoin& join, const NameSet& vars) {
  // `ret` may equal the number of clauses when nothing follows the WHERE; the bounds check covers
  // that.
  auto* r = ret < clauses.size() ? clauses[ret].as<C::Return>() : nullptr;
  if (r == nullptr || join.residual || r->clause.having) return;
  std::size_t counts = 0, others = 0;
  for (const ReturnItem& item : r->clause.items) {
    if (vt_counts_entity(item.expression, join.var)) {
      ++counts;
      continue;
    }
    // A grouping item may not read a variable of the pattern, because individual matches are no
    // longer told apart once they are counted in the join.
    if (item.expression.as<E::Star>() || contains_aggregate(item.expression) || vt_reads_any(item.expression, vars))
      return;
    ++others;
  }
  // At least one count and one grouping item are needed; a RETURN of counts alone stays as
  // written.
  if (counts == 0 || others == 0) return;
  // Everything after the RETURN must be ORDER BY, SKIP or LIMIT, free of pattern variables.
  for (std::size_t j = ret + 1; j < clauses.size(); ++j) {
    const Clause& c = clauses[j];
    if (const auto* o = c.as<C::OrderBy>()) {
      for (const OrderItem& i : o->clause.items)
        if (!vt_is_plain_ordering(*i.expression) || vt_reads_any(*i.expression, vars)) return;
    } else if (const auto* s = c.as<C::Skip>()) {
      if (!vt_is_plain_ordering(s->clause.count) || vt_reads_any(s->clause.count, vars)) return;
    } else if (const auto* l = c.as<C::Limit>()) {
      if (!vt_is_plain_ordering(l->clause.count) || vt_reads_any(l->clause.count, vars)) return;
    } else {
      return;
    }
  }
  // Changes begin only after all checks have passed, so the early returns above leave both the
  // query and the join untouched.
  for (ReturnItem& item : r->clause.items) {
    if (!vt_counts_entity(item.expression, join.var)) continue;
    // The column name is fixed before the expression is replaced, since it would otherwise be
    // derived from the new sum call. If the join supplies counts 3 and 4 for one group, the sum
    // returns 7 under the old name.
    item.alias = item_column_name(item);
    std::vector<Expression> args;
    args.push_back(Expression(E::Variable{std::string(kValidAtCountColumn)}));
    item.expression = Expression(E::FunctionCall{"sum", std::move(args), false});
    item.display.reset();
  }
  join.count_alias = std::string(kValidAtCountColumn);
}

}  // namespace

// Runs only on read-only queries with no outer variables, and fuses at most one sequence per call.
// Clauses are examined from the front, and the first earlier clause that is not MATCH, OPTIONAL
// MATCH, WHERE, WITH or UNWIND ends the search.
void fuse_unwind_valid_at(CypherQuery& query, const PassContext& ctx) {
  if (!ctx.outer_variables.empty() || query_writes(query)) return;
  std::vector<Clause>& clauses = query.clauses;
  // `i` is the place of the MATCH, so it needs one clause before it and one after. In UNWIND,
  // MATCH, WHERE, RETURN the match is found at i = 1.
  for (std::size_t i = 1; i + 1 < clauses.size(); ++i) {
    const Clause& before = clauses[i - 1];
    if (!(before.as<C::Match>() || before.as<C::OptionalMatch>() || before.as<C::Where>() || before.as<C::With>() ||
          before.as<C::Unwind>()))
      return;
    if (!before.as<C::Unwind>() || !clauses[i].as<C::Match>() || !clauses[i + 1].as<C::Where>()) continue;
    // In scope before the MATCH: a WITH keeps only what it projects.
    const std::set<std::string> scope =
        scope_after_clauses(std::vector<Clause>(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(i)));
    const MatchClause& m = clauses[i].as<C::Match>()->clause;
    if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint || !m.node_anchors.empty() ||
        m.where_clause)
      continue;
    NameSet node_vars;
    std::optional<NameSet> vars = vt_plain_pattern_variables(m.patterns[0], node_vars);
    // All variables of the pattern must be new. One already in scope would tie the match to the
    // incoming row.
    if (!vars || std::any_of(vars->begin(), vars->end(), [&](const std::string& v) { return scope.contains(v); }))
      continue;
    const Predicate& where = clauses[i + 1].as<C::Where>()->clause.predicate;
    std::vector<const Predicate*> conjuncts;
    vt_collect_conjuncts(where, conjuncts);
    std::optional<VtValidAtTest> test;
    // The first valid_at test from the left is taken; a second one stays among the remaining
    // parts.
    for (std::size_t k = 0; k < conjuncts.size() && !test; ++k)
      if ((test = vt_as_valid_at_test(*conjuncts[k]))) test->position = k;
    if (!test) continue;
    std::optional<std::string> label = vt_node_label_of(m.patterns[0], test->var);
    if (!label || !vt_is_pure_expression(test->instant)) continue;
    NameSet read;
    exec::collect_expression_variables(test->instant, read);
    // The instant has to be computable from the incoming row alone, so `valid_at(p, p.since)` is
    // refused because p is bound by the MATCH.
    if (std::any_of(read.begin(), read.end(),
                    [&](const std::string& v) { return !scope.contains(v) || vars->contains(v); }))
      continue;
    std::vector<const Predicate*> rest;
    for (std::size_t k = 0; k < conjuncts.size(); ++k)
      if (k != test->position) rest.push_back(conjuncts[k]);
    // Fusing puts the valid_at test ahead of the other parts. If it was already first, their order
    // is unchanged; otherwise all of them must be simple tests. `p.age > 3 AND valid_at(p, t)`
    // qualifies, while `size(p.name) > 2 AND valid_at(p, t)` does not.
    if (test->position != 0 && !std::all_of(rest.begin(), rest.end(),
                                            [&](const Predicate* p) { return vt_is_simple_test_over(*p, node_vars); }))
      continue;
    ValidAtJoin join;
    join.match_clause = m;
    join.where_clause = clauses[i + 1].as<C::Where>()->clause;
    join.var = test->var;
    join.label = *label;
    join.instant = std::move(test->instant);
    join.named_bounds = std::move(test->named_bounds);
    // Copies the remaining parts out of the WHERE, which must happen before that clause is erased
    // below. It also has to precede the count rewrite, which gives up when a residual is set.
    if (!rest.empty()) join.residual = vt_join_conjuncts(rest);
    // The index i + 2 is right only while the WHERE is still in the list.
    vt_rewrite_count_return(clauses, i + 2, join, *vars);
    // This overwrites the clause that `m` refers to, and the erase removes the tree behind `where`
    // and `conjuncts`, so none of them may be used from here on.
    clauses[i] = Clause(C::FusedValidAtJoin{Box<ValidAtJoin>(std::move(join))});
    clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return;
  }
}

}  // namespace tessel::cypher
