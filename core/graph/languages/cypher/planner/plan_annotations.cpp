/*
 * Walks the clauses and changes flags on relationships in place, where type names, later clauses
 * or the graph's type table show that a cheaper route will do. The variable-length pass marks
 * EXISTS patterns in each clause, then looks ahead from a match to its next projection; both kinds
 * of pattern list go through the same marking routine. The trail pass needs only the type names of
 * one pattern, while the target pass needs the graph view and also visits matches held inside
 * fused clauses. Where a condition fails, the flag keeps its value.
 */
#include "graph/languages/cypher/planner/plan_annotations.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "datatypes/text_util.h"

#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/tree_walks.h"

namespace tessel::cypher {
namespace {

// The relationship types an element allows; empty when it is untyped.
std::vector<std::string> type_set(const EdgePattern& e) {
  // A non-empty list wins over the single type; an empty list falls through to it.
  if (e.connection_types && !e.connection_types->empty()) return *e.connection_types;
  if (e.connection_type) return {*e.connection_type};
  return {};
}

// The reached node must carry exactly one plain label, since the table can only vouch for one
// endpoint type. An undirected relationship may reach either end, so it never qualifies.
bool reached_type_guaranteed(const PlannerGraphView& graph, const EdgePattern& e, const NodePattern& reached) {
  if (!reached.node_type || !reached.extra_labels.empty() || reached.alt_labels || !reached.label_params.empty())
    return false;
  if (e.direction == Direction::Both || !e.type_params.empty()) return false;
  // A walk of zero hops reaches the node it starts from, whatever its label.
  if (e.var_length && e.var_length->first == 0) return false;
  const std::vector<std::string> types = type_set(e);
  if (types.empty()) return false;
  const bool target_side = e.direction == Direction::Outgoing;
  // Each allowed type must lead to that label: if A ends only at Person but B has no sole endpoint
  // type, A|B fails.
  for (const std::string& t : types) {
    std::optional<std::string> only = graph.sole_endpoint_type(t, target_side);
    if (!only || *only != *reached.node_type) return false;
  }
  return true;
}

}  // namespace

// Only the outermost call is tested: min(x) passes, but abs(min(x)) is judged by the name abs and
// fails.
bool is_duplicate_insensitive_aggregate(const Expression& e) {
  const auto* f = e.as<Expression::FunctionCall>();
  if (f == nullptr) return false;
  if (iequals_ascii(f->name, "min") || iequals_ascii(f->name, "max")) return true;
  return f->distinct && (iequals_ascii(f->name, "collect") || iequals_ascii(f->name, "count"));
}

void mark_fast_var_length_edges(std::vector<Pattern>& patterns) {
  std::vector<EdgePattern*> edges;
  for (Pattern& p : patterns)
    for (PatternElement& el : p.elements)
      if (EdgePattern* e = el.edge()) edges.push_back(e);
  // Only the minimum matters: *1..5 qualifies and *2..5 does not. With a minimum of two, a node
  // first reached after one hop may still be due by a longer trail, which visiting each node once
  // could miss.
  auto candidate = [](const EdgePattern& e) { return !e.variable && e.var_length && e.var_length->first <= 1; };
  // The names a relationship may carry; nothing when it is untyped.
  auto types = [](const EdgePattern& e) -> std::optional<std::vector<std::string>> {
    if (!e.type_params.empty()) return std::nullopt;
    if (e.connection_types) return *e.connection_types;
    if (e.connection_type) return std::vector<std::string>{*e.connection_type};
    return std::nullopt;
  };
  // With no other relationship to collide with, the types need not be known, so an untyped one
  // qualifies too.
  if (edges.size() == 1) {
    if (candidate(*edges[0])) edges[0]->needs_path_info = false;
    return;
  }
  for (EdgePattern* e : edges) {
    if (!candidate(*e)) continue;
    auto own = types(*e);
    if (!own) continue;
    bool disjoint = true;
    for (const EdgePattern* other : edges) {
      if (other == e || !disjoint) continue;
      auto theirs = types(*other);
      // A relationship whose names can't be listed could bind anything, so it counts as
      // overlapping.
      if (!theirs) {
        disjoint = false;
        continue;
      }
      for (const std::string& t : *own)
        if (std::find(theirs->begin(), theirs->end(), t) != theirs->end()) disjoint = false;
    }
    if (disjoint) e->needs_path_info = false;
  }
}

namespace {

// With DISTINCT, plain items are harmless and only aggregates are tested. Without it every item
// must itself be such an aggregate, so max(x) passes alone but not beside n.name.
bool ignores_multiplicity(const std::vector<ReturnItem>& items, bool distinct) {
  if (items.empty()) return false;
  for (const ReturnItem& item : items) {
    if (distinct) {
      // An aggregate buried in a larger expression is found here but fails the outermost-call
      // test, so it blocks the marking.
      if (contains_aggregate(item.expression) && !is_duplicate_insensitive_aggregate(item.expression)) return false;
    } else if (!is_duplicate_insensitive_aggregate(item.expression)) {
      return false;
    }
  }
  return true;
}

// The first projection after clause i, past MATCH, WHERE, ORDER BY and
// UNWIND clauses, ignores how often a row repeats.
bool feeds_multiplicity_blind_projection(const std::vector<Clause>& clauses, std::size_t i) {
  for (std::size_t j = i + 1; j < clauses.size(); ++j) {
    const Clause& c = clauses[j];
    // Repeated input rows only give repeated output rows here, so the decision waits for the
    // projection.
    if (c.as<Clause::Match>() || c.as<Clause::OptionalMatch>() || c.as<Clause::Where>() || c.as<Clause::Filter>() ||
        c.as<Clause::OrderBy>() || c.as<Clause::Unwind>())
      continue;
    if (const auto* r = c.as<Clause::Return>()) return ignores_multiplicity(r->clause.items, r->clause.distinct);
    if (const auto* w = c.as<Clause::With>()) return ignores_multiplicity(w->clause.items, w->clause.distinct);
    return false;
  }
  return false;
}

// EXISTS asks only whether a match is there, so no look-ahead to a projection is needed. Each
// EXISTS pattern list is marked on its own.
void mark_exists_in_clause(Clause& c) {
  const ExistsPatternsAction mark = [](std::vector<Pattern>& patterns) { mark_fast_var_length_edges(patterns); };
  auto items = [&](std::vector<ReturnItem>& list) {
    for (ReturnItem& item : list) walk_expression_exists_patterns(item.expression, mark);
  };
  if (MatchClause* m = match_of(c)) {
    if (m->where_clause) walk_predicate_exists_patterns(m->where_clause->predicate, mark);
  } else if (auto* w = c.as<Clause::Where>()) {
    walk_predicate_exists_patterns(w->clause.predicate, mark);
  } else if (auto* f = c.as<Clause::Filter>()) {
    walk_predicate_exists_patterns(f->clause.predicate, mark);
  } else if (auto* r = c.as<Clause::Return>()) {
    items(r->clause.items);
    if (r->clause.having) walk_predicate_exists_patterns(*r->clause.having, mark);
  } else if (auto* w = c.as<Clause::With>()) {
    items(w->clause.items);
    if (w->clause.where_clause) walk_predicate_exists_patterns(w->clause.where_clause->predicate, mark);
  } else if (auto* o = c.as<Clause::OrderBy>()) {
    for (OrderItem& item : o->clause.items) walk_expression_exists_patterns(*item.expression, mark);
  } else if (auto* u = c.as<Clause::Unwind>()) {
    walk_expression_exists_patterns(u->clause.expression, mark);
  }
}

}  // namespace

void mark_fast_var_length_paths(CypherQuery& query, const PassContext& /*ctx*/) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    mark_exists_in_clause(clauses[i]);
    MatchClause* m = match_of(clauses[i]);
    // An assigned path needs its trail, and a final clause has no projection to judge by. EXISTS
    // tests were marked above, so skipping the clause here doesn't lose them.
    if (m == nullptr || !m->path_assignments.empty() || i + 1 >= clauses.size()) continue;
    if (feeds_multiplicity_blind_projection(clauses, i)) mark_fast_var_length_edges(m->patterns);
  }
}

bool pattern_is_disjoint_fixed_trail(const std::vector<PatternElement>& elements) {
  absl::flat_hash_set<std::string> seen;
  bool any = false;
  for (const PatternElement& el : elements) {
    const EdgePattern* e = el.edge();
    if (e == nullptr) continue;
    if (e->var_length || !e->type_params.empty()) return false;
    std::vector<std::string> names;
    if (e->connection_types) {
      if (e->connection_types->empty()) return false;
      names = *e->connection_types;
    } else if (e->connection_type) {
      names.push_back(*e->connection_type);
    } else {
      return false;
    }
    // One set covers all the elements, so A then B passes, while A|B then B fails at the second B.
    for (std::string& n : names)
      if (!seen.insert(std::move(n)).second) return false;
    any = true;
  }
  return any;
}

void mark_disjoint_fixed_trails(CypherQuery& query, const PassContext& /*ctx*/) {
  for (Clause& c : query.clauses) {
    MatchClause* m = match_of(c);
    // Type names are compared within one pattern only, so a match with several patterns is left
    // alone.
    if (m == nullptr || m->patterns.size() != 1 || !m->path_assignments.empty()) continue;
    auto& elements = m->patterns.front().elements;
    if (!pattern_is_disjoint_fixed_trail(elements)) continue;
    for (PatternElement& el : elements)
      if (EdgePattern* e = el.edge()) e->needs_path_info = false;
  }
}

void mark_skip_target_type_check(CypherQuery& query, const PassContext& ctx) {
  // Without a graph there is no type table to consult, so nothing is marked.
  if (ctx.graph == nullptr) return;
  auto mark = [&](MatchClause* m) {
    if (m == nullptr) return;
    for (Pattern& p : m->patterns)
      for (std::size_t k = 1; k + 1 < p.elements.size(); ++k) {
        EdgePattern* e = p.elements[k].edge();
        const NodePattern* reached = p.elements[k + 1].node();
        if (e == nullptr || reached == nullptr) continue;
        if (reached_type_guaranteed(*ctx.graph, *e, *reached)) e->skip_target_type_check = true;
      }
  };
  for (Clause& c : query.clauses) {
    mark(match_of(c));
    // The patterns the counting operators walk.
    if (auto* f = c.as<Clause::FusedMatchReturnAggregate>()) mark(&f->match_clause);
    if (auto* f = c.as<Clause::FusedOptionalMatchAggregate>()) mark(&f->match_clause);
    if (auto* f = c.as<Clause::FusedMatchWithAggregate>()) {
      mark(&f->match_clause);
      if (f->secondary_match) mark(&*f->secondary_match);
    }
  }
}

}  // namespace tessel::cypher
