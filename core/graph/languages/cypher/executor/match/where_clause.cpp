/*
 * Decides whether pattern matches agree with what a row already binds, and thins batches of rows
 * by a predicate or by index lookups. The matching half compares a candidate's bindings name by
 * name and lets next_consistent_match step through a list of candidates. The filtering half
 * collects literal equality and IN conjuncts, asks an index for the nodes of each, and drops rows
 * whose node is not among them; a conjunct that cannot be served this way is passed over. Both row
 * filters compact the vector in place and keep its order.
 */
#include "graph/languages/cypher/executor/match/where_clause.h"

#include <algorithm>

#include "datatypes/value_number.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// Reached for names the row does not bind as a node. An unbound name agrees with any node; a bound
// value agrees only if it is a reference to, or a value of, this same node.
bool node_consistent(const BindingRow& row, std::string_view name, NodeIdx node) {
  const Value* v = row_value(row, name);
  if (v == nullptr) return true;
  if (const auto* ref = std::get_if<NodeRef>(&v->data())) return ref->index == node;
  if (const NodeValue* n = v->as_node()) return n->id == node;
  return false;
}

// A relationship binding decides alone when there is one; otherwise a value of that name must be a
// relationship with the same id, and an unbound name agrees.
bool edge_consistent(const BindingRow& row, std::string_view name, EdgeIdx edge) {
  if (const RelationshipBinding* r = row_edge(row, name)) return r->edge == edge;
  const Value* v = row_value(row, name);
  if (v == nullptr) return true;
  const RelValue* rel = v->as_rel();
  return rel != nullptr && rel->id == edge;
}

// Hops are compared by edge and in order, so a bound path over edges 4, 7 rejects a candidate over
// 7, 4 at the first hop. The length check comes first because the loops index both sides by the
// candidate's hop count.
bool list_consistent(const BindingRow& row, std::string_view name, const std::vector<HopRecord>& hops) {
  if (const PathBinding* p = row_path(row, name)) {
    if (p->hops.size() != hops.size()) return false;
    for (std::size_t i = 0; i < hops.size(); ++i)
      if (p->hops[i].edge != hops[i].edge) return false;
    return true;
  }
  const Value* v = row_value(row, name);
  if (v == nullptr) return true;
  const ValueList* list = v->as_list();
  if (list == nullptr || list->size() != hops.size()) return false;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const RelValue* rel = (*list)[i].as_rel();
    if (rel == nullptr || rel->id != hops[i].edge) return false;
  }
  return true;
}

}  // namespace

bool binding_consistent(const BindingRow& row, const PatternMatch& candidate) {
  for (const auto& [name, b] : candidate.bindings) {
    if (is_anon_var_length_name(name)) continue;
    // A node binding in the row settles the name here, so a candidate that binds it as a
    // relationship or a list is a conflict, not an unbound name.
    if (auto bound = row_node(row, name)) {
      if (!b.is_node() || b.node != *bound) return false;
      continue;
    }
    bool ok = true;
    switch (b.kind) {
      case MatchBinding::Kind::Node:
      case MatchBinding::Kind::NodeRef: ok = node_consistent(row, name, b.node); break;
      case MatchBinding::Kind::Relationship: ok = edge_consistent(row, name, b.edge); break;
      case MatchBinding::Kind::VarLength: ok = list_consistent(row, name, b.hops); break;
    }
    if (!ok) return false;
  }
  return true;
}

// To resume after a result, pass its position plus one as `from`. `used` is copied, not changed,
// so the caller can try another candidate from the same state. With `used` {3}, a match over edges
// 3, 5 is skipped and one over 5, 6 returns {3, 5, 6}.
std::optional<ConsistentMatch> next_consistent_match(const std::vector<PatternMatch>& matches, std::size_t from,
                                                     const BindingRow& row, bool multi_rel,
                                                     const std::vector<EdgeIdx>& used) {
  for (std::size_t i = from; i < matches.size(); ++i) {
    if (!binding_consistent(row, matches[i])) continue;
    // Without `multi_rel` edge reuse is not checked and the match's edges are not added to `used`.
    if (!multi_rel) return ConsistentMatch{i, used};
    std::vector<EdgeIdx> edges = match_edge_indices(matches[i]);
    bool reused = false;
    for (EdgeIdx e : edges) reused = reused || std::find(used.begin(), used.end(), e) != used.end();
    if (reused) continue;
    ConsistentMatch found{i, used};
    found.used.insert(found.used.end(), edges.begin(), edges.end());
    return found;
  }
  return std::nullopt;
}

Result<void> filter_rows_by_predicate(const ExecutionContext& ctx, const Predicate& pred,
                                      std::vector<BindingRow>& rows) {
  std::optional<GraphError> first_error;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Result<Tri> t = evaluate_predicate(ctx, pred, rows[i]);
    if (!t.ok()) {
      // A failing row is dropped and the loop goes on, so later rows are still evaluated; only the
      // first error is kept for the return.
      if (!first_error) first_error = std::move(t).error();
      continue;
    }
    if (*t != Tri::True) continue;
    // Kept rows move down over dropped ones: if rows 0 and 2 of four pass, row 2 moves to slot 1
    // and the resize cuts the rest. The test avoids moving a row onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  if (first_error) return std::move(*first_error);
  return {};
}

void collect_in_list_filters(const Predicate& pred, std::vector<InListFilter>& out) {
  if (const auto* a = std::get_if<Predicate::And>(&pred.data)) {
    collect_in_list_filters(*a->left, out);
    collect_in_list_filters(*a->right, out);
    return;
  }
  if (const auto* in = std::get_if<Predicate::In>(&pred.data)) {
    auto parts = property_access_parts(*in->expr);
    if (!parts) return;
    InListFilter f{parts->first, parts->second, {}};
    for (const auto& item : in->list) {
      const auto* lit = std::get_if<Expression::Literal>(&item.data);
      // One non-literal item gives up the whole list. A filter on the literals alone would drop
      // rows that `n.x IN [1, m.y]` accepts through m.y.
      if (lit == nullptr) return;
      f.values.push_back(lit->value);
    }
    out.push_back(std::move(f));
    return;
  }
  if (const auto* set = std::get_if<Predicate::InLiteralSet>(&pred.data)) {
    auto parts = property_access_parts(*set->expr);
    if (!parts) return;
    out.push_back(InListFilter{parts->first, parts->second, set->values.values});
  }
}

void collect_equality_filters(const Predicate& pred, std::vector<InListFilter>& out) {
  if (const auto* a = std::get_if<Predicate::And>(&pred.data)) {
    collect_equality_filters(*a->left, out);
    collect_equality_filters(*a->right, out);
    return;
  }
  const auto* c = std::get_if<Predicate::Comparison>(&pred.data);
  if (c == nullptr || c->op != ComparisonOp::Equals || c->operand_of != BooleanOperand::None) return;
  auto side = [&](const Expression& access, const Expression& other) {
    auto parts = property_access_parts(access);
    const auto* lit = std::get_if<Expression::Literal>(&other.data);
    if (!parts || lit == nullptr) return false;
    out.push_back(InListFilter{parts->first, parts->second, {lit->value}});
    return true;
  };
  // The mirrored form is tried only if the first adds nothing, so a comparison yields at most one
  // filter; `n.x = m.y` yields none.
  if (!side(*c->left, *c->right)) side(*c->right, *c->left);
}

namespace {

// The type of the node the variable is bound to in the first row that binds
// it to a live node; none when no row does, or when a row binds the name
// otherwise than to a node (a relationship, a path or a value, which the
// WHERE reads apart from any node index).
std::optional<std::string_view> prefilter_node_type(const DirGraph& g, const std::vector<BindingRow>& rows,
                                                    std::string_view variable) {
  std::optional<InternedKey> type;
  for (const BindingRow& row : rows) {
    if (auto node = row_node(row, variable)) {
      // The first readable type is kept, but the scan goes on, since a later row may bind the name
      // to something other than a node and rule the filter out.
      if (!type) type = storage::backend_node_type(g.backend, *node);
      continue;
    }
    if (row_edge(row, variable) != nullptr || row_has_path(row, variable)) return std::nullopt;
    if (const Value* v = row_value(row, variable); v != nullptr && !v->is_null()) return std::nullopt;
  }
  if (!type) return std::nullopt;
  return interned_name(g, type->value);
}

}  // namespace

void narrow_rows_by_property_indexes(const ExecutionContext& ctx, const Predicate& pred,
                                     std::vector<BindingRow>& rows) {
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || rows.empty()) return;
  std::vector<InListFilter> filters;
  collect_equality_filters(pred, filters);
  collect_in_list_filters(pred, filters);
  for (const InListFilter& f : filters) {
    // An earlier filter may have removed the last row. An empty IN list is left to the WHERE
    // itself.
    if (f.values.empty() || rows.empty()) continue;
    auto type = prefilter_node_type(*g, rows, f.variable);
    if (!type) continue;
    auto nodes = where_equality_index_nodes(*g, *type, f.property, f.values);
    // No answer from the index skips the conjunct, whereas an empty node list is an answer and
    // drops the rows of that type.
    if (!nodes) continue;
    const absl::flat_hash_set<NodeIdx> set(nodes->begin(), nodes->end());
    retain_rows_in_node_set(ctx, rows, f.variable, *type, set);
  }
}

// The set speaks only for nodes of `type_name`. With type Person and set {4}, Person 4 stays,
// Person 9 goes and a City node 9 stays, to be judged by the WHERE.
void retain_rows_in_node_set(const ExecutionContext& ctx, std::vector<BindingRow>& rows, std::string_view variable,
                             std::string_view type_name, const absl::flat_hash_set<NodeIdx>& nodes) {
  const DirGraph* g = dir_graph_of(ctx);
  const tessel::InternedKey type_key = name_key(type_name);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto node = row_node(rows[i], variable);
    if (!node) continue;
    bool keep = true;
    // With no graph or no readable type the row is kept, because the set can't rule it out.
    auto type = g ? storage::backend_node_type(g->backend, *node) : std::nullopt;
    if (type && *type == type_key) keep = nodes.contains(*node);
    if (!keep) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

// Only a property read directly off a variable qualifies; for other expressions the collectors add
// no filter.
std::optional<std::pair<std::string, std::string>> property_access_parts(const Expression& expr) {
  const auto* p = std::get_if<Expression::PropertyAccess>(&expr.data);
  if (p == nullptr) return std::nullopt;
  return std::pair{p->variable, p->property};
}

std::optional<std::pair<double, double>> constant_point_of(const Expression& expr) {
  if (const auto* lit = std::get_if<Expression::Literal>(&expr.data)) {
    if (const auto* pt = std::get_if<Point>(&lit->value.data())) return std::pair{pt->lat, pt->lon};
    return std::nullopt;
  }
  const auto* call = std::get_if<Expression::FunctionCall>(&expr.data);
  // The name must be exactly `point`, in lower case, with two arguments, latitude first:
  // point(59.9, 10.7) gives {59.9, 10.7}. An argument that is not a number literal gives none.
  if (call == nullptr || call->name != "point" || call->args.size() != 2) return std::nullopt;
  auto number = [](const Expression& e) -> std::optional<double> {
    const auto* lit = std::get_if<Expression::Literal>(&e.data);
    if (lit == nullptr) return std::nullopt;
    return number_as_double(lit->value);
  };
  auto lat = number(call->args[0]);
  auto lon = number(call->args[1]);
  if (!lat || !lon) return std::nullopt;
  return std::pair{*lat, *lon};
}

}  // namespace tessel::cypher::exec
