#include "graph/languages/cypher/planner/plan_annotations.h"

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/tree_walks.h"

namespace tessel::cypher {
namespace {

// The relationship types an element allows; empty when it is untyped.
std::vector<std::string> type_set(const EdgePattern& e) {
  if (e.connection_types && !e.connection_types->empty()) return *e.connection_types;
  if (e.connection_type) return {*e.connection_type};
  return {};
}

bool reached_type_guaranteed(const PlannerGraphView& graph, const EdgePattern& e, const NodePattern& reached) {
  if (!reached.node_type || !reached.extra_labels.empty() || reached.alt_labels || !reached.label_params.empty())
    return false;
  if (e.direction == Direction::Both || !e.type_params.empty()) return false;
  // A walk of zero hops reaches the node it starts from, whatever its label.
  if (e.var_length && e.var_length->first == 0) return false;
  const std::vector<std::string> types = type_set(e);
  if (types.empty()) return false;
  const bool target_side = e.direction == Direction::Outgoing;
  for (const std::string& t : types) {
    std::optional<std::string> only = graph.sole_endpoint_type(t, target_side);
    if (!only || *only != *reached.node_type) return false;
  }
  return true;
}

}  // namespace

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
    for (std::string& n : names)
      if (!seen.insert(std::move(n)).second) return false;
    any = true;
  }
  return any;
}

void mark_disjoint_fixed_trails(CypherQuery& query, const PassContext& /*ctx*/) {
  for (Clause& c : query.clauses) {
    MatchClause* m = match_of(c);
    if (m == nullptr || m->patterns.size() != 1 || !m->path_assignments.empty()) continue;
    auto& elements = m->patterns.front().elements;
    if (!pattern_is_disjoint_fixed_trail(elements)) continue;
    for (PatternElement& el : elements)
      if (EdgePattern* e = el.edge()) e->needs_path_info = false;
  }
}

void mark_skip_target_type_check(CypherQuery& query, const PassContext& ctx) {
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
