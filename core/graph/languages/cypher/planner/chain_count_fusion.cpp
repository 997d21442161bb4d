#include "graph/languages/cypher/planner/chain_count_fusion.h"

#include <optional>
#include <set>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;

bool reads_a_row(const std::optional<PropertyMap>& props) {
  if (!props) return false;
  for (const auto& [name, pred] : *props)
    if (pred.kind() >= 2 && pred.kind() <= 4) return true;  // EqualsVar, EqualsNodeProp, EqualsExpr
  return false;
}

// count(*) or count(v) (not DISTINCT): the variable, or "" for the star.
std::optional<std::string> counted(const ReturnItem& item, bool distinct) {
  const auto* f = item.expression.as<E::FunctionCall>();
  if (!f || !iequals_ascii(f->name, "count") || f->distinct != distinct || f->args.size() != 1) return std::nullopt;
  if (f->args[0].kind() == ExprKind::Star) return distinct ? std::nullopt : std::optional<std::string>("");
  if (const auto* v = f->args[0].as<E::Variable>()) return v->name;
  return std::nullopt;
}

// The element position the variable names in the pattern.
std::optional<std::size_t> position_of(const std::vector<PatternElement>& elements, const std::string& var) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::optional<std::string>& v =
        elements[i].is_node() ? elements[i].node()->variable : elements[i].edge()->variable;
    if (v == var) return i;
  }
  return std::nullopt;
}

// Every relationship has exactly one written type and no two share one: a
// relationship can then stand at one hop only, so counting per hop is exact.
bool distinct_single_types(const std::vector<PatternElement>& elements) {
  std::set<std::string> seen;
  for (const PatternElement& el : elements) {
    const EdgePattern* e = el.edge();
    if (e == nullptr) continue;
    if (!e->connection_type || (e->connection_types && e->connection_types->size() > 1)) return false;
    if (!seen.insert(*e->connection_type).second) return false;
  }
  return true;
}

bool all_typed(const std::vector<PatternElement>& elements) {
  for (const PatternElement& el : elements)
    if (const EdgePattern* e = el.edge(); e && !e->connection_type && !e->connection_types) return false;
  return true;
}

// The clauses after the RETURN: only ORDER BY (by a key or count column),
// SKIP and LIMIT.
bool tail_orders_by_columns(const std::vector<Clause>& clauses, const std::string& key, const std::string& count) {
  for (std::size_t i = 2; i < clauses.size(); ++i) {
    if (clauses[i].as<C::Skip>() || clauses[i].as<C::Limit>()) continue;
    const auto* o = clauses[i].as<C::OrderBy>();
    if (!o) return false;
    for (const OrderItem& item : o->clause.items) {
      const Expression& e = *item.expression;
      std::string text;
      if (const auto* v = e.as<E::Variable>())
        text = v->name;
      else if (e.as<E::PropertyAccess>())
        text = format_expression(e);
      else
        return false;
      if (text != key && text != count) return false;
    }
  }
  return true;
}

}  // namespace

bool chain_pattern_ok(const std::vector<PatternElement>& elements, std::size_t min_relationships) {
  if (elements.size() % 2 == 0 || elements.size() / 2 < min_relationships) return false;
  std::set<std::string> names;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const PatternElement& el = elements[i];
    if (el.is_node() != (i % 2 == 0)) return false;
    const std::optional<std::string>* var = nullptr;
    if (const NodePattern* n = el.node()) {
      if (!n->label_params.empty() || reads_a_row(n->properties)) return false;
      var = &n->variable;
    } else {
      const EdgePattern* e = el.edge();
      if (!e->type_params.empty() || e->var_length || e->edge_filter || reads_a_row(e->properties)) return false;
      var = &e->variable;
    }
    if (*var && !names.insert(**var).second) return false;
  }
  return true;
}

void fuse_chain_path_count(CypherQuery& query, const PassContext& ctx) {
  std::vector<Clause>& clauses = query.clauses;
  // A body that imports names may bind the chain's variables already.
  if (clauses.size() < 2 || !ctx.outer_variables.empty()) return;
  const auto* m = clauses[0].as<C::Match>();
  const auto* r = clauses[1].as<C::Return>();
  if (!m || !r || r->clause.distinct || r->clause.having) return;
  const MatchClause& match = m->clause;
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      !match.node_anchors.empty())
    return;
  const std::vector<PatternElement>& elements = match.patterns[0].elements;
  const std::vector<ReturnItem>& items = r->clause.items;
  const std::size_t path_minimum = ctx.guarded ? 2 : 3;

  std::optional<Clause> fused;
  if (items.size() == 2 && !match.distinct_node_hint) {
    for (std::size_t count_at : {std::size_t{1}, std::size_t{0}}) {
      const ReturnItem& count_item = items[count_at];
      const ReturnItem& key_item = items[1 - count_at];
      std::optional<std::string> path = counted(count_item, false);
      std::optional<std::string> distinct = path ? std::nullopt : counted(count_item, true);
      if (!path && !distinct) continue;
      const Expression& key = key_item.expression;
      const std::string* key_var = nullptr;
      if (const auto* v = key.as<E::Variable>()) key_var = &v->name;
      if (const auto* p = key.as<E::PropertyAccess>()) key_var = &p->variable;
      if (key_var == nullptr) continue;
      std::optional<std::size_t> key_at = position_of(elements, *key_var);
      if (!key_at || *key_at % 2 != 0) continue;
      std::optional<std::size_t> target;
      if (distinct) {
        target = position_of(elements, *distinct);
        if (!target) continue;
      } else if (!path->empty() && !position_of(elements, *path)) {
        continue;  // count(x) of a name the chain does not bind
      }
      if (!chain_pattern_ok(elements, distinct ? 2 : path_minimum) || !distinct_single_types(elements)) continue;
      const std::string key_alias = item_column_name(key_item);
      const std::string alias = item_column_name(count_item);
      if (!tail_orders_by_columns(clauses, key_alias, alias)) continue;
      ChainGroupKey group{*key_at, key, key_alias, count_at == 1};
      if (distinct)
        fused = Clause(C::FusedChainDistinctCount{match.patterns[0], *target, alias, std::move(group)});
      else
        fused = Clause(C::FusedChainGroupedPathCount{match.patterns[0], alias, std::move(group)});
      break;
    }
  } else if (items.size() == 1 && clauses.size() == 2) {
    const ReturnItem& item = items[0];
    if (std::optional<std::string> var = counted(item, true)) {
      std::optional<std::size_t> at = position_of(elements, *var);
      const bool hint_ok =
          !match.distinct_node_hint || (at && elements[*at].is_node() && match.distinct_node_hint->var == *var);
      if (at && hint_ok && chain_pattern_ok(elements, 2) && distinct_single_types(elements))
        fused = Clause(C::FusedChainDistinctCount{match.patterns[0], *at, item_column_name(item), std::nullopt});
    } else if (std::optional<std::string> path = counted(item, false); path && !match.distinct_node_hint) {
      const bool binds = path->empty() || position_of(elements, *path).has_value();
      if (binds && chain_pattern_ok(elements, path_minimum)) {
        if (all_typed(elements) && distinct_single_types(elements)) {
          fused = Clause(C::FusedChainPathCount{match.patterns[0], false, item_column_name(item)});
        } else if (elements.size() == 5 && elements[1].edge()->direction != Direction::Both &&
                   elements[3].edge()->direction != Direction::Both) {
          fused = Clause(C::FusedChainPathCount{match.patterns[0], true, item_column_name(item)});
        }
      }
    }
  }
  if (!fused) return;
  clauses.erase(clauses.begin(), clauses.begin() + 2);
  clauses.insert(clauses.begin(), std::move(*fused));
}

}  // namespace tessel::cypher
