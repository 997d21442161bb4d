/*
 * Finds equalities between elementId of a variable and a constant in a WHERE directly after a
 * MATCH, and records them as node anchors on that MATCH. anchor_element_id works out which node
 * variables the MATCH binds for the first time, collect_element_id_anchors searches the predicate
 * for them, and element_id_value turns the constant into a slot number. The set of bound names
 * grows from clause to clause, so the walk must follow clause order.
 */
#include "graph/languages/cypher/planner/element_id_anchors.h"

#include <algorithm>
#include <limits>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher {
namespace {

using E = Expression;
using P = Predicate;
using C = Clause;

// Tests one orientation only, with the function call on `side`; the caller swaps the operands to
// cover `42 = elementId(n)`. Anchors store 32-bit slots, so a larger constant gives no anchor
// instead of being cut down to a wrong slot.
std::optional<NodeAnchor> element_id_equality(const Expression& side, const Expression& other,
                                              const std::set<std::string>& node_variables, const ParamMap& params) {
  const auto* f = side.as<E::FunctionCall>();
  if (f == nullptr || f->args.empty() || !iequals_ascii(f->name, "elementid")) return std::nullopt;
  const auto* v = f->args[0].as<E::Variable>();
  if (v == nullptr || !node_variables.contains(v->name)) return std::nullopt;
  auto slot = element_id_value(other, params);
  if (!slot || *slot > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return NodeAnchor{v->name, static_cast<std::uint32_t>(*slot)};
}

}  // namespace

std::optional<std::uint64_t> element_id_value(const Expression& e, const ParamMap& params) {
  auto value = constant_value(e, params);
  if (!value) return std::nullopt;
  if (const std::int64_t* i = value->as_int()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  const std::string* s = value->as_string();
  if (s == nullptr) return std::nullopt;
  std::string_view digits = *s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 passes, because its last digit 5
    // leaves the limit at exactly 1844674407370955161, while a last digit of 6 lowers the limit by
    // one and is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

void collect_element_id_anchors(const Predicate& p, const std::set<std::string>& node_variables, const ParamMap& params,
                                std::vector<NodeAnchor>& anchors) {
  // Only AND is descended, since both of its sides must hold for a row to pass. An equality under
  // OR does not bind the variable to one node and yields no anchor.
  if (const auto* a = p.as<P::And>()) {
    collect_element_id_anchors(*a->left, node_variables, params, anchors);
    collect_element_id_anchors(*a->right, node_variables, params, anchors);
    return;
  }
  const auto* c = p.as<P::Comparison>();
  if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) return;
  auto anchor = element_id_equality(*c->left, *c->right, node_variables, params);
  if (!anchor) anchor = element_id_equality(*c->right, *c->left, node_variables, params);
  if (!anchor) return;
  // The first anchor of a variable wins. For elementId(n) = 3 AND elementId(n) = 5 the anchor is
  // 3, and the second equality is left to the WHERE.
  for (const NodeAnchor& held : anchors)
    if (held.first == anchor->first) return;
  anchors.push_back(std::move(*anchor));
}

void anchor_element_id(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  exec::NameSet bound_before(ctx.outer_variables.begin(), ctx.outer_variables.end());
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    auto* m = clauses[i].as<C::Match>();
    const auto* where = i + 1 < clauses.size() ? clauses[i + 1].as<C::Where>() : nullptr;
    if (m != nullptr && where != nullptr && !has_shortest_path_assignment(m->clause) &&
        !predicate_may_fail(where->clause.predicate, *ctx.params)) {
      // A variable the rows already bind keeps its own node.
      std::set<std::string> fresh;
      for (const Pattern& p : m->clause.patterns)
        for (const PatternElement& el : p.elements)
          if (const NodePattern* n = el.node(); n && n->variable && !bound_before.contains(*n->variable))
            fresh.insert(*n->variable);
      std::vector<NodeAnchor>& anchors = m->clause.node_anchors;
      std::vector<NodeAnchor> found;
      collect_element_id_anchors(where->clause.predicate, fresh, *ctx.params, found);
      for (NodeAnchor& a : found)
        if (std::none_of(anchors.begin(), anchors.end(), [&](const NodeAnchor& held) { return held.first == a.first; }))
          anchors.push_back(std::move(a));
    }
    // Runs after the clause has been examined, and for each clause whether or not it was anchored.
    // Done earlier, it would count the MATCH's own variables as already bound and leave nothing to
    // anchor.
    exec::collect_clause_defined_variables(clauses[i], bound_before);
  }
}

}  // namespace tessel::cypher
