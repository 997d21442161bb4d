#include "graph/languages/cypher/planner/join_order.h"

#include <fmt/format.h>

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

}  // namespace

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
