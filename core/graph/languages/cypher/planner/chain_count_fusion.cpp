/*
 * Replaces the leading MATCH and RETURN of a query with a single counting operator when the RETURN
 * only counts matches, with or without one grouping key. Each public pass first checks the shape
 * of the two clauses and the pattern, then builds the operator clause, and only then erases the
 * pair. A query that fails a check is left as it was. The passes share only the query's clause
 * list: once one of them has replaced the head, the first clause is no longer a MATCH, so the
 * others decline. Clauses after the pair stay in place and read the operator's columns under the
 * names the RETURN gave them.
 */
#include "graph/languages/cypher/planner/chain_count_fusion.h"

#include <algorithm>
#include <optional>
#include <set>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher {
namespace {

using C = Clause;
using E = Expression;

// True when a property value has to come from another variable or expression. Such a value can
// differ per row, and the chain checks accept only patterns that stand on their own.
bool reads_a_row(const std::optional<PropertyMap>& props) {
  if (!props) return false;
  // The test is a range over the numbering of the predicate kinds, so inserting or reordering a
  // kind means revisiting these bounds.
  for (const auto& [name, pred] : *props)
    if (pred.kind() >= 2 && pred.kind() <= 4) return true;  // EqualsVar, EqualsNodeProp, EqualsExpr
  return false;
}

// count(*) or count(v) (not DISTINCT): the variable, or "" for the star.
std::optional<std::string> counted(const ReturnItem& item, bool distinct) {
  // The flag selects which form is accepted: with distinct set, plain count(v) gives nullopt, and
  // the other way round. count(DISTINCT *) is never accepted. Since "" stands for the star,
  // callers test for empty before looking the name up in the pattern.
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
    // An element without a variable holds an empty optional, which compares unequal to any string.
    // In an alternating chain an even result is a node and an odd one a relationship.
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
    // An alternative list is accepted only if it holds at most one entry, and the single type must
    // be set as well.
    if (!e->connection_type || (e->connection_types && e->connection_types->size() > 1)) return false;
    // In (a)-[:T]->(b)-[:T]->(c) a T loop on one node fits both hops, but a MATCH may not use one
    // relationship twice. The second T fails the insert and the chain is refused.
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
  // Starts at 2 because clauses 0 and 1 are the MATCH and RETURN being replaced.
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
      // The operator puts out only the key and count columns, so a sort has to name one of them.
      // With the key column named x, ORDER BY n.name is refused, because its text is not x.
      if (text != key && text != count) return false;
    }
  }
  return true;
}

}  // namespace

// True for a chain of alternating nodes and relationships that starts and ends with a node and has
// at least min_relationships hops. Five elements give 5 / 2 = 2 hops; an empty or even-sized list
// is refused. Labels and literal properties are allowed.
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
      // A variable-length hop has no fixed number of relationships, so it can't be counted as one
      // step of the chain.
      if (!e->type_params.empty() || e->var_length || e->edge_filter || reads_a_row(e->properties)) return false;
      var = &e->variable;
    }
    // A repeated name, as in (a)-->(b)-->(a), demands that two positions hold the same element.
    // Counting hop by hop can't enforce that, so the chain is refused.
    if (*var && !names.insert(**var).second) return false;
  }
  return true;
}

namespace {

// clauses[0] a MATCH of one pattern and clauses[1] a plain RETURN: the pair a
// count operator replaces.
const MatchClause* counting_head(const std::vector<Clause>& clauses, const PassContext& ctx) {
  // A body that imports names may bind the pattern's variables already.
  if (clauses.size() < 2 || !ctx.outer_variables.empty()) return nullptr;
  const auto* m = clauses[0].as<C::Match>();
  const auto* r = clauses[1].as<C::Return>();
  // DISTINCT and HAVING act on the rows after counting, and the fused clauses carry neither, so
  // both rule the rewrite out.
  if (!m || !r || r->clause.distinct || r->clause.having) return nullptr;
  const MatchClause& match = m->clause;
  // A WHERE, a path variable or a planner hint on the MATCH would be lost with the clause, so the
  // presence of one ends the attempt.
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty())
    return nullptr;
  // The pointer refers into the clause list and is dead once replace_head has run.
  return &match;
}

// A variable bound by a plain MATCH is never null, so count(v) equals count(*) and both are
// accepted here.
bool counts_star_or(const ReturnItem& item, const std::optional<std::string>& var) {
  std::optional<std::string> c = counted(item, false);
  return c && (c->empty() || (var && *c == *var));
}

// A node pattern matching any node whose id property equals a literal.
std::optional<Value> anchor_value(const NodePattern& n) {
  // The anchor must be unnamed and unlabelled with id as its sole property: ({id: 7}) qualifies,
  // while (n {id: 7}) and (:A {id: 7}) don't.
  if (n.variable || n.node_type || n.alt_labels || !n.extra_labels.empty() || !n.label_params.empty() ||
      !n.properties || n.properties->size() != 1)
    return std::nullopt;
  const auto& [name, pred] = *n.properties->begin();
  const auto* eq = pred.as<PropertyPredicate::Equals>();
  if (name != "id" || eq == nullptr) return std::nullopt;
  return eq->value;
}

// The variable is required because callers compare it with the counted name.
bool bare_with_variable(const NodePattern& n) {
  return n.variable && !n.node_type && !n.alt_labels && n.extra_labels.empty() && n.label_params.empty() &&
         (!n.properties || n.properties->empty());
}

// The operator arrives by value, fully built, so a caller may still read the old MATCH and RETURN
// while constructing it. Needs at least two clauses, which counting_head has checked.
void replace_head(std::vector<Clause>& clauses, Clause fused) {
  clauses.erase(clauses.begin(), clauses.begin() + 2);
  clauses.insert(clauses.begin(), std::move(fused));
}

}  // namespace

// Handles one hop between a node fixed by a literal id and a bare named node, returning a single
// count. The result is the number of relationships at the anchor in one direction.
void fuse_anchored_edge_count(CypherQuery& query, const PassContext& ctx) {
  const MatchClause* match = counting_head(query.clauses, ctx);
  if (!match || match->patterns[0].elements.size() != 3) return;
  const std::vector<ReturnItem>& items = query.clauses[1].as<C::Return>()->clause.items;
  const auto& els = match->patterns[0].elements;
  const NodePattern* start = els[0].node();
  const EdgePattern* rel = els[1].edge();
  const NodePattern* end = els[2].node();
  // An undirected hop is refused, since the operator is given one direction to look in.
  if (!start || !rel || !end || items.size() != 1 || rel->var_length || rel->edge_filter ||
      (rel->properties && !rel->properties->empty()) || !rel->type_params.empty() || rel->direction == Direction::Both)
    return;
  std::optional<Value> anchor;
  AnchorDirection direction = AnchorDirection::Outgoing;
  const NodePattern* other = nullptr;
  if ((anchor = anchor_value(*end)) && bare_with_variable(*start)) {
    other = start;
    // The direction is turned to the anchor's point of view. In (n)-[:T]->({id: 7}) the anchor is
    // the end, so the written outgoing arrow becomes Incoming; ({id: 7})-[:T]->(n) keeps Outgoing.
    direction = rel->direction == Direction::Outgoing ? AnchorDirection::Incoming : AnchorDirection::Outgoing;
  } else if ((anchor = anchor_value(*start)) && bare_with_variable(*end)) {
    other = end;
    direction = rel->direction == Direction::Outgoing ? AnchorDirection::Outgoing : AnchorDirection::Incoming;
  } else {
    return;
  }
  // Only the star or the free node's variable may be counted. A relationship sharing the node's
  // name is refused as well.
  if (!counts_star_or(items[0], other->variable) || (rel->variable && *rel->variable == *other->variable)) return;
  // Stays empty when the relationship is written without a type. Repeated alternatives are kept
  // once, in written order: A, B, A becomes A, B.
  std::optional<std::vector<std::string>> types;
  if (rel->connection_types) {
    types.emplace();
    for (const std::string& t : *rel->connection_types)
      if (std::find(types->begin(), types->end(), t) == types->end()) types->push_back(t);
  } else if (rel->connection_type) {
    types = std::vector<std::string>{*rel->connection_type};
  }
  replace_head(query.clauses, Clause(C::FusedCountAnchoredEdges{std::move(*anchor), direction, std::move(types),
                                                                item_column_name(items[0])}));
}

namespace {

// ()-[r:T]->() RETURN count(r) and the same without a type: the
// relationships themselves, with plain ends and distinct variables.
std::optional<Clause> relationship_count(const std::vector<PatternElement>& els, const std::vector<ReturnItem>& items) {
  // One item is a bare count; two items are a relationship type followed by its count.
  if (els.size() != 3 || items.empty() || items.size() > 2) return std::nullopt;
  const NodePattern* a = els[0].node();
  const EdgePattern* r = els[1].edge();
  const NodePattern* b = els[2].node();
  if (!a || !r || !b || r->var_length || r->edge_filter || (r->properties && !r->properties->empty()) ||
      r->connection_types || !r->type_params.empty())
    return std::nullopt;
  auto plain = [](const NodePattern& n) {
    return !n.node_type && !n.alt_labels && n.extra_labels.empty() && n.label_params.empty() &&
           (!n.properties || n.properties->empty());
  };
  // A label or property on either end would filter the relationships, and the operators built here
  // take no node condition.
  if (!plain(*a) || !plain(*b)) return std::nullopt;
  std::set<std::string> names;
  // (a)-[r]->(a) matches loops only, so a repeated name can't be answered by counting
  // relationships.
  for (const std::optional<std::string>* v : {&a->variable, &r->variable, &b->variable})
    if (*v && !names.insert(**v).second) return std::nullopt;
  if (items.size() == 2) {
    // type(r) and then a count, over every directed relationship (the
    // operator's columns come in that order).
    if (r->connection_type || r->direction == Direction::Both || !r->variable) return std::nullopt;
    std::optional<std::string> c = counted(items[1], false);
    // Any of the three names may be counted, as each is bound in every match.
    if (!c || (!c->empty() && !names.contains(*c))) return std::nullopt;
    const auto* f = items[0].expression.as<E::FunctionCall>();
    if (!f || f->name != "type" || f->distinct || f->args.size() != 1) return std::nullopt;
    const auto* v = f->args[0].as<E::Variable>();
    if (!v || v->name != *r->variable) return std::nullopt;
    return Clause(C::FusedCountEdgesByType{item_column_name(items[0]), item_column_name(items[1])});
  }
  std::optional<std::string> c = counted(items[0], false);
  if (!c || (!c->empty() && !names.contains(*c))) return std::nullopt;
  const std::string alias = item_column_name(items[0]);
  // The last argument is true for an undirected pattern. Only the typed form carries that flag, so
  // an undirected pattern without a type is left to the ordinary plan.
  if (r->connection_type)
    return Clause(C::FusedCountTypedEdge{*r->connection_type, alias, r->direction == Direction::Both});
  if (r->direction == Direction::Both) return std::nullopt;
  return Clause(C::FusedCountAllEdges{alias});
}

// MATCH (n) RETURN labels(n), count(*) (or n.type, n.node_type, n.label;
// the key first, as the operator's columns come): the nodes per type. The
// property forms read the type only while no node type stores a property of
// that name.
std::optional<Clause> node_count_by_type(const std::vector<ReturnItem>& items, const std::optional<std::string>& var,
                                         const PlannerGraphView& graph) {
  // Reads items[1] straight away, so the caller must pass two items.
  if (!var || !counts_star_or(items[1], var)) return std::nullopt;
  const Expression& key = items[0].expression;
  bool as_list = false;
  if (const auto* f = key.as<E::FunctionCall>()) {
    const auto* v = f->args.size() == 1 ? f->args[0].as<E::Variable>() : nullptr;
    if (f->name != "labels" || f->distinct || !v || v->name != *var) return std::nullopt;
    // Records that the key was written as labels(n), a list, and not as a plain property.
    as_list = true;
  } else if (const auto* p = key.as<E::PropertyAccess>()) {
    if (p->variable != *var || (p->property != "type" && p->property != "node_type" && p->property != "label"))
      return std::nullopt;
    // One stored property with any of the three names on any node type stops all three property
    // forms, even if the query asks for a different one. labels(n) skips this check.
    for (const std::string& type : graph.node_type_names())
      if (auto props = graph.node_type_properties(type))
        for (const std::string& name : *props)
          if (name == "type" || name == "node_type" || name == "label") return std::nullopt;
  } else {
    return std::nullopt;
  }
  return Clause(C::FusedCountByType{item_column_name(items[0]), item_column_name(items[1]), as_list});
}

}  // namespace

// Handles patterns of one hop or one node. Node patterns with properties are refused, because
// these operators select by type alone.
void fuse_count_short_circuits(CypherQuery& query, const PassContext& ctx) {
  const MatchClause* match = counting_head(query.clauses, ctx);
  if (!match) return;
  if (match->patterns[0].elements.size() == 3) {
    if (auto fused = relationship_count(match->patterns[0].elements, query.clauses[1].as<C::Return>()->clause.items))
      replace_head(query.clauses, std::move(*fused));
    // Three elements are settled here either way; the code below deals with a lone node.
    return;
  }
  if (match->patterns[0].elements.size() != 1) return;
  const std::vector<ReturnItem>& items = query.clauses[1].as<C::Return>()->clause.items;
  const NodePattern* n = match->patterns[0].elements[0].node();
  if (!n || (n->properties && !n->properties->empty()) || !n->extra_labels.empty() || !n->label_params.empty()) return;
  if (items.size() == 2 && !n->node_type && !n->alt_labels) {
    // The grouped count is tried only for an unlabelled node, and it looks up stored property
    // names through ctx.graph, which must be set.
    if (auto fused = node_count_by_type(items, n->variable, *ctx.graph)) replace_head(query.clauses, std::move(*fused));
    return;
  }
  if (items.size() != 1 || !counts_star_or(items[0], n->variable)) return;
  // More than one alternative label takes precedence over node_type, with duplicates dropped in
  // written order.
  if (n->alt_labels && n->alt_labels->size() > 1) {
    std::vector<std::string> labels;
    for (const std::string& l : *n->alt_labels)
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    replace_head(query.clauses, Clause(C::FusedCountLabelUnion{std::move(labels), item_column_name(items[0])}));
  } else if (n->node_type) {
    replace_head(query.clauses, Clause(C::FusedCountTypedNode{*n->node_type, item_column_name(items[0])}));
  } else {
    replace_head(query.clauses, Clause(C::FusedCountAll{item_column_name(items[0])}));
  }
}

// Handles longer chains with three outcomes: a count per key node, a distinct count, or a plain
// path count. The distinct node hint isn't refused up front, since one form below can honour it.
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
  // Counted in relationships: a plain path count needs two hops when guarded is set and three
  // otherwise. Distinct counts need two in both cases.
  const std::size_t path_minimum = ctx.guarded ? 2 : 3;

  std::optional<Clause> fused;
  if (items.size() == 2 && !match.distinct_node_hint) {
    // The count may be either column, so both orders are tried, count last first. For RETURN b,
    // count(*) the first round has count_at 1 and takes items[0] as the key.
    for (std::size_t count_at : {std::size_t{1}, std::size_t{0}}) {
      const ReturnItem& count_item = items[count_at];
      const ReturnItem& key_item = items[1 - count_at];
      std::optional<std::string> path = counted(count_item, false);
      std::optional<std::string> distinct = path ? std::nullopt : counted(count_item, true);
      // Past this point exactly one of path and distinct is set.
      if (!path && !distinct) continue;
      const Expression& key = key_item.expression;
      const std::string* key_var = nullptr;
      if (const auto* v = key.as<E::Variable>()) key_var = &v->name;
      if (const auto* p = key.as<E::PropertyAccess>()) key_var = &p->variable;
      if (key_var == nullptr) continue;
      std::optional<std::size_t> key_at = position_of(elements, *key_var);
      // Grouping is by node, or by a property of one, so a key at an odd position, a relationship,
      // is refused.
      if (!key_at || *key_at % 2 != 0) continue;
      std::optional<std::size_t> target;
      if (distinct) {
        // The distinct target may be a node or a relationship.
        target = position_of(elements, *distinct);
        if (!target) continue;
      } else if (!path->empty() && !position_of(elements, *path)) {
        continue;  // count(x) of a name the chain does not bind
      }
      if (!chain_pattern_ok(elements, distinct ? 2 : path_minimum) || !distinct_single_types(elements)) continue;
      const std::string key_alias = item_column_name(key_item);
      const std::string alias = item_column_name(count_item);
      if (!tail_orders_by_columns(clauses, key_alias, alias)) continue;
      // The last field is true when the key column precedes the count, which keeps the column
      // order of the RETURN.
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
      // A hint is accepted only if it names the very node being counted, where the distinct count
      // already covers it.
      const bool hint_ok =
          !match.distinct_node_hint || (at && elements[*at].is_node() && match.distinct_node_hint->var == *var);
      if (at && hint_ok && chain_pattern_ok(elements, 2) && distinct_single_types(elements))
        fused = Clause(C::FusedChainDistinctCount{match.patterns[0], *at, item_column_name(item), std::nullopt});
    } else if (std::optional<std::string> path = counted(item, false); path && !match.distinct_node_hint) {
      const bool binds = path->empty() || position_of(elements, *path).has_value();
      if (binds && chain_pattern_ok(elements, path_minimum)) {
        // With a different single type on each hop no relationship can fit two hops, so the flag
        // is false.
        if (all_typed(elements) && distinct_single_types(elements)) {
          fused = Clause(C::FusedChainPathCount{match.patterns[0], false, item_column_name(item)});
        } else if (elements.size() == 5 && elements[1].edge()->direction != Direction::Both &&
                   elements[3].edge()->direction != Direction::Both) {
          // Reached when the types don't rule out one relationship fitting both hops; the flag is
          // true and the chain must be two directed hops. Unguarded, path_minimum is 3 and five
          // elements give only 2, so this case arises only when guarded.
          fused = Clause(C::FusedChainPathCount{match.patterns[0], true, item_column_name(item)});
        }
      }
    }
  }
  if (!fused) return;
  // The operator has to be complete before this erase, because match, elements and items all refer
  // into the two clauses removed here.
  clauses.erase(clauses.begin(), clauses.begin() + 2);
  clauses.insert(clauses.begin(), std::move(*fused));
}

}  // namespace tessel::cypher
