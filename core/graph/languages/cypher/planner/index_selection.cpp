/*
 * Moves WHERE conditions that a node pattern can test into the patterns of the preceding MATCH, so
 * that the match itself narrows its rows. push_where_into_match first asks predicate_may_fail
 * whether an error could arise, then splits the condition into a PushdownSet and a residual,
 * writes the set into the patterns, and shortens the WHERE when every write succeeded. A
 * PushedKeys map, seeded from the inline properties, is shared by the steps of a split so that two
 * tests do not compete for one variable and property. where_covered_by_patterns runs the same
 * split on a copy to tell whether patterns already carry a whole condition. fold_or_to_in is a
 * separate pass that regroups OR chains.
 */
#include "graph/languages/cypher/planner/index_selection.h"

#include <algorithm>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/membership_set.h"
#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using E = Expression;
using P = Predicate;
using C = Clause;
using exec::Tri;

bool pushdown_range_op(ComparisonOp op) {
  return op == ComparisonOp::LessThan || op == ComparisonOp::LessThanEq || op == ComparisonOp::GreaterThan ||
         op == ComparisonOp::GreaterThanEq;
}

// True for the operators that set a lower limit. Every other operator counts as an upper one, so
// callers must have established a range operator first.
bool pushdown_lower_bound(ComparisonOp op) {
  return op == ComparisonOp::GreaterThan || op == ComparisonOp::GreaterThanEq;
}

// The default branch builds GreaterOrEqual, so an operator that is not one of the four range
// operators would silently become >=. The splitter checks pushdown_range_op before it records a
// bound.
PropertyPredicate pushdown_bound_test(ComparisonOp op, Value value) {
  switch (op) {
    case ComparisonOp::LessThan: return PropertyPredicate::LessThan{std::move(value)};
    case ComparisonOp::LessThanEq: return PropertyPredicate::LessOrEqual{std::move(value)};
    case ComparisonOp::GreaterThan: return PropertyPredicate::GreaterThan{std::move(value)};
    default: return PropertyPredicate::GreaterOrEqual{std::move(value)};
  }
}

// A comparison that stands as the operand of a boolean operator is not plain: it has the failure
// rule noted in predicate_may_fail, so it is neither pushed nor counted as unable to fail.
bool pushdown_plain_comparison(const P::Comparison& c) { return c.operand_of == BooleanOperand::None; }

// The call f(v) with one plain variable argument, f compared exactly.
const E::Variable* pushdown_variable_call(const Expression& e, std::string_view name) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->name != name || f->args.size() != 1) return nullptr;
  return f->args[0].as<E::Variable>();
}

// Declared ahead because it and pushdown_any_may_fail call each other for nested lists and
// arguments.
bool pushdown_expression_may_fail(const Expression& e, const ParamMap& params);

bool pushdown_any_may_fail(const std::vector<Expression>& items, const ParamMap& params) {
  return std::any_of(items.begin(), items.end(),
                     [&](const Expression& x) { return pushdown_expression_may_fail(x, params); });
}

// Answers conservatively: an expression kind or function not named here counts as able to fail. A
// needless true costs a missed pushdown, while a wrong false could change which errors a query
// raises.
bool pushdown_expression_may_fail(const Expression& e, const ParamMap& params) {
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::Variable:
    case ExprKind::PropertyAccess: return false;
    // Tests presence alone and does not go through constant_value, so this check does not tie the
    // plan to the parameter's value.
    case ExprKind::Parameter: return !params.contains(e.as<E::Parameter>()->name);
    case ExprKind::ListLiteral: return pushdown_any_may_fail(e.as<E::ListLiteral>()->items, params);
    case ExprKind::IsNull: return pushdown_expression_may_fail(*e.as<E::IsNull>()->operand, params);
    case ExprKind::IsNotNull: return pushdown_expression_may_fail(*e.as<E::IsNotNull>()->operand, params);
    case ExprKind::PredicateExpr: return predicate_may_fail(*e.as<E::PredicateExpr>()->predicate, params);
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<E::FunctionCall>();
      if (f.distinct) return true;
      // Calls that answer every argument with a value or null.
      if (f.name == "coalesce") return pushdown_any_may_fail(f.args, params);
      // The argument has to be a bare variable. With anything else, such as id(n.x), the call is
      // treated as able to fail.
      if ((f.name == "id" || f.name == "elementid" || f.name == "type") && f.args.size() == 1)
        return f.args[0].kind() != ExprKind::Variable;
      return true;
    }
    default: return true;
  }
}

// Looks for inline property tests that hold an expression, on nodes and edges alike. An EXISTS
// with such a test counts as able to fail, because the expression is not examined further.
bool pushdown_pattern_reads_expressions(const std::vector<Pattern>& patterns) {
  for (const Pattern& p : patterns)
    for (const PatternElement& el : p.elements) {
      const auto& props = el.is_node() ? el.node()->properties : el.edge()->properties;
      if (!props) continue;
      for (const auto& [name, test] : *props)
        if (test.as<PropertyPredicate::EqualsExpr>()) return true;
    }
  return false;
}

}  // namespace

// Walks the whole predicate, both sides of AND and OR included, without assuming that one side
// shields the other. Callers leave a condition whole when this is true: once a conjunct has moved
// into the match, rows it rejects no longer reach the rest, so an error the rest would have raised
// could vanish.
bool predicate_may_fail(const Predicate& p, const ParamMap& params) {
  auto x = [&](const Child<Expression>& e) { return pushdown_expression_may_fail(*e, params); };
  auto q = [&](const Child<Predicate>& c) { return predicate_may_fail(*c, params); };
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      // A truth-value operand refuses non-booleans; =~ refuses a bad pattern.
      if (!pushdown_plain_comparison(c) || c.op == ComparisonOp::RegexMatch) return true;
      return x(c.left) || x(c.right);
    }
    case PredKind::And: return q(p.as<P::And>()->left) || q(p.as<P::And>()->right);
    case PredKind::Or: return q(p.as<P::Or>()->left) || q(p.as<P::Or>()->right);
    case PredKind::Xor: return q(p.as<P::Xor>()->left) || q(p.as<P::Xor>()->right);
    case PredKind::Not: return q(p.as<P::Not>()->operand);
    case PredKind::IsNull: return x(p.as<P::IsNull>()->expr);
    case PredKind::IsNotNull: return x(p.as<P::IsNotNull>()->expr);
    case PredKind::In: return x(p.as<P::In>()->expr) || pushdown_any_may_fail(p.as<P::In>()->list, params);
    case PredKind::InLiteralSet: return x(p.as<P::InLiteralSet>()->expr);
    case PredKind::StartsWith: return x(p.as<P::StartsWith>()->expr) || x(p.as<P::StartsWith>()->pattern);
    case PredKind::EndsWith: return x(p.as<P::EndsWith>()->expr) || x(p.as<P::EndsWith>()->pattern);
    case PredKind::Contains: return x(p.as<P::Contains>()->expr) || x(p.as<P::Contains>()->pattern);
    case PredKind::Exists: {
      const auto& ex = *p.as<P::Exists>();
      // The inner WHERE is judged by the same rules, so one doubtful condition inside EXISTS makes
      // the entire outer predicate count as able to fail.
      return (ex.where_clause && q(*ex.where_clause)) || pushdown_pattern_reads_expressions(ex.patterns);
    }
    case PredKind::InExpression: {
      const auto& in = *p.as<P::InExpression>();
      if (x(in.expr)) return true;
      // Anything but a list (or null) on the right is refused.
      if (const auto* list = in.list_expr->as<E::ListLiteral>()) return pushdown_any_may_fail(list->items, params);
      // A right side that is not a list literal must be known at planning time. For $ids bound to
      // [1, 2] or to null the answer is false; for $ids bound to 7, for an unbound parameter, or
      // for a variable it is true.
      auto value = constant_value(*in.list_expr, params);
      return !value || !(value->is_null() || value->as_list() != nullptr);
    }
    // A label given by a parameter counts as able to fail; a label written in the query does not.
    case PredKind::LabelCheck: return p.as<P::LabelCheck>()->label_param.has_value();
  }
  return true;
}

// Knows literals and bound parameters and does no arithmetic, so 1 + 2 has no constant value here.
// A null constant is returned as a null Value, which differs from the empty optional that means
// "not known".
std::optional<Value> constant_value(const Expression& e, const ParamMap& params) {
  if (const auto* lit = e.as<E::Literal>()) return lit->value;
  if (const auto* param = e.as<E::Parameter>()) {
    auto it = params.find(param->name);
    if (it == params.end()) return std::nullopt;
    // The plan now depends on the value: it is not reused for other values.
    note_parameter_value_read();
    return it->second;
  }
  return std::nullopt;
}

// Matches coalesce(v.p, d) with exactly two arguments, the first a property access. The result
// points at the second argument inside `e`, so it must not outlive that expression.
std::optional<CoalesceDefault> coalesce_property_default(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->args.size() != 2 || !iequals_ascii(f->name, "coalesce")) return std::nullopt;
  const auto* access = f->args[0].as<E::PropertyAccess>();
  if (access == nullptr) return std::nullopt;
  return CoalesceDefault{access->variable, access->property, &f->args[1]};
}

// Works out at planning time what the comparison gives when the operand is a constant. An empty
// result means that the operand is not constant or that the comparison returned an error; callers
// must not read it as false.
std::optional<Tri> fold_constant_comparison(const Expression& operand, ComparisonOp op, const Value& value,
                                            const ParamMap& params) {
  auto constant = constant_value(operand, params);
  if (!constant) return std::nullopt;
  auto outcome = exec::evaluate_comparison(*constant, op, value);
  if (!outcome.ok()) return std::nullopt;
  return *outcome;
}

bool node_key_pushable(const PlannerGraphView& graph, const std::string& property) {
  // v.key answers these from the node's type when nothing is stored. "name"
  // moves: a node test of "name" answers the title behind it as n.name does
  // (and the index of "name" holds the titles too).
  if (property == "label" || property == "type" || property == "node_type") return false;
  // One node type with a spatial property of this name is enough to refuse it, since the pattern's
  // label plays no part in this question.
  for (const std::string& type : graph.node_type_names())
    if (graph.is_spatial_property(type, property)) return false;
  return true;
}

// Gives the operator for swapped operands: 5 < v.p becomes v.p > 5. The operands trade places but
// the test is not negated, so < never turns into >=. Operators outside the four are returned as
// they came.
ComparisonOp mirrored_comparison(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::LessThan: return ComparisonOp::GreaterThan;
    case ComparisonOp::LessThanEq: return ComparisonOp::GreaterThanEq;
    case ComparisonOp::GreaterThan: return ComparisonOp::LessThan;
    case ComparisonOp::GreaterThanEq: return ComparisonOp::LessThanEq;
    default: return op;
  }
}

bool has_shortest_path_assignment(const MatchClause& m) {
  return std::any_of(m.path_assignments.begin(), m.path_assignments.end(),
                     [](const PathAssignment& a) { return a.is_shortest_path; });
}

bool PushdownSet::empty() const {
  return equalities.empty() && in_lists.empty() && bounds.empty() && variable_equalities.empty() &&
         node_property_equalities.empty() && string_matches.empty() && general.empty();
}

namespace {

// Walks the AND tree of one condition and offers each conjunct to take(). A conjunct is recorded
// in `out` after its key has been claimed in `keys`, so for n.a = 1 AND n.a = 2 the first is
// pushed and the second stays in the residual. It holds references to the context, keys and
// output, which must outlive it.
class PushdownSplitter {
 public:
  PushdownSplitter(const SplitContext& ctx, PushedKeys& keys, PushdownSet& out) : ctx_(ctx), keys_(keys), out_(out) {}

  // The residual of `p`: none when all of it was taken.
  std::optional<Predicate> split(const Predicate& p) {
    // The left side goes first, so when two conjuncts want the same key the left one wins. The AND
    // is rebuilt only if both sides leave something; otherwise the single remainder is returned
    // without a wrapper.
    if (const auto* a = p.as<P::And>()) {
      std::optional<Predicate> left = split(*a->left);
      std::optional<Predicate> right = split(*a->right);
      if (left && right) return Predicate(P::And{Box<Predicate>(std::move(*left)), Box<Predicate>(std::move(*right))});
      if (left) return left;
      return right;
    }
    if (take(p)) {
      // The text tests and IN over a list value also stay in the WHERE.
      if (p.as<P::StartsWith>() || p.as<P::EndsWith>() || p.as<P::Contains>()) return p;
      // kept_ is emptied as it is returned. Otherwise what one conjunct left behind would be
      // returned again for a later conjunct that was taken in full.
      if (kept_) return std::exchange(kept_, std::nullopt);
      return std::nullopt;
    }
    return p;
  }

 private:
  // Whether `p` was pushed (its key claimed and its entry recorded).
  bool take(const Predicate& p) {
    if (const auto* c = p.as<P::Comparison>()) return pushdown_plain_comparison(*c) && comparison(*c);
    if (const auto* o = p.as<P::Or>()) return null_or(*o);
    if (const auto* in = p.as<P::In>()) return in_list(*in);
    if (const auto* in = p.as<P::InExpression>()) return in_expression(*in);
    if (const auto* s = p.as<P::StartsWith>()) return text(*s->expr, *s->pattern, PushdownSet::TextKind::StartsWith);
    if (const auto* s = p.as<P::EndsWith>()) return text(*s->expr, *s->pattern, PushdownSet::TextKind::EndsWith);
    if (const auto* s = p.as<P::Contains>()) return text(*s->expr, *s->pattern, PushdownSet::TextKind::Contains);
    return false;
  }

  // Returns the access if it reads a property of a variable bound in this MATCH and the key may be
  // tested in a pattern, else null. Without a graph the check of the key is skipped.
  const E::PropertyAccess* tested(const Expression& e) const {
    const auto* access = e.as<E::PropertyAccess>();
    if (access == nullptr || !ctx_.pattern_variables.contains(access->variable)) return nullptr;
    if (ctx_.graph == nullptr) return access;
    // Asked once per property: the answer walks the graph's node types.
    auto [it, fresh] = pushable_keys_.try_emplace(access->property, false);
    if (fresh) it->second = node_key_pushable(*ctx_.graph, access->property);
    return it->second ? access : nullptr;
  }

  // A null constant is refused as well as an unknown one, so a comparison with null stays in the
  // WHERE.
  std::optional<Value> constant(const Expression& e) const {
    auto v = constant_value(e, *ctx_.params);
    if (!v || v->is_null()) return std::nullopt;
    return v;
  }

  // Takes the whole key. It fails if any entry exists, even one with a single bound, because an
  // equality or a general test cannot share its place with a range. After n.a > 1 has been taken,
  // n.a = 5 therefore stays in the WHERE.
  bool claim(const std::string& variable, const std::string& property) {
    auto [it, fresh] = keys_.try_emplace(std::pair{variable, property});
    if (!fresh) return false;
    it->second.taken = true;
    return true;
  }

  // Takes one side of the key, so a lower and an upper bound can both be pushed and later join as
  // a range. For n.a > 1 AND n.a > 3 AND n.a < 9 the first and third are taken and n.a > 3 stays
  // behind. A key taken whole refuses both sides.
  bool claim_bound(const std::string& variable, const std::string& property, ComparisonOp op) {
    PushedKeyState& state = keys_[std::pair{variable, property}];
    bool& side = pushdown_lower_bound(op) ? state.lower : state.upper;
    if (state.taken || side) return false;
    side = true;
    return true;
  }

  bool comparison(const P::Comparison& c) {
    // Equality is tried in both directions, so 5 = n.a is handled as n.a = 5. A failed attempt
    // claims nothing, which leaves the second attempt free to claim.
    if (c.op == ComparisonOp::Equals) return equality(*c.left, *c.right) || equality(*c.right, *c.left);
    if (!pushdown_range_op(c.op)) return false;
    // For 18 <= n.age the first attempt fails because n.age is not a constant. The second sees
    // n.age >= 18 through the mirrored operator.
    return bound(*c.left, c.op, *c.right) || bound(*c.right, mirrored_comparison(c.op), *c.left);
  }

  // side = other, tried in the order constant, node property, variable.
  bool equality(const Expression& side, const Expression& other) {
    // id(n) is not a property access, so it is recognised here and recorded under the key "id".
    // This makes id(n) = 3 and n.id = 3 compete for one claim.
    if (const E::Variable* v = pushdown_variable_call(side, "id"); v && ctx_.pattern_variables.contains(v->name)) {
      if (auto value = constant(other)) {
        if (!claim(v->name, "id")) return false;
        out_.equalities.push_back({v->name, "id", std::move(*value)});
        return true;
      }
      // id(n) = x with x a value of an earlier clause: the node is looked
      // up by id for each row, as for MATCH (n {id: x}).
      const auto* x = other.as<E::Variable>();
      if (x == nullptr || !ctx_.earlier_scalars.contains(x->name) || ctx_.earlier_nodes.contains(x->name) ||
          ctx_.pattern_variables.contains(x->name) || !claim(v->name, "id"))
        return false;
      out_.variable_equalities.push_back({v->name, "id", x->name});
      return true;
    }
    const E::PropertyAccess* access = tested(side);
    if (access == nullptr) return false;
    if (auto value = constant(other)) {
      if (!claim(access->variable, access->property)) return false;
      out_.equalities.push_back({access->variable, access->property, std::move(*value)});
      return true;
    }
    if (const auto* w = other.as<E::PropertyAccess>()) {
      // The other node must come from an earlier clause, since its property has to be known before
      // this match runs. A name that an earlier clause also introduced as a scalar is refused,
      // because the name alone does not tell which of the two it means here.
      if (w->variable == access->variable || !ctx_.earlier_nodes.contains(w->variable) ||
          ctx_.earlier_scalars.contains(w->variable) || ctx_.pattern_variables.contains(w->variable))
        return false;
      if (!claim(access->variable, access->property)) return false;
      out_.node_property_equalities.push_back({access->variable, access->property, w->variable, w->property});
      return true;
    }
    if (const auto* x = other.as<E::Variable>()) {
      // The mirror of the check above: the name must be known as a value and not also as a node,
      // earlier or in this MATCH.
      if (!ctx_.earlier_scalars.contains(x->name) || ctx_.earlier_nodes.contains(x->name) ||
          ctx_.pattern_variables.contains(x->name))
        return false;
      if (!claim(access->variable, access->property)) return false;
      out_.variable_equalities.push_back({access->variable, access->property, x->name});
      return true;
    }
    return false;
  }

  // side op other, with side the tested property or coalesce(v.p, d).
  bool bound(const Expression& side, ComparisonOp op, const Expression& other) {
    // The limit is fetched before the tested side is looked at, since the plain and the coalesce
    // form both need a constant.
    auto value = constant(other);
    if (!value) return false;
    if (const E::PropertyAccess* access = tested(side)) {
      if (!claim_bound(access->variable, access->property, op)) return false;
      out_.bounds.push_back({access->variable, access->property, op, std::move(*value)});
      return true;
    }
    auto co = coalesce_property_default(side);
    if (!co) return false;
    // A stand-alone access lets tested() apply its variable and key checks to the coalesce form
    // too. Its result is compared with null and then dropped, because it points into a temporary.
    E::PropertyAccess probe{co->variable, co->property};
    if (tested(Expression(probe)) == nullptr) return false;
    // Whether nodes without the property pass depends on the default alone. For coalesce(n.p, 5) >
    // 3 the default gives 5 > 3, so they pass; for coalesce(n.p, 1) > 3 they do not.
    auto nulls_pass = fold_constant_comparison(*co->fallback, op, *value, *ctx_.params);
    if (!nulls_pass) return false;
    // Here missing properties fail, whether the default compares as false or as unknown, and the
    // condition equals the plain bound n.p > 3. It can then still pair with a bound on the other
    // side.
    if (*nulls_pass != Tri::True) {
      if (!claim_bound(co->variable, co->property, op)) return false;
      out_.bounds.push_back({co->variable, co->property, op, std::move(*value)});
      return true;
    }
    // Here missing properties pass, so the test becomes null-or-bound. That form cannot be merged
    // into a range, which is why it claims the whole key and not one side.
    if (!claim(co->variable, co->property)) return false;
    out_.general.push_back(
        {co->variable, co->property,
         PropertyPredicate::NullOr{Box<PropertyPredicate>(pushdown_bound_test(op, std::move(*value)))}});
    return true;
  }

  // v.p IS NULL OR v.p op c, either order.
  bool null_or(const P::Or& o) {
    // `attempt` takes its first argument as the IS NULL half and is run in both orders. Both
    // halves must name the same variable and property: n.a IS NULL OR n.b > 3 is not taken.
    auto attempt = [&](const Predicate& is_null, const Predicate& test) {
      const auto* n = is_null.as<P::IsNull>();
      const auto* c = test.as<P::Comparison>();
      if (n == nullptr || c == nullptr || !pushdown_plain_comparison(*c) || !pushdown_range_op(c->op)) return false;
      const E::PropertyAccess* access = tested(*n->expr);
      if (access == nullptr) return false;
      auto same = [&](const Expression& e) {
        const auto* a = e.as<E::PropertyAccess>();
        return a && a->variable == access->variable && a->property == access->property;
      };
      ComparisonOp op = c->op;
      std::optional<Value> value;
      if (same(*c->left)) {
        value = constant(*c->right);
      } else if (same(*c->right)) {
        value = constant(*c->left);
        // In n.p IS NULL OR 3 < n.p the property is on the right, so the operator is turned to n.p
        // > 3 before the bound is built.
        op = mirrored_comparison(op);
      }
      if (!value || !claim(access->variable, access->property)) return false;
      out_.general.push_back(
          {access->variable, access->property,
           PropertyPredicate::NullOr{Box<PropertyPredicate>(pushdown_bound_test(op, std::move(*value)))}});
      return true;
    };
    return attempt(*o.left, *o.right) || attempt(*o.right, *o.left);
  }

  // All items must be literals. One parameter or expression in the list leaves the entire IN in
  // the WHERE, and the claim comes last so that such a list does not block the key for a later
  // conjunct.
  bool in_list(const P::In& in) {
    const E::PropertyAccess* access = tested(*in.expr);
    if (access == nullptr) return false;
    std::vector<Value> values;
    for (const Expression& item : in.list) {
      const auto* lit = item.as<E::Literal>();
      if (lit == nullptr) return false;
      values.push_back(lit->value);
    }
    if (!claim(access->variable, access->property)) return false;
    out_.in_lists.push_back({access->variable, access->property, std::move(values)});
    return true;
  }

  // Handles a list that is one value, such as a bound parameter. The list goes into the pattern,
  // and the WHERE keeps an equivalent test against a ready-made set, so the right side is not
  // converted again.
  bool in_expression(const P::InExpression& in) {
    const E::PropertyAccess* access = tested(*in.expr);
    if (access == nullptr) return false;
    auto list = constant(*in.list_expr);
    if (!list) return false;
    auto items = exec::coerce_to_owned_list(*list, "IN");
    if (!items.ok() || !*items) return false;
    if (!claim(access->variable, access->property)) return false;
    // The values are copied here because the next line moves them out of `items`; the two lines
    // cannot change places.
    out_.in_lists.push_back({access->variable, access->property, **items});
    kept_ = Predicate(P::InLiteralSet{in.expr, exec::build_membership_set(std::move(**items))});
    return true;
  }

  bool text(const Expression& expr, const Expression& pattern, PushdownSet::TextKind kind) {
    const E::PropertyAccess* access = tested(expr);
    if (access == nullptr) return false;
    auto value = constant(pattern);
    const std::string* s = value ? value->as_string() : nullptr;
    // An empty text or a constant that is not a string is not pushed. The claim is last in the
    // chain, so a refused pattern leaves the key free.
    if (s == nullptr || s->empty() || !claim(access->variable, access->property)) return false;
    out_.string_matches.push_back({access->variable, access->property, kind, *s});
    return true;
  }

  const SplitContext& ctx_;
  PushedKeys& keys_;
  PushdownSet& out_;
  std::optional<Predicate> kept_;  // what a taken conjunct leaves behind in the WHERE
  // Mutable because tested() is const yet fills this cache.
  mutable absl::flat_hash_map<std::string, bool> pushable_keys_;
};

// Returns the first node with this name. A variable that occurs several times gets its tests at
// that one place, and where_covered_by_patterns relies on the same choice when it compares
// position by position.
NodePattern* pushdown_node_of(std::vector<Pattern>& patterns, const std::string& variable) {
  for (Pattern& p : patterns)
    for (PatternElement& el : p.elements)
      if (NodePattern* n = el.node(); n && n->variable == variable) return n;
  return nullptr;
}

// Inserts under a free key; false when the key is held.
bool pushdown_write(std::vector<Pattern>& patterns, const std::string& variable, const std::string& property,
                    PropertyPredicate test) {
  NodePattern* n = pushdown_node_of(patterns, variable);
  if (n == nullptr) return false;
  if (!n->properties) n->properties.emplace();
  return n->properties->try_emplace(property, std::move(test)).second;
}

// Writes a bound or merges it with one already there. For n.age > 18 AND n.age <= 65 the first
// call stores GreaterThan 18, and the second finds it and stores a Range with 18 exclusive and 65
// inclusive.
bool pushdown_write_bound(std::vector<Pattern>& patterns, const PushdownSet::Bound& b) {
  NodePattern* n = pushdown_node_of(patterns, b.variable);
  if (n == nullptr) return false;
  if (!n->properties) n->properties.emplace();
  auto it = n->properties->find(b.property);
  if (it == n->properties->end()) {
    n->properties->emplace(b.property, pushdown_bound_test(b.op, b.value));
    return true;
  }
  // One bound of the other side already written: the two become a range.
  PropertyPredicate& held = it->second;
  const Value* lower = nullptr;
  const Value* upper = nullptr;
  bool lower_inclusive = false, upper_inclusive = false;
  if (const auto* g = held.as<PropertyPredicate::GreaterThan>()) {
    lower = &g->value;
  } else if (const auto* g = held.as<PropertyPredicate::GreaterOrEqual>()) {
    lower = &g->value;
    lower_inclusive = true;
  } else if (const auto* l = held.as<PropertyPredicate::LessThan>()) {
    upper = &l->value;
  } else if (const auto* l = held.as<PropertyPredicate::LessOrEqual>()) {
    upper = &l->value;
    upper_inclusive = true;
  } else {
    return false;
  }
  // True when both bounds lie on the same side, such as two lower ones. A Range has one place per
  // side, so the new bound is refused and the held test stays as it was.
  if ((lower != nullptr) == pushdown_lower_bound(b.op)) return false;
  PropertyPredicate::Range range;
  if (lower != nullptr) {
    range.lower = *lower;
    range.lower_inclusive = lower_inclusive;
    range.upper = b.value;
    range.upper_inclusive = b.op == ComparisonOp::LessThanEq;
  } else {
    range.lower = b.value;
    range.lower_inclusive = b.op == ComparisonOp::GreaterThanEq;
    range.upper = *upper;
    range.upper_inclusive = upper_inclusive;
  }
  // Must come last: `lower` and `upper` point into `held`, so their values have to be copied into
  // the range before it is overwritten.
  held = std::move(range);
  return true;
}

PropertyPredicate pushdown_text_test(PushdownSet::TextKind kind, const std::string& text) {
  switch (kind) {
    case PushdownSet::TextKind::StartsWith: return PropertyPredicate::StartsWith{text};
    case PushdownSet::TextKind::Contains: return PropertyPredicate::Contains{text};
    case PushdownSet::TextKind::EndsWith: break;
  }
  return PropertyPredicate::EndsWith{text};
}

}  // namespace

// Splits `where` without changing it. `keys` must already mark what the patterns hold, and it is
// updated with each claim. An empty residual means the pushed set expresses the whole condition.
SplitResult split_where_for_pushdown(const Predicate& where, const SplitContext& ctx, PushedKeys& keys) {
  SplitResult out;
  PushdownSplitter splitter(ctx, keys, out.pushed);
  out.residual = splitter.split(where);
  return out;
}

namespace {

// Compares two tests by form and value, not by meaning. The index check comes first and makes the
// unchecked as<>() calls on `b` valid. Lists must agree item by item in order, so sets with the
// same members in another order count as different, which errs towards keeping the WHERE.
bool same_property_test(const PropertyPredicate& a, const PropertyPredicate& b) {
  using PP = PropertyPredicate;
  if (a.data.index() != b.data.index()) return false;
  if (const auto* x = a.as<PP::Equals>()) return x->value == b.as<PP::Equals>()->value;
  if (const auto* x = a.as<PP::In>()) {
    const MembershipSet& y = b.as<PP::In>()->set;
    if (x->set.values.size() != y.values.size() || x->set.has_null != y.has_null) return false;
    for (std::size_t i = 0; i < y.values.size(); ++i)
      if (!(x->set.values[i] == y.values[i])) return false;
    return true;
  }
  if (const auto* x = a.as<PP::GreaterThan>()) return x->value == b.as<PP::GreaterThan>()->value;
  if (const auto* x = a.as<PP::GreaterOrEqual>()) return x->value == b.as<PP::GreaterOrEqual>()->value;
  if (const auto* x = a.as<PP::LessThan>()) return x->value == b.as<PP::LessThan>()->value;
  if (const auto* x = a.as<PP::LessOrEqual>()) return x->value == b.as<PP::LessOrEqual>()->value;
  if (const auto* x = a.as<PP::Range>()) {
    const auto* y = b.as<PP::Range>();
    return x->lower == y->lower && x->upper == y->upper && x->lower_inclusive == y->lower_inclusive &&
           x->upper_inclusive == y->upper_inclusive;
  }
  if (const auto* x = a.as<PP::NullOr>()) return same_property_test(*x->inner, *b.as<PP::NullOr>()->inner);
  return false;  // parameters, variables, expressions and text tests are never taken as the same
}

}  // namespace

// Tells whether the first `count` patterns already test everything `where` asks. With MATCH (n
// {age: 30}) and WHERE n.age = 30, the rebuilt copy holds Equals 30 at the same node as the
// original, so the answer is true. Extra tests in the patterns do no harm; a missing or different
// one gives false.
bool where_covered_by_patterns(const Predicate& where, const std::vector<Pattern>& patterns, std::size_t count,
                               const ParamMap& params, const PlannerGraphView* graph) {
  if (predicate_may_fail(where, params)) return false;
  SplitContext ctx;
  for (const Pattern& p : patterns)
    for (const PatternElement& el : p.elements)
      if (const NodePattern* n = el.node(); n && n->variable) ctx.pattern_variables.insert(*n->variable);
  ctx.params = &params;
  ctx.graph = graph;
  // Starts empty, unlike in push_where_into_match: the inline keys are what the split should
  // arrive at, so they must not block it.
  PushedKeys keys;
  SplitResult split = split_where_for_pushdown(where, ctx, keys);
  // Any residual means that part of the condition is not expressed by patterns. Text tests and IN
  // over a list value leave one by design, so a condition with either is not reported as covered.
  if (split.residual || split.pushed.empty()) return false;
  std::vector<Pattern> copy = patterns;
  // Clears the node properties of the copy, so that what it holds afterwards comes from the WHERE
  // alone and no old test occupies a key.
  for (Pattern& p : copy)
    for (PatternElement& el : p.elements)
      if (NodePattern* n = el.node()) n->properties.reset();
  if (!apply_pushdown_to_patterns(split.pushed, copy)) return false;
  const std::size_t judged = std::min(count, patterns.size());
  for (std::size_t i = 0; i < judged; ++i)
    for (std::size_t e = 0; e < patterns[i].elements.size(); ++e) {
      const NodePattern* held = patterns[i].elements[e].node();
      const NodePattern* written = copy[i].elements[e].node();
      if (held == nullptr || written == nullptr || !written->properties) continue;
      for (const auto& [property, test] : *written->properties) {
        if (!held->properties) return false;
        auto it = held->properties->find(property);
        if (it == held->properties->end() || !same_property_test(it->second, test)) return false;
      }
    }
  // What the WHERE wrote into patterns past the judged ones is not covered.
  for (std::size_t i = judged; i < copy.size(); ++i)
    for (const PatternElement& el : copy[i].elements)
      if (const NodePattern* n = el.node(); n && n->properties && !n->properties->empty()) return false;
  return true;
}

// Returns true only if every entry was written. The &= form does not stop at a failure, so on
// false some tests may be in place already; the caller must then keep the full WHERE, which stays
// correct because the written tests merely repeat parts of it.
bool apply_pushdown_to_patterns(const PushdownSet& set, std::vector<Pattern>& patterns) {
  bool all = true;
  for (const auto& e : set.equalities)
    all &= pushdown_write(patterns, e.variable, e.property, PropertyPredicate::Equals{e.value});
  for (const auto& e : set.in_lists)
    all &=
        pushdown_write(patterns, e.variable, e.property, PropertyPredicate::In{exec::build_membership_set(e.values)});
  for (const auto& e : set.bounds) all &= pushdown_write_bound(patterns, e);
  for (const auto& e : set.variable_equalities)
    all &= pushdown_write(patterns, e.variable, e.property, PropertyPredicate::EqualsVar{e.other});
  for (const auto& e : set.node_property_equalities)
    all &=
        pushdown_write(patterns, e.variable, e.property, PropertyPredicate::EqualsNodeProp{e.other, e.other_property});
  for (const auto& e : set.string_matches)
    all &= pushdown_write(patterns, e.variable, e.property, pushdown_text_test(e.kind, e.text));
  for (const auto& e : set.general) all &= pushdown_write(patterns, e.variable, e.property, e.predicate);
  return all;
}

namespace {

void pushdown_node_variables(const MatchClause& m, std::set<std::string>& out) {
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements)
      if (const NodePattern* n = el.node(); n && n->variable) out.insert(*n->variable);
}

const MatchClause* pushdown_match_of(const Clause& c) {
  if (const auto* m = c.as<C::Match>()) return &m->clause;
  if (const auto* m = c.as<C::OptionalMatch>()) return &m->clause;
  return nullptr;
}

// Collects names that a clause introduces as values. A WITH item without an alias counts if it is
// a bare variable, so after MATCH (a) WITH a the name is both an earlier node and an earlier
// scalar, and equality() declines it.
void pushdown_scalar_names(const Clause& c, std::set<std::string>& out) {
  if (const auto* w = c.as<C::With>()) {
    for (const ReturnItem& item : w->clause.items) {
      if (item.alias)
        out.insert(*item.alias);
      else if (const auto* v = item.expression.as<E::Variable>())
        out.insert(v->name);
    }
  } else if (const auto* u = c.as<C::Unwind>()) {
    out.insert(u->clause.alias);
  } else if (const auto* l = c.as<C::LoadCsv>()) {
    out.insert(l->clause.variable);
  }
}

// Gathers what is known before clause `at`, which must be a MATCH or OPTIONAL MATCH because the
// result of pushdown_match_of is dereferenced unchecked.
SplitContext pushdown_split_context(const std::vector<Clause>& clauses, std::size_t at, const PassContext& ctx) {
  SplitContext out;
  pushdown_node_variables(*pushdown_match_of(clauses[at]), out.pattern_variables);
  for (std::size_t j = 0; j < at; ++j) {
    if (const MatchClause* m = pushdown_match_of(clauses[j])) pushdown_node_variables(*m, out.earlier_nodes);
    pushdown_scalar_names(clauses[j], out.earlier_scalars);
  }
  // A name bound again by this MATCH belongs to its pattern, so it must not also serve as an
  // already known node.
  for (const std::string& v : out.pattern_variables) out.earlier_nodes.erase(v);
  out.params = ctx.params;
  out.graph = ctx.graph;
  return out;
}

// Marks each inline property of a named node as taken. For MATCH (n {age: 30}) WHERE n.age > 18
// the bound then cannot be claimed and stays in the WHERE. Nodes without a variable are skipped,
// since no condition can refer to them.
PushedKeys pushdown_inline_keys(const std::vector<Pattern>& patterns) {
  PushedKeys keys;
  for (const Pattern& p : patterns)
    for (const PatternElement& el : p.elements) {
      const NodePattern* n = el.node();
      if (n == nullptr || !n->variable || !n->properties) continue;
      for (const auto& [name, test] : *n->properties) keys[std::pair{*n->variable, name}].taken = true;
    }
  return keys;
}

}  // namespace

// Handles each MATCH with its own key map and context. The WHERE is replaced only when all writes
// succeeded and something is left over; with no residual the clause stays as it was, and its test
// is then repeated on rows that already pass.
void push_where_into_match(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    MatchClause* m = nullptr;
    const bool optional = clauses[i].as<C::OptionalMatch>() != nullptr;
    if (auto* mm = clauses[i].as<C::Match>()) m = &mm->clause;
    if (auto* om = clauses[i].as<C::OptionalMatch>()) m = &om->clause;
    // A MATCH that assigns a shortest path is left alone together with its condition.
    if (m == nullptr || has_shortest_path_assignment(*m)) continue;
    // OPTIONAL MATCH ... WHERE: the condition filters the match itself.
    if (optional && m->where_clause) {
      const Predicate& where = m->where_clause->predicate;
      if (predicate_may_fail(where, *ctx.params)) continue;
      PushedKeys keys = pushdown_inline_keys(m->patterns);
      SplitResult split = split_where_for_pushdown(where, pushdown_split_context(clauses, i, ctx), keys);
      if (split.pushed.empty()) continue;
      // `where` refers to the predicate being replaced, so this assignment must follow the split
      // and the writes that used it.
      if (apply_pushdown_to_patterns(split.pushed, m->patterns) && split.residual)
        m->where_clause->predicate = std::move(*split.residual);
      continue;
    }
    if (i + 1 >= clauses.size()) continue;
    auto* where = clauses[i + 1].as<C::Where>();
    if (where == nullptr || predicate_may_fail(where->clause.predicate, *ctx.params)) continue;
    PushedKeys keys = pushdown_inline_keys(m->patterns);
    SplitResult split =
        split_where_for_pushdown(where->clause.predicate, pushdown_split_context(clauses, i, ctx), keys);
    if (split.pushed.empty()) continue;
    if (optional) {
      // A WHERE after an OPTIONAL MATCH filters its rows, the row of nulls
      // included: the match may be narrowed by what a null row fails anyway,
      // but the WHERE stays whole.
      if (!split.pushed.general.empty()) continue;
      apply_pushdown_to_patterns(split.pushed, m->patterns);
      continue;
    }
    if (apply_pushdown_to_patterns(split.pushed, m->patterns) && split.residual)
      where->clause.predicate = std::move(*split.residual);
  }
}

namespace {

// OR chains are regrouped only where no disjunct can fail, so that the
// regrouping cannot change which disjunct raises an error first.
Predicate fold_or_chains_safely(const Predicate& p, const ParamMap& params) {
  // Descends through AND and NOT and rebuilds them around the folded parts. Any other predicate,
  // including an OR that may fail, is returned unchanged with everything beneath it.
  if (const auto* a = p.as<P::And>())
    return Predicate(P::And{Box<Predicate>(fold_or_chains_safely(*a->left, params)),
                            Box<Predicate>(fold_or_chains_safely(*a->right, params))});
  if (const auto* n = p.as<P::Not>())
    return Predicate(P::Not{Box<Predicate>(fold_or_chains_safely(*n->operand, params))});
  if (p.as<P::Or>() && !predicate_may_fail(p, params)) return exec::fold_or_to_in_predicate(p);
  return p;
}

}  // namespace

// Covers the condition attached to a MATCH or OPTIONAL MATCH as well as separate WHERE and FILTER
// clauses. The inner optional is tested before it is read, since a match need not have a condition
// of its own.
void fold_or_to_in(CypherQuery& query, const PassContext& ctx) {
  for (Clause& c : query.clauses) {
    std::optional<WhereClause>* own = nullptr;
    if (auto* m = c.as<C::Match>()) own = &m->clause.where_clause;
    if (auto* m = c.as<C::OptionalMatch>()) own = &m->clause.where_clause;
    if (own != nullptr && *own) (*own)->predicate = fold_or_chains_safely((*own)->predicate, *ctx.params);
    if (auto* w = c.as<C::Where>()) w->clause.predicate = fold_or_chains_safely(w->clause.predicate, *ctx.params);
    if (auto* f = c.as<C::Filter>()) f->clause.predicate = fold_or_chains_safely(f->clause.predicate, *ctx.params);
  }
}

}  // namespace tessel::cypher
