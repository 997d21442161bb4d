#include "graph/languages/cypher/planner/join_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace tessel::cypher {
namespace {

bool element_pins_id(const PatternElement& element) {
  const NodePattern* node = element.node();
  if (node == nullptr || !node->properties) return false;
  const auto it = node->properties->find("id");
  if (it == node->properties->end()) return false;
  return it->second.as<PropertyPredicate::Equals>() != nullptr ||
         it->second.as<PropertyPredicate::EqualsParam>() != nullptr;
}

bool pattern_is_anchored(const Pattern& pattern) {
  if (pattern.elements.empty()) return false;
  return element_pins_id(pattern.elements.front()) || element_pins_id(pattern.elements.back());
}

bool reads_a_variable(const PropertyPredicate& predicate) {
  if (const auto* inner = predicate.as<PropertyPredicate::NullOr>()) return reads_a_variable(*inner->inner);
  return predicate.as<PropertyPredicate::EqualsVar>() != nullptr ||
         predicate.as<PropertyPredicate::EqualsNodeProp>() != nullptr ||
         predicate.as<PropertyPredicate::EqualsExpr>() != nullptr;
}

bool properties_read_a_variable(const std::optional<PropertyMap>& properties) {
  if (!properties) return false;
  return std::any_of(properties->begin(), properties->end(),
                     [](const auto& entry) { return reads_a_variable(entry.second); });
}

// Whether the clause can run before or after the others of its run: it has
// no WHERE of its own and no inline value that reads a variable.
bool movable(const MatchClause& match) {
  if (match.where_clause || !match.path_assignments.empty()) return false;
  for (const Pattern& pattern : match.patterns) {
    for (const PatternElement& element : pattern.elements) {
      if (const NodePattern* node = element.node(); node && properties_read_a_variable(node->properties)) return false;
      if (const EdgePattern* edge = element.edge(); edge && properties_read_a_variable(edge->properties)) return false;
    }
  }
  return true;
}

bool plain_match(const Clause& clause) {
  const auto* match = clause.as<Clause::Match>();
  return match != nullptr && match->clause.path_assignments.empty();
}

}  // namespace

void reorder_match_clauses(CypherQuery& query, const PassContext& /*ctx*/) {
  std::vector<Clause>& clauses = query.clauses;
  if (clauses.size() < 3) return;
  std::size_t begin = 0;
  while (begin < clauses.size()) {
    if (!plain_match(clauses[begin])) {
      ++begin;
      continue;
    }
    std::size_t end = begin + 1;
    while (end < clauses.size() && plain_match(clauses[end])) ++end;
    const bool all_movable = std::all_of(clauses.begin() + static_cast<std::ptrdiff_t>(begin),
                                         clauses.begin() + static_cast<std::ptrdiff_t>(end),
                                         [](const Clause& c) { return movable(c.as<Clause::Match>()->clause); });
    if (end - begin >= 2 && all_movable) {
      std::vector<JoinOrderKey> keys;
      bool keyed = true;
      for (std::size_t at = begin; at < end && keyed; ++at) {
        auto key = join_order_key(clauses, at);
        keyed = key.ok();
        if (keyed) keys.push_back(*key);
      }
      if (keyed && !std::is_sorted(keys.begin(), keys.end())) {
        std::stable_sort(keys.begin(), keys.end());
        std::vector<Clause> ordered;
        ordered.reserve(keys.size());
        for (const JoinOrderKey& key : keys) ordered.push_back(std::move(clauses[key.position]));
        std::move(ordered.begin(), ordered.end(), clauses.begin() + static_cast<std::ptrdiff_t>(begin));
      }
    }
    begin = end;
  }
}

Result<JoinOrderKey> join_order_key(const std::vector<Clause>& clauses, std::size_t position) {
  if (position >= clauses.size())
    return GraphError::internal(
        fmt::format("join order: clause position {} is past the end of {} clauses", position, clauses.size()),
        TESSEL_HERE);
  const auto* match = clauses[position].as<Clause::Match>();
  if (match == nullptr)
    return GraphError::internal(fmt::format("join order: clause {} is not a MATCH clause", position), TESSEL_HERE);
  const std::vector<Pattern>& patterns = match->clause.patterns;
  if (patterns.empty()) return JoinOrderKey{true, position};
  for (const Pattern& p : patterns)
    if (!pattern_is_anchored(p)) return JoinOrderKey{true, position};
  return JoinOrderKey{false, position};
}

}  // namespace tessel::cypher
