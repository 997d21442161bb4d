/*
 * Moves tests on a single relationship from the WHERE right after a MATCH onto that relationship's
 * pattern element. extract_pushable_rel_predicates picks the relationships and hands the condition
 * from one to the next, so a later one sees just what earlier ones left. extract_rel_conjuncts
 * splits at the top-level ANDs, and convert_rel_predicate below it translates a conjunct as a
 * whole or not at all. The translation must keep unknown apart from false, because under NOT the
 * two give different answers. WHERE clauses with nothing left are erased once the walk is over.
 */
#include "graph/languages/cypher/planner/rel_predicate_pushdown.h"

#include <algorithm>

#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using E = Expression;
using P = Predicate;
using C = Clause;
using RF = EdgePredicate;
using exec::Tri;

// r.key answers these from the relationship itself when nothing is stored.
bool rel_key_pushable(const std::string& key) { return !exec::relationship_answers_key(key); }

// Returns a pointer into `e`, so the result lives no longer than the expression. Keys the
// relationship answers from itself are declined, since the WHERE would read its own id or type
// where a test of stored properties finds nothing.
const E::PropertyAccess* rel_property(const Expression& e, const std::string& rel) {
  const auto* access = e.as<E::PropertyAccess>();
  if (access == nullptr || access->variable != rel || !rel_key_pushable(access->property)) return nullptr;
  return access;
}

bool rel_type_call(const Expression& e, const std::string& rel) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->name != "type" || f->args.size() != 1) return false;
  const auto* v = f->args[0].as<E::Variable>();
  return v != nullptr && v->name == rel;
}

std::optional<EdgeCompareOp> rel_edge_op(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Equals: return EdgeCompareOp::Eq;
    case ComparisonOp::NotEquals: return EdgeCompareOp::Ne;
    case ComparisonOp::GreaterThan: return EdgeCompareOp::Gt;
    case ComparisonOp::GreaterThanEq: return EdgeCompareOp::Ge;
    case ComparisonOp::LessThan: return EdgeCompareOp::Lt;
    case ComparisonOp::LessThanEq: return EdgeCompareOp::Le;
    case ComparisonOp::RegexMatch: break;
  }
  return std::nullopt;
}

// Null is declined like a non-constant, so a comparison with null stays in the WHERE.
std::optional<Value> rel_constant(const Expression& e, const ParamMap& params) {
  auto v = constant_value(e, params);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

RF rel_type_in(std::vector<InternedKey> keys) { return RF::TypeIn{std::move(keys)}; }

// `left op right` with the relationship's side on the left.
std::optional<RF> convert_rel_comparison(const Expression& left, ComparisonOp op, const Expression& right,
                                         const std::string& rel, const ParamMap& params) {
  auto cmp = rel_edge_op(op);
  if (!cmp) return std::nullopt;
  if (const E::PropertyAccess* access = rel_property(left, rel)) {
    auto value = rel_constant(right, params);
    if (!value) return std::nullopt;
    return RF::Property{access->property, *cmp, std::move(*value)};
  }
  // Types are only tested for equality: `type(r) <> 'KNOWS'` becomes Not(TypeIn[KNOWS]), while
  // `type(r) > 'A'` falls through to the coalesce check.
  if (rel_type_call(left, rel) && (op == ComparisonOp::Equals || op == ComparisonOp::NotEquals)) {
    auto value = rel_constant(right, params);
    if (!value || value->as_string() == nullptr) return std::nullopt;
    RF test = rel_type_in({name_key(*value->as_string())});
    if (op == ComparisonOp::Equals) return test;
    return RF::Not{Box<RF>(std::move(test))};
  }
  // coalesce(r.p, d) op c: a missing or null property reads as d.
  auto co = coalesce_property_default(left);
  if (!co || co->variable != rel || !rel_key_pushable(co->property)) return std::nullopt;
  auto value = rel_constant(right, params);
  if (!value) return std::nullopt;
  auto nulls = fold_constant_comparison(*co->fallback, op, *value, params);
  if (!nulls) return std::nullopt;
  RF present = RF::Property{co->property, *cmp, *value};
  RF missing = RF::PropertyIsNull{co->property};
  // `nulls` is the answer a missing property must give. `coalesce(r.w, 5) > 3`: 5 > 3 is true, so
  // the filter is missing OR r.w > 3. `coalesce(r.w, 1) > 3`: 1 > 3 is false, so it is NOT missing
  // AND r.w > 3. The NOT missing part turns unknown into false for a missing r.w; under an outer
  // NOT that row must pass, and unknown would drop it.
  switch (*nulls) {
    case Tri::True: return RF::Or{{std::move(missing), std::move(present)}};
    case Tri::Unknown: return present;
    case Tri::False: break;
  }
  return RF::And{{RF::Not{Box<RF>(std::move(missing))}, std::move(present)}};
}

std::optional<RF> convert_rel_text(const Expression& expr, const Expression& pattern, EdgeCompareOp mode,
                                   const std::string& rel, const ParamMap& params) {
  const E::PropertyAccess* access = rel_property(expr, rel);
  if (access == nullptr) return std::nullopt;
  auto value = rel_constant(pattern, params);
  if (!value || value->as_string() == nullptr || value->as_string()->empty()) return std::nullopt;
  return RF::Property{access->property, mode, std::move(*value)};
}

// `type(r) IN ['A', 'B']` becomes one TypeIn with two keys. A single non-string element declines
// the whole list: with `['A', null]`, skipping the null would answer false for type B where the
// WHERE answers unknown.
std::optional<RF> convert_rel_type_list(const Expression& expr, const std::vector<Value>& values,
                                        const std::string& rel) {
  if (!rel_type_call(expr, rel)) return std::nullopt;
  std::vector<InternedKey> keys;
  for (const Value& v : values) {
    if (v.as_string() == nullptr) return std::nullopt;
    keys.push_back(name_key(*v.as_string()));
  }
  return rel_type_in(std::move(keys));
}

// Opens an operand that is already a K by one level, keeping the order: And[x, y] joined with z
// gives And[x, y, z]. An Or joined into an And stays a single item.
template <class K>
RF flatten_rel_filters(RF a, RF b) {
  std::vector<RF> items;
  auto add = [&](RF x) {
    if (auto* list = std::get_if<K>(&x.data)) {
      for (RF& item : list->items) items.push_back(std::move(item));
    } else {
      items.push_back(std::move(x));
    }
  };
  add(std::move(a));
  add(std::move(b));
  return K{std::move(items)};
}

}  // namespace

// is_truth_placeholder recognises this exact tree, two `true` literals under Equals, so the two
// functions must change together.
Predicate truth_placeholder() {
  return Predicate(P::Comparison{Box<Expression>(Expression(E::Literal{Value(true)})), ComparisonOp::Equals,
                                 Box<Expression>(Expression(E::Literal{Value(true)}))});
}

bool is_truth_placeholder(const Predicate& p) {
  const auto* c = p.as<P::Comparison>();
  if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) return false;
  auto is_true = [](const Expression& e) {
    const auto* lit = e.as<E::Literal>();
    const bool* b = lit ? lit->value.as_bool() : nullptr;
    return b != nullptr && *b;
  };
  return is_true(*c->left) && is_true(*c->right);
}

EdgePredicate filter_and(EdgePredicate a, EdgePredicate b) {
  if (std::holds_alternative<RF::True>(a.data)) return b;
  if (std::holds_alternative<RF::True>(b.data)) return a;
  if (std::holds_alternative<RF::False>(a.data) || std::holds_alternative<RF::False>(b.data)) return RF::False{};
  return flatten_rel_filters<RF::And>(std::move(a), std::move(b));
}

EdgePredicate filter_or(EdgePredicate a, EdgePredicate b) {
  if (std::holds_alternative<RF::False>(a.data)) return b;
  if (std::holds_alternative<RF::False>(b.data)) return a;
  if (std::holds_alternative<RF::True>(a.data) || std::holds_alternative<RF::True>(b.data)) return RF::True{};
  return flatten_rel_filters<RF::Or>(std::move(a), std::move(b));
}

// All or nothing, because the result may end up under NOT or OR, where a partly converted
// condition would accept or reject the wrong rows.
std::optional<EdgePredicate> convert_rel_predicate(const Predicate& p, const std::string& rel, const ParamMap& params) {
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      if (c.operand_of != BooleanOperand::None || c.op == ComparisonOp::RegexMatch) return std::nullopt;
      // The relationship may stand on either side: `2020 < r.since` fails as written and is
      // retried as `r.since > 2020`. Mirroring swaps the sides; it does not negate.
      if (auto f = convert_rel_comparison(*c.left, c.op, *c.right, rel, params)) return f;
      return convert_rel_comparison(*c.right, mirrored_comparison(c.op), *c.left, rel, params);
    }
    case PredKind::And: {
      auto l = convert_rel_predicate(*p.as<P::And>()->left, rel, params);
      auto r = l ? convert_rel_predicate(*p.as<P::And>()->right, rel, params) : std::nullopt;
      if (!r) return std::nullopt;
      return filter_and(std::move(*l), std::move(*r));
    }
    case PredKind::Or: {
      auto l = convert_rel_predicate(*p.as<P::Or>()->left, rel, params);
      // Both sides are needed: for `r.x > 1 OR a.y = 2`, pushing the left side alone would drop
      // rows that the right side accepts.
      auto r = l ? convert_rel_predicate(*p.as<P::Or>()->right, rel, params) : std::nullopt;
      if (!r) return std::nullopt;
      return filter_or(std::move(*l), std::move(*r));
    }
    case PredKind::Not: {
      auto inner = convert_rel_predicate(*p.as<P::Not>()->operand, rel, params);
      if (!inner) return std::nullopt;
      return RF::Not{Box<RF>(std::move(*inner))};
    }
    case PredKind::IsNull: {
      const E::PropertyAccess* access = rel_property(*p.as<P::IsNull>()->expr, rel);
      if (access == nullptr) return std::nullopt;
      return RF::PropertyIsNull{access->property};
    }
    case PredKind::IsNotNull: {
      const E::PropertyAccess* access = rel_property(*p.as<P::IsNotNull>()->expr, rel);
      if (access == nullptr) return std::nullopt;
      return RF::Not{Box<RF>(RF::PropertyIsNull{access->property})};
    }
    case PredKind::In: {
      const auto& in = *p.as<P::In>();
      std::vector<Value> values;
      for (const Expression& item : in.list) {
        const auto* lit = item.as<E::Literal>();
        if (lit == nullptr) return std::nullopt;
        values.push_back(lit->value);
      }
      return convert_rel_type_list(*in.expr, values, rel);
    }
    case PredKind::InLiteralSet: {
      const auto& in = *p.as<P::InLiteralSet>();
      return convert_rel_type_list(*in.expr, in.values.values, rel);
    }
    case PredKind::StartsWith: {
      const auto& s = *p.as<P::StartsWith>();
      return convert_rel_text(*s.expr, *s.pattern, EdgeCompareOp::StartsWith, rel, params);
    }
    case PredKind::Contains: {
      const auto& s = *p.as<P::Contains>();
      return convert_rel_text(*s.expr, *s.pattern, EdgeCompareOp::Contains, rel, params);
    }
    case PredKind::EndsWith: {
      const auto& s = *p.as<P::EndsWith>();
      return convert_rel_text(*s.expr, *s.pattern, EdgeCompareOp::EndsWith, rel, params);
    }
    default: return std::nullopt;
  }
}

RelConjuncts extract_rel_conjuncts(const Predicate& p, const std::string& rel, const ParamMap& params) {
  if (const auto* a = p.as<P::And>()) {
    RelConjuncts left = extract_rel_conjuncts(*a->left, rel, params);
    RelConjuncts right = extract_rel_conjuncts(*a->right, rel, params);
    RelConjuncts out{filter_and(std::move(left.filter), std::move(right.filter)), Predicate()};
    if (is_truth_placeholder(left.residual))
      out.residual = std::move(right.residual);
    else if (is_truth_placeholder(right.residual))
      out.residual = std::move(left.residual);
    else
      out.residual =
          Predicate(P::And{Box<Predicate>(std::move(left.residual)), Box<Predicate>(std::move(right.residual))});
    return out;
  }
  if (auto f = convert_rel_predicate(p, rel, params)) return RelConjuncts{std::move(*f), truth_placeholder()};
  return RelConjuncts{RF::True{}, p};
}

namespace {

// The single-hop named relationships of a clause, each named once in it and
// not bound before it.
std::vector<EdgePattern*> rel_pushable_relationships(MatchClause& m, const exec::NameSet& bound_before) {
  std::vector<EdgePattern*> out;
  // Repeated names are gathered over all patterns before any element is chosen; in a single pass,
  // the first of two `r` elements would be accepted before the second was seen.
  exec::NameSet seen, repeated;
  for (Pattern& p : m.patterns)
    for (PatternElement& el : p.elements)
      if (EdgePattern* e = el.edge(); e && e->variable && !seen.insert(*e->variable).second)
        repeated.insert(*e->variable);
  for (Pattern& p : m.patterns)
    for (std::size_t k = 1; k + 1 < p.elements.size(); ++k) {
      EdgePattern* e = p.elements[k].edge();
      if (e == nullptr || e->var_length || !e->variable || repeated.contains(*e->variable) ||
          bound_before.contains(*e->variable) || !p.elements[k - 1].is_node() || !p.elements[k + 1].is_node())
        continue;
      out.push_back(e);
    }
  return out;
}

}  // namespace

void extract_pushable_rel_predicates(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  exec::NameSet bound_before(ctx.outer_variables.begin(), ctx.outer_variables.end());
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    auto* m = clauses[i].as<C::Match>();
    auto* where = i + 1 < clauses.size() ? clauses[i + 1].as<C::Where>() : nullptr;
    // A WHERE that may fail stays whole: filtering relationships earlier changes which rows reach
    // the failing part, and so whether the error appears.
    if (m != nullptr && where != nullptr && !has_shortest_path_assignment(m->clause) &&
        !predicate_may_fail(where->clause.predicate, *ctx.params)) {
      // `current` carries the condition until it is stored back below. With `r.x > 1 AND s.y < 2`,
      // r takes the first conjunct and leaves `s.y < 2`; s takes that and leaves the placeholder,
      // which marks the WHERE for removal.
      Predicate current = std::move(where->clause.predicate);
      for (EdgePattern* e : rel_pushable_relationships(m->clause, bound_before)) {
        RelConjuncts split = extract_rel_conjuncts(current, *e->variable, *ctx.params);
        current = std::move(split.residual);
        if (std::holds_alternative<RF::True>(split.filter.data)) continue;
        // An element that already has a filter keeps its anchor and gains the new test by AND.
        if (e->edge_filter)
          e->edge_filter->predicate = filter_and(std::move(e->edge_filter->predicate), std::move(split.filter));
        else
          e->edge_filter = RelEdgeFilter{std::move(split.filter), FilterAnchor::Source};
      }
      where->clause.predicate = std::move(current);
    }
    // Runs after the clause is handled, because its own relationships must not count as bound
    // before it.
    exec::collect_clause_defined_variables(clauses[i], bound_before);
  }
  // Erasing waits until the walk ends, so the indexes and the MATCH, WHERE adjacency hold while it
  // runs.
  std::erase_if(clauses, [](const Clause& c) {
    const auto* w = c.as<C::Where>();
    return w != nullptr && is_truth_placeholder(w->clause.predicate);
  });
}

}  // namespace tessel::cypher
