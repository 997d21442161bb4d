/*
 * Turns findings into graph errors, and interns a list of names in two passes: one that works out
 * and checks every key, one that writes. Callers of the interning function read an empty result as
 * success and a string as the reason for refusal.
 */
#include "graph/mutation/base/violations.h"

#include <fmt/format.h>

#include <utility>

namespace tessel::mutation {

GraphError constraint_refusal(ConstraintFinding finding) { return finding_to_graph_error(std::move(finding)); }

GraphError ontology_refusal(const OntologyFinding& finding) { return ontology_violation_error(finding); }

std::optional<std::string> intern_or_collision_error(SharedInterner& interner,
                                                     std::span<const std::string_view> names) {
  // Check the whole list first so that a collision leaves the table as it was.
  auto keys = intern_names(*interner, names);
  if (!keys.ok()) {
    const GraphError& err = keys.error();
    // Only a collision gets this wording; another error keeps its own text.
    if (const auto* c = std::get_if<GraphError::InternerCollision>(&err.detail)) {
      return fmt::format("InternedKey hash collision at {}: '{}' conflicts with '{}'", c->collision.key,
                         c->collision.conflicting, c->collision.existing);
    }
    return err.to_string();
  }
  // Key i belongs to name i, so both lists are walked by one index.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = intern(interner, (*keys)[i], names[i]);
    if (!r.ok()) return r.error().to_string();
  }
  return std::nullopt;
}

}  // namespace tessel::mutation
