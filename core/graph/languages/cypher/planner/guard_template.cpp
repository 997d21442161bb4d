/*
 * Turns the graph's validity declarations into the property pairs that bound each label and
 * relationship type a statement reaches, and combines those results across nested queries.
 * build_guard_template walks the declaration listing once and keeps the rows its GuardScope
 * reaches, while graph_guard_template runs it with a scope that reaches everything.
 * merge_query_guards and strip_query_guards share one recursive walk, the first reading the
 * attached guards and the second dropping them, so a merge has to run before a strip.
 * build_merged_guard adds display names to the merged result.
 */
#include "graph/languages/cypher/planner/guard_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tessel::cypher {
namespace {

GuardBounds bounds_of(const temporal::TemporalConfig& config) {
  // The initialiser is positional and has to follow the field order of GuardBounds. Swapping the
  // two bounds would still compile, but would reverse the interval.
  return GuardBounds{config.valid_from, name_key(config.valid_from), config.convention, config.valid_to,
                     name_key(config.valid_to)};
}

std::string bounds_text(const GuardBounds& b) {
  return fmt::format("[{}, {}] {}", b.from, b.to, temporal::convention_name(b.convention));
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Calls `visit` on the query and on every nested query, in clause order.
template <class Query, class Visit>
void each_query(Query& query, const Visit& visit) {
  // Visiting before descending puts the outer query's guard ahead of nested ones, which decides
  // the winner when merge_query_guards meets a duplicate.
  visit(query);
  for (auto& clause : query.clauses) {
    if (auto* u = clause.template as<Clause::Union>())
      each_query(*u->clause.query, visit);
    else if (auto* s = clause.template as<Clause::CallSubquery>())
      each_query(*s->body, visit);
  }
}

}  // namespace

void GuardScope::add_label(std::string_view label) {
  if (!contains(labels, label)) labels.emplace_back(label);
}

void GuardScope::add_relationship_type(std::string_view type) {
  if (!contains(relationship_types, type)) relationship_types.emplace_back(type);
}

std::string describe_declared_targets(const GuardTemplate& guard) {
  if (guard.empty()) return "no declared targets";
  std::vector<std::string> parts;
  for (const NodeGuard& n : guard.nodes) parts.push_back(fmt::format("(:{} {})", n.label, bounds_text(n.bounds)));
  for (const EdgeGuard& e : guard.edges) {
    if (e.source_type)
      parts.push_back(fmt::format("[:{} from :{} {}]", e.rel_type, *e.source_type, bounds_text(e.bounds)));
    else
      parts.push_back(fmt::format("[:{} {}]", e.rel_type, bounds_text(e.bounds)));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

MessageOr<GuardTemplate> build_guard_template(const temporal::ValidityRegistry& declarations, const GuardScope& scope,
                                              bool uses_secondary_labels, const SecondaryLabelTest& carried_secondary,
                                              std::string_view context) {
  auto carried = [&](const std::string& label) {
    // The flag and the null check come first because callers may pass nullptr as the test, and
    // calling an empty std::function throws.
    return uses_secondary_labels && carried_secondary && carried_secondary(label);
  };
  const bool every_node = scope.all_labels || std::any_of(scope.labels.begin(), scope.labels.end(),
                                                          [&](const auto& l) { return carried(l); });
  GuardTemplate out;
  for (const temporal::DeclarationRow& row : temporal::list_validity_declarations(declarations)) {
    const temporal::DeclarationTarget& target = row.target;
    if (!target.relationship) {
      // The last test covers the reverse case: the declared label itself is carried as a secondary
      // label, so a node matched by another label may have it too. It needs at least one label in
      // scope, so a statement that reaches only relationships gets no node guards.
      const bool in_scope =
          every_node || contains(scope.labels, target.name) || (!scope.labels.empty() && carried(target.name));
      if (in_scope) out.nodes.push_back(NodeGuard{target.name, bounds_of(row.config)});
      continue;
    }
    if (!scope.all_relationship_types && !contains(scope.relationship_types, target.name)) continue;
    // Checked after the scope filter, so an ambiguous type blocks only statements that reach it.
    // Returning here discards the guards gathered so far.
    if (row.ambiguous) return fail_text(temporal::ambiguous_declarations_message(target.name, context));
    EdgeGuard edge;
    edge.rel_type = target.name;
    edge.rel_key = name_key(target.name);
    edge.source_type = target.source_type;
    if (target.source_type) edge.source_type_key = name_key(*target.source_type);
    edge.bounds = bounds_of(row.config);
    out.edges.push_back(std::move(edge));
  }
  return out;
}

MessageOr<GuardTemplate> graph_guard_template(const temporal::ValidityRegistry& declarations) {
  GuardScope scope;
  scope.all_labels = true;
  scope.all_relationship_types = true;
  return build_guard_template(declarations, scope, false, nullptr, temporal::kAsOfContext);
}

GuardTemplate merge_query_guards(const CypherQuery& query) {
  GuardTemplate merged;
  each_query(query, [&](const CypherQuery& q) {
    if (!q.guard) return;
    for (const NodeGuard& n : q.guard->nodes) {
      // Only labels are compared, not bounds, so the first guard met for a label stays.
      const bool present =
          std::any_of(merged.nodes.begin(), merged.nodes.end(), [&](const NodeGuard& m) { return m.label == n.label; });
      if (!present) merged.nodes.push_back(n);
    }
    for (const EdgeGuard& e : q.guard->edges) {
      const bool present = std::any_of(merged.edges.begin(), merged.edges.end(), [&](const EdgeGuard& m) {
        // Two empty source types compare equal, while [:T from :S] and [:T] remain separate
        // entries.
        return m.rel_type == e.rel_type && m.source_type == e.source_type;
      });
      if (!present) merged.edges.push_back(e);
    }
  });
  return merged;
}

std::shared_ptr<const MergedGuard> build_merged_guard(const CypherQuery& query) {
  auto merged = std::make_shared<MergedGuard>();
  GuardTemplate guard = merge_query_guards(query);
  // The names are read from guard before it is moved into the shared template below.
  for (const NodeGuard& n : guard.nodes) merged->target_names.push_back(fmt::format("(:{})", n.label));
  for (const EdgeGuard& e : guard.edges)
    merged->target_names.push_back(e.source_type ? fmt::format("[:{} from :{}]", e.rel_type, *e.source_type)
                                                 : fmt::format("[:{}]", e.rel_type));
  merged->template_ = std::make_shared<const GuardTemplate>(std::move(guard));
  return merged;
}

void strip_query_guards(CypherQuery& query) {
  each_query(query, [](CypherQuery& q) { q.guard.reset(); });
}

}  // namespace tessel::cypher
